"""Whether this process can host the rig: root, in a mount namespace of its
own, so that the rig's mounts (the passwd, a tmpfs /run) stay inside it, and
with what the rig takes from other packages installed."""

import importlib.util
import os
import shutil

from tests.common.namespaces import in_private_mount_namespace

from .bus import LOGIND_BUS_POLICY, SYSTEM_BUS_CONFIG
from .daemon import faketime_library


def missing_packages():
    """[(what is missing, its Debian package)] of the files, programs and
    Python modules that the rig reads or runs."""
    missing = []
    for path, package in ((SYSTEM_BUS_CONFIG, 'dbus-system-bus-common'),
                          (LOGIND_BUS_POLICY, 'systemd')):
        if not path.is_file():
            missing.append((str(path), package))
    for program, package in (('dbus-daemon', 'dbus-daemon'), ('unshare', 'util-linux'),
                             ('setpriv', 'util-linux'), ('mount', 'mount'), ('umount', 'mount')):
        if shutil.which(program) is None:
            missing.append((program, package))
    # Run by this interpreter in processes of their own: the logind stand-in
    # and the GLib main loop of its template.
    for module, package in (('dbusmock', 'python3-dbusmock'), ('gi', 'python3-gi')):
        if importlib.util.find_spec(module) is None:
            missing.append((f'the Python module {module}', package))
    if faketime_library() is None:
        missing.append(('libfaketime.so.1', 'libfaketime'))
    return missing


def check_environment():
    """Why this process cannot host the rig, or None when it can."""
    if os.geteuid() != 0:
        return 'the rig must run as root'
    if not in_private_mount_namespace():
        return ('the rig must run in a private mount namespace: '
                'unshare -m --propagation private /usr/bin/python3 -m ...')
    missing = missing_packages()
    if missing:
        packages = ' '.join(dict.fromkeys(package for _, package in missing))
        return ('the rig needs what Debian packages install, and some are missing: '
                + '; '.join(f'{what} (package {package})' for what, package in missing)
                + f'. Install them (apt-get install {packages}), or run scripts/run or '
                'scripts/test as root, which install the packages that scripts/packages.sh lists.')
    return None
