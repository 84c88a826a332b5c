#!/usr/bin/env python3
"""The proxy's screen on a real terminal: ruvane runs in a private tmux
server at 96 x 32 with the real kessad and the fake classifier beside it as
"bogofilter". The pane must show the frame, the title, the separator and the
listening line; Ctrl+C must give the terminal its normal screen and cursor
back and end ruvane with status 1. A run that ends at once (-h) must leave
its usage text readable on the normal screen.

Usage: tmux_test.py RUVANE KESSAD FAKE_CLASSIFIER
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RUVANE, KESSAD, FAKE_CLASSIFIER = sys.argv[1:4]
TITLE = " VANDREL - POP3 Proxy Server "
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Tmux:
    def __init__(self, root):
        self.socket = "vandrel-screen-%d-%d" % (os.getpid(), int(time.time() * 1000))
        self.env = dict(os.environ, LC_ALL="C.UTF-8", TMUX_TMPDIR=root)
        self.env.pop("TMUX", None)

    def run(self, *args):
        return subprocess.run(["tmux", "-u", "-L", self.socket, "-f", "/dev/null", *args],
                              env=self.env, capture_output=True, text=True, timeout=20)

    def pane(self, escapes=False):
        return self.run("capture-pane", "-p", "-t", "s", *(["-e"] if escapes else [])).stdout

    def show(self, fmt):
        return self.run("display-message", "-p", "-t", "s", fmt).stdout.strip()

    def kill(self):
        self.run("kill-server")


def processes_linked(link, target):
    """Pids whose /proc/PID/<link> ("exe" or "cwd") is `target`."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/%s" % (entry, link)) == target:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def processes_of(path):
    return processes_linked("exe", path)


def processes_in(folder):
    """Processes whose current directory is `folder`: what a test started there."""
    return processes_linked("cwd", folder)


def start(tmux, root, home, command):
    env = {
        "HOME": home,
        "VANDREL_HOME": home,
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "LC_ALL": "C.UTF-8",
    }
    exports = " ".join("%s=%s" % (k, v) for k, v in env.items())
    status = os.path.join(home, "status")
    # The shell catches SIGINT (so that it lives to write the status) without
    # ignoring it, which ruvane would inherit.
    script = "cd %s && trap : INT; env %s %s; echo $? > %s.new && mv %s.new %s; sleep 120" % (
        home, exports, command, status, status, status)
    result = tmux.run("new-session", "-d", "-s", "s", "-x", "96", "-y", "32", "sh", "-c", script)
    check(result.returncode == 0, "tmux new-session: " + result.stderr)
    return status


