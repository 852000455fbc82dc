"""What quendrel visibly does, byte for byte: its journal messages with their
priorities (text: the rig's journal listener has them as its entries, named
with _ENTRY), the report on standard output, the status lines it gives the
service manager, and the key file it reads. Its lock schedule is in
tests.common.schedule."""

import re

from tests.common.account import TEST_UID, TEST_USER

# The journal: (priority, message).
START = (1, 'Starting quendrel')
OPENING = (6, 'Opening new connection to logind.')
GETTING_USER = (6, 'Getting current user.')
GETTING_SESSION = (6, 'Getting current session from Active Sessions.')
LOCKING = (6, 'Timeout reached waiting for unlock. Locking session!')
SETUP_DONE = [START, OPENING, GETTING_USER, GETTING_SESSION]

# The key file's name in the account's home directory.
KEY_FILE = '.velthorn'

# A failure is logged at this priority as "<sentence>: <error text>\n".
FAILURE_PRIORITY = 2
CONNECTION_FAILED = 'Unable to open login1 connection'
USER_FAILED = 'Unable to determine current user'
KEY_FAILED = f'Unable to read ~/{KEY_FILE} config'

# Where the bus is looked for without DBUS_SYSTEM_BUS_ADDRESS.
DEFAULT_BUS_ADDRESS = 'unix:path=/var/run/dbus/system_bus_socket'


def failure(sentence, error):
    """A failure entry whole: the sentence, a colon and a blank, the error
    text (what was tried, on what, and the cause) and a line feed."""
    return (FAILURE_PRIORITY, f'{sentence}: {error}\n')


def user_error(uid):
    """The error text when the user database has no entry for uid."""
    return f'look up uid {uid}: no such user'


def record(session_id='', uid=0, user='', seat='', path=''):
    """The report's first line for one session record (the empty one by default)."""
    return f'{{ID:{session_id} UID:{uid} User:{user} Seat:{seat} Path:{path}}}'.encode()


def report(record_line, key):
    """The whole report: the record line, then the key ID."""
    return record_line + b'\n' + key + b'\n'


EMPTY_RECORD = record()


def own_record(session_id, seat='seat0'):
    """The record of a session of the test account, as the rigs' stand-ins
    list it."""
    return record(session_id, TEST_UID, TEST_USER, seat, session_path(session_id))


def session_path(session_id):
    return f'/org/freedesktop/login1/session/{session_id}'


def status_text(session_id, user, seat='seat0'):
    """The status line once set-up has chosen a session."""
    return f'Locking session {session_id} of {user} on {seat}'


NO_SESSION_STATUS = 'No active session found on seat0; locking the empty session ID'


def _request_outcome(error):
    """The tail a lock request adds to the status line, as a regular
    expression with the request's time of day as its first group."""
    outcome = ', answered' if error is None else ': ' + re.escape(error)
    return r'; last request (\d\d:\d\d:\d\d)' + outcome


def status_after_request(session_id, user, error=None, seat='seat0'):
    """The status line after a lock request, as a regular expression whose
    group 1 is the time of day the request went out: answered when error is
    None, else refused with that error name."""
    return line_after_request(status_text(session_id, user, seat), error)


def line_after_request(line, error=None):
    """The same for set-up's status line given whole (NO_SESSION_STATUS, say)."""
    return re.compile(re.escape(line) + _request_outcome(error))


def status_from_readiness(line, error=None):
    """The status line from readiness until the second lock request, as a
    regular expression: set-up's line alone, or that line with the first
    request's outcome (answered when error is None, else refused with that
    error name). On a sped-up clock the first request may go out before a
    test gets to read the line."""
    return re.compile(re.escape(line) + '(?:' + _request_outcome(error) + ')?')
