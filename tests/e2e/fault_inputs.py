"""Inputs that quendrel cannot use, for both the tests of what set-up makes
of them (test_setup.py) and those of the lock loop going on through them
(test_faults.py): bus addresses that give no connection, logind replies that
leave no session to choose, key files that cannot be read, and standard
outputs that cannot be written. Each test file runs the inputs it names and
says itself what quendrel must log and report.

A bus address or key file input is a function of the rig that arranges the
fault and returns the arguments to launch the daemon with (Rig.launch); a
reply is a function that changes a logind stand-in (LogindStub).

The error texts that the failure entries carry are here too, beside their
inputs, each a function of those launch arguments: connection_error and
key_error give them whole.
"""

import os
import socket

import dbus
import pytest

from tests.common.account import TEST_GID, TEST_UID, TEST_USER
from tests.common.expected import DEFAULT_BUS_ADDRESS, KEY_FILE, session_path
from tests.rig import UNSET
from tests.rig.accounts import Account
from tests.rig.files import make_dir, write_file
from tests.rig.logind import PROPERTIES_IFACE, SEAT0_PATH

# What a key file holds where it cannot be read: never in a report.
KEY = b'K3Y-0042'


def stale_socket(path):
    """A socket file that nothing listens on, that the daemon's uid may
    connect to (else its connect() fails for want of permission first)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.close()
    os.chmod(path, 0o666)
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

# What set-up says of each: the step that failed, the address, the cause.
CONNECT, AUTHENTICATE = 'connect to {}: ', 'authenticate to {}: '
BUS_ADDRESS_ERRORS = {
    'variable unset': (CONNECT, 'No such file or directory'),
    'variable empty': (CONNECT, 'No such file or directory'),
    'malformed address': (CONNECT, 'Connection refused'),
    'socket missing': (CONNECT, 'No such file or directory'),
    'socket missing, a bus at the default address': (CONNECT, 'No such file or directory'),
    'regular file': (CONNECT, 'Connection refused'),
    'stale socket': (CONNECT, 'Connection refused'),
    # The connection is closed under the authentication: by the peer, by
    # sd-bus when it gives up waiting, by the bus for a uid it refuses. A
    # peer that hangs up at once may be gone before the first line of the
    # authentication is written, or only after it.
    'peer hangs up': ((CONNECT, 'Broken pipe'),
                      (AUTHENTICATE, 'Transport endpoint is not connected')),
    'peer never authenticates': (AUTHENTICATE, 'Transport endpoint is not connected'),
    'bus refuses the uid': (AUTHENTICATE, 'Transport endpoint is not connected'),
}
assert BUS_ADDRESS_ERRORS.keys() == BUS_ADDRESSES.keys()


def connection_error(kind, launch):
    """The error text of the connection failure for BUS_ADDRESSES[kind],
    launched with launch; a tuple of texts where a race decides which."""
    address = launch['bus_address']
    if address in (UNSET, ''):
        address = DEFAULT_BUS_ADDRESS
    error = BUS_ADDRESS_ERRORS[kind]
    if isinstance(error[0], tuple):
        return tuple(step.format(address) + cause for step, cause in error)
    step, cause = error
    return step.format(address) + cause


# Replies that leave no session to choose, each given by a stand-in whose
# seat0 has the active session c1 of the test user

C1 = session_path('c1')


def active_session(value):
    return lambda stub: stub.set_active_session(value)


def session_list(signature, *rows):
    return lambda stub: stub.set_sessions(list(rows), signature)


UNUSABLE_REPLIES = {
    'GetSeat answers a string': lambda stub: stub.override(
        'GetSeat', 's', 's', 'ret = "/org/freedesktop/login1/seat/" + args[0]'),
    'GetSeat answers an error': lambda stub: stub.fail(
        'GetSeat', 's', 'org.freedesktop.login1.NoSuchSeat'),
    'ActiveSession cannot be read': lambda stub: stub.fail(
        'Get', 'ss', 'org.freedesktop.DBus.Error.UnknownProperty',
        path=SEAT0_PATH, interface=PROPERTIES_IFACE),
    'ActiveSession a plain object path': active_session(dbus.ObjectPath(C1)),
    'ActiveSession a plain string': active_session(dbus.String(C1)),
    'ActiveSession (o)': active_session(dbus.Struct((dbus.ObjectPath(C1),), signature='o')),
    'ActiveSession (ss)': active_session(dbus.Struct(('c1', C1), signature='ss')),
    'ActiveSession (os)': active_session(dbus.Struct((dbus.ObjectPath(C1), 'c1'), signature='os')),
    # D-Bus has no empty structure ("()" is not a valid signature and the bus
    # would drop the message); an empty array of the right structures is the
    # nearest: a container with no members.
    'ActiveSession an empty array of (so)': active_session(dbus.Array([], signature='(so)')),
    'ActiveSession a variant of a variant': active_session(
        dbus.Struct(('c1', dbus.ObjectPath(C1)), signature='so', variant_level=2)),
    'ActiveSession a path that no session has': active_session(dbus.Struct(
        ('c404', dbus.ObjectPath(session_path('c404'))), signature='so')),
    'ListSessions fails': lambda stub: stub.fail(
        'ListSessions', '', 'org.freedesktop.DBus.Error.AccessDenied'),
    'ListSessions an empty array': session_list('a(susso)'),
    'ListSessions a(sus)': session_list('a(sus)', ('c1', TEST_UID, TEST_USER)),
    'ListSessions a(suss)': session_list('a(suss)', ('c1', TEST_UID, TEST_USER, 'seat0')),
    'ListSessions a(sisso)': session_list('a(sisso)', ('c1', TEST_UID, TEST_USER, 'seat0', C1)),
    'ListSessions a(ssuso)': session_list('a(ssuso)', ('c1', TEST_USER, TEST_UID, 'seat0', C1)),
    'ListSessions a(susss)': session_list('a(susss)', ('c1', TEST_UID, TEST_USER, 'seat0', C1)),
    'ListSessions as': session_list('as', 'c1'),
    'ListSessions a structure, not an array': lambda stub: stub.override(
        'ListSessions', '', '(susso)',
        f'ret = ("c1", {TEST_UID}, "{TEST_USER}", "seat0", "{C1}")'),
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
    key = write_file(home / KEY_FILE, b'', 0o644, TEST_UID, TEST_GID)
    os.truncate(key, (1 << 63) - 1)
    return {'account': Account(home=str(home))}


def home_of_slash(rig):
    # The key path is then "//" and the key file's name.
    if os.path.lexists(f'/{KEY_FILE}'):
        pytest.skip(f'this machine has a /{KEY_FILE}')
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

# What set-up says of each: the step that failed on the key's path, and why.
OPEN, READ = 'open {}: ', 'read {}: '
KEY_FILE_ERRORS = {
    'missing': (OPEN, 'No such file or directory'),
    'of mode 000': (OPEN, 'Permission denied'),
    'a directory': (READ, 'Is a directory'),
    'not readable by the user': (OPEN, 'Permission denied'),
    'a dangling symlink': (OPEN, 'No such file or directory'),
    'a FIFO without a writer': (READ, 'not a regular file'),
    # Too large for a string of its size: a size is refused before memory is asked for.
    'larger than memory': (READ, 'File too large'),
    'home directory missing': (OPEN, 'No such file or directory'),
    'home of / without a key file': (OPEN, 'No such file or directory'),
}
assert KEY_FILE_ERRORS.keys() == KEY_FILES.keys()


def key_error(kind, rig, launch):
    """The error text of the key failure for KEY_FILES[kind], launched with
    launch: the path is the passwd entry's home, a slash and the key file's
    name, as given (a home of / gives two slashes)."""
    account = launch.get('account', rig.account)
    step, cause = KEY_FILE_ERRORS[kind]
    return step.format(f'{account.home}/{KEY_FILE}') + cause


# Standard outputs that cannot be written, as Rig.launch's stdout modes
UNWRITABLE_STDOUT = {
    'a pipe without a reader': 'closed-pipe',
    '/dev/full': 'full',
}
