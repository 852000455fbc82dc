"""Inputs that quendrel cannot use, for both the tests of what set-up makes
of them (test_setup.py) and those of the lock loop going on through them
(test_faults.py): bus addresses that give no connection, key files that
cannot be read, and standard outputs that cannot be written. Each test file
runs the inputs it names and says itself what quendrel must log and report.

A bus address or key file input is a function of the rig that arranges the
fault and returns the arguments to launch the daemon with (Rig.launch).
"""

import os
import socket

import pytest

from tests.common.account import TEST_GID, TEST_UID

from .rig import UNSET
from .rig.accounts import Account
from .rig.files import make_dir, write_file

# What a key file holds where it cannot be read: never in a report.
KEY = b'K3Y-0042'


def stale_socket(path):
    """A socket file that nothing listens on."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.close()
    return path


# Bus addresses

def missing_socket(rig):
    return f'unix:path={rig.dir}/no-such-socket'


def bus_with_a_session(rig, policy='open'):
    bus = rig.start_bus(policy)
    rig.start_logind(bus).add_session('c5')
    return bus


BUS_ADDRESSES = {
    'variable unset': lambda rig: {'bus_address': UNSET},
    # The default address, and nothing there in the daemon's own /run.
    'variable empty': lambda rig: {'bus_address': ''},
    'malformed address': lambda rig: {'bus_address': 'no-transport-here'},
    'socket missing': lambda rig: {'bus_address': missing_socket(rig)},
    'socket missing, a bus at the default address': lambda rig: {
        'bus_address': missing_socket(rig), 'system_bus': bus_with_a_session(rig)},
    'regular file': lambda rig: {
        'bus_address': f'unix:path={write_file(rig.dir / "not-a-socket", b"", 0o666)}'},
    'stale socket': lambda rig: {'bus_address': f'unix:path={stale_socket(rig.dir / "stale")}'},
    'peer hangs up': lambda rig: {'bus_address': rig.trap(mode='close').address},
    # sd-bus gives up on authentication after 90 s of its clock.
    'peer never authenticates': lambda rig: {'bus_address': rig.trap(mode='hold').address},
    'bus refuses the uid': lambda rig: {
        'bus_address': bus_with_a_session(rig, policy='root-only').address},
}


# Key files that cannot be read, each arranged where there is no key file yet

def key_of_mode_000(rig):
    rig.write_key(KEY, 0o000)
    return {}


def key_a_directory(rig):
    make_dir(rig.key_path, 0o755, TEST_UID, TEST_GID)
    return {}


def key_of_root(rig):
    write_file(rig.key_path, KEY, 0o600)
    return {}


def key_a_dangling_symlink(rig):
    os.symlink(rig.dir / 'no-such-key', rig.key_path)
    return {}


def key_a_fifo(rig):
    # No writer ever opens it.
    os.mkfifo(rig.key_path, 0o600)
    os.chown(rig.key_path, TEST_UID, TEST_GID)
    return {}


def key_larger_than_memory(rig):
    # A sparse file of the largest size there is: it costs nothing to make,
    # but reading it whole cannot succeed. A tmpfs holds a file this size
    # where the rig's own file system may not.
    home = make_dir(rig.dir / 'sparse-home', 0o755, TEST_UID, TEST_GID)
    rig.mount_tmpfs(home, f'mode=0755,uid={TEST_UID},gid={TEST_GID}')
    key = write_file(home / '.velthorn', b'', 0o644, TEST_UID, TEST_GID)
    os.truncate(key, (1 << 63) - 1)
    return {'account': Account(home=str(home))}


def home_of_slash(rig):
    # The key path is then "//.velthorn".
    if os.path.lexists('/.velthorn'):
        pytest.skip('this machine has a /.velthorn')
    return {'account': Account(home='/')}


KEY_FILES = {
    'missing': lambda rig: {},
    'of mode 000': key_of_mode_000,
    'a directory': key_a_directory,
    'not readable by the user': key_of_root,
    'a dangling symlink': key_a_dangling_symlink,
    'a FIFO without a writer': key_a_fifo,
    'larger than memory': key_larger_than_memory,
    'home directory missing': lambda rig: {
        'account': Account(home=str(rig.dir / 'no-such-home'))},
    'home of / without a key file': home_of_slash,
}


# Standard outputs that cannot be written, as Rig.launch's stdout modes
UNWRITABLE_STDOUT = {
    'a pipe without a reader': 'closed-pipe',
    '/dev/full': 'full',
}
