#!/usr/bin/env python3
"""Vandrel's demonstration: a private Dovecot on 127.0.0.1 holding a sample
mailbox of the project's own making, a home folder whose classifier is
trained on a separate training set, ruvane on the terminal in front of you
(or headless when standard output is no terminal), and Python's poplib
retrieving the whole mailbox through the proxy.

    demo.py BUILD_HOME DEMO_HOME

DEMO_HOME is made afresh on every run (a folder that this demonstration did
not make is never emptied). Everything started here is stopped by its pid
at the end, also on Ctrl+C.
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import peers  # noqa: E402

MARK = ".vandrel-demo"
EXPECTED = {"spam": "Yes", "ham": "No"}


def say(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def fresh_home(path):
    if os.path.exists(path):
        if not os.path.exists(os.path.join(path, MARK)) and os.listdir(path):
            sys.exit("demo: %s exists and is not a demonstration folder; choose another "
                     "(VANDREL_DEMO_HOME)" % path)
        shutil.rmtree(path)
    os.makedirs(path, mode=0o700)
    open(os.path.join(path, MARK), "w").close()


def mailbox():
    return corpus.plain_set(21, 4) + corpus.special_set(22, 1024 * 1024)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: demo.py BUILD_HOME DEMO_HOME")
    build_home, demo = (os.path.abspath(a) for a in sys.argv[1:])
    if os.geteuid() != 0:
        sys.exit("demo: the private Dovecot must hand mail to a user of its own; "
                 "run the demonstration as root")
    on_terminal = sys.stdout.isatty() and sys.stdin.isatty()
    pause = float(os.environ.get("VANDREL_DEMO_PAUSE", "6" if on_terminal else "0"))

    fresh_home(demo)
    home = os.path.join(demo, "home")
    # Paths that cross the daemon's channel must hold no blank.
    runtime = tempfile.mkdtemp(prefix="vandrel-demo-")
    stops = []

    def stop_all(*_):
        while stops:
            try:
                stops.pop()()
            except Exception as e:
                sys.stderr.write("demo: while stopping: %r\n" % e)

    def on_signal(signo, _frame):
        stop_all()
        sys.exit(128 + signo)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        messages = mailbox()
        say("Vandrel demonstration")
        say("  home folder:      %s" % home)
        say("  training set:     %d messages (half spam, half ham)" % len(corpus.training_set(20, 40)))
        say("  sample mailbox:   %d messages" % len(messages))
        dovecot = peers.Dovecot(os.path.join(demo, "dovecot"), [m[2] for m in messages]).start()
        stops.append(dovecot.stop)
        say("  private Dovecot:  127.0.0.1:%d (pid %d)" % (dovecot.port, dovecot.pid))
        peers.make_home(build_home, home, corpus.training_set(20, 40))
        say("  classifier trained with %s" % os.path.join(home, "vandrel-train"))

        proxy = peers.Proxy(home, dovecot.port, runtime, on_terminal=on_terminal)
        # The proxy's run counter and channel stay inside the demonstration.
        proxy.env["XDG_CONFIG_HOME"] = os.path.join(demo, "config")
        if on_terminal:
            say("  ruvane takes the screen now; it is stopped after the retrieval.")
            time.sleep(1.5)
        proxy.start()
        stops.append(proxy.stop)

        pop = peers.pop_login(proxy.port)
        count, _ = pop.stat()
        results = []
        for n in range(1, count + 1):
            status, message = peers.retrieve(pop, n)
            header = next((l for l in message.split(b"\r\n") if l.startswith(b"X-Bogosity: ")),
                          b"")
            results.append((status.decode(errors="replace"), header.decode(errors="replace")))
            time.sleep(0.3 if on_terminal else 0)
        pop.quit()
        time.sleep(pause)
        status = proxy.stop()
        stops.remove(proxy.stop)
        dovecot.stop()
        stops.remove(dovecot.stop)

        say()
        say("ruvane stopped by its Ctrl+C signal (exit status %s). What the client received:" % status)
        wrong = 0
        for (label, name, _), (status_line, header) in zip(messages, results):
            verdict = re.match(r"X-Bogosity: (\w+)", header)
            verdict = verdict.group(1) if verdict else "(none)"
            expected = EXPECTED.get(label)
            mark = "" if expected in (None, verdict) else "   <-- expected %s" % expected
            wrong += bool(mark)
            say("  %-10s %-5s %-22s %s%s" % (name, label, status_line, verdict, mark))
        say()
        for folder in ("SPAM", "NONSPAM", "UNSURE"):
            path = os.path.join(home, "Messages", folder)
            say("  filed copies in %s: %d" % (path, len(os.listdir(path))))
        say("  the daemon's log: %s" % os.path.join(home, "kessad.log"))
        say("  teach it:         %s spam|ham FILE-OR-FOLDER..." % os.path.join(home, "vandrel-train"))
        say("  review them:      %s   (a page on 127.0.0.1:8180)" % os.path.join(home, "vandrel-review"))
        say()
        say("All verdicts as expected." if wrong == 0 else "%d verdicts not as expected." % wrong)
        return 0 if wrong == 0 and len(results) == len(messages) else 1
    finally:
        stop_all()
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
