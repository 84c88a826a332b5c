#!/usr/bin/env python3
"""The end-to-end harness's teardown (scripts/peers.py): whatever the
outcome, a test class leaves no process of its own behind, a stopped one
included, and touches no other.

    peers_test.py
"""
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import peers  # noqa: E402


class StartedThenFailed(peers.StartedInOrder, unittest.TestCase):
    """Starts what a test may leave and fails half-way through its start."""
    prefix = "vandrel-peers-"
    processes = {}

    @classmethod
    def start_peers(cls):
        program = os.path.join(cls.top, "sleeper")
        shutil.copy("/bin/sleep", program)
        cls.processes = {
            # Its program lies in the class's folder; stopped, as a test stops a daemon.
            "program": subprocess.Popen([program, "600"], cwd="/"),
            # Its current folder does; stopped too.
            "folder": subprocess.Popen(["/bin/sleep", "600"], cwd=cls.top),
            # Neither: not the class's to end.
            "other": subprocess.Popen(["/bin/sleep", "600"], cwd="/"),
        }
        for name in ("program", "folder"):
            os.kill(cls.processes[name].pid, signal.SIGSTOP)
        raise RuntimeError("a start that fails half-way")

    def test_never_runs(self):
        self.fail("the start failed")


class Teardown(unittest.TestCase):
    def test_a_failed_start_leaves_nothing_of_its_own_and_ends_nothing_else(self):
        if os.geteuid() != 0:
            self.skipTest("StartedInOrder needs root")
        with self.assertRaises(RuntimeError):
            StartedThenFailed.setUpClass()
        processes = StartedThenFailed.processes
        for process in processes.values():
            # Ends here, whatever the outcome, by its pid.
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
        for name in ("program", "folder"):
            try:
                status = processes[name].wait(30)
            except subprocess.TimeoutExpired:
                self.fail("%s was left behind" % name)
            self.assertEqual(status, -signal.SIGKILL, name)
        self.assertIsNone(processes["other"].poll(), "a process of no test's folder was ended")
        self.assertFalse(os.path.exists(StartedThenFailed.top))


if __name__ == "__main__":
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromTestCase(Teardown)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
