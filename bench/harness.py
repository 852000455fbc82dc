"""Running one program the way the end-to-end rig runs quendrel, timed by the
stopwatch (stopwatch.c), and the benchmark's own fast logind stand-in
(standin.c); with what every measurement shares: the key, the report that
quendrel must print, the busctl command line and the progress log.

Every program is started the way the rig starts quendrel (tests/rig/daemon.py:
a mount namespace of its own with the test passwd, the journal listener and
a tmpfs /run, then setpriv to the test uid and `env -i`). The rig starts the
stopwatch in its place, which execs the program under test and times it
from its exec to its output being complete, so the cost of the namespace
and of the wrappers is outside every timing.
"""

import contextlib
import os
import subprocess
import time
from pathlib import Path

from tests.common.expected import own_record, report
from tests.common.waiting import wait_until
from tests import rig as rigmod

MIB = 1 << 20
KEY = b'K3Y'
# The one session of the rig's stand-in, active on seat0.
SESSION = 'c5'


def log(text):
    print(f'[bench {time.strftime("%H:%M:%S")}] {text}', flush=True)


def expected_report(session_id, key):
    return report(own_record(session_id), key)


def complete(result, output):
    """Whether a timed run printed output, all of it and nothing else."""
    return result['head'] == output[:len(result['head'])] and result['bytes'] == len(output)


def busctl(bus, member, *args):
    return ['/usr/bin/busctl', f'--address={bus.address}', 'call', '--timeout=600',
            'org.freedesktop.login1', '/org/freedesktop/login1',
            'org.freedesktop.login1.Manager', member, *args]


@contextlib.contextmanager
def bench_rig(binary, tools):
    """A running Bench, torn down on the way out; raises rig.RigUnavailable
    when this process cannot host the rig."""
    with rigmod.standalone(binary, 'quendrel-bench-') as world:
        bench = Bench(world, tools)
        try:
            yield bench
        finally:
            bench.stop_standin()


class Bench:
    """The rig with the stopwatch, the floor and the stand-in installed in it."""

    def __init__(self, world, tools):
        self.rig = world
        self.quendrel = world.binary
        self.stopwatch = world.install(Path(tools) / 'stopwatch')
        self.floor = world.install(Path(tools) / 'floor')
        self.standin_binary = Path(tools) / 'standin'
        self.standin = None
        self.rig.write_key(KEY)
        # Pages of a file just written stay dirty in the page cache until they
        # are written back, and smaps counts those of a file that only one
        # process maps as its private dirty memory. An installed binary has
        # none.
        os.sync()

    def timed(self, argv, expect=0, kill=False, bus=None, **launch):
        """Run argv under the stopwatch, started by the rig as quendrel would
        be; expect: bytes of output that complete it (0: to its end)."""
        env = {'BENCH_ARGV': '\x1f'.join(str(a) for a in argv),
               'BENCH_EXPECT': str(expect), 'BENCH_KILL': '1' if kill else '0'}
        if bus is not None:
            launch['bus_address'] = bus.address
        daemon = self.rig.launch(stdout='file', env=env, binary=self.stopwatch, **launch)
        daemon.wait_exit(120)
        text = daemon.stdout().decode()
        fields = dict(part.split('=', 1) for part in text.split() if '=' in part)
        if 'exec_ns' not in fields or int(fields['exec_ns']) < 0:
            raise RuntimeError(f'stopwatch failed for {argv}: {text!r} {daemon.stderr()!r}')
        result = {key: int(fields[key]) for key in
                  ('done_ns', 'exit_ns', 'bytes', 'status', 'maxrss_kb', 'utime_us', 'stime_us',
                   'nvcsw', 'nivcsw')}
        result['head'] = bytes.fromhex(fields.get('head', ''))
        result['exec_at_ns'] = int(fields['exec_ns'])  # CLOCK_MONOTONIC, as time.monotonic()
        return result

    # The fast stand-in

    def start_standin(self, bus, sessions):
        self.stop_standin()
        self.standin_log = self.rig.dir / f'standin-{sessions}.log'
        self.standin = subprocess.Popen(
            [str(self.standin_binary), bus.address, str(sessions), str(self.standin_log)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if self.standin.stdout.readline().strip() != b'ready':
            raise RuntimeError('the bench stand-in did not start')
        self.standin_bus = bus

    def stop_standin(self):
        if self.standin is None:
            return
        self.standin.kill()
        self.standin.wait()
        self.standin.stdout.close()
        if self.standin_bus.alive():
            wait_until(lambda: not self.standin_bus.has_owner(rigmod.LOGIND_NAME),
                       what='the bus to drop the bench stand-in')
        self.standin = None

    def standin_times(self, member):
        """(build, send) seconds of each reply of member that the stand-in logged."""
        times = []
        for line in self.standin_log.read_text().splitlines():
            name, build, send = line.split()
            if name == member:
                times.append((int(build) / 1e9, int(send) / 1e9))
        return times

    def start_quendrel(self, **launch):
        """Launch quendrel against the rig's stand-in and wait for its report."""
        daemon = self.rig.launch(stdout='pipe', **launch)
        expected = expected_report(SESSION, KEY)
        if daemon.wait_stdout(len(expected)) != expected:
            raise RuntimeError(f'unexpected report {daemon.stdout()!r}')
        return daemon
