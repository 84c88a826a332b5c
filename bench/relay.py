#!/usr/bin/env python3
"""How much slower a mailbox download is through ruvane than straight from
the server: a private Dovecot holding 100 messages of the project's own
corpus, a home folder trained on the corpus's training set, a headless
ruvane with its daemon and the real classifier, and three clients timed
directly and through the proxy, in interleaved rounds.

    relay.py BUILD_HOME [--rounds N] [--big-mb M] [--keep]

Clients:
  poplib     one session: RETR 1 ... RETR 100, QUIT
  curl       one invocation with the URL range pop3://HOST:PORT/[1-100]:
             one connection, one login, one RETR per message
  fetchmail  keep, fetchall (so RETR, not TOP), no STLS, delivery to one
             BSMTP file (no program started per message)
The floor: `bogofilter -b` alone, as the bridge runs it, on the same 100
messages as files.

Needs root (Dovecot hands the mail to a uid of its own). Everything it
starts is stopped by pid at the end, also on Ctrl+C.
"""
import argparse
import os
import poplib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import corpus  # noqa: E402
import peers  # noqa: E402

OUR_VERDICT = re.compile(rb"^X-Bogosity: (Yes|No|Unsure), tests=bogofilter, ", re.M)


def mailbox(big_mb):
    """100 messages: 94 ordinary ones and the six special ones, among them
    a dot-line message, an 8-bit one and one of big_mb megabytes."""
    return [m[2] for m in corpus.plain_set(2, 47) + corpus.special_set(3, int(big_mb * 1024 * 1024))]


