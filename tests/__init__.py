"""quendrel's tests. A package, so that the rigs, the benchmark and the
soak run import each other's pieces by name (tests.common, tests.rig)
from the top of the source tree: pytest finds that top through the
__init__.py files; the scripts run with python3 -m from there."""
