#!/usr/bin/env python3
"""End to end with real peers: a private Dovecot holding a generated mailbox,
ruvane and kessad from a fresh home folder on a tmux terminal, the bridge and
the real bogofilter trained on the corpus's training half, and real POP3
clients through the proxy.

    e2e_test.py BUILD_HOME [unittest arguments, e.g. PoplibSession]

For every message the client must receive exactly Dovecot's copy with our
one verdict header added, under "+OK n" with n the tagged size (counted
without dot-stuffing, as the server counts); the verdict is the one
bogofilter alone gives on that copy; a copy, as the server holds it, is
filed in the folder of its verdict; the daemon logs it; ruvane's screen
shows it.
"""
import hashlib
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402
import peers as harness  # noqa: E402

BUILD_HOME = None
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
FOLDER = {"Yes": "SPAM", "No": "NONSPAM", "Unsure": "UNSURE"}
WORD = {"Yes": "SPAM", "No": "NONSPAM", "Unsure": "UNSURE"}
LABEL = {"Yes": "spam", "No": "ham", "Unsure": None}
# Our verdict, and the note of the forged fields it renamed, when any.
VERDICT = re.compile(rb"\r\nX-Bogosity: (Yes|No|Unsure), tests=bogofilter, spamicity=([0-9.e+-]+), "
                     rb"version=([0-9.]+)(?:, renamed=[0-9A-Za-z:+-]+)?\r\n")
VERDICT_LINE = re.compile(rb"X-Bogosity: (Yes|No|Unsure), tests=bogofilter, spamicity=[0-9.e+-]+, "
                          rb"version=[0-9.]+(?:, renamed=[0-9A-Za-z:+-]+)?\r\n")
FORGED = re.compile(rb"(?i)x-bogosity(?=[ \t]*:)")


def stuffed(message):
    """The message as it crosses POP3: every line that begins with a dot gets
    one more."""
    return re.sub(rb"(^|\n)\.", rb"\1..", message)


def neutralised(message):
    """A Dovecot copy with the verdict fields of its header block, in any
    letter case, renamed to a field of the same length."""
    end = message.find(b"\r\n\r\n")
    at = len(message) if end < 0 else end + 2
    return re.sub(rb"(?im)^x-bogosity(?=[ \t]*:)", b"X-Not-Ours", message[:at]) + message[at:]


def untagged(received):
    """The message without our one verdict header, which must be the last
    field of its header block; None when it is not there."""
    end = received.find(b"\r\n\r\n")
    head = received[:end + 2] if end >= 0 else received
    start = head.rfind(b"\r\n", 0, len(head) - 2) + 2 if end >= 0 else 0
    if not VERDICT_LINE.fullmatch(head[start:]):
        return None
    return received[:start] + received[end + 2:] if end >= 0 else None


def renamed_note(head):
    """The note our header ends in for a header block: each renamed field
    by its place among the lines that begin "X-Not-Ours", with its
    spelling when that was not "X-Bogosity"; sixteen at most."""
    places, seen, more = [], 0, False
    for line in head.splitlines(keepends=True):
        if FORGED.match(line):
            seen += 1
            if len(places) == 16:
                more = True
            else:
                places.append(b"%d" % seen if line.startswith(b"X-Bogosity")
                              else b"%d:%s" % (seen, line[:10]))
        elif line.startswith(b"X-Not-Ours"):
            seen += 1
    if not places:
        return b""
    return b", renamed=" + b"+".join(places + ([b"more"] if more else []))


def tagged(message, verdict, spamicity, version):
    """Our tagging of a Dovecot copy: forged verdict fields of the header
    block renamed, our header at the end of the block."""
    end = message.find(b"\r\n\r\n")
    at = len(message) if end < 0 else end + 2
    header = b"X-Bogosity: %s, tests=bogofilter, spamicity=%s, version=%s%s\r\n" % (
        verdict.encode(), spamicity.encode(), version.encode(), renamed_note(message[:at]))
    message = neutralised(message)
    return message[:at] + header + message[at:]


