#!/usr/bin/env python3
"""Benchmark of the classification path: kessad with the bridge and the real
bogofilter, one message at a time over the daemon's channel, beside the real
bogofilter alone on the same files. Not a test: it measures and prints, it
asserts nothing.

    classify.py BUILD_HOME... [--rounds N] [--sizes 1K,64K,1M,10M,100M] [--no-corpus]

For each size: a fresh daemon (so that each peak is that size's own), one
small message to start the classifier, then N exchanges of the message; the
median time, and the peak resident memory (VmHWM) of kessad, of the bridge
and of the real bogofilter the bridge runs; in each round also bogofilter
alone on the same file ("-t -I FILE", a new process each time). Last the
100 messages of the demonstration's kind of mail, one after another
through the daemon, against one "bogofilter -b -t" given all 100 paths.
Given several home folders (say one built before a change and one after),
the rounds take turns among them, so that all see the same machine.
"""
import argparse
import os
import random
import shutil
import sqlite3
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import corpus  # noqa: E402
import peers  # noqa: E402

REAL = shutil.which("bogofilter", path="/usr/local/bin:/usr/bin:/bin")
TIME = "/usr/bin/time"  # GNU time, Debian package "time"
SIZES = {"1K": 1024, "64K": 64 * 1024, "1M": 1024 * 1024, "10M": 10 * 1024 * 1024,
         "100M": 100 * 1024 * 1024}


def make_message(size, seed):
    """A plain CR LF mail message of exactly `size` bytes: a real header and
    lines of words, so that bogofilter has as much to read as in real mail."""
    rng = random.Random(seed)
    head = corpus.ham(rng, seed)
    words = (corpus.HAM_TOPICS[1][1] + " " + " ".join(corpus.NEUTRAL)).split()
    lines = [head[:head.index(b"\r\n\r\n") + 4]]
    have = len(lines[0])
    while have < size:
        line = (" ".join(rng.choice(words) for _ in range(rng.randint(6, 14))) + "\r\n").encode()
        lines.append(line)
        have += len(line)
    data = b"".join(lines)[:size - 2]
    if data.endswith(b"\r"):
        data = data[:-1] + b"x"
    return data + b"\r\n"


def vm_hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Daemon:
    """kessad started from `home`, with its channel in the home."""

    def __init__(self, home, top):
        self.runtime = tempfile.mkdtemp(prefix="run-", dir=top)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, PATH="/usr/local/bin:/usr/bin:/bin")
        self.proc = subprocess.Popen([os.path.join(home, "kessad")], cwd=home, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # The channel is named after the home: the one socket in the home's
        # channel folder.
        folder = os.path.join(home, "Channel")
        def channel():
            names = [n for n in os.listdir(folder) if n.startswith("KESSAD")] \
                if os.path.isdir(folder) else []
            return os.path.join(folder, names[0]) if names else None
        if not peers.wait_until(lambda: channel() is not None, 10):
            raise RuntimeError("kessad did not open its channel")
        path = channel()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path)
        self.results = tempfile.mkdtemp(prefix="results-", dir=top)
        self.count = 0

    def classify(self, path):
        """One FILE exchange; returns (reply, seconds)."""
        self.count += 1
        result = os.path.join(self.results, "%d.bog" % self.count)
        start = time.perf_counter()
        self.sock.send(("FILE %s %s " % (path, result)).encode())
        reply = self.sock.recv(256).decode()
        took = time.perf_counter() - start
        if os.path.exists(result):
            os.unlink(result)
        return reply, took

    def peaks(self):
        """VmHWM in KiB of kessad, the bridge and the real bogofilter."""
        bridge = peers.children(self.proc.pid)
        real = peers.children(bridge[0]) if bridge else []
        return (vm_hwm_kb(self.proc.pid), vm_hwm_kb(bridge[0]) if bridge else None,
                vm_hwm_kb(real[0]) if real else None)

    def stop(self):
        try:
            self.sock.send(b"QUIT")
        finally:
            self.sock.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            peers.kill_pid(self.proc.pid)
            self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.results, ignore_errors=True)


