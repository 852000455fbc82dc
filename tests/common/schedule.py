"""quendrel's lock schedule, and how long a test waits for it.

quendrel asks logind to lock FIRST_LOCK seconds after set-up, then
LOCK_PERIOD seconds after each reply; a request unanswered REPLY_BOUND
seconds after it went out counts as failed, and the next one goes out
LOCK_PERIOD seconds after that (main.cpp, platform/bus.hpp). All of these are
seconds of quendrel's own clock.

The tests run that clock faster with libfaketime. A Schedule holds one
speed-up and the margin a wait adds for what the clock does not cover: the
daemon's start, the bus, the stand-in and the test's own polling, on a busy
machine and under the sanitizers. Its methods turn spans of quendrel's clock
into real seconds.
"""

from dataclasses import dataclass

FIRST_LOCK = 30
LOCK_PERIOD = 330
REPLY_BOUND = 330
# What the status line gives in place of an error name for a request that
# got no reply within the bound.
NO_REPLY = f'no reply within {REPLY_BOUND} s'


@dataclass(frozen=True)
class Schedule:
    speed: int = 1
    # Real seconds a wait allows beyond the due time of what it waits for.
    margin: float = 5.0

    @property
    def faketime(self):
        """The FAKETIME value that runs quendrel's clock at this speed."""
        return f'+0 x{self.speed}'

    def real(self, span):
        """Real seconds that span seconds of quendrel's clock take."""
        return span / self.speed

    @property
    def first(self):
        return self.real(FIRST_LOCK)

    @property
    def period(self):
        return self.real(LOCK_PERIOD)

    @property
    def bound(self):
        return self.real(REPLY_BOUND)

    def request_due(self, number):
        """Real seconds from set-up to the lock request of that number (the
        first is 1) when every reply comes at once."""
        return self.real(FIRST_LOCK + (number - 1) * LOCK_PERIOD)

    def due(self, number):
        """How long to wait, from set-up, for the lock request of that number."""
        return self.request_due(number) + self.margin

    def within(self, span):
        """How long to wait for what is due span seconds of quendrel's clock on."""
        return self.real(span) + self.margin
