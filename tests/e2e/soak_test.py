#!/usr/bin/env python3
"""Soak: several clients fetch their mailbox through one proxy, over and
over, while the daemon, the classifier bridge and the real bogofilter are
killed and stopped at random moments.

    soak_test.py BUILD_HOME

Every message the server sent must reach its client whole: tagged by us,
or exactly as the server sent it; never cut, never twice, never merged with
another. At the end, with the faults over, the proxy classifies again.
The run lasts VANDREL_SOAK_SECONDS (45 unless set); each fault is drawn
from a seeded random source (VANDREL_SOAK_SEED) and printed.
"""
import os
import random
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402
import e2e_test  # noqa: E402
import peers as harness  # noqa: E402
from e2e_test import VERDICT, neutralised, tagged  # noqa: E402

CLIENTS = 4


class Soak(harness.StartedInOrder, unittest.TestCase):
    prefix = "vandrel-soak-"

    @classmethod
    def start_peers(cls):
        cls.corpus = corpus.plain_set(61, 8) + corpus.special_set(62, 256 * 1024)
        cls.dovecot = harness.Dovecot(os.path.join(cls.top, "dovecot"),
                                      [m[2] for m in cls.corpus]).start()
        cls.started.append(cls.dovecot.stop)
        cls.home = harness.make_home(e2e_test.BUILD_HOME, os.path.join(cls.top, "home"),
                                     corpus.training_set(60, 30))
        pop = harness.pop_login(cls.dovecot.port)
        cls.reference = [message for _, message in harness.retrieve_all(pop)]
        pop.quit()
        cls.proxy = harness.Proxy(cls.home, cls.dovecot.port, os.path.join(cls.top, "rt"))
        # Faults are to be recovered from within seconds, not minutes.
        cls.proxy.env.update({"VANDREL_REPLY_MS": "6000", "KESSAD_STALL_MS": "2000"})
        cls.started.append(cls.proxy.stop)
        cls.proxy.start()

    def judge(self, n, received):
        """'tagged' or 'unchanged' for a whole, right message; else a fault.
        Unchanged but for a forged verdict field renamed, as every message
        that could not be classified comes."""
        reference = self.reference[n - 1]
        if received == neutralised(reference):
            return "unchanged"
        found = VERDICT.search(received)
        if found and received == tagged(reference, *(g.decode() for g in found.groups())):
            return "tagged"
        return "message %d: %d bytes, neither ours nor the server's copy (%r...)" % (
            n, len(received), received[:120])

    def client(self, k, deadline, outcome):
        counts = {"tagged": 0, "unchanged": 0, "sessions": 0}
        outcome[k] = counts
        rng = random.Random(k)
        while time.time() < deadline:
            pop = harness.pop_login(self.proxy.port, timeout=60)
            order = list(range(1, len(self.reference) + 1))
            rng.shuffle(order)
            for n in order:
                verdict = self.judge(n, harness.retrieve(pop, n)[1])
                if verdict not in counts:
                    counts.setdefault("faults", []).append(verdict)
                    break
                counts[verdict] += 1
            # Whatever came last was an answer of its own: nothing is left
            # over to be read as the next one.
            self.assertTrue(pop.noop().startswith(b"+OK"))
            pop.quit()
            counts["sessions"] += 1

    def targets(self):
        """The daemon, its bridge and the bridge's bogofilter, each as a
        process descriptor (None when there is none), opened when looked up
        and checked after: a signal through it reaches that process or
        none, never one that took its pid meanwhile."""
        daemon_exe = os.path.join(self.home, "kessad")
        daemon = self.proxy.daemon_pid()
        found = {"kessad": harness.open_process(
            daemon, lambda p: harness.runs_program(p, daemon_exe))}
        parent = daemon
        for name in ("bridge", "bogofilter"):
            child = next(iter(harness.children(parent)), None) if parent else None
            found[name] = harness.open_process(
                child, lambda p, parent=parent: p in harness.children(parent))
            parent = child if found[name] is not None else None
        return found

    def faults(self, deadline, rng, done):
        """Kills and stops, at random moments, until the deadline. Every
        process stopped is continued, at its time or at the end, however
        the loop ends."""
        stopped = []  # (process descriptor, until)
        try:
            while time.time() < deadline:
                time.sleep(rng.uniform(0.3, 1.5))
                targets = self.targets()
                action, name = rng.choice([(a, n) for a in ("kill", "stop")
                                           for n in ("kessad", "bridge", "bogofilter")])
                target = targets.pop(name)
                for other in targets.values():
                    if other is not None:
                        os.close(other)
                if target is None:
                    continue
                if action == "kill":
                    if harness.signal_process(target, signal.SIGKILL):
                        done.append("kill -9 %s" % name)
                    os.close(target)
                elif harness.signal_process(target, signal.SIGSTOP):
                    done.append("stop %s" % name)
                    stopped.append((target, time.time() + rng.uniform(0.5, 8)))
                else:
                    os.close(target)
                for entry in list(stopped):
                    if time.time() >= entry[1]:
                        harness.signal_process(entry[0], signal.SIGCONT)
                        os.close(entry[0])
                        stopped.remove(entry)
        finally:
            for target, _ in stopped:
                harness.signal_process(target, signal.SIGCONT)
                os.close(target)

    def test_every_message_arrives_whole_through_every_fault_and_classifying_goes_on(self):
        seconds = float(os.environ.get("VANDREL_SOAK_SECONDS", "45"))
        seed = int(os.environ.get("VANDREL_SOAK_SEED", str(int(time.time()))))
        sys.stderr.write("soak: %g s, seed %d\n" % (seconds, seed))
        deadline = time.time() + seconds
        outcome = {}
        errors = []

        def guarded(k):
            try:
                self.client(k, deadline, outcome)
            except Exception as e:  # reported below with the faults done
                errors.append("client %d: %r" % (k, e))

        threads = [threading.Thread(target=guarded, args=(k,)) for k in range(CLIENTS)]
        for t in threads:
            t.start()
        done = []
        self.faults(deadline, random.Random(seed), done)
        for t in threads:
            t.join(180)
        sys.stderr.write("soak: faults %s\nsoak: outcome %r\n" % (done, outcome))
        self.assertFalse(any(t.is_alive() for t in threads), "a client is stuck")
        self.assertEqual(errors, [], "faults made: %s" % done)
        for k, counts in outcome.items():
            self.assertNotIn("faults", counts, "client %d, after %s" % (k, done))
            self.assertGreater(counts["sessions"], 0, "client %d finished no session" % k)
        self.assertGreater(len(done), 5, "too few faults to mean anything")

        # With the faults over, the proxy classifies again by itself.
        def all_tagged():
            pop = harness.pop_login(self.proxy.port, timeout=60)
            try:
                return all(self.judge(n, harness.retrieve(pop, n)[1]) == "tagged"
                           for n in (1, 2, 3))
            finally:
                pop.quit()

        self.assertTrue(harness.wait_until(all_tagged, 60, step=1), "no classifying after %s" % done)


if __name__ == "__main__":
    e2e_test.BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
