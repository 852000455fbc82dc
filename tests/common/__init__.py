"""What every rig expects of quendrel, written down once: the end-to-end
rig, the system test, the benchmark and the soak run all read it.

    expected   the journal messages and their priorities, the report's record
               form, the status lines and the lock schedule
    account    the test account that quendrel runs as
    waiting    wait_until: every wait bounded, polling for its condition
    failure_report  the pytest hook that shows what the peers saw when a
               test fails
"""
