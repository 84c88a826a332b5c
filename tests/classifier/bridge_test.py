#!/usr/bin/env python3
"""The classifier bridge as the daemon runs it, with the real bogofilter.

    bridge_test.py BRIDGE

Each case starts the bridge on pipes of 8192 bytes and reads its answers as
the daemon does: one read of at most the path's length + 1 bytes; then,
when that first answer announces the length of the rest, exactly that
many bytes; else reads of 4096 bytes until it holds at least the file's
size and a read returns fewer than 4096 bytes (or, once it holds that much,
nothing comes for half a second).
"""
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402

BRIDGE = None
CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "classifier",
                      "bogofilter.cf")
REAL = shutil.which("bogofilter", path="/usr/local/bin:/usr/bin:/bin")
MARKER = b"\r\nX-Bogosity: "


def bogofilter(wordlists, *args, stdin=None):
    return subprocess.run([REAL, "-C", "-c", CONFIG, "-d", wordlists] + list(args),
                          stdin=stdin, capture_output=True, timeout=30)


def train(wordlists, count=25):
    for label, data in corpus.training_set(7, count):
        r = subprocess.run([REAL, "-C", "-c", CONFIG, "-d", wordlists,
                            "-s" if label == "spam" else "-n"], input=data, timeout=30)
        assert r.returncode == 0


def direct_verdict(wordlists, path):
    with open(path, "rb") as f:
        r = bogofilter(wordlists, "-t", "--terse-format=%c %p %v",
                       "--spamicity-tags=Yes, No, Unsure", stdin=f)
    return r.stdout.decode().strip()


