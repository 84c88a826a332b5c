#!/usr/bin/env python3
"""kessad with the real bridge and the real bogofilter, driven over its
channel: the daemon's collecting and the bridge's answers must agree
message after message, also for files that cannot be read, for tagged sizes
at the edges of the daemon's 4096-byte pieces and for a large message, and
every answer must end without the daemon's quiet period.

    daemon_bridge_test.py BUILD_HOME CHANNEL_CLIENT
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402
import peers  # noqa: E402
from e2e_test import tagged  # noqa: E402

BUILD_HOME = CLIENT = None


class DaemonWithBridge(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vandrel-daemon-bridge-")
        self.home = peers.make_home(BUILD_HOME, os.path.join(self.top, "home"),
                                    corpus.training_set(40, 30))
        self.runtime = os.path.join(self.top, "run")
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, PATH="/usr/local/bin:/usr/bin:/bin")
        self.daemon = None

    def start(self, quiet_ms=None):
        """The daemon; with `quiet_ms` its quiet period is set to that."""
        env = dict(self.env)
        if quiet_ms:
            env["KESSAD_QUIET_MS"] = str(quiet_ms)
        self.daemon = subprocess.Popen([os.path.join(self.home, "kessad")], cwd=self.home,
                                       env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The channel is named after the home: the one socket in the home's
        # channel folder.
        channel = os.path.join(self.home, "Channel")
        self.assertTrue(peers.wait_until(
            lambda: os.path.isdir(channel)
            and any(n.startswith("KESSAD-") for n in os.listdir(channel)), 10),
            "no channel")

    def tearDown(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
        if self.daemon:
            self.daemon.wait()
        shutil.rmtree(self.top, ignore_errors=True)

    def exchange(self, files):
        """FILE requests for (message path, result path) pairs, then QUIT;
        returns the replies. Each reply must come within a minute."""
        requests = ["FILE %s %s " % pair for pair in files]
        r = subprocess.run([CLIENT, "--home", self.home, "--timeout-ms", "60000", "--expect-reply"]
                           + requests
                           + ["--no-reply", "QUIT"], capture_output=True, env=self.env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.daemon.wait(20), 0)
        return r.stdout.decode().split("\n")[:len(files)]

    def verdict_of(self, data):
        return peers.bogofilter_alone(self.home, data)

    def test_unreadable_files_give_error_and_the_next_message_is_whole(self):
        self.start()
        spam = corpus.plain_set(41, 1)[1][2]
        ham = corpus.plain_set(41, 1)[0][2]
        folder = os.path.join(self.top, "a-folder")
        os.mkdir(folder)
        files, expected = [], []
        for name, data in [("missing", None), ("spam", spam), ("folder", folder), ("ham", ham),
                           ("missing2", None), ("spam2", spam)]:
            path = folder if data == folder else os.path.join(self.top, name + ".msg")
            if isinstance(data, bytes):
                with open(path, "wb") as f:
                    f.write(data)
            files.append((path, os.path.join(self.top, name + ".bog")))
            expected.append(data)
        start = time.time()
        replies = self.exchange(files)
        self.assertEqual(replies, ["ERROR", "SPAM", "ERROR", "NONSPAM", "ERROR", "SPAM"])
        for (path, result), data in zip(files, expected):
            if isinstance(data, bytes):
                with open(result, "rb") as f:
                    self.assertEqual(f.read(), tagged(data, *self.verdict_of(data)))
        with open(os.path.join(self.home, "kessad.log"), errors="replace") as f:
            log = f.read()
        self.assertNotIn("restarting", log)
        self.assertLess(time.time() - start, 30)

    def test_broken_word_lists_are_logged_with_what_bogofilter_said(self):
        self.start()
        with open(os.path.join(self.home, "Bogofilter", "wordlist.db"), "wb") as f:
            f.write(b"not a word list " * 512)
        path = os.path.join(self.top, "m.msg")
        with open(path, "wb") as f:
            f.write(corpus.plain_set(43, 1)[0][2])
        self.assertEqual(self.exchange([(path, os.path.join(self.top, "m.bog"))]), ["ERROR"])
        with open(os.path.join(self.home, "kessad.log"), errors="replace") as f:
            texts = [line.split(") ", 1)[1] for line in f.read().splitlines() if ") " in line]
        said = [t for t in texts if t.startswith("bogofilter said: ")]
        # The real bogofilter's own words about the file, and the bridge's.
        self.assertTrue(any("wordlist.db" in t for t in said), texts)
        # bogofilter ends at once on such lists: before the bridge has written
        # the path to it, or after. Either is said.
        bridge = "bogofilter said: bogofilter (vandrel bridge): %s: " % path
        self.assertTrue(bridge + "bogofilter ended without a verdict" in said
                        or bridge + "bogofilter does not take its input" in said, said)
        self.assertIn("%s not classified - answered ERROR" % path, texts)
        self.assertLess(len(texts), 40, texts)

    def sized(self, size, base):
        """A message built on `base` whose tagged copy is exactly `size`
        bytes, with bogofilter's verdict for it."""
        filler = max(size - len(base) - 120, 0)
        for _ in range(4):
            data = base + b"x" * filler + b"\r\n"
            verdict = self.verdict_of(data)
            missing = size - len(tagged(data, *verdict))
            if missing == 0:
                return data, verdict
            filler += missing
        raise AssertionError("cannot size a message to %d bytes" % size)

    def test_answers_of_whole_pieces_end_without_the_quiet_period(self):
        # The quiet period is longer than the client waits for a reply: an
        # answer that ended only on it (as one whose last read is a whole
        # 4096-byte piece once did) would fail here; the bridge's announced
        # length must end every exchange.
        self.start(quiet_ms=600000)
        base = corpus.plain_set(42, 1)[0][2]
        files, messages = [], []
        for k in (1, 2, 3, 16, 256):
            for delta in (-2, -1, 0, 1, 2):
                data, verdict = self.sized(k * 4096 + delta, base)
                name = "m%d%+d" % (k, delta)
                path = os.path.join(self.top, name + ".msg")
                with open(path, "wb") as f:
                    f.write(data)
                files.append((path, os.path.join(self.top, name + ".bog")))
                messages.append((data, verdict))
        # A large message, byte for byte.
        rng = random.Random(5)
        words = [w.encode() for w in corpus.NEUTRAL]
        lines = [b" ".join(rng.choice(words) for _ in range(12)) + b"\r\n" for _ in range(4000)]
        big = base + b"".join(rng.choice(lines) for _ in range(24 * 1024 * 1024 // 70))
        path = os.path.join(self.top, "big.msg")
        with open(path, "wb") as f:
            f.write(big)
        files.append((path, os.path.join(self.top, "big.bog")))
        messages.append((big, self.verdict_of(big)))

        replies = self.exchange(files)
        for (path, result), (data, verdict), reply in zip(files, messages, replies):
            self.assertEqual(reply, {"Yes": "SPAM", "No": "NONSPAM", "Unsure": "UNSURE"}[verdict[0]])
            with open(result, "rb") as f:
                self.assertEqual(f.read(), tagged(data, *verdict), path)


if __name__ == "__main__":
    BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
