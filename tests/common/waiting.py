"""Bounded waits: each polls for its condition and fails at its bound."""

import time

# Generous bound for anything that should take milliseconds; a wait that
# reaches it is a failure, never a pass.
TIMEOUT = 10.0


def wait_until(predicate, timeout=TIMEOUT, interval=0.005, what='condition'):
    """Poll predicate until it returns a true value and return that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f'timed out after {timeout:g} s waiting for {what}')
        time.sleep(interval)
