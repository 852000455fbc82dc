"""Files and directories with the owner and mode that the daemon's uid
must find them with."""

import os
from pathlib import Path


def make_dir(path, mode=0o755, uid=0, gid=0):
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def write_file(path, data, mode=0o644, uid=0, gid=0):
    path = Path(path)
    path.write_bytes(data)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path