def bogofilter_alone(wordlists, args, stdin=None):
    """Seconds and peak resident KiB of one run of the real bogofilter. GNU
    time measures the peak: the peak of a child of ours would include the
    memory of this Python process that it was forked from."""
    with tempfile.NamedTemporaryFile(prefix="time-") as figures:
        start = time.perf_counter()
        subprocess.run([TIME, "-o", figures.name, "-f", "%M", REAL, "-C", "-c",
                        os.path.join(wordlists, "bogofilter.cf"), "-d", wordlists] + args,
                       input=stdin, stdin=None if stdin else subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.perf_counter() - start
        return took, int(open(figures.name).read().split()[-1])


def forget_history(home):
    """Empties the home's verdict history (if it has one), so that the
    messages of the next round are new to it: each gets its copy and row."""
    path = os.path.join(home, "history.db")
    if os.path.isfile(path):
        db = sqlite3.connect(path, timeout=60)
        try:
            db.execute("DELETE FROM messages")
            db.commit()
        except sqlite3.OperationalError as e:
            # A daemon just started may not have made its tables yet:
            # nothing to forget then.
            if "no such table" not in str(e):
                raise
        finally:
            db.close()


def empty_filed_copies(home):
    """Removes the filed copies, and with them the history's rows."""
    for folder in ("Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"):
        path = os.path.join(home, folder)
        for name in os.listdir(path):
            if os.path.isfile(os.path.join(path, name)):
                os.unlink(os.path.join(path, name))
    forget_history(home)


def mb(kib):
    return "%7.1f" % (kib / 1024) if kib else "      -"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_homes", nargs="+", metavar="BUILD_HOME",
                        help="one or more built home folders, measured in interleaved rounds")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="1K,64K,1M,10M,100M")
    parser.add_argument("--no-corpus", action="store_true")
    opts = parser.parse_args()

    top = tempfile.mkdtemp(prefix="vandrel-bench-classify-")
    try:
        homes = []
        for i, build_home in enumerate(opts.build_homes):
            homes.append(peers.make_home(os.path.abspath(build_home), os.path.join(top, "home%d" % i),
                                         corpus.training_set(20, 40)))
        names = [os.path.relpath(os.path.abspath(h)) for h in opts.build_homes]
        width = max(len(n) for n in names)
        wordlists = os.path.join(homes[0], "Bogofilter")
        print("load average at the start: %.2f %.2f %.2f" % os.getloadavg())
        print("rounds per size: %d, interleaved (medians); bogofilter alone with the word lists "
              "of the first home" % opts.rounds)
        print()
        print("%-6s %-*s %10s %10s %10s %7s | %9s %9s %9s | %9s" % (
            "size", width, "home", "daemon ms", "slowest ms", "alone ms", "ratio", "kessad MB",
            "bridge MB", "bogo MB", "alone MB"))
        small = os.path.join(top, "start.msg")
        with open(small, "wb") as f:
            f.write(make_message(1024, 1))
        for label in opts.sizes.split(","):
            size = SIZES[label]
            path = os.path.join(top, "m-%s.msg" % label)
            with open(path, "wb") as f:
                f.write(make_message(size, 7))
            daemons = []
            times = [[] for _ in homes]
            replies = [set() for _ in homes]
            alone = []
            try:
                for home in homes:
                    daemons.append(Daemon(home, top))
                    daemons[-1].classify(small)
                peaks = [(None, None, None) for _ in homes]
                for _ in range(opts.rounds):
                    for i, daemon in enumerate(daemons):
                        reply, took = daemon.classify(path)
                        times[i].append(took)
                        replies[i].add(reply)
                        # At once: the bridge ends an idle bogofilter after a second.
                        peaks[i] = tuple(max(filter(None, pair), default=None)
                                         for pair in zip(peaks[i], daemon.peaks()))
                    alone.append(bogofilter_alone(wordlists, ["-t", "-I", path]))
            finally:
                for daemon in daemons:
                    daemon.stop()
                for home in homes:
                    empty_filed_copies(home)
            alone_time = statistics.median(t for t, _ in alone)
            alone_rss = max(r for _, r in alone)
            for i, name in enumerate(names):
                kessad, bridge, real = peaks[i]
                daemon_time = statistics.median(times[i])
                print("%-6s %-*s %10.1f %10.1f %10.1f %7.2f | %s   %s   %s   | %s   %s" % (
                    label, width, name, daemon_time * 1000, max(times[i]) * 1000,
                    alone_time * 1000, daemon_time / alone_time, mb(kessad), mb(bridge), mb(real),
                    mb(alone_rss), "/".join(sorted(replies[i]))))
            os.unlink(path)

        if not opts.no_corpus:
            messages = corpus.plain_set(2, 47) + corpus.special_set(3)
            folder = os.path.join(top, "corpus")
            os.mkdir(folder)
            paths = []
            for i, (_, name, data) in enumerate(messages):
                paths.append(os.path.join(folder, "%03d-%s.msg" % (i, name)))
                with open(paths[-1], "wb") as f:
                    f.write(data)
            total = sum(os.path.getsize(p) for p in paths)
            listing = "".join(p + "\n" for p in paths).encode()
            runs = [[] for _ in homes]
            slow = [0 for _ in homes]
            worst = [0.0 for _ in homes]
            bulk = []
            daemons = []
            try:
                for home in homes:
                    daemons.append(Daemon(home, top))
                    daemons[-1].classify(small)
                for _ in range(opts.rounds):
                    for i, daemon in enumerate(daemons):
                        start = time.perf_counter()
                        for p in paths:
                            _, took = daemon.classify(p)
                            slow[i] += took > 0.25
                            worst[i] = max(worst[i], took)
                        runs[i].append(time.perf_counter() - start)
                        empty_filed_copies(homes[i])
                    bulk.append(bogofilter_alone(wordlists, ["-b", "-t"], stdin=listing)[0])
            finally:
                for daemon in daemons:
                    daemon.stop()
            print()
            print("corpus: %d messages, %.1f MB; %d runs, interleaved (medians)" % (
                len(paths), total / 1e6, opts.rounds))
            for i, name in enumerate(names):
                print("  %-*s through kessad + bridge: %8.1f ms (%d exchanges over 250 ms, "
                      "slowest %.0f ms)" % (width, name, statistics.median(runs[i]) * 1000, slow[i],
                                            worst[i] * 1000))
            print("  %-*s bogofilter -b alone:     %8.1f ms" % (width, "", statistics.median(bulk) * 1000))
        print()
        print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
