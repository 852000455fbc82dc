"""Whether this process has a mount namespace of its own: apart from that of
PID 1 and of every ancestor it can look at, so that what it mounts stays
inside and is gone with it."""

import os


def _ancestors():
    pids = []
    pid = os.getppid()
    while pid > 1:
        pids.append(pid)
        try:
            with open(f'/proc/{pid}/stat', encoding='ascii', errors='replace') as stat:
                pid = int(stat.read().rsplit(')', 1)[1].split()[1])
        except OSError:
            break
    return pids


def in_private_mount_namespace(others=()):
    """True when this process's mount namespace is none of PID 1's, its
    ancestors' or others (namespace names as /proc/PID/ns/mnt reads), and at
    least one of them could be read to compare with."""
    own = os.readlink('/proc/self/ns/mnt')
    readable = list(others)
    for pid in [1, *_ancestors()]:
        try:
            readable.append(os.readlink(f'/proc/{pid}/ns/mnt'))
        except OSError:
            continue
    return bool(readable) and own not in readable
