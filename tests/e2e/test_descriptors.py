"""Started with standard descriptors closed, quendrel must not let its own
sockets and files take their place: the report would go into whatever sits
at 1. On the real clock, since libfaketime opens files of its own before the
program runs, and they would take the closed descriptors first."""

import os
import stat

import pytest

from tests.common.schedule import Schedule
from tests.common.waiting import TIMEOUT, wait_until
from tests.rig.journal import LOCKING_ENTRY, SETUP_DONE_ENTRIES, assert_entries


@pytest.mark.parametrize('closed', [(1,), (0, 1, 2)], ids=['stdout', 'stdin, stdout and stderr'])
def test_closed_standard_descriptors_get_dev_null(rig, logind, closed):
    logind.add_session('c1')
    rig.write_key(b'K3Y')
    daemon = rig.launch(closed_fds=closed)
    rig.journal.wait_entries(len(SETUP_DONE_ENTRIES))

    wait_until(logind.lock_calls, Schedule(margin=TIMEOUT).due(1), what='the first lock request')

    null = os.stat('/dev/null')
    opened = [daemon.descriptor_stat(fd) for fd in closed]
    assert [(stat.S_ISCHR(s.st_mode), s.st_rdev) for s in opened] == \
        [(True, null.st_rdev)] * len(closed), [daemon.descriptor(fd) for fd in closed]
    # Nothing but its entries reached the journal, the report least of all.
    assert_entries(rig.journal, SETUP_DONE_ENTRIES + [LOCKING_ENTRY])
    assert [(c.id, c.error) for c in logind.lock_calls()] == [('c1', '')]
    assert daemon.alive()