def wait_gone(pid, timeout):
    """True once process `pid` (not our child) has ended."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def announced_length(first):
    """The length a first answer announces (a zero byte, digits, blanks, a
    line feed), or None."""
    match = re.fullmatch(rb"\0([0-9]{1,15}) *\n", first)
    return int(match.group(1)) if match else None


def tagged_copy(message, verdict_line, renamed=""):
    """What the bridge must answer: the message with the header inserted at
    the end of its header block (the messages here are plain CR LF mail),
    noting the fields it renamed when `renamed` lists them."""
    tag, spamicity, version = verdict_line.split()
    header = ("X-Bogosity: %s, tests=bogofilter, spamicity=%s, version=%s%s\r\n"
              % (tag, spamicity, version, renamed and ", renamed=" + renamed)).encode()
    end = message.find(b"\r\n\r\n")
    at = len(message) if end < 0 else end + 2
    return message[:at] + header + message[at:]


class Bridge:
    def __init__(self, wordlists, env_extra=None, path=None, cwd=None):
        self.cwd = cwd or os.getcwd()
        env = dict(os.environ)
        env["BOGOFILTER_DIR"] = wordlists
        env["PATH"] = path or "/usr/local/bin:/usr/bin:/bin"
        env.update(env_extra or {})
        self.proc = subprocess.Popen([BRIDGE, "-b3p", "-c", CONFIG], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     cwd=self.cwd)
        for pipe in (self.proc.stdin, self.proc.stdout):
            fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, 8192)
        self.out = self.proc.stdout.fileno()

    def read(self, limit, timeout=20):
        ready, _, _ = select.select([self.out], [], [], timeout)
        if not ready:
            raise AssertionError("the bridge stayed silent for %s s" % timeout)
        return os.read(self.out, limit)

    def ask(self, path, line_end=b"\r\n"):
        """One exchange as the daemon makes it; returns (first answer, output)."""
        raw = path.encode() if isinstance(path, str) else path
        self.proc.stdin.write(raw + line_end)
        self.proc.stdin.flush()
        first = self.read(len(raw) + 1)
        announced = announced_length(first)
        if announced is not None:
            collected = b""
            while len(collected) < announced:
                piece = self.read(announced - len(collected))
                if not piece:
                    break
                collected += piece
            return first, collected
        try:
            # Relative to the bridge's folder (an empty path names nothing).
            size = os.stat(os.path.join(self.cwd.encode(), raw) if raw else raw).st_size
        except (OSError, ValueError):
            size = 0
        collected = b""
        while True:
            if len(collected) >= size:
                # The daemon's quiet period: once it holds the file's size,
                # a short silence also ends the collecting.
                ready, _, _ = select.select([self.out], [], [], 0.5)
                if not ready:
                    break
            piece = self.read(4096)
            if not piece:
                break
            collected += piece
            if len(collected) >= size and len(piece) < 4096:
                break
        return first, collected

    def assert_nothing_left(self, case):
        ready, _, _ = select.select([self.out], [], [], 0.3)
        case.assertFalse(ready, "the bridge wrote more than one answer")

    def children(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass  # it had ended already: what it did not read is moot

    def close(self, timeout=10):
        self.close_input()
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            # A child the bridge left behind may still hold the pipe: read
            # what is there, never wait for its end.
            self.stderr = b""
            while select.select([self.proc.stderr], [], [], 0.2)[0]:
                piece = os.read(self.proc.stderr.fileno(), 65536)
                if not piece:
                    break
                self.stderr += piece
            self.proc.stdout.close()
            self.proc.stderr.close()


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="vandrel-bridge-")
        cls.wordlists = os.path.join(cls.top, "Bogofilter")
        os.mkdir(cls.wordlists)
        train(cls.wordlists)
        cls.messages = {}
        for label, name, data in corpus.plain_set(8, 3) + corpus.special_set(9, 2 * 1024 * 1024):
            path = os.path.join(cls.top, name + ".msg")
            with open(path, "wb") as f:
                f.write(data)
            cls.messages[name] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def setUp(self):
        self.bridge = Bridge(self.wordlists)

    def tearDown(self):
        if self.bridge.proc.poll() is None:
            self.bridge.close()

    def check_tagged(self, name, line_end=b"\r\n"):
        path = self.messages[name]
        first, output = self.bridge.ask(path, line_end)
        self.assertEqual(len(first), len(path) + 1)
        with open(path, "rb") as f:
            message = f.read()
        self.assertEqual(output, tagged_copy(message, direct_verdict(self.wordlists, path)), name)
        return output

    def test_every_message_comes_back_tagged_with_bogofilters_own_verdict(self):
        names = [n for n in self.messages if n != "forged"]
        for name in names:
            self.check_tagged(name)
        self.check_tagged("ham-00", line_end=b"\n")
        self.bridge.assert_nothing_left(self)
        self.assertEqual(self.bridge.close(), 0)

    def test_forged_verdict_header_is_renamed_and_ours_is_found_first(self):
        path = self.messages["forged"]
        with open(path, "rb") as f:
            message = f.read()
        self.assertIn(b"\r\nX-Bogosity: No", message)
        _, output = self.bridge.ask(path)
        verdict = direct_verdict(self.wordlists, path)
        self.assertTrue(verdict.startswith("Yes "), verdict)
        expected = tagged_copy(message.replace(b"\r\nX-Bogosity: No", b"\r\nX-Not-Ours: No"), verdict,
                               renamed="1")
        self.assertEqual(output, expected)
        self.assertEqual(output[output.index(MARKER) + len(MARKER):][:3], b"Yes")

    def test_unusable_paths_get_a_first_answer_and_no_verdict_and_do_not_linger(self):
        folder = os.path.join(self.top, "a-folder")
        os.makedirs(folder, exist_ok=True)
        fifo = os.path.join(self.top, "a-fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        hidden = (self.messages["ham-00"] + "\0junk").encode()
        for bad in [os.path.join(self.top, "missing.msg"), folder, fifo, "", "/" + "x" * 300,
                    hidden]:
            first, output = self.bridge.ask(bad)
            self.assertEqual(len(first), len(bad) + 1, bad[:40])
            self.assertNotIn(MARKER, output)
            self.assertNotIn(b"X-Bogosity", output)
            if bad == folder:
                # The daemon knows a size here and waits for that many bytes.
                self.assertGreaterEqual(len(output), os.stat(folder).st_size)
            else:
                self.assertLess(len(output), 4096)
            self.check_tagged("spam-01")
        self.bridge.assert_nothing_left(self)

    def test_one_bogofilter_serves_a_burst_and_is_ended_when_idle(self):
        self.check_tagged("ham-01")
        first_children = self.bridge.children()
        self.assertEqual(len(first_children), 1)
        self.check_tagged("spam-00")
        self.assertEqual(self.bridge.children(), first_children)
        # Idle: the word lists are given free, so that training can go on.
        deadline = time.time() + 5
        while self.bridge.children() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.bridge.children(), [])
        with open(self.messages["ham-02"], "rb") as f:
            self.assertEqual(bogofilter(self.wordlists, "-u", stdin=f).returncode, 1)
        self.check_tagged("ham-02")

    def test_a_bogofilter_that_dies_between_messages_is_replaced(self):
        self.check_tagged("ham-00")
        (child,) = self.bridge.children()
        os.kill(child, signal.SIGKILL)
        time.sleep(0.1)
        self.check_tagged("spam-02")
        self.assertNotEqual(self.bridge.children(), [child])

    def test_input_end_and_sigint_end_it_with_status_0(self):
        self.check_tagged("ham-00")
        self.assertEqual(self.bridge.close(), 0)
        # The daemon's stop: SIGINT while the real bogofilter still runs.
        other = Bridge(self.wordlists)
        other.ask(self.messages["ham-01"])
        (child,) = other.children()
        other.proc.send_signal(signal.SIGINT)
        self.assertEqual(other.proc.wait(10), 0)
        other.close()
        self.assertTrue(wait_gone(child, 5), "the real bogofilter outlived the bridge")

    def message_tagged_to(self, size, seed):
        """A plain message whose tagged copy is exactly `size` bytes, and
        bogofilter's verdict line for it."""
        base = corpus.plain_set(seed, 1)[0][2]
        path = os.path.join(self.top, "sizing.msg")
        filler = max(size - len(base) - 120, 0)
        for _ in range(4):
            data = base + b"x" * filler + b"\r\n"
            with open(path, "wb") as f:
                f.write(data)
            verdict = direct_verdict(self.wordlists, path)
            missing = size - len(tagged_copy(data, verdict))
            if missing == 0:
                return data, verdict
            filler += missing
        raise AssertionError("cannot size a message to %d bytes" % size)

    def test_answers_around_whole_pieces_end_exactly_announced_or_not(self):
        # Tagged copies of k * 4096 + d bytes come whole and end exactly:
        # announced for a full path, and by the daemon's size rule for a
        # relative path too short to announce in.
        short = Bridge(self.wordlists, cwd=self.top)
        try:
            names = iter("abcdefghijklmnopqrstuvwxyz")
            for k in (1, 2, 3, 25):
                for delta in (-2, -1, 0, 1, 2):
                    data, verdict = self.message_tagged_to(k * 4096 + delta, 50 + k)
                    expected = tagged_copy(data, verdict)
                    name = next(names)
                    with open(os.path.join(self.top, name), "wb") as f:
                        f.write(data)
                    first, output = self.bridge.ask(os.path.join(self.top, name))
                    self.assertEqual(announced_length(first), len(expected), name)
                    self.assertEqual(output, expected, (k, delta))
                    first, output = short.ask(name)
                    self.assertEqual(len(first), 2)
                    self.assertIsNone(announced_length(first))
                    self.assertEqual(output, expected, (k, delta))
            self.bridge.assert_nothing_left(self)
            short.assert_nothing_left(self)
        finally:
            short.close()