def read_status(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def test_running_screen(root):
    home = os.path.join(root, "home")
    os.makedirs(home)
    os.makedirs(os.path.join(root, "run"), mode=0o700)
    daemon = os.path.join(home, "kessad")
    shutil.copy(KESSAD, daemon)
    shutil.copy(FAKE_CLASSIFIER, os.path.join(home, "bogofilter"))
    port = free_port()
    tmux = Tmux(root)
    try:
        status = start(tmux, root, home,
                       "%s -l %d -p %d -r 127.0.0.1" % (RUVANE, port, free_port()))
        listening = "(*) Listening for connections at port: %d" % port
        check(wait_for(lambda: listening in tmux.pane(), 20), "the listening line appears")
        rows = tmux.pane().split("\n")
        print("\n".join(rows[:32]), flush=True)
        check(len(rows) >= 32, "32 rows captured")
        if len(rows) >= 32:
            check(rows[0].startswith("█▀") and rows[0].endswith("▀█"), "top border: " + rows[0])
            check(rows[0][2:2 + len(TITLE)] == TITLE, "title from column 2: " + rows[0])
            check(rows[31] == "█" + "▄" * 94 + "█", "bottom border: " + rows[31])
            check(all(r.startswith("█") and r.endswith("█") and len(r) == 96 for r in rows[1:31]),
                  "side borders on every row")
            check(rows[19] == "█─[Messages]" + "─" * 83 + "█", "separator: " + rows[19])
            check(rows[30] == "█" + listening.ljust(94) + "█", "listening line: " + rows[30])
        coloured = tmux.pane(escapes=True)
        check(re.search(r"\x1b\[(?:[0-9;]*;)?100(?:;[0-9;]*)?m", coloured) is not None,
              "dark grey background")
        check(re.search(r"\x1b\[(?:[0-9;]*;)?34(?:;[0-9;]*)?m VANDREL", coloured) is not None,
              "blue title")
        check(tmux.show("#{alternate_on}") == "1", "alternate screen while running")
        check(tmux.show("#{cursor_flag}") == "0", "cursor hidden while running")

        tmux.run("send-keys", "-t", "s", "C-c")
        check(wait_for(lambda: read_status(status) is not None, 20), "ruvane ends after Ctrl+C")
        check(read_status(status) == "1", "exit status 1, got %r" % read_status(status))
        check(tmux.show("#{alternate_on}") == "0", "normal screen back")
        check(tmux.show("#{cursor_flag}") == "1", "cursor back")
        check("█" not in tmux.pane(), "the frame is gone from the normal screen")
        check(wait_for(lambda: not processes_of(daemon), 10), "kessad ends after QUIT")
    finally:
        tmux.kill()
        for pid in processes_of(daemon):
            os.kill(pid, signal.SIGKILL)


def test_usage_stays_readable(root):
    home = os.path.join(root, "home-usage")
    os.makedirs(home)
    tmux = Tmux(root)
    try:
        status = start(tmux, root, home, "%s -h" % RUVANE)
        check(wait_for(lambda: read_status(status) is not None, 20), "ruvane -h ends")
        check(read_status(status) == "0", "exit status 0 after -h, got %r" % read_status(status))
        pane = tmux.pane()
        check("Usage:  ruvane [options]" in pane and "-r host - Pass all POP3" in pane,
              "usage text on the normal screen: %r" % pane)
        check(tmux.show("#{alternate_on}") == "0", "normal screen after -h")
    finally:
        tmux.kill()


def test_ctrl_c_while_waiting_for_the_daemon(root):
    """Before the proxy's own signal handling starts, Ctrl+C keeps its default
    action (the proxy dies by SIGINT), but the terminal must come back."""
    home = os.path.join(root, "home-early")
    os.makedirs(home)
    os.makedirs(os.path.join(root, "run"), mode=0o700, exist_ok=True)
    # A daemon that never opens its channel keeps ruvane waiting for it.
    stuck = os.path.join(home, "kessad")
    with open(stuck, "w") as f:
        f.write("#!/bin/sh\nexec sleep 60\n")
    os.chmod(stuck, 0o755)
    tmux = Tmux(root)
    try:
        status = start(tmux, root, home,
                       "%s -l %d -p %d -r 127.0.0.1" % (RUVANE, free_port(), free_port()))
        check(wait_for(lambda: TITLE in tmux.pane(), 20), "the frame is drawn while waiting")
        tmux.run("send-keys", "-t", "s", "C-c")
        check(wait_for(lambda: read_status(status) is not None, 20), "ruvane ends on early Ctrl+C")
        check(read_status(status) == "130", "killed by SIGINT, got %r" % read_status(status))
        check(tmux.show("#{alternate_on}") == "0", "normal screen back after early Ctrl+C")
        check(tmux.show("#{cursor_flag}") == "1", "cursor back after early Ctrl+C")
    finally:
        tmux.kill()
        for pid in processes_in(home):
            os.kill(pid, signal.SIGKILL)


def main():
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 77
    root = tempfile.mkdtemp(prefix="vandrel-tmux-")
    try:
        test_running_screen(root)
        test_usage_stays_readable(root)
        test_ctrl_c_while_waiting_for_the_daemon(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
