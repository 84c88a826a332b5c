"""What the processes of a proxy's chain (ruvane, kessad, the bridges and
the real bogofilters) spend on a run of messages, counted from outside:
processor time from /proc (user and system apart), and system calls by
`strace -f` attached for the run alone. Neither is a timing: tracing slows
every process down many times, so the two are counted in runs of their
own, apart from the timed rounds."""
import os
import re
import shutil
import signal
import subprocess
import time

import peers

TICKS = os.sysconf("SC_CLK_TCK")
LABELS = ("ruvane", "kessad", "bridge", "bogofilter")

_LINE = re.compile(r"^(\d+)\s+(.*)$")
_CALL = re.compile(r"^([a-z0-9_]+)\(")
_RESUMED = re.compile(r"^<\.\.\. ([a-z0-9_]+) resumed>")
_RESULT = re.compile(r"\)\s+=\s+(-?\d+|\?)(?:\s+([A-Z][A-Z0-9_]+))?")
_EXECVE = re.compile(r'^execve\("([^"]*)"')


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the name, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rfind(")") + 2:].split()


def chain(proxy):
    """{label: [pids]} of a running proxy's chain: ruvane, its daemon, the
    daemon's classifiers (the bridges) and what they run (bogofilter)."""
    daemon = proxy.daemon_pid()
    bridges = peers.children(daemon) if daemon else []
    real = [pid for bridge in bridges for pid in peers.children(bridge)]
    return {"ruvane": [proxy.pid], "kessad": [daemon] if daemon else [], "bridge": bridges,
            "bogofilter": real}


class CpuCounter:
    """Processor seconds of a chain's processes between start() and stop(),
    user and system apart. A process that ends meanwhile (a bogofilter the
    bridge stops when idle) is counted in its parent's figures for reaped
    children; one that starts meanwhile from the moment it is first seen
    (stop() looks again)."""

    def __init__(self, proxy):
        self.proxy = proxy

    @staticmethod
    def _own(pid):
        f = _stat_fields(pid)
        return (int(f[11]) / TICKS, int(f[12]) / TICKS) if f else (0.0, 0.0)

    @staticmethod
    def _reaped(pid):
        f = _stat_fields(pid)
        return (int(f[13]) / TICKS, int(f[14]) / TICKS) if f else (0.0, 0.0)

    def _sample(self):
        pids = chain(self.proxy)
        own = {label: {pid: self._own(pid) for pid in pids[label]} for label in LABELS}
        reaped = {pid: self._reaped(pid) for pid in pids["bridge"]}
        return own, reaped

    def start(self):
        self.before = self._sample()

    def stop(self):
        """{label: (user s, system s)} since start()."""
        own0, reaped0 = self.before
        own1, reaped1 = self._sample()
        spent = {}
        for label in LABELS:
            user = system = 0.0
            for pid, (u, s) in own1[label].items():
                u0, s0 = own0[label].get(pid, (0.0, 0.0))
                user += u - u0
                system += s - s0
            spent[label] = [user, system]
        # The bogofilters the bridges reaped meanwhile.
        for pid, (u, s) in reaped1.items():
            u0, s0 = reaped0.get(pid, (0.0, 0.0))
            spent["bogofilter"][0] += u - u0
            spent["bogofilter"][1] += s - s0
        return {label: tuple(v) for label, v in spent.items()}


def tracing_problem():
    """Why system calls cannot be counted here, or None."""
    if not shutil.which("strace"):
        return "no strace (Debian package strace)"
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            scope = int(f.read())
    except (OSError, ValueError):
        scope = 0
    if scope >= 3 or (scope >= 1 and os.geteuid() != 0):
        return "tracing is not allowed here (kernel.yama.ptrace_scope = %d)" % scope
    return None


