#!/usr/bin/env python3
"""Benchmark of vandrel-train. Not part of the test run; speed is measured,
never asserted.

    bench_train.py VANDREL_TRAIN CONFIG [MESSAGES] [--ledger N] [--runs N] [--compare OTHER]
                   [--real] [--cache DIR]

Bulk: a Maildir of MESSAGES of the project's own mail (2097 unless given)
learnt in one run, against one bogofilter per message. One lesson: a home
that has learnt N messages (10,000; its ledger has as many lines) is
taught one new message at a time, `vandrel-train spam FILE`, --runs times
(20), and the median, fastest and slowest are printed. --compare runs
another vandrel-train (an older one, say) on a copy of the same home in the
same rounds. With --real the home has learnt the SpamAssassin public corpus
(fetched as bench/relay.sh fetches it) and made up the rest with the
project's own mail, and the new lessons are real messages held out of it:
word lists of a real size.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import corpus  # noqa: E402


def home_with(top, name, train, config):
    home = os.path.join(top, name)
    os.makedirs(os.path.join(home, "Bogofilter"))
    shutil.copy(train, os.path.join(home, "vandrel-train"))
    shutil.copy(config, os.path.join(home, "Bogofilter", "bogofilter.cf"))
    return home


def run(home, *args):
    env = dict(os.environ)
    env.pop("VANDREL_HOME", None)
    return subprocess.run([os.path.join(home, "vandrel-train")] + list(args),
                          capture_output=True, check=True, env=env)


def bulk(top, train, config, count):
    maildir = os.path.join(top, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    messages = [data for _, data in corpus.training_set(11, (count + 1) // 2)][:count]
    for i, data in enumerate(messages):
        with open(os.path.join(maildir, "cur", "%08d.M1P1:2,S" % i), "wb") as f:
            f.write(data)

    one_by_one = home_with(top, "one", train, config)
    wordlists = os.path.join(one_by_one, "Bogofilter")
    start = time.perf_counter()
    for name in sorted(os.listdir(os.path.join(maildir, "cur"))):
        with open(os.path.join(maildir, "cur", name), "rb") as f:
            subprocess.run(["bogofilter", "-C", "-c", os.path.join(wordlists, "bogofilter.cf"),
                            "-d", wordlists, "-s"], stdin=f, check=True)
    single = time.perf_counter() - start

    bulk_home = home_with(top, "bulk", train, config)
    start = time.perf_counter()
    r = run(bulk_home, "spam", maildir)
    taken = time.perf_counter() - start
    summary = r.stdout.decode().splitlines()[-1]
    print("%d messages: one bogofilter each %.2f s (%.1f ms/message); vandrel-train %.2f s "
          "(%.2f ms/message): %s" % (count, single, 1000 * single / count, taken,
                                     1000 * taken / count, summary))


def real_messages(cache, held_out):
    """The messages of the real corpus as a server sends them: all but
    `held_out` of them, and those."""
    import relay  # noqa: E402 (only for the real corpus)
    files = [path for group in relay.spamassassin(cache).values() for path in group]
    step = max(1, len(files) // held_out)
    held = set(files[::step][:held_out])
    read = []
    for path in files:
        with open(path, "rb") as f:
            read.append((path in held, relay.as_pop3_message(f.read())))
    return [m for h, m in read if not h], [m for h, m in read if h]


def one_lesson(top, trains, config, ledger, runs, real=None):
    """Median, fastest and slowest of `runs` single lessons per command."""
    source = os.path.join(top, "learnt")
    os.makedirs(source)
    learnt, new = real or ([], [data for _, data in corpus.training_set(22, runs)][:runs])
    made_up = max(0, ledger - len(learnt))
    messages = learnt[:ledger] + [data for _, data in
                                  corpus.training_set(21, (made_up + 1) // 2)][:made_up]
    for i, data in enumerate(messages):
        with open(os.path.join(source, "%06d.eml" % i), "wb") as f:
            f.write(data)
    first = home_with(top, "lesson-0", trains[0], config)
    run(first, "spam", source)
    homes = [first]
    for n, train in enumerate(trains[1:], 1):
        home = os.path.join(top, "lesson-%d" % n)
        shutil.copytree(first, home)
        shutil.copy(train, os.path.join(home, "vandrel-train"))
        homes.append(home)
    with open(os.path.join(first, "Bogofilter", "vandrel-trained")) as f:
        lines = sum(1 for _ in f)
    size = os.path.getsize(os.path.join(first, "Bogofilter", "wordlist.db"))
    kept = sum(os.stat(os.path.join(folder, name)).st_blocks * 512
               for folder in [os.path.join(first, "Bogofilter", "lessons")]
               for name in os.listdir(folder))
    print("the store of lessons: %.1f MB on disk for %d messages of %.1f MB"
          % (kept / 1e6, len(messages), sum(len(m) for m in messages) / 1e6))

    # The floor: bogofilter alone registering the same message, on a copy.
    alone = os.path.join(top, "alone")
    shutil.copytree(os.path.join(first, "Bogofilter"), alone)
    times = [[] for _ in homes]
    floor = []
    for i, data in enumerate(new):
        path = os.path.join(top, "new-%02d.eml" % i)
        with open(path, "wb") as f:
            f.write(data)
        for k, home in enumerate(homes):
            start = time.perf_counter()
            r = run(home, "spam", path)
            times[k].append(time.perf_counter() - start)
            assert b"1 learnt" in r.stdout, r.stdout
        with open(path, "rb") as f:
            start = time.perf_counter()
            subprocess.run(["bogofilter", "-C", "-c", os.path.join(alone, "bogofilter.cf"), "-d",
                            alone, "-s"], stdin=f, check=True)
            floor.append(time.perf_counter() - start)
    print("bogofilter -s alone on the same messages: median %.1f ms" % (1000 * statistics.median(floor)))
    for train, taken in zip(trains, times):
        print("one lesson, %d-line ledger, %.2f MB word list, %s: median %.1f ms of %d runs "
              "(fastest %.1f ms, slowest %.1f ms)"
              % (lines, size / 1e6, train, 1000 * statistics.median(taken), len(taken),
                 1000 * min(taken), 1000 * max(taken)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("train")
    parser.add_argument("config")
    parser.add_argument("messages", nargs="?", type=int, default=2097)
    parser.add_argument("--ledger", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--compare")
    parser.add_argument("--real", action="store_true")
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "vandrel-bench"))
    args = parser.parse_args()
    train, config = os.path.abspath(args.train), os.path.abspath(args.config)
    top = tempfile.mkdtemp(prefix="vandrel-bench-")
    try:
        bulk(top, train, config, args.messages)
        trains = [train] + ([os.path.abspath(args.compare)] if args.compare else [])
        real = real_messages(args.cache, args.runs) if args.real else None
        one_lesson(top, trains, config, args.ledger, args.runs, real)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
