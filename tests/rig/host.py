"""Whether this process can host the rig: root, in a mount namespace of its
own, so that the rig's mounts (the passwd, a tmpfs /run) stay inside it."""

import os

from tests.common.namespaces import in_private_mount_namespace


def check_environment():
    """Why this process cannot host the rig, or None when it can."""
    if os.geteuid() != 0:
        return 'the rig must run as root'
    if not in_private_mount_namespace():
        return ('the rig must run in a private mount namespace: '
                'unshare -m --propagation private /usr/bin/python3 -m ...')
    return None
