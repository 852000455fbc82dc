"""What /proc says of a running process: memory, descriptors, threads and
processor time, read one way for the tests, the soak run and the benchmark.
Counters of a process are summed over all its threads."""

import contextlib
import glob
import os


def status(pid):
    """/proc/PID/status as {field: text}."""
    with open(f'/proc/{pid}/status', encoding='ascii') as lines:
        return dict(line.rstrip('\n').split(':\t', 1) for line in lines if ':\t' in line)


def status_kib(pid, field):
    """A field of /proc/PID/status given in kB (VmRSS, VmHWM, ...)."""
    return int(status(pid)[field].split()[0])


def resident_kib(pid):
    return status_kib(pid, 'VmRSS')


def descriptors(pid):
    """The open descriptors' numbers, sorted."""
    return sorted(int(fd) for fd in os.listdir(f'/proc/{pid}/fd'))


def descriptor_target(pid, fd):
    """What descriptor fd refers to (a path, 'socket:[INODE]', ...)."""
    return os.readlink(f'/proc/{pid}/fd/{fd}')


def socket_inodes(pid):
    """The inodes of the sockets that the process holds open."""
    inodes = set()
    for fd in os.listdir(f'/proc/{pid}/fd'):
        with contextlib.suppress(OSError):
            target = descriptor_target(pid, fd)
            if target.startswith('socket:['):
                inodes.add(int(target[len('socket:['):-1]))
    return inodes


def threads(pid):
    return len(os.listdir(f'/proc/{pid}/task'))


def thread_states(pid):
    """The state letter of each thread (R, S, T, ...)."""
    states = []
    for task in os.listdir(f'/proc/{pid}/task'):
        with contextlib.suppress(OSError), \
                open(f'/proc/{pid}/task/{task}/stat', encoding='ascii') as stat:
            states.append(stat.read().rsplit(')', 1)[1].split()[0])
    return states


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open(f'/proc/{pid}/stat', encoding='ascii', errors='replace') as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid):
    return cpu_ticks(pid) / os.sysconf('SC_CLK_TCK')


def counters(pid):
    """Context switches (voluntary and involuntary) and run time in
    nanoseconds, summed over the threads there are; with cpu_ticks and the
    count of threads read."""
    voluntary = involuntary = runtime = tasks = 0
    for task in glob.glob(f'/proc/{pid}/task/*'):
        try:
            with open(f'{task}/status', encoding='ascii') as lines:
                for line in lines:
                    if line.startswith('voluntary_ctxt_switches:'):
                        voluntary += int(line.split()[1])
                    elif line.startswith('nonvoluntary_ctxt_switches:'):
                        involuntary += int(line.split()[1])
            with open(f'{task}/schedstat', encoding='ascii') as schedstat:
                runtime += int(schedstat.read().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        tasks += 1
    return {'voluntary': voluntary, 'involuntary': involuntary, 'runtime_ns': runtime,
            'cpu_ticks': cpu_ticks(pid), 'threads': tasks}
