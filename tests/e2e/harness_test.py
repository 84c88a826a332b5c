"""The end-to-end harness stops what a test class started also when the
run is ended from outside (ctest's or a user's SIGTERM, ^C), where unittest
itself would leave the class's peers running."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import peers  # noqa: E402

# A class of the harness whose one peer is a sleep in its folder; it says
# where that is and waits to be ended.
CHILD = textwrap.dedent("""
    import subprocess, sys, time, unittest
    sys.path.insert(0, %r)
    import peers

    class Held(peers.StartedInOrder, unittest.TestCase):
        @classmethod
        def start_peers(cls):
            proc = subprocess.Popen(["sleep", "300"], cwd=cls.top)
            cls.started.append(lambda: peers.kill_pid(proc.pid))
            print(cls.top, proc.pid, flush=True)

        def test_waits(self):
            time.sleep(300)

    unittest.main()
""")


class EndedFromOutside(unittest.TestCase):
    def test_a_signal_stops_the_peers_and_removes_the_folder(self):
        if os.geteuid() != 0:
            self.skipTest("the harness starts its classes as root only")
        scripts = os.path.dirname(os.path.abspath(peers.__file__))
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                top, pid = None, None
                child = subprocess.Popen([sys.executable, "-c", CHILD % scripts],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         text=True)
                try:
                    top, pid = child.stdout.readline().split()
                    pid = int(pid)
                    self.assertTrue(peers._alive(pid))
                    child.send_signal(signo)
                    self.assertEqual(child.wait(timeout=60), 128 + signo)
                    self.assertTrue(peers.wait_until(lambda: not peers._alive(pid), 30))
                    self.assertFalse(os.path.exists(top))
                finally:
                    # What a failed run left is stopped here, by pid.
                    if child.poll() is None:
                        child.kill()
                        child.wait(timeout=30)
                    if pid is not None and peers._alive(pid):
                        peers.kill_pid(pid)
                    if top is not None:
                        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