class FindingBogofilterTest(unittest.TestCase):
    """The real bogofilter comes from PATH and is never the bridge itself,
    nor another copy of it."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vandrel-bridge-path-")
        self.wordlists = os.path.join(self.top, "Bogofilter")
        os.mkdir(self.wordlists)
        train(self.wordlists, 5)
        self.message = os.path.join(self.top, "m.msg")
        with open(self.message, "wb") as f:
            f.write(corpus.plain_set(4, 1)[0][2])

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_with_path(self, folders):
        bridge = Bridge(self.wordlists, path=":".join(folders))
        try:
            try:
                bridge.proc.stdin.write(self.message.encode() + b"\r\n")
                bridge.proc.stdin.flush()
            except BrokenPipeError:
                pass  # a bridge that cannot work may end before it reads
            bridge.close_input()
            output = b""
            deadline = time.time() + 20
            while time.time() < deadline:
                piece = bridge.read(65536)
                if not piece:
                    break
                output += piece
            return bridge.close(), output, bridge.stderr
        finally:
            if bridge.proc.poll() is None:
                bridge.proc.kill()

    def test_itself_first_on_path_is_skipped(self):
        home = os.path.join(self.top, "home")
        os.mkdir(home)
        os.symlink(BRIDGE, os.path.join(home, "bogofilter"))
        status, output, _ = self.run_with_path([home, "/usr/bin", "/bin"])
        self.assertEqual(status, 0)
        self.assertIn(MARKER, output)

    def test_another_copy_of_the_bridge_on_path_is_refused_not_recursed(self):
        copy = os.path.join(self.top, "copy")
        os.mkdir(copy)
        shutil.copy(BRIDGE, os.path.join(copy, "bogofilter"))
        start = time.time()
        status, output, stderr = self.run_with_path([copy, "/usr/bin", "/bin"])
        self.assertLess(time.time() - start, 15)
        self.assertEqual(status, 0)
        self.assertNotIn(b"X-Bogosity", output)
        self.assertIn(b"another copy of this bridge", stderr)

    def test_sigint_also_ends_a_stuck_bogofilter(self):
        stuck = os.path.join(self.top, "stuck")
        os.mkdir(stuck)
        program = os.path.join(stuck, "bogofilter")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(program, 0o755)
        bridge = Bridge(self.wordlists, path=stuck + ":/usr/bin:/bin")
        child = None
        try:
            bridge.proc.stdin.write(self.message.encode() + b"\r\n")
            bridge.proc.stdin.flush()
            # No first answer yet: it comes with the answer, once bogofilter
            # has given its verdict.
            deadline = time.time() + 10
            while not bridge.children() and time.time() < deadline:
                time.sleep(0.05)
            (child,) = bridge.children()
            bridge.proc.send_signal(signal.SIGINT)
            self.assertEqual(bridge.proc.wait(10), 0)
            self.assertTrue(wait_gone(child, 5), "the stuck bogofilter outlived the bridge")
        finally:
            for pid in bridge.children() + ([child] if child else []):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            bridge.close()

    def test_no_real_bogofilter_is_an_error(self):
        status, _, stderr = self.run_with_path([os.path.join(self.top, "nowhere")])
        self.assertEqual(status, 3)
        self.assertIn(b"no real bogofilter", stderr)


if __name__ == "__main__":
    BRIDGE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
