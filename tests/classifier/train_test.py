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


def mbox_of(messages):
    """An mbox as mail programs write it: LF line ends, a "From " line
    before each message and an empty line after it, body lines that open
    with "From " quoted with ">"."""
    out = b""
    for data in messages:
        lines = data.replace(b"\r\n", b"\n").split(b"\n")
        out += b"From sender@example.org Mon Jun  2 10:00:00 2025\n"
        out += b"\n".join(b">" + line if line.lstrip(b">").startswith(b"From ") else line
                          for line in lines).rstrip(b"\n") + b"\n\n"
    return out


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
        env.pop("VANDREL_HOME", None)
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

    def test_mbox_maildir_and_single_files_count_every_message(self):
        spam = [data for label, data in corpus.training_set(7, 58) if label == "spam"]
        # A body line "From ..." after an empty line: quoted in the mbox, it
        # must neither split the message nor stay quoted.
        spam[3] = spam[3].replace(b"\r\n\r\n", b"\r\n\r\nFrom the desk of the director\r\n", 1)
        box = os.path.join(self.top, "spam.mbox")
        self.write(box, mbox_of(spam))
        r = self.train("spam", box)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"58 learnt, 0 corrected, 0 already known, 0 moved, 0 failed, 0 refused",
                      r.stdout)
        self.assertIn(b"spam.mbox (message 58 of 58)", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (58, 0))
        # The same messages as single files: the quoted line was taken back,
        # so each is known already.
        single = os.path.join(self.top, "single")
        os.makedirs(single)
        for i, data in enumerate(spam[:5]):
            self.write(os.path.join(single, "%d.eml" % i), data.replace(b"\r\n", b"\n"))
        r = self.train("spam", single)
        self.assertIn(b"0 learnt, 0 corrected, 5 already known", r.stdout)

        # A Maildir as a mail server keeps it: its own index files and tmp/
        # beside the messages are no messages.
        maildir = os.path.join(self.top, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        ham = [data for label, data in corpus.training_set(8, 6) if label == "ham"]
        for i, data in enumerate(ham):
            sub = "cur" if i % 2 else "new"
            self.write(os.path.join(maildir, sub, "17000000%02d.M1P1.host:2,S" % i), data)
        self.write(os.path.join(maildir, "tmp", "half-delivered"), b"From: x@y\r\n")
        self.write(os.path.join(maildir, "dovecot-uidlist"), b"3 V1700000000 N7\n1 :msg\n")
        self.write(os.path.join(maildir, "subscriptions"), b"INBOX\n")
        r = self.train("ham", maildir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"6 learnt, 0 corrected, 0 already known, 0 moved, 0 failed, 0 refused",
                      r.stdout)
        self.assertEqual(message_counts(self.wordlists), (58, 6))

    def test_a_file_that_is_no_mail_is_refused_and_not_learnt(self):
        folder = os.path.join(self.corpus, "ham")
        cases = [
            ("notes.txt", b"Shopping list\nmilk\nbread\n", b"the first line is no header field"),
            ("photo.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", b"the first line is no header field"),
            ("blank-first.eml", b"\r\nSubject: late\r\n\r\nbody\r\n", b"opens with an empty line"),
            ("prose.txt", b"Note: call Anna\nabout the garden\n\nthanks\n",
             b"line 2 is neither a header field nor part of one"),
            ("empty.eml", b"", b"empty"),
        ]
        for name, data, _ in cases:
            self.write(os.path.join(folder, name), data)
        r = self.train("ham", folder)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"4 learnt, 0 corrected, 0 already known, 0 moved, 0 failed, 5 refused",
                      r.stdout)
        for name, _, reason in cases:
            self.assertIn(name.encode() + b": refused, not a mail message: ", r.stderr)
            self.assertIn(reason, r.stderr)
        self.assertEqual(message_counts(self.wordlists), (0, 4))
        # A message whose header folds onto a second line is mail.
        folded = os.path.join(self.top, "folded.eml")
        self.write(folded, b"Subject: a long\r\n subject\r\nFrom: a@b\r\n\r\nhello\r\n")
        self.assertEqual(self.train("ham", folded).returncode, 0)

    def test_many_messages_take_one_bogofilter_run(self):
        # A bogofilter first on PATH that notes each start, then runs the real one.
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        runs = os.path.join(self.top, "runs")
        wrapper = os.path.join(bin_dir, "bogofilter")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s\nexec /usr/bin/bogofilter \"$@\"\n" % runs)
        os.chmod(wrapper, 0o755)
        box = os.path.join(self.top, "ham.mbox")
        self.write(box, mbox_of([data for label, data in corpus.training_set(9, 300)
                                 if label == "ham"]))
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
        env.pop("VANDREL_HOME", None)
        r = subprocess.run([os.path.join(self.home, "vandrel-train"), "ham", box],
                           capture_output=True, timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"300 learnt", r.stdout)
        with open(runs) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        self.assertEqual(message_counts(self.wordlists), (0, 300))

    def test_taught_copies_are_named_in_the_ledger(self):
        ham = corpus.training_set(10, 2)
        filed = os.path.join(self.home, "Messages", "SPAM", "00200003.msg")
        self.write(filed, ham[0][1])
        other = os.path.join(self.home, "Messages", "UNSURE", "00200004.msg")
        self.write(other, ham[2][1])
        self.assertEqual(self.train("ham", filed, other).returncode, 0)
        with open(os.path.join(self.wordlists, "vandrel-trained")) as f:
            names = sorted(line.split()[2] for line in f if len(line.split()) == 3)
        self.assertEqual(names, ["Messages/NONSPAM/00200003.msg", "Messages/NONSPAM/00200004.msg"])
        # Corrected again: the ledger follows the copy to its new folder.
        moved = os.path.join(self.home, "Messages", "NONSPAM", "00200003.msg")
        self.assertEqual(self.train("spam", moved).returncode, 0)
        with open(os.path.join(self.wordlists, "vandrel-trained")) as f:
            lines = sorted(line.split()[1:] for line in f if len(line.split()) == 3)
        self.assertEqual(lines, [["ham", "Messages/NONSPAM/00200004.msg"],
                                 ["spam", "Messages/SPAM/00200003.msg"]])

    def test_an_installed_command_finds_the_per_user_home(self):
        prefix = os.path.join(self.top, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "share", "vandrel"))
        installed = os.path.join(prefix, "bin", "vandrel-train")
        shutil.copy(TRAIN, installed)
        shutil.copy(CONFIG, os.path.join(prefix, "share", "vandrel", "bogofilter.cf"))
        data = os.path.join(self.top, "data")
        for chosen, home in ((None, os.path.join(data, "vandrel")),
                             (os.path.join(self.top, "elsewhere"), os.path.join(self.top, "elsewhere"))):
            env = dict(os.environ, XDG_DATA_HOME=data)
            env.pop("VANDREL_HOME", None)
            if chosen:
                env["VANDREL_HOME"] = chosen
            r = subprocess.run([installed, "spam", os.path.join(self.corpus, "spam")],
                               capture_output=True, timeout=60, cwd=self.corpus, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.stat(home).st_mode & 0o777, 0o700)
            config = os.path.join(home, "Bogofilter", "bogofilter.cf")
            self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
            with open(config, "rb") as f, open(CONFIG, "rb") as g:
                self.assertEqual(f.read(), g.read())
            self.assertEqual(message_counts(os.path.join(home, "Bogofilter")), (4, 0))
        self.assertEqual(sorted(os.listdir(self.corpus)), ["ham", "spam"])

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
