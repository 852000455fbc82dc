"""The system test's harness: the machines it boots, what it puts into them,
and what it watches there. Every module, and what it holds, is listed in
tests/system/conftest.py's description; the test_*.py files beside
conftest.py hold the scenarios only."""
