"""Without user namespaces: the unit's sandbox cannot be set up, its start
fails at once, and the fallback unit, which keeps only the hardening that
needs no user namespace, reports and locks in its place."""

import pytest

from tests.common.account import HOME, TEST_UID, TEST_USER
from tests.common.expected import record, report, status_from_readiness, status_text

from .harness.layout import FALLBACK_UNIT
from .harness.timing import SCHEDULE, wait_until
from .harness.unit import faketime_drop_in

USER_MANAGER = f'user@{TEST_UID}.service'
# The user manager, and so every unit it starts, may not make user namespaces:
# as on a machine that does not allow unprivileged ones.
NO_USERNS = f'/etc/systemd/system/{USER_MANAGER}.d/quendrel-test-no-userns.conf'
FALLBACK_DROP_IN = f'{HOME}/.config/systemd/user/{FALLBACK_UNIT}.d/observe.conf'
STDOUT = f'{HOME}/quendrel-fallback.stdout'


@pytest.fixture
def without_user_namespaces(machine, quendrel):
    machine.write_file(NO_USERNS, b'[Service]\nRestrictNamespaces=~user\n', owner=0)
    machine.restart_user_manager()
    yield
    for path in (NO_USERNS, FALLBACK_DROP_IN):
        if machine.host_path(path).exists():
            machine.host_path(path).unlink()
    machine.restart_user_manager()


def test_without_user_namespaces_the_fallback_locks(machine, quendrel, without_user_namespaces):
    session = machine.logins.active_session()
    # Observed like quendrel's own unit: stdout to a file, a faster clock.
    machine.write_file(FALLBACK_DROP_IN, (
        f'[Service]\nStandardOutput=truncate:{STDOUT}\n' + faketime_drop_in(machine)).encode())
    quendrel.reload()
    monitor = quendrel.monitor()

    quendrel.start()
    state = wait_until(lambda: (shown := quendrel.show(
        'ActiveState', 'MainPID', 'StatusText', unit=FALLBACK_UNIT))['ActiveState'] == 'active'
        and shown, what=f'{FALLBACK_UNIT} to become active')
    failed = quendrel.show('ActiveState', 'Result', 'ExecMainStatus', 'NRestarts')
    print(f'\nwithout user namespaces: {failed}; {FALLBACK_UNIT}: {state}')

    # The hardened unit failed at its sandbox (217/USER), without restarts.
    assert (failed['ActiveState'], failed['ExecMainStatus'], failed['NRestarts']) == \
        ('failed', '217', '0'), failed
    assert status_from_readiness(status_text(session, TEST_USER)).fullmatch(
        state['StatusText']), state
    path = machine.logins.session_object(session)
    assert machine.host_path(STDOUT).read_bytes() == \
        report(record(session, TEST_UID, TEST_USER, 'seat0', path), machine.host_path(
            f'{HOME}/.velthorn').read_bytes())
    pid = int(state['MainPID'])
    [(call, reply)] = monitor.lock_cycles(quendrel.bus_name(pid), 1, SCHEDULE.due(1))
    assert call['payload']['data'] == [session] and reply['type'] == 'method_return', reply
