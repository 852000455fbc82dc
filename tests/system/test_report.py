"""The report, byte for byte, with the unit's stdout going to a file: the
journal's stdout capture splits lines and rewrites bytes that are not text."""

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import record, report

KEY = b'K\x00E\xffY\nsecond line\n\n\xfe\x80 last'


def test_report_is_written_byte_for_byte(machine, quendrel):
    session = machine.logins.active_session()
    path = machine.logins.session_object(session)
    quendrel.write_key(KEY)
    stdout = quendrel.stdout_to_file()
    quendrel.start()
    quendrel.wait_active()

    expected = report(record(session, TEST_UID, TEST_USER, 'seat0', path), KEY)
    # Ready means written: the report is complete once the unit is active.
    assert machine.host_path(stdout).read_bytes() == expected