class Peers(harness.StartedInOrder, unittest.TestCase):
    """One Dovecot, one trained home, one ruvane on tmux, for one client."""

    big_bytes = 3 * 1024 * 1024
    trained = True
    max_sessions = None  # Dovecot's own limits unless a test needs more
    prefix = "vandrel-e2e-"

    @classmethod
    def start_peers(cls):
        cls.corpus = corpus.plain_set(11, 10) + corpus.special_set(12, cls.big_bytes)
        cls.dovecot = harness.Dovecot(os.path.join(cls.top, "dovecot"),
                                      [m[2] for m in cls.corpus],
                                      max_sessions=cls.max_sessions).start()
        cls.started.append(cls.dovecot.stop)
        cls.home = harness.make_home(BUILD_HOME, os.path.join(cls.top, "home"),
                                     corpus.training_set(10, 40) if cls.trained else None)
        cls.reference = cls.fetch_direct()
        if cls.trained:
            # Run on the copy as the daemon's message file holds it: the
            # message itself, no dot-stuffing.
            cls.direct = [harness.bogofilter_alone(cls.home, m) for m in cls.reference]
        cls.tmux = "vandrel-e2e-%d" % os.getpid()
        cls.proxy = harness.Proxy(cls.home, cls.dovecot.port, os.path.join(cls.top, "rt"),
                                  tmux_socket=cls.tmux)
        cls.started.append(lambda: harness.tmux_kill_server(cls.tmux))
        cls.started.append(cls.proxy.stop)
        cls.proxy.start()

    @classmethod
    def fetch_direct(cls):
        """Dovecot's own copies, fetched from it directly."""
        pop = harness.pop_login(cls.dovecot.port, timeout=30)
        try:
            answers = harness.retrieve_all(pop)
            assert len(answers) == len(cls.corpus), (len(answers), len(cls.corpus))
            cls.reference_status = [status for status, _ in answers]
            return [message for _, message in answers]
        finally:
            pop.quit()

    def expected(self, i):
        return tagged(self.reference[i], *self.direct[i])

    # Checks shared by the clients.

    def check_message(self, i, received, status_line=None):
        name = self.corpus[i][1]
        expected = self.expected(i)
        self.assertEqual(received, expected, "message %d (%s) differs" % (i + 1, name))
        found = VERDICT.search(received)
        self.assertIsNotNone(found, name)
        self.assertEqual(found.start(), received.find(b"\r\nX-Bogosity: "), name)
        if status_line is not None:
            self.assertEqual(status_line.split()[:2],
                             [b"+OK", str(len(expected)).encode()], name)

    def check_filed_and_logged(self, indices):
        """A copy of each message, as the server holds it (not dot-stuffed),
        in the folder of its verdict; one daemon log line per message."""
        filed = {}
        for folder in ("SPAM", "NONSPAM", "UNSURE", ""):
            path = os.path.join(self.home, "Messages", folder)
            for name in os.listdir(path):
                full = os.path.join(path, name)
                if os.path.isfile(full):
                    with open(full, "rb") as f:
                        filed.setdefault(f.read(), []).append(folder)
        log = self.proxy.log()
        for i in indices:
            verdict = self.direct[i][0]
            self.assertIn(FOLDER[verdict], filed.get(self.reference[i], []),
                          "copy of message %d (%s)" % (i + 1, self.corpus[i][1]))
        words = {"Yes": "***SPAM: ", "No": "NONSPAM: ", "Unsure": " UNSURE: "}
        for verdict, word in words.items():
            expected = sum(1 for i in indices if self.direct[i][0] == verdict)
            self.assertEqual(log.count(") " + word), expected, "log lines %r\n%s" % (word, log))
        self.assertNotIn("===>ERR", log)
        self.assertNotIn("No word lists in ", log)

    def check_accuracy(self, verdicts, indices):
        """The verdicts through the proxy, verdict by verdict, are those of
        bogofilter alone; and those are good on this corpus."""
        self.assertEqual(verdicts, [self.direct[i][0] for i in indices])
        right = sum(1 for v, i in zip(verdicts, indices) if LABEL[v] == self.corpus[i][0])
        labelled = sum(1 for i in indices if self.corpus[i][0] in ("ham", "spam"))
        sys.stderr.write("accuracy through the proxy: %d of %d\n" % (right, labelled))
        self.assertGreaterEqual(right, labelled * 0.9)

    def screen(self):
        return harness.tmux_capture_plain(self.tmux)

    def log_bottom(self):
        """The last two lines of the screen's log area (rows 29 and 30)."""
        rows = self.screen().split("\n")
        return tuple(row[1:95].rstrip() for row in rows[29:31])

    def wait_screen(self, text, timeout=10):
        harness.wait_until(lambda: text in self.screen(), timeout)
        return self.screen()

    def statistics(self, indices):
        counts = {w: 0 for w in ("SPAM", "NONSPAM", "UNSURE")}
        for i in indices:
            counts[WORD[self.direct[i][0]]] += 1
        return "Message statistics: SPAM:%(SPAM)d NONSPAM:%(NONSPAM)d UNSURE:%(UNSURE)d ERRORS:0" % counts


