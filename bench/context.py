"""The run's context for the report's head: the date, the machine, the commit
that was measured and the versions of everything that took part."""

import datetime
import os
import platform
import subprocess
from pathlib import Path

from bench.harness import MIB

REPO = Path(__file__).resolve().parent.parent


def package_version(name):
    try:
        return subprocess.run(['dpkg-query', '-W', '-f', '${Version}', name],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (subprocess.CalledProcessError, FileNotFoundError):
        return 'not installed'


def machine():
    model = 'unknown'
    with open('/proc/cpuinfo') as cpuinfo:
        for line in cpuinfo:
            if line.startswith('model name'):
                model = line.split(':', 1)[1].strip()
                break
    with open('/proc/meminfo') as meminfo:
        total = int(meminfo.readline().split()[1]) / MIB
    try:
        debian = Path('/etc/debian_version').read_text().strip()
    except OSError:
        debian = 'unknown'
    commit = subprocess.run(['git', '-C', str(REPO), 'rev-parse', '--short', 'HEAD'],
                            capture_output=True, text=True).stdout.strip() or 'unknown'
    changed = subprocess.run(['git', '-C', str(REPO), 'status', '--porcelain', '--',
                              'main.cpp', 'platform', 'CMakeLists.txt', 'debian'],
                             capture_output=True, text=True).stdout.strip()
    gxx = subprocess.run(['g++', '-dumpfullversion'], capture_output=True, text=True).stdout.strip()
    return {
        'date': datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z'),
        'cpu': model, 'cores': os.cpu_count(), 'memory_gib': total,
        'kernel': platform.release(), 'debian': debian,
        'commit': commit + (' with uncommitted changes to the sources' if changed else ''),
        'versions': {
            'g++': gxx,
            'libsystemd0': package_version('libsystemd0'),
            'systemd (busctl)': package_version('systemd'),
            'dbus-daemon': package_version('dbus-daemon'),
            'python3-dbusmock': package_version('python3-dbusmock'),
            'libfaketime': package_version('libfaketime'),
            'gnuplot-nox': package_version('gnuplot-nox'),
        },
    }
