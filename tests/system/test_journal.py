"""What the real journald stored for quendrel's entries, read back with
journalctl -o json: the set-up steps and one entry per lock cycle, each with
exactly the fields PRIORITY and MESSAGE that quendrel sends (journald's own
fields start with an underscore)."""

from tests.common.expected import KEY_FAILED, LOCKING, SETUP_DONE

from .harness.timing import SCHEDULE

CYCLES = 2


def test_setup_and_lock_entries_carry_exactly_priority_and_message(machine, quendrel):
    monitor, pid = quendrel.start_watched()
    name = quendrel.bus_name(pid)
    cycles = monitor.lock_cycles(name, CYCLES, SCHEDULE.due(CYCLES + 1))
    # The next cycle is a whole period of quendrel's clock away: nothing more comes
    # while the unit is stopped.
    quendrel.stop()

    entries = quendrel.entries(pid)
    assert [e.pair for e in entries] == SETUP_DONE + [LOCKING] * len(cycles)
    for entry in entries:
        assert entry.user_fields == ['MESSAGE', 'PRIORITY'], entry
    # Set-up's entries came before the first lock request, each lock entry
    # before its request.
    calls = [call for call, _ in cycles]
    assert entries[len(SETUP_DONE) - 1].sent <= calls[0]['time']
    for entry, call in zip(entries[len(SETUP_DONE):], calls):
        assert entry.sent <= call['time']


def test_a_failure_entry_keeps_its_final_line_feed(machine, quendrel):
    quendrel.remove_key()
    quendrel.start()
    pid = quendrel.wait_active()

    entries = quendrel.wait_entries(pid, len(SETUP_DONE) + 1)
    assert [e.pair for e in entries[:len(SETUP_DONE)]] == SETUP_DONE
    failure = entries[len(SETUP_DONE)]
    assert failure.priority == 2
    assert failure.user_fields == ['MESSAGE', 'PRIORITY']
    assert failure.message.startswith(KEY_FAILED + ': '), failure
    # journalctl -o json keeps the line feed that -o verbose hides.
    assert failure.message.endswith('\n') and failure.message.count('\n') == 1, failure
    assert failure.message[len(KEY_FAILED + ': '):-1].strip(), 'no error text'