class PoplibSession(Peers):
    """Python's poplib: one session that retrieves the whole mailbox."""

    def test_one_session_retrieves_every_message_tagged_filed_and_shown(self):
        pop = harness.pop_login(self.proxy.port)
        answers = harness.retrieve_all(pop)
        self.assertEqual(len(answers), len(self.corpus))
        verdicts = []
        for i, (status, received) in enumerate(answers):
            self.check_message(i, received, status)
            verdicts.append(VERDICT.search(received).group(1).decode())
        # TOP is relayed untouched.
        self.assertEqual(b"\r\n".join(pop.top(1, 0)[1]) + b"\r\n",
                         self.reference[0][:self.reference[0].find(b"\r\n\r\n") + 4])
        pop.quit()

        indices = list(range(len(answers)))
        self.check_accuracy(verdicts, indices)
        self.check_filed_and_logged(indices)
        self.assertIn(self.statistics(indices), self.wait_screen("Message statistics"))

class TerminalScreen(Peers):
    """ruvane's screen in a real terminal: tmux, 96 x 32."""

    big_bytes = 200 * 1024

    def test_the_screen_shows_frame_title_separator_and_the_verdict_lines(self):
        listening = "(*) Listening for connections at port: %d" % self.proxy.port
        self.assertIn(listening, self.wait_screen(listening))
        pop = harness.pop_login(self.proxy.port)
        for n in (1, 2):
            pop.retr(n)
        pop.quit()
        screen = self.wait_screen("Message statistics").split("\n")
        self.assertGreaterEqual(len(screen), 32)
        self.assertEqual(screen[0][0], "\u2588")
        self.assertIn(" VANDREL - POP3 Proxy Server ", screen[0])
        self.assertTrue(screen[0].endswith("\u2580\u2588"), screen[0])
        self.assertEqual(screen[31], "\u2588" + "\u2584" * 94 + "\u2588")
        self.assertEqual(screen[19], "\u2588\u2500[Messages]" + "\u2500" * 83 + "\u2588")
        log_area = "\n".join(screen[20:31])
        self.assertIn(listening, log_area)
        self.assertNotIn("Not trained yet", log_area)
        words = [WORD[self.direct[i][0]] for i in (0, 1)]
        for word in words:
            self.assertRegex(log_area, r"Msg:\d{8} is %s" % word)
        self.assertIn(self.statistics([0, 1]), log_area)
        # The colours of the verdicts: light red, light green, magenta.
        colour = {"SPAM": "91", "NONSPAM": "92", "UNSURE": "35"}
        coloured = harness.tmux_capture(self.tmux)
        for word in words:
            self.assertRegex(coloured, "\x1b\\[%sm(\x1b\\[[0-9;]*m)*Msg:\\d{8} is %s "
                             % (colour[word], word))


