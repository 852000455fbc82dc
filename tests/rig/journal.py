"""The journal's stand-in: a parser of its native protocol, JournalListener
(a DatagramSink bind-mounted at /run/systemd/journal in the daemon's
namespace), the entries of tests.common.expected's messages as the listener
parses them ((priority, bytes) pairs, each name with _ENTRY or _ENTRIES),
the failure entries (connection_failed_entry, user_failed_entry,
key_failed_entry), and assert_entries."""

import dataclasses
import struct

from tests.common import expected
from tests.common.waiting import TIMEOUT, wait_until

from .files import make_dir
from .sockets import DatagramSink


@dataclasses.dataclass
class Field:
    key: str
    value: bytes
    binary: bool  # sent in the length-prefixed form


@dataclasses.dataclass
class Entry:
    seq: int
    time: float  # time.monotonic() on arrival
    raw: bytes
    fields: list
    error: str = None  # why the datagram is not a well-formed entry

    @property
    def keys(self):
        return [field.key for field in self.fields]

    def get(self, key):
        for field in self.fields:
            if field.key == key:
                return field.value
        return None

    @property
    def priority(self):
        value = self.get('PRIORITY')
        if value is None or not value.isdigit():
            return None
        return int(value)

    @property
    def message(self):
        return self.get('MESSAGE')

    def __str__(self):
        parts = [f'{f.key}{"(bin)" if f.binary else ""}={f.value!r}' for f in self.fields]
        text = ' '.join(parts)
        if self.error:
            text += f'  MALFORMED: {self.error}; raw={self.raw!r}'
        return f'#{self.seq} +{self.time:.3f} {text}'


def parse_native(data):
    """Split one native-protocol datagram into fields.

    Returns (fields, error); error is None for a well-formed entry: every field
    is KEY=value\\n, or KEY\\n, a 64-bit little-endian length, the value and \\n.
    """
    fields = []
    pos = 0
    while pos < len(data):
        end = data.find(b'\n', pos)
        if end < 0:
            return fields, f'field at offset {pos} lacks its line feed'
        line = data[pos:end]
        if b'=' in line:
            key, value = line.split(b'=', 1)
            fields.append(Field(key.decode('ascii', 'replace'), value, False))
            pos = end + 1
            continue
        key = line.decode('ascii', 'replace')
        if end + 9 > len(data):
            return fields, f'field {key!r} lacks its length'
        (size,) = struct.unpack_from('<Q', data, end + 1)
        start = end + 9
        if start + size + 1 > len(data):
            return fields, f'field {key!r} is shorter than its length {size}'
        if data[start + size:start + size + 1] != b'\n':
            return fields, f'field {key!r} is not followed by a line feed'
        fields.append(Field(key, data[start:start + size], True))
        pos = start + size + 1
    for field in fields:
        if not field.key or not all(c.isupper() or c.isdigit() or c == '_' for c in field.key):
            return fields, f'invalid field name {field.key!r}'
    return fields, None


class JournalListener(DatagramSink):
    """Stand-in for journald: dir is what the daemon sees as /run/systemd/journal."""

    def __init__(self, directory, mode=0o666):
        self.dir = make_dir(directory)
        self.entries = []
        super().__init__(self.dir / 'socket', mode)

    def received(self, when, data, truncated):
        fields, error = parse_native(data)
        if truncated:
            error = 'datagram larger than the receive buffer'
        self.entries.append(Entry(len(self.entries), when, data, fields, error))

    def snapshot(self):
        self.sync()
        with self.lock:
            return list(self.entries)

    def summary(self):
        """[(priority, message)] of everything received so far."""
        return [(e.priority, e.message) for e in self.snapshot()]

    def wait_entries(self, count, timeout=TIMEOUT):
        wait_until(lambda: len(self.snapshot()) >= count, timeout,
                   what=f'{count} journal entries')
        return self.snapshot()

    def lock_entries(self):
        """The entries that announce a lock request, in order."""
        return [e for e in self.snapshot() if (e.priority, e.message) == LOCKING_ENTRY]

    def wait_lock_entries(self, count, timeout, daemon=None):
        """Wait for count of them and return them all; with daemon, fail at
        once should it exit meanwhile."""
        wait_until(lambda: len(self.lock_entries()) >= count
                   or (daemon is not None and not daemon.alive()),
                   timeout, what=f'{count} lock entries')
        if daemon is not None:
            assert daemon.alive(), f'exited with {daemon.returncode}'
        return self.lock_entries()

    def wait_message(self, message, timeout=TIMEOUT):
        """Wait for an entry whose MESSAGE equals message (bytes) or satisfies it (callable)."""
        match = message if callable(message) else (lambda m: m == message)
        return wait_until(
            lambda: next((e for e in self.snapshot() if e.message is not None and match(e.message)), None),
            timeout, what=f'journal message {message!r}')

    def describe(self):
        entries = self.snapshot()
        if not entries:
            return 'journal: no entries'
        return 'journal:\n' + '\n'.join('  ' + str(e) for e in entries)


def journal_pair(expected_pair):
    """An expected (priority, message) as the listener parses it: bytes."""
    priority, message = expected_pair
    return (priority, message.encode())


# The entries of expected's messages, named apart from its texts.
START_ENTRY, OPENING_ENTRY, GETTING_USER_ENTRY, GETTING_SESSION_ENTRY, LOCKING_ENTRY = map(
    journal_pair, (expected.START, expected.OPENING, expected.GETTING_USER,
                   expected.GETTING_SESSION, expected.LOCKING))


class OneOf:
    """Equal to any one of the (priority, message) pairs given: for a failure
    whose text depends on a race that the test cannot decide."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def __eq__(self, other):
        return other in self.pairs

    def __repr__(self):
        return 'one of ' + ' or '.join(map(repr, self.pairs))


def connection_failed_entry(error):
    """The entry of a connection that could not be opened, error its text,
    or a tuple of the texts that a race may give."""
    if isinstance(error, tuple):
        return OneOf(connection_failed_entry(text) for text in error)
    return journal_pair(expected.failure(expected.CONNECTION_FAILED, error))


def user_failed_entry(error):
    return journal_pair(expected.failure(expected.USER_FAILED, error))


def key_failed_entry(error):
    return journal_pair(expected.failure(expected.KEY_FAILED, error))


SETUP_DONE_ENTRIES = [journal_pair(pair) for pair in expected.SETUP_DONE]


def entry_pairs(journal):
    """The (priority, message) of every entry so far, each checked to be
    exactly PRIORITY then MESSAGE."""
    entries = journal.snapshot()
    for entry in entries:
        assert entry.error is None, f'malformed journal datagram: {entry}'
        assert entry.keys == ['PRIORITY', 'MESSAGE'], f'fields of {entry}'
        assert entry.priority is not None, f'PRIORITY is not decimal: {entry}'
    return [(e.priority, e.message) for e in entries]


def assert_entries(journal, expected):
    """Every entry is exactly PRIORITY then MESSAGE, and the entries are expected."""
    assert entry_pairs(journal) == expected
