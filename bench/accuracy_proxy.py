#!/usr/bin/env python3
"""The shipped configuration on real mail, the way a user gets it: a fresh
home folder with the shipped bogofilter.cf, trained with its vandrel-train
on the training part of accuracy.py's split, and the held-out test part
fetched with poplib through ruvane from a private Dovecot. Counts the
verdicts in the X-Bogosity fields the client received, and beside them
bogofilter run alone as the bridge runs it on the same messages. Not a
test: it measures and prints.

    accuracy_proxy.py [BUILD_HOME] [--seed N] [--test-share S] [--limit N] [--cache DIR]

BUILD_HOME defaults to build/home (cmake --build build --target
vandrel_home); the home gets the repository's classifier/bogofilter.cf.
Needs root (Dovecot hands the mail to a uid of its own). Everything it
starts is stopped by pid at the end.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import accuracy  # noqa: E402
import peers  # noqa: E402
import spamassassin  # noqa: E402

VERDICT = re.compile(rb"^X-Bogosity: (Yes|No|Unsure), tests=bogofilter, ", re.M)


def train(home, training):
    staging = tempfile.mkdtemp(prefix="train-", dir=home)
    took = 0.0
    try:
        for kind in ("ham", "spam"):
            folder = os.path.join(staging, kind)
            os.mkdir(folder, 0o700)
            for i, m in enumerate(training):
                if m.kind == kind:
                    with open(os.path.join(folder, "%05d.eml" % i), "wb") as f:
                        f.write(m.data)
            env = dict(os.environ)
            env.pop("VANDREL_HOME", None)
            start = time.monotonic()
            r = subprocess.run([os.path.join(home, "vandrel-train"), kind, folder], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=3600)
            took += time.monotonic() - start
            if r.returncode != 0:
                raise RuntimeError("vandrel-train failed: %s" % r.stderr.decode(errors="replace"))
    finally:
        shutil.rmtree(staging)
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_home", nargs="?", default=os.path.join(HERE, "..", "build", "home"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--test-share", type=float, default=0.2)
    parser.add_argument("--limit", type=int, default=0, help="a sample of this many messages")
    parser.add_argument("--cache", default=spamassassin.DEFAULT_CACHE)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.stderr.write("accuracy_proxy: needs root (a private Dovecot)\n")
        return 2
    build = os.path.abspath(args.build_home)
    if not os.access(os.path.join(build, "ruvane"), os.X_OK):
        sys.stderr.write("accuracy_proxy: no built home folder at %s\n" % build)
        return 2

    mail, files, _ = accuracy.load_mail(args.cache)
    if args.limit:
        mail = accuracy.sample(mail, args.limit, random.Random(args.seed))
    parts, test = accuracy.split(mail, args.seed, args.test_share, 2)
    training = [m for part in parts for m in part]
    print("accuracy_proxy: corpus %s (%d files, %d kept), seed %d, test share %.2f: %d trained, "
          "%d fetched (%d ham, %d spam); configuration %s"
          % (spamassassin.CORPUS_VERSION, files, len(mail), args.seed, args.test_share,
             len(training), len(test), sum(m.kind == "ham" for m in test),
             sum(m.kind == "spam" for m in test), os.path.relpath(accuracy.SHIPPED_CF)))

    top = tempfile.mkdtemp(prefix="vandrel-accuracy-proxy-")
    stops = []
    try:
        home = peers.make_home(build, os.path.join(top, "home"))
        shutil.copyfile(accuracy.SHIPPED_CF, os.path.join(home, "Bogofilter", "bogofilter.cf"))
        train_s = train(home, training)
        dovecot = peers.Dovecot(os.path.join(top, "dovecot"), [m.data for m in test])
        stops.append(dovecot.stop)
        dovecot.start()
        proxy = peers.Proxy(home, dovecot.port, os.path.join(top, "runtime"))
        stops.append(proxy.stop)
        proxy.start()
        start = time.monotonic()
        pop = peers.pop_login(proxy.port, timeout=600)
        got = [peers.retrieve(pop, n)[1] for n in range(1, len(test) + 1)]
        pop.quit()
        fetch_s = time.monotonic() - start

        through, alone = accuracy.Tally(), accuracy.Tally()
        work = os.path.join(top, "alone")
        os.mkdir(work, 0o700)
        for i, m in enumerate(test):
            m.path = os.path.join(work, "%05d.eml" % i)
            with open(m.path, "wb") as f:
                f.write(m.data)
        answers, alone.classify_s = accuracy.classify(
            home, os.path.join(home, "Bogofilter", "bogofilter.cf"), test)
        untagged = disagree = 0
        false_positives = []
        for m, message, (verdict, score) in zip(test, got, answers):
            found = VERDICT.search(message)
            if not found:
                untagged += 1
                continue
            through.add(m.kind, found.group(1).decode())
            alone.add(m.kind, verdict)
            disagree += found.group(1).decode() != verdict
            if m.kind == "ham" and found.group(1) == b"Yes":
                false_positives.append("%s (%.6f)" % (m.label, score))
        through.classify_s = fetch_s
        print("%-24s %6s %7s %4s %4s %7s %10s" % ("", "count", "right%", "FP", "FN", "Unsure%",
                                                 "ms/msg"))
        for name, t in (("poplib through ruvane", through), ("bogofilter -b alone", alone)):
            print("%-24s %6d %7.2f %4d %4d %7.2f %10.3f" % (
                name, t.n, t.share("right"), t.counts["fp"], t.counts["fn"], t.share("unsure"),
                t.classify_ms()))
        print("untagged through the proxy: %d; verdicts differing from bogofilter alone: %d; "
              "training: %.3f ms per message" % (untagged, disagree, 1000 * train_s / len(training)))
        print("false positives: %s" % (", ".join(false_positives) or "none"))
        return 1 if untagged else 0
    finally:
        peers.stop_all(stops)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
