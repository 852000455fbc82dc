"""Processes of this machine as /proc shows them: a process's children and
descendants (a container's processes are the descendants of its PID 1), a
process group that may be gone, and a process held stopped for a while."""

import contextlib
import os
import signal

from tests.common import procfs

from .timing import wait_until


def children(pid):
    """The pids of pid's children."""
    found = []
    try:
        for task in os.listdir(f'/proc/{pid}/task'):
            with open(f'/proc/{pid}/task/{task}/children', encoding='ascii') as file:
                found += [int(child) for child in file.read().split()]
    except OSError:
        pass
    return found


def descendants(pid):
    found = [pid]
    pending = [pid]
    while pending:
        for child in children(pending.pop()):
            found.append(child)
            pending.append(child)
    return found


def group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


@contextlib.contextmanager
def stopped(host_pid):
    """The process held with SIGSTOP, every thread of it stopped (a signal
    takes effect only once each thread has been scheduled again)."""
    os.kill(host_pid, signal.SIGSTOP)
    try:
        wait_until(lambda: all(state == 'T' for state in procfs.thread_states(host_pid)),
                   what=f'every thread of {host_pid} to stop')
        yield
    finally:
        os.kill(host_pid, signal.SIGCONT)
