#!/usr/bin/env python3
"""Benchmark: the bridge's one long-lived bogofilter against one bogofilter
per message. Not part of the test run; speed is measured, never asserted.

    bench_bridge.py BRIDGE [MESSAGES]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_test  # noqa: E402
from bridge_test import Bridge, corpus, train  # noqa: E402


def main():
    bridge_test.BRIDGE = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    top = tempfile.mkdtemp(prefix="vandrel-bench-")
    try:
        wordlists = os.path.join(top, "Bogofilter")
        os.mkdir(wordlists)
        train(wordlists, 60)
        paths = []
        for i, (_, _, data) in enumerate(corpus.plain_set(30, count // 2)):
            path = os.path.join(top, "%05d.msg" % i)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)

        bridge = Bridge(wordlists)
        start = time.perf_counter()
        for path in paths:
            bridge.ask(path)
        bulk = time.perf_counter() - start
        bridge.close()

        start = time.perf_counter()
        for path in paths:
            with open(path, "rb") as f:
                subprocess.run([bridge_test.REAL, "-C", "-c", bridge_test.CONFIG, "-d", wordlists,
                                "-t"], stdin=f, capture_output=True, timeout=30)
        single = time.perf_counter() - start

        print("%d messages of about %d bytes" % (len(paths), os.path.getsize(paths[0])))
        print("bridge, one bogofilter in bulk mode: %.1f ms per message" % (bulk * 1000 / len(paths)))
        print("one bogofilter started per message:  %.1f ms per message" % (single * 1000 / len(paths)))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
