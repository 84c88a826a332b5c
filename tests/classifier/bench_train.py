#!/usr/bin/env python3
"""Benchmark: vandrel-train's bulk learning against one bogofilter per
message, on a Maildir of the project's own mail. Not part of the test run;
speed is measured, never asserted.

    bench_train.py VANDREL_TRAIN CONFIG [MESSAGES]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402


def home_with(top, name, train, config):
    home = os.path.join(top, name)
    os.makedirs(os.path.join(home, "Bogofilter"))
    shutil.copy(train, os.path.join(home, "vandrel-train"))
    shutil.copy(config, os.path.join(home, "Bogofilter", "bogofilter.cf"))
    return home


def main():
    train, config = (os.path.abspath(a) for a in sys.argv[1:3])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2097
    top = tempfile.mkdtemp(prefix="vandrel-bench-")
    try:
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
        r = subprocess.run([os.path.join(bulk_home, "vandrel-train"), "spam", maildir],
                           capture_output=True, check=True)
        bulk = time.perf_counter() - start
        summary = r.stdout.decode().splitlines()[-1]
        print("%d messages: one bogofilter each %.2f s (%.1f ms/message); vandrel-train %.2f s "
              "(%.2f ms/message): %s" % (count, single, 1000 * single / count, bulk,
                                         1000 * bulk / count, summary))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
