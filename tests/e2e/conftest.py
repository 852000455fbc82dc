"""Fixtures of the end-to-end rig (the rig package).

    rig     Rig: journal listener, home with the key file, launch(); nothing else runs.
    bus     PrivateBus on which everything may connect (rig.start_bus()).
    logind  LogindStub on `bus`, with no sessions yet (rig.start_logind(bus)).

Run as root in a private mount namespace, with QUENDREL_BINARY naming the
built program:

    unshare -m --propagation private /usr/bin/python3 -m pytest -q tests/e2e

Every test is bounded as a whole, set-up and teardown included, beyond the
bounds of its own waits (pytest-timeout): one that hangs fails by name after
TEST_BOUND seconds, with the stack it hung in, and the next one runs. A test
that needs longer says so with a timeout marker of its own.
"""

import os

import pytest

from tests.common import failure_report

from tests import rig as rigmod


# The longest tests wait out the real clock's first 30 s (test_descriptors);
# the rest take under 20 s, on two loaded cores under the sanitizers too.
# The bound is four times the longest.
TEST_BOUND = 120


def pytest_configure(config):
    problem = rigmod.check_environment()
    if problem:
        raise pytest.UsageError(problem)
    if not config.pluginmanager.hasplugin('timeout'):
        raise pytest.UsageError(
            'the end-to-end tests bound each test with pytest-timeout, which is missing: '
            'apt-get install python3-pytest-timeout (scripts/test installs it)')


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker('timeout') is None:
            # The signal method fails the test where it hangs and lets its
            # fixtures tear the rig down.
            item.add_marker(pytest.mark.timeout(TEST_BOUND, method='signal'))


@pytest.fixture(scope='session')
def quendrel_binary():
    binary = os.environ.get('QUENDREL_BINARY')
    if not binary:
        pytest.fail('QUENDREL_BINARY must name the built quendrel binary', pytrace=False)
    if not os.access(binary, os.X_OK):
        pytest.fail(f'QUENDREL_BINARY={binary} is not an executable file', pytrace=False)
    return binary


@pytest.fixture(scope='session')
def userdb(tmp_path_factory):
    database = rigmod.UserDatabase(tmp_path_factory.mktemp('userdb'))
    yield database
    database.close()


@pytest.fixture
def rig(request, userdb, quendrel_binary):
    world = rigmod.Rig(userdb, quendrel_binary)
    request.node.quendrel_description = ('what quendrel and the stand-ins saw', world.describe)
    yield world
    world.close()


@pytest.fixture
def bus(rig):
    return rig.start_bus()


@pytest.fixture
def logind(rig, bus):
    return rig.start_logind(bus)


pytest_runtest_makereport = failure_report.pytest_runtest_makereport