def run_poplib(port, count, work):
    poplib._MAXLINE = 1 << 20
    pop = poplib.POP3("127.0.0.1", port, timeout=120)
    pop.user(peers.USER)
    pop.pass_(peers.PASSWORD)
    got = [b"\r\n".join(pop.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
    pop.quit()
    return got


def run_curl(port, count, work):
    out = os.path.join(work, "curl")
    os.makedirs(out)
    subprocess.run(["curl", "-s", "-S", "--max-time", "300", "-u",
                    "%s:%s" % (peers.USER, peers.PASSWORD),
                    "pop3://127.0.0.1:%d/[1-%d]" % (port, count), "-o", os.path.join(out, "#1")],
                   check=True, stdin=subprocess.DEVNULL, timeout=360)
    got = []
    for n in range(1, count + 1):
        with open(os.path.join(out, str(n)), "rb") as f:
            got.append(f.read())
    return got


def run_fetchmail(port, count, work):
    out = os.path.join(work, "fetchmail")
    os.makedirs(out)
    rc = os.path.join(out, "rc")
    bsmtp = os.path.join(out, "bsmtp")
    with open(rc, "w") as f:
        f.write('set no bouncemail\n'
                'poll 127.0.0.1 protocol pop3 port %d auth password\n'
                '  user "%s" password "%s"\n'
                '  keep fetchall no rewrite no stripcr pass8bits sslproto ""\n'
                '  bsmtp "%s"\n' % (port, peers.USER, peers.PASSWORD, bsmtp))
    os.chmod(rc, 0o600)
    r = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "--nosyslog",
                        "--pidfile", os.path.join(out, "fetchmail.pid")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=360,
                       env=dict(os.environ, HOME=out, FETCHMAILHOME=out))
    if r.returncode != 0:
        raise RuntimeError("fetchmail: %s" % r.stderr.decode(errors="replace"))
    with open(bsmtp, "rb") as f:
        data = f.read()
    # One SMTP transaction per message.
    return [b"DATA" + part for part in data.split(b"\r\nDATA")[1:]]


CLIENTS = [("poplib", run_poplib), ("curl", run_curl), ("fetchmail", run_fetchmail)]


def timed(run, port, count, work, through_proxy):
    start = time.monotonic()
    got = run(port, count, work)
    took = time.monotonic() - start
    if len(got) != count:
        raise RuntimeError("%d of %d messages arrived" % (len(got), count))
    if through_proxy:
        untagged = sum(1 for m in got if not OUR_VERDICT.search(m))
        if untagged:
            sys.stderr.write("bench: %d of %d messages came untagged through the proxy\n"
                             % (untagged, count))
    return took


def bogofilter_floor(home, messages, work):
    folder = os.path.join(work, "floor")
    os.makedirs(folder)
    paths = []
    for i, data in enumerate(messages):
        path = os.path.join(folder, "%03d.msg" % i)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    wordlists = os.path.join(home, "Bogofilter")
    argv = ["bogofilter", "-C", "-c", os.path.join(wordlists, "bogofilter.cf"), "-d", wordlists,
            "-b", "-t", "--terse-format=%c %p %v", "--spamicity-tags=Yes, No, Unsure",
            "--spamicity-formats=%0.6f, %0.6f, %0.6f"]
    start = time.monotonic()
    r = subprocess.run(argv, input="".join(p + "\n" for p in paths).encode(),
                       capture_output=True, timeout=300)
    took = time.monotonic() - start
    if r.stdout.count(b"\n") != len(paths):
        raise RuntimeError("bogofilter -b answered %d lines for %d files: %s" % (
            r.stdout.count(b"\n"), len(paths), r.stderr.decode(errors="replace")))
    shutil.rmtree(folder)
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_home")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--big-mb", type=float, default=3.0,
                        help="size of the mailbox's one big message (default 3)")
    parser.add_argument("--keep", action="store_true", help="keep the bench's folder")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: the private Dovecot must hand mail to a user of its own; run as root")
    build_home = os.path.abspath(args.build_home)

    def on_signal(signo, _frame):
        sys.exit(128 + signo)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    top = tempfile.mkdtemp(prefix="vandrel-bench-")
    stops = []
    try:
        messages = mailbox(args.big_mb)
        dovecot = peers.Dovecot(os.path.join(top, "dovecot"), messages).start()
        stops.append(dovecot.stop)
        home = peers.make_home(build_home, os.path.join(top, "home"), corpus.training_set(10, 40))
        proxy = peers.Proxy(home, dovecot.port, os.path.join(top, "rt"))
        stops.append(proxy.stop)
        proxy.start()

        count = len(messages)
        print("mailbox: %d messages, %.1f MB (largest %.1f MB); %d rounds, each client "
              "direct then through the proxy" % (count, sum(map(len, messages)) / 1e6,
                                                  max(map(len, messages)) / 1e6, args.rounds))
        times = {(name, mode): [] for name, _ in CLIENTS for mode in ("direct", "proxy")}
        floor = []
        for round_number in range(args.rounds):
            for name, run in CLIENTS:
                for mode, port in (("direct", dovecot.port), ("proxy", proxy.port)):
                    work = os.path.join(top, "round-%d-%s-%s" % (round_number, name, mode))
                    os.makedirs(work)
                    times[(name, mode)].append(timed(run, port, count, work, mode == "proxy"))
                    shutil.rmtree(work)
            floor.append(bogofilter_floor(home, messages, top))
            sys.stderr.write("round %d of %d done\n" % (round_number + 1, args.rounds))

        print("%-10s %10s %10s %13s" % ("client", "direct s", "proxy s", "proxy/direct"))
        for name, _ in CLIENTS:
            direct = statistics.median(times[(name, "direct")])
            through = statistics.median(times[(name, "proxy")])
            print("%-10s %10.3f %10.3f %13.1f" % (name, direct, through, through / direct))
        alone = statistics.median(floor)
        direct = statistics.median(times[("poplib", "direct")])
        print("bogofilter -b alone on the %d files: %.3f s; poplib direct plus that: %.3f s, "
              "%.1f times poplib direct" % (count, alone, direct + alone, (direct + alone) / direct))
        print("(medians of %d rounds)" % args.rounds)
    finally:
        for stop in reversed(stops):
            try:
                stop()
            except Exception as e:  # keep stopping the rest
                sys.stderr.write("bench: while stopping: %r\n" % e)
        if args.keep:
            sys.stderr.write("bench: kept %s\n" % top)
        else:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
