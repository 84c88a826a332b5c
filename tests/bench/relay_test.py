#!/usr/bin/env python3
"""The relay benchmark, every part once with one round on a tiny input, so
that none can rot unseen: the run must come to its end and print each
part's table (or say why a part was skipped: its peer is missing here).
Nothing is timed; what is checked is that the tables are there and hold
what they should.

    relay_test.py BUILD_HOME

Exits 77 (skipped) with the reason when the benchmark cannot run here: it
needs root (its Dovecot hands mail to a uid of its own) and Dovecot.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SKIPPED = 77
BUILD_HOME = None
OUTPUT = ""
NUMBER = r"-?[\d.]+"
HOME = r"\S+"  # the build home, as the tables name it


def section(title):
    """The lines of the part `title`, from its "== title" line to the blank
    line after its table."""
    lines = OUTPUT.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("== %s:" % title):
            out = [line]
            for row in lines[i + 1:]:
                if not row.strip():
                    break
                out.append(row)
            return out
    raise AssertionError("no part %r in:\n%s" % (title, OUTPUT))


class RelayBenchmark(unittest.TestCase):
    def part(self, title):
        """The part's lines, or a skip of this test when the part said it
        was skipped (with its reason)."""
        lines = section(title)
        m = re.match(r"== %s: skipped - (.+)$" % title, lines[0])
        if m:
            self.skipTest(m.group(1))
        return lines

    def rows(self, lines, pattern):
        found = [m for m in (re.match(pattern, line) for line in lines) if m]
        self.assertTrue(found, "no row like %r in:\n%s" % (pattern, "\n".join(lines)))
        return found

    def test_mailboxes_have_a_row_per_client(self):
        for title in ("mailbox", "real"):
            with self.subTest(title):
                lines = section(title)
                if "skipped" in lines[0]:
                    continue
                rows = self.rows(lines, r"^(poplib|curl|fetchmail)\s+%s(\s+%s){6}$" % (
                    HOME, NUMBER))
                self.assertEqual(sorted(r.group(1) for r in rows), ["curl", "fetchmail", "poplib"])
                self.assertTrue(any(l.startswith("bogofilter -b alone on the") for l in lines))

    def test_sizes_clients_and_pop3s(self):
        self.rows(self.part("sizes"), r"^1K\s+%s\s" % HOME)
        self.rows(self.part("clients"), r"^%s(\s+%s){5}$" % (HOME, NUMBER))
        self.rows(self.part("pop3s"), r"^%s(\s+%s){5}$" % (HOME, NUMBER))

    def test_throughput_per_count_of_clients(self):
        rows = self.rows(self.part("throughput"), r"^(\d+)\s+%s\s+(\d+)\s+(\d+)\s+(%s)$" % (
            HOME, NUMBER))
        self.assertEqual([int(r.group(1)) for r in rows], [1, 2])
        for r in rows:
            self.assertGreater(int(r.group(2)), 0)
            self.assertGreater(int(r.group(3)), 0)

    def test_history_and_its_import(self):
        lines = self.part("history")
        kinds = [r.group(1) for r in self.rows(lines, r"^(no history|new to it|known to it)\s")]
        self.assertEqual(kinds, ["no history", "new to it", "known to it"])
        if shutil.which("mpop"):
            self.assertTrue(any(l.startswith("16 mpop clients at once:") for l in lines), lines)
        import_lines = self.part("import")
        self.rows(import_lines, r"^import: 30 copies recorded \(0 unreadable\)")

    def test_kernel_counts_every_process(self):
        lines = self.part("kernel")
        labels = ("ruvane", "kessad", "bridge", "bogofilter", "all")
        rows = self.rows(lines, r"^%s\s+(poplib|16 mpop)\s+(%s)\s+(\S+)" % (
            HOME, "|".join(labels)))
        clients = sorted({r.group(1) for r in rows})
        self.assertIn("poplib", clients)
        for client in clients:
            self.assertEqual([r.group(2) for r in rows if r.group(1) == client], list(labels))
        traced = not any(l.startswith("system calls not counted:") for l in lines)
        for r in rows:
            if r.group(2) in ("kessad", "bogofilter", "ruvane") and traced:
                # Every one of them makes calls for each message.
                self.assertGreater(float(r.group(3)), 0, r.group(0))

    def test_rename_into_folders_of_each_size(self):
        rows = self.rows(self.part("rename"), r"^\s*([\d,]+)\s+(%s)$" % NUMBER)
        self.assertEqual([r.group(1) for r in rows], ["10", "100"])
        for r in rows:
            self.assertGreater(float(r.group(2)), 0)


def problem():
    if os.geteuid() != 0:
        return "the benchmark's Dovecot needs root"
    if not shutil.which("dovecot"):
        return "no dovecot"
    return None


if __name__ == "__main__":
    BUILD_HOME = sys.argv.pop(1)
    why = problem()
    if why:
        print("skipped: %s" % why)
        sys.exit(SKIPPED)
    r = subprocess.run([os.path.join(ROOT, "bench", "relay.sh"), BUILD_HOME, "--rounds", "1",
                        "--big-mb", "0.2", "--real-count", "10", "--sizes", "1K",
                        "--clients", "3", "--client-messages", "2", "--mpop-clients", "1,2",
                        "--import-copies", "30", "--rename-copies", "10,100"],
                       capture_output=True, text=True, timeout=1500, stdin=subprocess.DEVNULL)
    OUTPUT = r.stdout
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        print("the benchmark failed with status %d" % r.returncode)
        sys.exit(1)
    # Every part, in order, ran to its table or said why not.
    titles = re.findall(r"^== (\w+):", OUTPUT, re.M)
    expected = ["mailbox", "real", "sizes", "clients", "pop3s", "throughput", "history", "import",
                "kernel", "rename"]
    if titles != expected:
        sys.stderr.write(OUTPUT)
        print("parts %s, expected %s" % (titles, expected))
        sys.exit(1)
    unittest.main()
