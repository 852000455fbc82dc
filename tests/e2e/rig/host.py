"""Whether this process can host the rig: root, in a mount namespace of its
own, so that the rig's mounts (the passwd, a tmpfs /run) stay inside it."""

import os


def check_environment():
    """Why this process cannot host the rig, or None when it can."""
    if os.geteuid() != 0:
        return 'the end-to-end tests must run as root'
    own = os.readlink('/proc/self/ns/mnt')
    # Compare with pid 1 and every ancestor we may look at: being in the same
    # namespace as any of them means the rig's mounts would leak out.
    pids = [1]
    pid = os.getppid()
    while pid > 1:
        pids.append(pid)
        try:
            with open(f'/proc/{pid}/stat', encoding='ascii', errors='replace') as stat:
                pid = int(stat.read().rsplit(')', 1)[1].split()[1])
        except OSError:
            break
    readable = []
    for pid in pids:
        try:
            readable.append(os.readlink(f'/proc/{pid}/ns/mnt'))
        except OSError:
            continue
    if own in readable or not readable:
        return ('the end-to-end tests must run in a private mount namespace: '
                'unshare -m --propagation private /usr/bin/python3 -m pytest ...')
    return None
