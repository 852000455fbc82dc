"""Readiness under the real user manager: quendrel's unit (Type=notify) stays
activating until the report is out, then turns active with a status line
that names the session it locks."""

import time

from tests.common.account import TEST_USER
from tests.common.expected import SETUP_DONE, status_text

from .harness.timing import wait_until

# How long logind is held in set-up: long enough for the user manager to have
# turned the unit active if quendrel had reported ready early.
HOLD = 1.0


def test_activating_until_the_report_is_out_then_active_with_status(machine, quendrel):
    session = machine.logins.active_session()
    machine.peers.hold_logind()
    try:
        quendrel.start(block=False)
        # The start job may still be queued when systemctl returns (257).
        pid = wait_until(quendrel.main_pid, what='a main process')
        # Set-up logs its steps, then waits for logind's answer to GetSeat.
        entries = quendrel.wait_entries(pid, len(SETUP_DONE))
        assert [e.pair for e in entries] == SETUP_DONE
        time.sleep(HOLD)
        held = quendrel.show('ActiveState', 'SubState', 'StatusText')
        assert (held['ActiveState'], held['SubState']) == ('activating', 'start'), held
        assert held['StatusText'] == ''
        assert quendrel.stdout_entries(pid) == [], 'the report came out while logind was held'
    finally:
        machine.peers.release_logind()

    quendrel.wait_active()
    shown = quendrel.show('StatusText', 'MainPID')
    assert shown['StatusText'] == status_text(session, TEST_USER)
    assert int(shown['MainPID']) == pid, 'quendrel was restarted on the way'
    # journald reads the stdout stream on its own time.
    record_lines = wait_until(lambda: [e.message for e in quendrel.stdout_entries(pid)],
                              what='the report in the journal')
    assert record_lines[0].startswith(f'{{ID:{session} '), record_lines
    assert f'Status: "{status_text(session, TEST_USER)}"' in quendrel.status()
