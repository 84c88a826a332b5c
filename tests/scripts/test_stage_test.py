#!/usr/bin/env python3
"""One stage of ./test.sh (scripts/test-stage.sh) on a small project of its
own that has a test only when VANDREL_TESTS is on, as Vandrel's tree does.

    test_stage_test.py SOURCE_DIR

A build folder configured without the tests, as the README's install
leaves build/, gets them all the same; a stage that finds no test fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
PROJECT = """\
cmake_minimum_required(VERSION 3.20)
project(stage_check NONE)
option(VANDREL_TESTS "" ON)
option(VANDREL_WERROR "" OFF)
if(VANDREL_TESTS)
  enable_testing()
  add_test(NAME runs COMMAND ${CMAKE_COMMAND} -E true)
  set_tests_properties(runs PROPERTIES LABELS ours)
endif()
"""


class TestStage(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vandrel-stage-")
        self.addCleanup(shutil.rmtree, self.top, True)
        with open(os.path.join(self.top, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)

    def stage(self, folder, ctest_options):
        return subprocess.run([os.path.join(SOURCE, "scripts", "test-stage.sh"), folder,
                               ctest_options], cwd=self.top, capture_output=True, timeout=120,
                              env=dict(os.environ, VANDREL_JOBS="2"))

    def test_a_folder_configured_without_tests_gets_them(self):
        r = subprocess.run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                            "-DVANDREL_TESTS=OFF"], cwd=self.top, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.stage("build", "")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"100% tests passed, 0 tests failed out of 1", r.stdout)

    def test_a_stage_that_finds_no_test_fails(self):
        r = self.stage("build-none", "-L nothing-has-this-label")
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"No tests were found", r.stdout + r.stderr)
        self.assertEqual(self.stage("build-none", "-L ours").returncode, 0)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv[1])
    del sys.argv[1]
    unittest.main(verbosity=2)
