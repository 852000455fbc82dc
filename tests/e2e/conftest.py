"""Fixtures of the end-to-end rig (see rig.py).

    rig     Rig: journal listener, home with the key file, launch(); nothing else runs.
    bus     PrivateBus on which everything may connect (rig.start_bus()).
    logind  LogindStub on `bus`, with no sessions yet (rig.start_logind(bus)).

Run as root in a private mount namespace, with QUENDREL_BINARY naming the
built program:

    unshare -m --propagation private /usr/bin/python3 -m pytest -q tests/e2e
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import rig as rigmod  # noqa: E402


def pytest_configure(config):
    problem = rigmod.check_environment()
    if problem:
        raise pytest.UsageError(problem)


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
    request.node.quendrel_rig = world
    yield world
    world.close()


@pytest.fixture
def bus(rig):
    return rig.start_bus()


@pytest.fixture
def logind(rig, bus):
    return rig.start_logind(bus)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    world = getattr(item, 'quendrel_rig', None)
    if report.failed and world is not None and call.when in ('setup', 'call'):
        try:
            text = world.describe()
        except Exception as error:  # the dump must never hide the failure
            text = f'(could not describe the rig: {error!r})'
        report.sections.append(('what quendrel and the stand-ins saw', text))