class CurlPerMessage(Peers):
    """curl: one login and one RETR per message."""

    def retr(self, n):
        r = subprocess.run(["curl", "-s", "-v", "--max-time", "60",
                            "pop3://127.0.0.1:%d/%d" % (self.proxy.port, n),
                            "-u", "%s:%s" % (harness.USER, harness.PASSWORD)],
                           capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        status = [l for l in r.stderr.split(b"\n") if l.startswith(b"< +OK ")][-1]
        return status[2:].strip(), r.stdout

    def test_every_message_by_its_own_retr(self):
        indices = list(range(len(self.corpus)))
        verdicts = []
        for i in indices:
            status, received = self.retr(i + 1)
            self.check_message(i, received, status)
            verdicts.append(VERDICT.search(received).group(1).decode())
            # Each connection ends with its own statistics, of one message,
            # right under that message's verdict line.
            lines = ("Msg:001%05d is %s" % (i + 1, WORD[self.direct[i][0]]), self.statistics([i]))
            harness.wait_until(lambda: self.log_bottom() == lines, 10)
            self.assertEqual(self.log_bottom(), lines)
        self.check_accuracy(verdicts, indices)
        self.check_filed_and_logged(indices)


class FetchmailKeep(Peers):
    """fetchmail: keep mode, no SSL, every message to an MDA script."""

    def test_fetchmail_delivers_every_message_tagged(self):
        work = os.path.join(self.top, "fetchmail")
        out = os.path.join(work, "out")
        os.makedirs(out)
        mda = os.path.join(work, "deliver.py")
        with open(mda, "w") as f:
            f.write("import os, sys, time\n"
                    "data = sys.stdin.buffer.read()\n"
                    "name = os.path.join(sys.argv[1], '%020d.eml' % time.time_ns())\n"
                    "open(name, 'wb').write(data)\n")
        r = harness.run_fetchmail(work, harness.fetchmail_config(
            self.proxy.port, 'mda "%s %s %s"' % (sys.executable, mda, out),
            options='keep fetchall sslproto ""'))
        self.assertEqual(r.returncode, 0, r.stderr)
        delivered = [os.path.join(out, n) for n in sorted(os.listdir(out))]
        self.assertEqual(len(delivered), len(self.corpus))
        verdicts = []
        for i, path in enumerate(delivered):
            with open(path, "rb") as f:
                data = f.read()
            # fetchmail puts its own Received field (folded) first.
            self.assertTrue(data.startswith(b"Received: "), data[:100])
            data = re.sub(rb"^Received: [^\r]*\r\n([ \t][^\r]*\r\n)*", b"", data, count=1)
            self.check_message(i, data)
            verdicts.append(VERDICT.search(data).group(1).decode())
        indices = list(range(len(self.corpus)))
        self.check_accuracy(verdicts, indices)
        self.check_filed_and_logged(indices)
        self.assertIn(self.statistics(indices), self.wait_screen("Message statistics"))


def readme_settings(client):
    """The settings the README gives for `client`: the fenced block after
    its `<!-- tested: CLIENT -->` mark, without the indent of its list item."""
    with open(README) as f:
        lines = f.read().split("\n")
    mark = lines.index(next(l for l in lines if l.strip() == "<!-- tested: %s -->" % client))
    start = next(i for i in range(mark + 1, len(lines)) if lines[i].strip().startswith("```"))
    indent = lines[start][:len(lines[start]) - len(lines[start].lstrip())]
    end = next(i for i in range(start + 1, len(lines)) if lines[i].strip() == "```")
    return "".join(l[len(indent):] + "\n" for l in lines[start + 1:end])


def put_in(text, replacements):
    """`text` with each placeholder (which must be there once) replaced."""
    for placeholder, value in replacements:
        assert text.count(placeholder) == 1, "%r in %r" % (placeholder, text)
        text = text.replace(placeholder, value)
    return text


MESSAGE_ID = re.compile(rb"^Message-ID:[ \t]*(<[^>\r\n]+>)", re.I | re.M)
OUR_VERDICT = re.compile(rb"^X-Bogosity: (Yes|No|Unsure), tests=bogofilter, ", re.M)


class ReadmeClients(Peers):
    """fetchmail and mpop with the settings the README gives, as they stand
    there: every message arrives tagged in the Maildir the README names,
    none is deleted on the server, and a second run fetches nothing again.
    No mail server listens on port 25 for fetchmail: the README's own
    delivery must do."""

    big_bytes = 300 * 1024

    def run_client(self, client, work):
        port = str(self.proxy.port)
        if client == "fetchmail":
            config = put_in(readme_settings("fetchmail"), [
                ("service 1110", "service " + port), ('"you"', '"%s"' % harness.USER),
                ('"secret"', '"%s"' % harness.PASSWORD)])
            return harness.run_fetchmail(work, config)
        config = put_in(readme_settings("mpop"), [
            ("\nport 1110\n", "\nport %s\n" % port), ("\nuser you\n", "\nuser %s\n" % harness.USER),
            ("\npassword secret\n", "\npassword %s\n" % harness.PASSWORD)])
        rc = os.path.join(work, ".mpoprc")
        with open(rc, "w") as f:
            f.write(config)
        os.chmod(rc, 0o600)
        return subprocess.run(["mpop", "--quiet"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, env=dict(os.environ, HOME=work))

    def inbox(self, work):
        """What lies in ~/Mail/inbox, by Message-ID; the Maildir's tmp/
        must be empty."""
        inbox = os.path.join(work, "Mail", "inbox")
        self.assertEqual(os.listdir(os.path.join(inbox, "tmp")), [])
        found = {}
        for folder in ("new", "cur"):
            for name in os.listdir(os.path.join(inbox, folder)):
                with open(os.path.join(inbox, folder, name), "rb") as f:
                    data = f.read()
                key = MESSAGE_ID.search(data)
                self.assertIsNotNone(key, data[:200])
                self.assertNotIn(key.group(1), found, "delivered twice")
                found[key.group(1)] = data
        return found

    def test_the_readme_settings_of_each_client(self):
        for client in ("fetchmail", "mpop"):
            with self.subTest(client=client):
                work = os.path.join(self.top, "readme-" + client)
                for sub in ("cur", "new", "tmp"):
                    os.makedirs(os.path.join(work, "Mail", "inbox", sub))
                r = self.run_client(client, work)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                inbox = self.inbox(work)
                self.assertEqual(len(inbox), len(self.corpus))
                for i, reference in enumerate(self.reference):
                    data = inbox[MESSAGE_ID.search(reference).group(1)]
                    header_end = data.replace(b"\r\n", b"\n").find(b"\n\n")
                    verdicts = OUR_VERDICT.findall(data.replace(b"\r\n", b"\n")[:header_end + 1])
                    self.assertEqual(verdicts, [self.direct[i][0].encode()], self.corpus[i][1])
                    body = data.replace(b"\r\n", b"\n")[header_end + 2:]
                    expected = reference[reference.find(b"\r\n\r\n") + 4:].replace(b"\r\n", b"\n")
                    self.assertEqual(body.rstrip(b"\n"), expected.rstrip(b"\n"), self.corpus[i][1])
                # Kept on the server, and not fetched again.
                pop = harness.pop_login(self.dovecot.port)
                self.assertEqual(pop.stat()[0], len(self.corpus), "%s deleted mail" % client)
                pop.quit()
                r = self.run_client(client, work)
                # fetchmail says "no mail" with status 1.
                self.assertEqual(r.returncode, 1 if client == "fetchmail" else 0,
                                 r.stdout + r.stderr)
                self.assertEqual(len(self.inbox(work)), len(self.corpus))


class UntrainedHome(Peers):
    """Before any training bogofilter has no word lists and cannot judge:
    every message is an ERROR, and the client gets the server's copy as it
    is, so that no mail is held back or changed; only a verdict field that
    a sender forged is renamed, so that it cannot pass for ours."""

    big_bytes = 300 * 1024
    trained = False

    def test_every_message_reaches_the_client_unchanged_and_is_counted_as_error(self):
        # Said once, at the start, with what to do about it.
        hint = "(!) Not trained yet: run vandrel-train spam FOLDER and vandrel-train ham FOLDER"
        self.assertIn(hint, self.wait_screen(hint))
        self.assertEqual(self.proxy.log().count("No word lists in "), 1, self.proxy.log())
        pop = harness.pop_login(self.proxy.port)
        answers = harness.retrieve_all(pop)
        count = len(answers)
        for i, (status, received) in enumerate(answers):
            self.assertEqual(received, neutralised(self.reference[i]))
            self.assertEqual(status, self.reference_status[i])
        pop.quit()
        stats = "Message statistics: SPAM:0 NONSPAM:0 UNSURE:0 ERRORS:%d" % count
        screen = self.wait_screen(stats)
        self.assertIn(stats, screen)
        self.assertRegex(screen, r"Msg:\d{8} is ERROR\u25d9")
        messages = os.path.join(self.home, "Messages")
        self.assertEqual(len([n for n in os.listdir(messages) if n.endswith(".msg")]), count)
        for folder in ("SPAM", "NONSPAM", "UNSURE"):
            self.assertEqual(os.listdir(os.path.join(messages, folder)), [])


class TeachingFromTheClient(Peers):
    """The copies poplib received through the proxy, taught with the home's
    vandrel-train, and then the copies the daemon filed of the same
    messages: each message is one lesson, learnt once."""

    big_bytes = 200 * 1024

    def train(self, kind, *paths):
        env = dict(os.environ)
        env.pop("VANDREL_HOME", None)
        r = subprocess.run([os.path.join(self.home, "vandrel-train"), kind] + list(paths),
                           capture_output=True, timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().splitlines()[-1]

    def counts(self):
        out = subprocess.run(["bogoutil", "-d", os.path.join(self.home, "Bogofilter", "wordlist.db")],
                             capture_output=True, timeout=30).stdout.decode()
        line = next(l for l in out.splitlines() if l.startswith(".MSG_COUNT "))
        return tuple(int(n) for n in line.split()[1:3])

    def test_the_received_copy_and_the_filed_copy_are_one_lesson(self):
        pop = harness.pop_login(self.proxy.port)
        received = [message for _, message in harness.retrieve_all(pop)]
        pop.quit()
        # The forged spam and the plain messages, by their true kind.
        taught = [i for i, (label, _, _) in enumerate(self.corpus) if label in ("ham", "spam")]
        self.assertIn("forged", [self.corpus[i][1] for i in taught])
        client = os.path.join(self.top, "client")
        os.makedirs(client)
        for i in taught:
            with open(os.path.join(client, "%02d-%s.eml" % (i, self.corpus[i][0])), "wb") as f:
                f.write(received[i])
        self.assertTrue(harness.wait_until(lambda: len(self.filed()) >= len(received), 30))
        filed = self.filed()
        before = self.counts()
        per_kind = {kind: [i for i in taught if self.corpus[i][0] == kind] for kind in ("spam", "ham")}
        for kind, indices in per_kind.items():
            copies = [os.path.join(client, "%02d-%s.eml" % (i, kind)) for i in indices]
            self.assertEqual(self.train(kind, *copies),
                             "%d learnt, 0 corrected, 0 already known, 0 moved, 0 failed, 0 refused"
                             % len(indices))
        after = self.counts()
        self.assertEqual(after, (before[0] + len(per_kind["spam"]), before[1] + len(per_kind["ham"])))
        # What was learnt is each message as the server sent it.
        with open(os.path.join(self.home, "Bogofilter", "vandrel-trained")) as f:
            lessons = {line.split()[0] for line in f}
        for i in taught:
            self.assertIn(hashlib.sha256(self.reference[i]).hexdigest(), lessons, self.corpus[i][1])
        for kind, indices in per_kind.items():
            summary = self.train(kind, *(filed[self.reference[i]] for i in indices))
            self.assertTrue(summary.startswith("0 learnt, 0 corrected, %d already known, "
                                               % len(indices)), summary)
        self.assertEqual(self.counts(), after)

    def filed(self):
        """{message: path} of the daemon's filed copies."""
        copies = {}
        for folder in ("SPAM", "NONSPAM", "UNSURE"):
            path = os.path.join(self.home, "Messages", folder)
            for name in os.listdir(path):
                with open(os.path.join(path, name), "rb") as f:
                    copies[f.read()] = os.path.join(path, name)
        return copies


if __name__ == "__main__":
    BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
