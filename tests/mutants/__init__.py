"""Deliberate faults in quendrel, and the tests that must catch them.

    python3 -m tests.mutants [--sanitize] [--keep] [NAME ...]

Run as root from the top of the tree (the end-to-end tests need it). It
copies the tree into a scratch directory, builds it there once, then for
each mutant (or those named) puts the fault in, builds again, runs the tests
that the mutant lists (unit tests by GoogleTest filter, end-to-end tests by
pytest arguments, each in a mount namespace of its own) and takes the fault
out again. A mutant is killed when one of its tests fails, and survives when
all pass; it prints a table of what came of each, and fails when one
survives that the catalogue does not say will. A mutant whose text is no
longer in the source says so: the code has changed under it.

The suite does not run it: a run takes some fifteen minutes here. The
catalogue of faults is in catalogue.py.
"""