class SyscallCounter:
    """strace -f attached to every process of a chain for the length of a
    run: the system calls of each, by the program it runs, with those that
    failed apart."""

    def __init__(self, proxy, folder):
        self.proxy = proxy
        self.out = os.path.join(folder, "strace.out")
        self.strace = None

    def start(self, timeout=20):
        pids = chain(self.proxy)
        self.processes = {pid: label for label, found in pids.items() for pid in found}
        argv = ["strace", "-f", "-qq", "-o", self.out]
        for pid in self.processes:
            argv += ["-p", str(pid)]
        self.strace = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        # Attached once every thread of every process shows its tracer.
        def attached():
            for pid in self.processes:
                try:
                    for tid in os.listdir("/proc/%d/task" % pid):
                        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                            if "TracerPid:\t0\n" in f.read():
                                return False
                except OSError:
                    continue
            return True
        if not peers.wait_until(attached, timeout):
            self.stop()
            raise RuntimeError("strace did not attach within %d s" % timeout)
        # Every thread there now, by the process it belongs to; those that
        # come later are told by the calls that make them.
        self.labels = {}
        for pid, label in self.processes.items():
            try:
                for tid in os.listdir("/proc/%d/task" % pid):
                    self.labels[int(tid)] = label
            except OSError:
                self.labels[pid] = label

    def stop(self):
        """{label: {"calls": N, "by_name": {name: N}, "failed": {(name, errno): N}}}."""
        if self.strace:
            self.strace.send_signal(signal.SIGINT)  # detaches, leaving the processes running
            try:
                self.strace.wait(30)
            except subprocess.TimeoutExpired:
                self.strace.kill()
                self.strace.wait()
            self.strace = None
        return self._count()

    def _program_label(self, path):
        if path == os.path.join(self.proxy.home, "bogofilter"):
            return "bridge"
        name = os.path.basename(path)
        return name if name in LABELS else "other: " + name

    def _count(self):
        counts = {label: {"calls": 0, "by_name": {}, "failed": {}} for label in LABELS}
        label_of = dict(self.labels)
        pending = {}  # tid -> the start of a call left unfinished
        born = {}  # new tid -> (the tid that made it, whether it is a thread)
        lines = []
        with open(self.out, errors="replace") as f:
            for raw in f:
                m = _LINE.match(raw)
                if not m:
                    continue
                tid, text = int(m.group(1)), m.group(2)
                if text.startswith(("+++", "---")):
                    continue
                resumed = _RESUMED.match(text)
                if resumed:
                    text = pending.pop(tid, resumed.group(1) + "(") + text[resumed.end():]
                    lines.append((tid, text, False))
                    continue
                if text.endswith("<unfinished ...>"):
                    pending[tid] = text[:-len("<unfinished ...>")]
                    lines.append((tid, text, True))
                    continue
                lines.append((tid, text, True))
        # Who made whom: a clone's result is the new task.
        for tid, text, _ in lines:
            call = _CALL.match(text)
            if call and call.group(1) in ("clone", "clone3", "fork", "vfork"):
                result = _RESULT.search(text)
                if result and result.group(1) not in ("?",) and int(result.group(1)) > 0:
                    born[int(result.group(1))] = (tid, "CLONE_THREAD" in text)
        execs = {}
        for tid, text, _ in lines:
            e = _EXECVE.match(text)
            if e:
                execs[tid] = e.group(1)

        def label(tid, depth=0):
            if tid in label_of:
                return label_of[tid]
            if tid in execs:
                found = self._program_label(execs[tid])
            elif tid in born and depth < 64:
                parent, thread = born[tid]
                found = label(parent, depth + 1)
            else:
                found = "other"
            label_of[tid] = found
            return found

        for tid, text, first in lines:
            # A call is counted where it began; its resumed half (which
            # carries its result) is looked at for a failure only.
            call = _CALL.match(text)
            if not call:
                continue
            name = call.group(1)
            entry = counts.setdefault(label(tid), {"calls": 0, "by_name": {}, "failed": {}})
            if first:
                entry["calls"] += 1
                entry["by_name"][name] = entry["by_name"].get(name, 0) + 1
            if text.endswith("<unfinished ...>"):
                continue
            result = _RESULT.search(text)
            if result and result.group(1) == "-1" and result.group(2):
                key = (name, result.group(2))
                entry["failed"][key] = entry["failed"].get(key, 0) + 1
        return counts


def wait_for_idle_bogofilters(proxy, timeout=5):
    """Waits until the bridges have stopped their bogofilters (a second
    without a message), so that a run starts with none running."""
    peers.wait_until(lambda: not chain(proxy)["bogofilter"], timeout)
    time.sleep(0.05)
