"""What every rig expects of quendrel, written down once: the end-to-end
rig, the system test, the benchmark and the soak run all read it.

    expected   the journal messages and their priorities, the report's record
               form, the status lines and the key file's name
    schedule   the lock schedule, and how long a wait for it takes on a
               sped-up clock
    account    the test account that quendrel runs as
    waiting    wait_until: every wait bounded, polling for its condition
    procfs     what /proc says of a running process
    namespaces whether this process has a private mount namespace
    flood.py   another user's flood of a bus, run as a script (FLOOD_SCRIPT)
    failure_report  the pytest hook that shows what the peers saw when a
               test fails
"""

from pathlib import Path

# Run by path, as another user or inside a booted machine: it imports
# nothing of this tree.
FLOOD_SCRIPT = Path(__file__).resolve().parent / 'flood.py'
