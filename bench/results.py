"""What one run of the benchmark measured, in one record (Results) that the
report and the plot read, with the figures derived from it: the wake-ups and
CPU time per lock cycle and the growth of memory over the cycles."""

import dataclasses
import os

# Lock cycles after which the lock thread's malloc cache is full: glibc's
# per-thread cache takes up to seven freed chunks of a size and calloc()
# never takes from it, so the lock thread's first cycles fill it with
# sd-bus's message structures; growth is counted once it is full.
WARM_CYCLES = 10


@dataclasses.dataclass
class Settings:
    """How much the run measured: the command line's counts and speeds."""
    runs: int           # set-up runs of each program
    scale_runs: int     # runs of each scaling point
    idle_speed: int     # the clock's speed for the idle cost
    idle_cycles: int    # lock cycles counted at idle_speed
    memory_speed: int   # the clock's speed for memory over many cycles
    memory_cycles: int  # lock cycles at memory_speed


@dataclasses.dataclass
class IdleRun:
    """quendrel on a sped-up clock through a number of lock cycles."""
    # 'setup' and each count of lock cycles read: {'counters', 'memory', 'time'}
    snapshots: dict
    # Real seconds from each reply to the next request: a lock period.
    gaps: list
    status_per_request: float

    def per_cycle(self, first, last):
        """The counters' growth from the first to the last count of cycles,
        per cycle."""
        a, b = self.snapshots[first]['counters'], self.snapshots[last]['counters']
        cycles = last - first
        return {'cycles': cycles,
                'voluntary': (b['voluntary'] - a['voluntary']) / cycles,
                'involuntary': (b['involuntary'] - a['involuntary']) / cycles,
                'cpu_us': (b['runtime_ns'] - a['runtime_ns']) / cycles / 1e3,
                'cpu_tick_us': (b['cpu_ticks'] - a['cpu_ticks']) / os.sysconf('SC_CLK_TCK')
                / cycles * 1e6,
                'period': (self.snapshots[last]['time'] - self.snapshots[first]['time'])
                / cycles,
                'threads': b['threads']}


@dataclasses.dataclass
class Results:
    settings: Settings
    context: dict        # the machine, the commit and the versions (context.machine)
    setup: dict          # set-up figures against the rig's stand-in, with the decomposition
    setup_fast: dict     # the same against the benchmark's stand-in
    memory_plain: dict   # quendrel's memory after set-up, without libfaketime
    idle_fast: IdleRun   # idle_cycles at idle_speed
    idle_long: IdleRun   # memory_cycles at memory_speed, memory read along the way
    sessions: list       # a row for each length of the session list
    mock: dict           # the rig's dbusmock stand-in serving the longest list
    keys: list           # a row for each size of key file

    def idle_per_cycle(self):
        return self.idle_fast.per_cycle(1, 1 + self.settings.idle_cycles)

    def long_per_cycle(self):
        return self.idle_long.per_cycle(1, self.settings.memory_cycles)

    def memory_after(self, cycles):
        """Memory of the long run after set-up ('setup') or a count of cycles."""
        return self.idle_long.snapshots[cycles]['memory']

    def dirty_without_faketime(self, cycles):
        """Private dirty KiB after a count of cycles without libfaketime: what
        the preloaded clock adds is the same at every point, so the figure is
        the plain one after set-up plus the growth since."""
        return (self.memory_plain['Private_Dirty'] + self.memory_after(cycles)['Private_Dirty']
                - self.memory_after('setup')['Private_Dirty'])

    def dirty_growth(self):
        """(warm, added, growth): the count of cycles from which growth is
        counted, the private dirty KiB that the first cycles up to it add, and
        the growth from it to the last cycle."""
        warm = WARM_CYCLES if WARM_CYCLES in self.idle_long.snapshots else 1
        first, at_warm, end = (self.memory_after(cycles)['Private_Dirty']
                               for cycles in (1, warm, self.settings.memory_cycles))
        return warm, at_warm - first, end - at_warm

    def dirty_over_cycles(self):
        """[(cycles, private dirty with libfaketime, estimate without it)]."""
        return [(cycles, snap['memory']['Private_Dirty'], self.dirty_without_faketime(cycles))
                for cycles, snap in self.idle_long.snapshots.items() if cycles != 'setup']
