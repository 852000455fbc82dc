"""The pytest hook that adds what the peers saw to a failed test's report.

A fixture that stands something up sets request.node.quendrel_description
to (title, describe); a conftest takes the hook in with
`pytest_runtest_makereport = failure_report.pytest_runtest_makereport`."""

import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    description = getattr(item, 'quendrel_description', None)
    if report.failed and description is not None and call.when in ('setup', 'call'):
        title, describe = description
        try:
            text = describe()
        except Exception as error:  # the dump must never hide the failure
            text = f'(could not describe {title!r}: {error!r})'
        report.sections.append((title, text))
