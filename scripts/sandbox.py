"""Runs the real quendrel in the end-to-end rig's sandbox and shows what it
does as it happens: its report, its journal entries and its lock requests.

For machines without a journal or logind (a container, CI); scripts/run
runs it there. As root in a private mount namespace, from the top of the
source tree:

    unshare -m --propagation private /usr/bin/python3 -m scripts.sandbox BINARY [SECONDS]
"""

import sys
import time

from tests import rig as rigmod
from tests.common.schedule import FIRST_LOCK, Schedule

SCHEDULE = Schedule(speed=100)


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15

    print('SANDBOX: this machine has no journal or logind to run quendrel against.')
    print('Running the real quendrel against stand-ins instead: a private D-Bus system bus,')
    print("a logind stand-in with one active session, a journal listener, and libfaketime")
    print(f'running its clock {SCHEDULE.speed} times faster ({FIRST_LOCK} s take '
          f'{SCHEDULE.first:g} s). Nothing on this')
    print(f'machine is locked. Showing {seconds:g} s of it.\n', flush=True)

    try:
        with rigmod.standalone(binary, 'quendrel-sandbox-') as world:
            show(world, seconds)
    except rigmod.RigUnavailable as problem:
        sys.exit(f'scripts/sandbox.py: {problem}')


def show(world, seconds):
    logind = world.start_logind(world.start_bus())
    logind.add_session('c1')
    world.write_key(b'0xDEMO-KEY-ID')
    daemon = world.launch(faketime=SCHEDULE.faketime)
    started = time.monotonic()

    def stamp(when):
        return f'[{(when - started) * SCHEDULE.speed:7.1f} s on quendrel\'s clock]'

    shown_entries = shown_locks = shown_bytes = 0
    while time.monotonic() - started < seconds and daemon.alive():
        for entry in world.journal.snapshot()[shown_entries:]:
            message = (entry.message or b'').decode(errors='replace').rstrip('\n')
            print(f'{stamp(entry.time)} journal  priority {entry.priority}: {message}')
            shown_entries += 1
        out = daemon.stdout()
        if len(out) > shown_bytes:
            for line in out[shown_bytes:].decode(errors='replace').splitlines():
                print(f'{stamp(time.monotonic())} stdout   {line}')
            shown_bytes = len(out)
        for call in logind.lock_calls()[shown_locks:]:
            print(f'{stamp(call.requested)} logind   LockSession("{call.id}") received')
            shown_locks += 1
        sys.stdout.flush()
        time.sleep(0.05)
    print(f'\nSANDBOX: stopped after {seconds:g} s; quendrel was '
          f'{"still running" if daemon.alive() else "no longer running"} and had sent '
          f'{shown_locks} lock requests.')


if __name__ == '__main__':
    main()
