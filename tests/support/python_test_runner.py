"""Runs one Python test file for ctest, as `python3 FILE [ARGS]` would, and tells ctest by its exit
code how the file went: 0 when its cases passed, 1 when one failed, and SKIPPED, the tests'
SKIP_RETURN_CODE, when it ran none of them (every one was skipped), so that ctest reports the file
as skipped rather than passed. Each skipped case is printed last, a line each, as
"Skipped: <case>: <reason>": the test command lists them."""
import os
import runpy
import sys
import unittest
from unittest.case import _SubTest

SKIPPED = 77  # the SKIP_RETURN_CODE that tests/CMakeLists.txt gives ctest for these tests


class _Program(unittest.TestProgram):
    """unittest.main, exiting with SKIPPED when no case ran."""

    def runTests(self):
        exit_when_done, self.exit = self.exit, False
        super().runTests()
        result = self.result
        for case, reason in result.skipped:
            print("Skipped: %s: %s" % (case.id(), reason))
        sys.stdout.flush()
        if not exit_when_done:
            return
        if not result.wasSuccessful():
            sys.exit(1)
        # A whole case skipped counts among the ones run; a skipped subtest is a part of a case
        # that ran, and a class skipped in its set-up runs no case at all.
        whole_cases_skipped = sum(1 for case, _ in result.skipped
                                  if isinstance(case, unittest.TestCase) and not isinstance(case, _SubTest))
        if result.testsRun == whole_cases_skipped:
            if not result.skipped:
                print("no test case ran")
                sys.exit(1)
            sys.exit(SKIPPED)
        sys.exit(0)


def main():
    path = os.path.abspath(sys.argv[1])
    sys.argv = [path] + sys.argv[2:]
    # The file's own folder first on the import path, as when it is run itself.
    sys.path[0] = os.path.dirname(path)
    unittest.main = _Program
    runpy.run_path(path, run_name="__main__")


if __name__ == "__main__":
    main()
