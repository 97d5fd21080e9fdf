#!/usr/bin/env python3
"""Runs test modules as `python3 -m unittest -v MODULE...` in the working directory does, except for how it
ends: a run in which a test skipped itself and none failed ends with SKIP_EXIT, the one status ctest reads as a
skip (unittest ends it with 0, a pass), and a run of no tests at all is a failure.
    run_unittest.py SKIP_EXIT MODULE...
"""
import os
import sys
import unittest


def main():
    skip_exit = int(sys.argv[1])
    sys.path[0] = os.getcwd()  # where `python3 -m` looks first, instead of this file's folder
    result = unittest.main(module=None, argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False).result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        print(f"{len(result.skipped)} skipped: the run counts as skipped", flush=True)
        return skip_exit
    if result.testsRun == 0:
        print("no tests ran", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
