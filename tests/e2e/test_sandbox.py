"""scripts/run's sandbox on a machine that lacks a file the rig takes from
another package: it names the file and its package and starts nothing,
rather than stop halfway with a traceback."""

import shutil
import subprocess
from pathlib import Path

from tests.common.waiting import TIMEOUT
from tests.rig.bus import SYSTEM_BUS_CONFIG

SOURCE = Path(__file__).resolve().parents[2]

# In a mount namespace of its own, a copy of the configuration's directory
# without the file goes over the real one; then the sandbox runs.
HIDE_AND_RUN = 'mount --bind "$1" "$2" && exec /usr/bin/python3 -m scripts.sandbox "$3" 2'


def test_missing_system_bus_configuration_names_its_package(quendrel_binary, tmp_path):
    copy = tmp_path / SYSTEM_BUS_CONFIG.parent.name
    shutil.copytree(SYSTEM_BUS_CONFIG.parent, copy, symlinks=True)
    (copy / SYSTEM_BUS_CONFIG.name).unlink()

    result = subprocess.run(
        ['unshare', '-m', '--propagation', 'private', '--', 'sh', '-c', HIDE_AND_RUN, 'hide',
         str(copy), str(SYSTEM_BUS_CONFIG.parent), quendrel_binary],
        cwd=SOURCE, stdin=subprocess.DEVNULL, capture_output=True, timeout=3 * TIMEOUT,
        check=False)
    stdout = result.stdout.decode(errors='replace')
    stderr = result.stderr.decode(errors='replace')
    shown = f'exit status {result.returncode}\nstdout:\n{stdout}\nstderr:\n{stderr}'

    assert result.returncode == 1, shown
    assert 'Traceback' not in stderr, shown
    # That file and nothing else is missing.
    assert f'{SYSTEM_BUS_CONFIG} (package dbus-system-bus-common)' in stderr, shown
    assert stderr.count('(package ') == 1, shown
    # It stopped before the first stand-in: no bus, no quendrel, no summary.
    assert 'stdout   ' not in stdout and 'SANDBOX: stopped' not in stdout, shown
