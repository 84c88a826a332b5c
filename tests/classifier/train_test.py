#!/usr/bin/env python3
"""vandrel-train on a home folder of its own, with the real bogofilter.

    train_test.py VANDREL_TRAIN BRIDGE CONFIG

The home holds the bridge under the name bogofilter, as a real home does:
training must reach the real bogofilter all the same.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402

TRAIN = BRIDGE = CONFIG = None


def message_counts(wordlists):
    """(spam, ham) message counts in the word lists."""
    out = subprocess.run(["bogoutil", "-d", os.path.join(wordlists, "wordlist.db")],
                         capture_output=True, timeout=30).stdout.decode()
    for line in out.splitlines():
        if line.startswith(".MSG_COUNT "):
            spam, ham = line.split()[1:3]
            return int(spam), int(ham)
    return 0, 0


class TrainTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vandrel-train-")
        self.home = os.path.join(self.top, "home")
        self.wordlists = os.path.join(self.home, "Bogofilter")
        os.makedirs(self.wordlists)
        shutil.copy(TRAIN, os.path.join(self.home, "vandrel-train"))
        shutil.copy(BRIDGE, os.path.join(self.home, "bogofilter"))
        shutil.copy(CONFIG, os.path.join(self.wordlists, "bogofilter.cf"))
        for sub in ("SPAM", "NONSPAM", "UNSURE"):
            os.makedirs(os.path.join(self.home, "Messages", sub))
        self.corpus = os.path.join(self.top, "corpus")
        for label in ("spam", "ham"):
            os.makedirs(os.path.join(self.corpus, label))
        for i, (label, data) in enumerate(corpus.training_set(5, 4)):
            self.write(os.path.join(self.corpus, label, "%02d.eml" % i), data)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def train(self, *args, cwd=None):
        # The home's own copy, started from the home as a user would, with
        # the current folder (which holds the bridge) on PATH.
        env = dict(os.environ, PATH=".:" + os.environ.get("PATH", "/usr/bin:/bin"))
        return subprocess.run([os.path.join(self.home, "vandrel-train")] + list(args),
                              capture_output=True, timeout=60, cwd=cwd or self.home, env=env)

    def test_folders_are_learnt_once(self):
        r = self.train("spam", os.path.join(self.corpus, "spam"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.train("ham", os.path.join(self.corpus, "ham"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"4 learnt, 0 corrected, 0 already known, 0 moved, 0 failed", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (4, 4))

        r = self.train("ham", os.path.join(self.corpus, "ham"))
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"0 learnt, 0 corrected, 4 already known", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (4, 4))

    def test_a_misfiled_copy_is_corrected_and_moved(self):
        self.train("spam", os.path.join(self.corpus, "spam"))
        # A ham taught as spam by mistake, and filed as spam by the daemon.
        ham = os.path.join(self.corpus, "ham", sorted(os.listdir(os.path.join(self.corpus, "ham")))[0])
        with open(ham, "rb") as f:
            data = f.read()
        filed = os.path.join(self.home, "Messages", "SPAM", "00100007.msg")
        self.write(filed, data)
        self.assertEqual(self.train("spam", filed).returncode, 0)
        self.assertEqual(message_counts(self.wordlists), (5, 0))

        r = self.train("ham", filed)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"corrected spam -> ham: " + filed.encode(), r.stdout)
        moved = os.path.join(self.home, "Messages", "NONSPAM", "00100007.msg")
        self.assertIn(b"moved ", r.stdout)
        self.assertFalse(os.path.exists(filed))
        with open(moved, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(message_counts(self.wordlists), (4, 1))

    def test_an_unsure_copy_is_learnt_and_moved(self):
        unsure = os.path.join(self.home, "Messages", "UNSURE", "00100002.msg")
        self.write(unsure, corpus.special_set(1, 1000)[-1][2])
        r = self.train("spam", unsure)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.home, "Messages", "SPAM", "00100002.msg")))
        self.assertEqual(message_counts(self.wordlists), (1, 0))

    def test_file_names_never_reach_a_shell(self):
        odd = os.path.join(self.corpus, "$(touch PWNED); `touch PWNED2` -n")
        self.write(odd, corpus.training_set(6, 1)[1][1])
        dash = os.path.join(self.corpus, "-s")
        self.write(dash, corpus.training_set(6, 1)[0][1])
        r = self.train("ham", odd, cwd=self.corpus)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.train("ham", "-s", cwd=self.corpus)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(message_counts(self.wordlists), (0, 2))
        for name in ("PWNED", "PWNED2"):
            self.assertFalse(os.path.exists(os.path.join(self.corpus, name)))
            self.assertFalse(os.path.exists(os.path.join(self.home, name)))

    def test_a_fifo_never_holds_it_up(self):
        os.mkfifo(os.path.join(self.corpus, "spam", "zz-fifo"))
        r = self.train("spam", os.path.join(self.corpus, "spam"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"4 learnt, 0 corrected, 0 already known, 0 moved, 0 failed", r.stdout)
        r = self.train("spam", os.path.join(self.corpus, "spam", "zz-fifo"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"zz-fifo: not a regular file", r.stderr)

    def test_errors_are_reported(self):
        r = self.train("spam", os.path.join(self.top, "missing"), os.path.join(self.corpus, "spam"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"missing: no such file or folder", r.stderr)
        self.assertIn(b"4 learnt", r.stdout)
        self.assertEqual(self.train("junk", self.corpus).returncode, 2)
        self.assertEqual(self.train("spam").returncode, 2)
        r = self.train("--home", self.top, "spam", os.path.join(self.corpus, "spam"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"not a Vandrel home folder", r.stderr)


if __name__ == "__main__":
    TRAIN, BRIDGE, CONFIG = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
