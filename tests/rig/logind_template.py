"""Additions to python-dbusmock's logind template for quendrel's end-to-end rig.

The rig loads this on top of the stock "logind" template (Mock.AddTemplate with
the path of this file). It replaces LockSession with a method that

- writes one JSON line per request and one per reply to the file given as the
  "lock_log" parameter, stamped with time.monotonic() (the stock call log only
  keeps whole seconds, too coarse for the lock schedule), and
- can answer late or with an error (Mock.SetLockReply), without stalling the
  rest of the stand-in: the reply goes out from a GLib timeout, while code
  added through AddMethod could only answer at once.

The file is appended to and flushed line by line, so it survives a killed or
restarted stand-in. Its lines are lock_log.py's, which this process imports from
beside this file: the tree is not on its module path.
"""

import sys
import time
from pathlib import Path

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import MOCK_IFACE


# Appended, so that nothing beside this file can shadow a module of Python's own.
sys.path.append(str(Path(__file__).parent))
import lock_log  # noqa: E402

BUS_NAME = 'org.freedesktop.login1'
MAIN_OBJ = '/org/freedesktop/login1'
MAIN_IFACE = 'org.freedesktop.login1.Manager'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.rig_lock_log = str(parameters.get('lock_log', ''))
    mock.rig_lock_delay = 0.0
    mock.rig_lock_error = ''
    mock.rig_lock_count = 0


def _record(mock, line):
    if not mock.rig_lock_log:
        return
    with open(mock.rig_lock_log, 'a', encoding='utf-8') as log:
        log.write(line)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='',
                     async_callbacks=('reply', 'fail'))
def LockSession(self, session_id, reply, fail):
    self.rig_lock_count += 1
    number = self.rig_lock_count
    delay = self.rig_lock_delay
    error = self.rig_lock_error
    _record(self, lock_log.request_line(number, str(session_id), time.monotonic()))

    def answer():
        _record(self, lock_log.reply_line(number, error, time.monotonic()))
        if error:
            fail(dbus.exceptions.DBusException('lock refused by the test', name=error))
        else:
            reply()
        return False

    if delay > 0:
        GLib.timeout_add(int(delay * 1000), answer)
    else:
        answer()


@dbus.service.method(MOCK_IFACE, in_signature='ds', out_signature='')
def SetLockReply(self, delay, error_name):
    '''Answer later LockSession requests after delay seconds, with the D-Bus
    error error_name, or with an empty reply when error_name is empty.'''
    self.rig_lock_delay = float(delay)
    self.rig_lock_error = str(error_name)
