"""The logind stand-in's log of LockSession: a JSON line when a request
arrives and one when it is answered, each stamped with time.monotonic().
logind_template.py writes it (request_line, reply_line); LogindStub and the
benchmark read it through LockLogReader.

The stand-in's process loads this file by its path, beside the template: it
imports nothing of this tree."""

import dataclasses
import json
import threading
from pathlib import Path


@dataclasses.dataclass
class LockCall:
    id: str
    requested: float  # time.monotonic() when the request reached the stand-in
    answered: float = None  # when the stand-in replied, None while pending
    error: str = ''


def request_line(number, session_id, when):
    """The line of the number-th request of a stand-in, for session_id."""
    return json.dumps({'event': 'request', 'n': number, 'id': session_id, 't': when}) + '\n'


def reply_line(number, error, when):
    """The line of the answer to the number-th request: error is the D-Bus
    error name, empty for an empty reply."""
    return json.dumps({'event': 'reply', 'n': number, 'error': error, 't': when}) + '\n'


class LockLogReader:
    """Follows a lock log, reading only what was added since the last look.
    Threads may share one."""

    def __init__(self, path):
        self.path = Path(path)
        self._calls = []
        self._replies = 0
        self._offset = 0
        self._partial = b''
        self._pending = {}
        self._lock = threading.Lock()

    def calls(self):
        """[LockCall] in the order the requests arrived, across restarts of
        the stand-in: copies, which a later reply leaves as they are."""
        with self._lock:
            self._update()
            return [dataclasses.replace(call) for call in self._calls]

    def replies(self):
        """How many requests have been answered."""
        with self._lock:
            self._update()
            return self._replies

    def _update(self):
        if not self.path.exists():
            return
        with open(self.path, 'rb') as log:
            log.seek(self._offset)
            data = self._partial + log.read()
            self._offset = log.tell()
        lines = data.split(b'\n')
        self._partial = lines.pop()
        for line in lines:
            event = json.loads(line)
            if event['event'] == 'request':
                # Numbers start again with each stand-in: the latest wins.
                self._pending[event['n']] = LockCall(event['id'], event['t'])
                self._calls.append(self._pending[event['n']])
            elif event['n'] in self._pending:
                call = self._pending.pop(event['n'])
                call.answered = event['t']
                call.error = event['error']
                self._replies += 1
