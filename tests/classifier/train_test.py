#!/usr/bin/env python3
"""vandrel-train on a home folder of its own, with the real bogofilter.

    train_test.py VANDREL_TRAIN BRIDGE CONFIG

The home holds the bridge under the name bogofilter, as a real home does:
training must reach the real bogofilter all the same.
"""
import fcntl
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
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


def ledger_state(wordlists):
    """{digest: (kind, sorted copies)} as the ledger's lines add up: the
    last kind of a message counts, copies moved away ("from=") are taken
    off, a forgotten lesson goes."""
    state = {}
    with open(os.path.join(wordlists, "vandrel-trained")) as f:
        for line in f:
            words = line.split()
            if len(words) < 2:
                continue
            digest, kind = words[:2]
            if kind == "forgotten":
                state.pop(digest, None)
                continue
            copies = state.get(digest, (kind, set()))[1]
            for word in words[2:]:
                if word.startswith("from="):
                    copies.discard(word[5:])
            if len(words) > 2 and words[2].startswith("Messages/"):
                copies.add(words[2])
            state[digest] = (kind, copies)
    return {digest: (kind, sorted(copies)) for digest, (kind, copies) in state.items()}


def tagged_by_bridge(bridge, wordlists, path):
    """What the real bridge answers for the message at `path`: the copy a
    mail client gets."""
    env = dict(os.environ, BOGOFILTER_DIR=wordlists, PATH="/usr/local/bin:/usr/bin:/bin")
    r = subprocess.run([bridge, "-b3p", "-c", os.path.join(wordlists, "bogofilter.cf")],
                       input=path.encode() + b"\r\n", capture_output=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout[len(path) + 1:]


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
        # A message whose header folds onto a second line is mail, and so is
        # one with blanks before a colon, as older mail programs wrote.
        folded = os.path.join(self.top, "folded.eml")
        self.write(folded, b"Subject: a long\r\n subject\r\nFrom: a@b\r\n\r\nhello\r\n")
        self.assertEqual(self.train("ham", folded).returncode, 0)
        spaced = os.path.join(self.top, "spaced.eml")
        self.write(spaced, b"Subject : old style\r\nFrom\t: a@b\r\n\r\nhello\r\n")
        self.assertEqual(self.train("ham", spaced).returncode, 0)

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
        self.assertEqual(sorted(ledger_state(self.wordlists).values()),
                         [("ham", ["Messages/NONSPAM/00200003.msg"]),
                          ("ham", ["Messages/NONSPAM/00200004.msg"])])
        # Corrected again: the ledger follows the copy to its new folder.
        moved = os.path.join(self.home, "Messages", "NONSPAM", "00200003.msg")
        self.assertEqual(self.train("spam", moved).returncode, 0)
        self.assertEqual(sorted(ledger_state(self.wordlists).values()),
                         [("ham", ["Messages/NONSPAM/00200004.msg"]),
                          ("spam", ["Messages/SPAM/00200003.msg"])])
        # A name that is taken in the folder of the kind is never replaced.
        self.write(os.path.join(self.home, "Messages", "NONSPAM", "00200003.msg"), ham[1][1])
        r = self.train("ham", os.path.join(self.home, "Messages", "SPAM", "00200003.msg"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Messages/NONSPAM/00200003-1.msg", r.stdout)
        with open(os.path.join(self.home, "Messages", "NONSPAM", "00200003.msg"), "rb") as f:
            self.assertEqual(f.read(), ham[1][1])
        self.assertIn(("ham", ["Messages/NONSPAM/00200003-1.msg"]),
                      ledger_state(self.wordlists).values())

    def test_the_clients_copy_and_the_filed_copy_are_one_lesson(self):
        self.assertEqual(self.train("spam", os.path.join(self.corpus, "spam")).returncode, 0)
        self.assertEqual(self.train("ham", os.path.join(self.corpus, "ham")).returncode, 0)
        # A spam that forges a verdict of ours, once in another letter case,
        # beside a field of the name ours are renamed to.
        server = corpus.spam(random.Random(5), 777).replace(
            b"\r\nMIME-Version:", b"\r\nX-Not-Ours: sent so\r\nX-Bogosity: No\r\n"
            b"x-bogosity : no, tests=bogofilter\r\nMIME-Version:", 1)
        filed = os.path.join(self.home, "Messages", "NONSPAM", "00300012.msg")
        self.write(filed, server)
        client = tagged_by_bridge(BRIDGE, self.wordlists, filed)
        self.assertIn(b", renamed=2+3:x-bogosity\r\n", client)
        self.assertNotIn(b"\r\nX-Bogosity: No", client)
        # What poplib's retr gives, saved with CR LF line ends.
        received = os.path.join(self.top, "received.eml")
        self.write(received, client)
        # Further changed by clients: LF line ends, a Status: field after
        # ours, a Received: field first.
        mbox_like = os.path.join(self.top, "mbox-like.eml")
        self.write(mbox_like, client.replace(b"\r\n\r\n", b"\r\nStatus: RO\r\n\r\n", 1)
                   .replace(b"\r\n", b"\n"))
        relayed = os.path.join(self.top, "relayed.eml")
        self.write(relayed, b"Received: from localhost by here\r\n" + client)

        r = self.train("spam", received)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"1 learnt", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (5, 4))
        # What was learnt is the server's message, by its digest.
        self.assertIn(hashlib.sha256(server).hexdigest(), ledger_state(self.wordlists))
        with open(os.path.join(self.wordlists, "lessons", hashlib.sha256(server).hexdigest()),
                  "rb") as f:
            self.assertEqual(f.read(), server)

        r = self.train("spam", filed, mbox_like, relayed)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"0 learnt, 0 corrected, 3 already known, 1 moved", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (5, 4))
        # A correction from any of them takes the one lesson back.
        r = self.train("ham", mbox_like)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"corrected spam -> ham", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (4, 5))
        self.assertEqual(len(ledger_state(self.wordlists)), 9)

        # A changed copy with no Message-ID to know it by is refused.
        no_id = re.sub(rb"\r\nMessage-ID:[^\r]*", b"", server)
        bare = os.path.join(self.home, "Messages", "SPAM", "00300013.msg")
        self.write(bare, no_id)
        changed = os.path.join(self.top, "changed.eml")
        self.write(changed, tagged_by_bridge(BRIDGE, self.wordlists, bare).replace(b"\r\n", b"\n"))
        r = self.train("spam", changed)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"changed.eml: refused, a copy its mail client changed (its line ends are LF) "
                      b"and that has no Message-ID", r.stderr)
        self.assertIn(b"0 learnt, 0 corrected, 0 already known, 0 moved, 0 failed, 1 refused",
                      r.stdout)
        self.assertEqual(message_counts(self.wordlists), (4, 5))

    def test_a_moved_copy_is_found_by_its_old_name(self):
        ham = corpus.training_set(12, 1)[0][1]
        spam_folder = os.path.join(self.home, "Messages", "SPAM")
        nonspam_folder = os.path.join(self.home, "Messages", "NONSPAM")
        self.write(os.path.join(spam_folder, "00400001.msg"), ham)
        self.assertEqual(self.train("ham", os.path.join(spam_folder, "00400001.msg")).returncode, 0)
        self.assertEqual(os.listdir(nonspam_folder), ["00400001.msg"])

        # Taught again by the name it had: found where it went.
        r = self.train("spam", os.path.join(spam_folder, "00400001.msg"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"SPAM/00400001.msg: moved to " + nonspam_folder.encode()
                      + b"/00400001.msg by an earlier lesson; taught from there", r.stdout)
        self.assertIn(b"0 learnt, 1 corrected, 0 already known, 1 moved", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (1, 0))
        self.assertEqual(os.listdir(spam_folder), ["00400001.msg"])

        # Gone since from its folder: the lesson's own copy stands in.
        os.unlink(os.path.join(spam_folder, "00400001.msg"))
        r = self.train("ham", os.path.join(nonspam_folder, "00400001.msg"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"moved by an earlier lesson and gone since; taught from ", r.stdout)
        self.assertIn(b"0 learnt, 1 corrected", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (0, 1))

        # A name the ledger never knew is still no such file.
        r = self.train("ham", os.path.join(spam_folder, "00400002.msg"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"00400002.msg: no such file or folder", r.stderr)

    def test_a_folder_with_no_message_is_an_error(self):
        empty = os.path.join(self.top, "empty")
        os.makedirs(empty)
        maildir = os.path.join(self.top, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        self.write(os.path.join(maildir, "dovecot-uidlist"), b"3 V1700000000 N1\n")
        self.write(os.path.join(maildir, "tmp", "half-delivered"), b"From: x@y\r\n\r\nhi\r\n")
        hidden = os.path.join(self.top, "hidden")
        os.makedirs(hidden)
        self.write(os.path.join(hidden, ".index"), b"From: x@y\r\n\r\nhi\r\n")
        for folder in (empty, maildir, hidden):
            r = self.train("ham", folder)
            self.assertEqual(r.returncode, 1, folder)
            self.assertIn(folder.encode() + b": no mail message in this folder", r.stderr)
            self.assertIn(b"0 learnt, 0 corrected, 0 already known, 0 moved, 1 failed", r.stdout)
        # Beside a folder that has messages, it is still said.
        r = self.train("ham", empty, os.path.join(self.corpus, "ham"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"4 learnt, 0 corrected, 0 already known, 0 moved, 1 failed", r.stdout)

    def test_retraining_waits_for_the_classifier_to_let_go_of_the_word_lists(self):
        self.assertEqual(self.train("spam", os.path.join(self.corpus, "spam")).returncode, 0)
        wordlist = os.path.join(self.wordlists, "wordlist.db")
        before = os.stat(wordlist).st_ino
        # A classifying bogofilter holds this lock while it runs.
        with open(wordlist, "rb") as reading:
            fcntl.lockf(reading, fcntl.LOCK_SH)
            env = dict(os.environ)
            env.pop("VANDREL_HOME", None)
            retraining = subprocess.Popen([os.path.join(self.home, "vandrel-train"), "--retrain"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            try:
                time.sleep(1)
                self.assertIsNone(retraining.poll())
                self.assertEqual(os.stat(wordlist).st_ino, before)
            finally:
                fcntl.lockf(reading, fcntl.LOCK_UN)
                out, err = retraining.communicate(timeout=60)
        self.assertEqual(retraining.returncode, 0, err)
        self.assertIn(b"4 relearnt (0 ham, 4 spam)", out)
        self.assertNotEqual(os.stat(wordlist).st_ino, before)
        self.assertEqual(message_counts(self.wordlists), (4, 0))

    def test_retraining_rebuilds_the_word_lists_from_the_lessons_alone(self):
        self.train("spam", os.path.join(self.corpus, "spam"))
        self.train("ham", os.path.join(self.corpus, "ham"))
        # A lesson from an mbox (no copy of it anywhere but the store), one
        # from a filed copy, and a correction.
        extra = [data for label, data in corpus.training_set(13, 3)]
        box = os.path.join(self.top, "junk.mbox")
        self.write(box, mbox_of(extra[:2]))
        self.assertEqual(self.train("spam", box).returncode, 0)
        filed = os.path.join(self.home, "Messages", "UNSURE", "00500001.msg")
        self.write(filed, extra[2])
        self.assertEqual(self.train("ham", filed).returncode, 0)
        first_ham = os.path.join(self.corpus, "ham", sorted(os.listdir(os.path.join(self.corpus, "ham")))[0])
        self.assertEqual(self.train("spam", first_ham).returncode, 0)
        # Copies the filter sorted by itself, never taught.
        for i, (label, data) in enumerate(corpus.training_set(14, 5)):
            self.write(os.path.join(self.home, "Messages", "SPAM", "0060%04d.msg" % i), data)
        kinds = [kind for kind, _ in ledger_state(self.wordlists).values()]
        expected = (kinds.count("spam"), kinds.count("ham"))
        self.assertEqual(expected, (7, 4))
        self.assertEqual(message_counts(self.wordlists), expected)

        # A new configuration; the old word lists would hold nothing else.
        # A retraining and a lesson cut short left their files behind.
        with open(os.path.join(self.wordlists, "bogofilter.cf"), "a") as f:
            f.write("robs = 0.1\n")
        os.makedirs(os.path.join(self.wordlists, ".retrain-Ab12Cd"))
        self.write(os.path.join(self.wordlists, ".retrain-Ab12Cd", "wordlist.db"), b"half")
        self.write(os.path.join(self.wordlists, "lessons", ".new-Xy34Zw"), b"half a message")
        os.unlink(os.path.join(self.wordlists, "wordlist.db"))
        r = self.train("--retrain")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"11 relearnt (4 ham, 7 spam), 0 missing: the word lists are built anew",
                      r.stdout)
        self.assertEqual(message_counts(self.wordlists), expected)
        self.assertEqual(sorted(n for n in os.listdir(self.wordlists) if n.startswith(".")), [])
        self.assertEqual(sorted(n for n in os.listdir(os.path.join(self.wordlists, "lessons"))
                                if n.startswith(".")), [])

        # Lessons of an older ledger have no message kept: one whose copy
        # is still filed gets it from there, one taught from elsewhere is
        # missing, and the word lists stay as they were.
        old_ham = corpus.training_set(15, 2)[0][1]
        old_filed = os.path.join(self.home, "Messages", "NONSPAM", "00700001.msg")
        self.write(old_filed, old_ham)
        lost = hashlib.sha256(b"a message taught from a mailbox long gone").hexdigest()
        with open(os.path.join(self.wordlists, "vandrel-trained"), "a") as f:
            f.write("%s ham Messages/NONSPAM/00700001.msg\n%s spam\n"
                    % (hashlib.sha256(old_ham).hexdigest(), lost))
        before = os.stat(os.path.join(self.wordlists, "wordlist.db"))
        r = self.train("--retrain")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no message kept for the spam lesson " + lost.encode(), r.stderr)
        self.assertIn(b"1 of 13 lessons have no message kept", r.stderr)
        self.assertIn(b"0 relearnt (0 ham, 0 spam), 1 missing: the word lists are left as they were",
                      r.stdout)
        after = os.stat(os.path.join(self.wordlists, "wordlist.db"))
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        # The old lesson is known as it was taught.
        r = self.train("ham", old_filed)
        self.assertIn(b"0 learnt, 0 corrected, 1 already known", r.stdout)

        r = self.train("--retrain", "--forget-missing")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"12 relearnt (5 ham, 7 spam), 1 missing, forgotten", r.stdout)
        self.assertEqual(message_counts(self.wordlists), (7, 5))
        self.assertNotIn(lost, ledger_state(self.wordlists))
        self.assertEqual(self.train("--retrain").returncode, 0)

    def test_an_installed_command_finds_the_per_user_home(self):
        prefix = os.path.join(self.top, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "share", "vandrel-shipped"))
        installed = os.path.join(prefix, "bin", "vandrel-train")
        shutil.copy(TRAIN, installed)
        shutil.copy(CONFIG, os.path.join(prefix, "share", "vandrel-shipped", "bogofilter.cf"))
        data = os.path.join(self.top, "data")
        # A per-user home left open to others (by hand, or by an older
        # installation into ~/.local) is made the user's alone.
        os.makedirs(os.path.join(data, "vandrel"), mode=0o755)
        os.chmod(os.path.join(data, "vandrel"), 0o755)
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
        r = self.train("--retrain", self.corpus)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"usage: vandrel-train [--home HOME] spam PATH...", r.stderr)
        r = self.train("--home", self.top, "spam", os.path.join(self.corpus, "spam"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"not a Vandrel home folder", r.stderr)


if __name__ == "__main__":
    TRAIN, BRIDGE, CONFIG = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
