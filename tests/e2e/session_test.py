#!/usr/bin/env python3
"""POP3 sessions through the proxy as real clients hold them: pipelined
commands, several commands in one segment, SASL logins, STLS, TOP and dot
lines. A private Dovecot, a headless ruvane from a fresh home trained on the
corpus's training half, the bridge with the real bogofilter; every answer is
compared with what the same client gets from Dovecot directly.

    session_test.py BUILD_HOME [unittest arguments, e.g. MpopDownloads]

What the proxy must give: every message a client retrieves (RETR, or a TOP
whose answer holds the whole message) tagged with exactly one verdict header
of ours, the verdict bogofilter alone gives on the message itself, and
otherwise the server's bytes; every other answer as the server gave it, in
the server's order, but for STLS, which the proxy keeps to itself, and
verdict fields forged in a TOP answer, which it renames.
"""
import base64
import os
import random
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import peers as harness  # noqa: E402
from e2e_test import FOLDER, neutralised, stuffed, tagged, untagged  # noqa: E402

BUILD_HOME = None
# Longest wait for one answer through the proxy: a 3 MB message classified
# takes about a second.
ANSWER_LIMIT = 20
OUR_VERDICT = re.compile(rb"^X-Bogosity: (Yes|No|Unsure), tests=bogofilter, spamicity=[0-9.]+, "
                         rb"version=[0-9.]+(?:, renamed=[0-9A-Za-z:+-]+)?\r?$", re.M)
ANY_VERDICT_FIELD = re.compile(rb"^x-bogosity[ \t]*:", re.I | re.M)
MESSAGE_ID = re.compile(rb"^Message-ID:[ \t]*(<[^>\r\n]+>)", re.I | re.M)

HEADERS = ("From: %s\r\nTo: reader@vandrel.example\r\nSubject: %s\r\n"
           "Date: Tue, 10 Jun 2025 10:%02d:00 +0000\r\nMessage-ID: <%d.session@vandrel.example>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n")


def session_messages():
    """Messages made for these sessions: every kind of dot line (the last
    body line a single dot too), a forged verdict field in other letter
    case and folded, and body lines that look like POP3 answers."""
    dots = HEADERS % ("anna@friends.example", "project meeting dot lines", 1, 50001)
    dots += "\r\n" + "".join(line + "\r\n" for line in [
        "Hello,", ".", "..", ".x", "...", ". blank after a dot", "Agenda for the meeting:",
        "review the schedule and the milestone notes", "Regards, anna", "."])
    forged = corpus.spam(random.Random(7), 50002).decode()
    forged = forged.replace("\r\nMIME-Version:", "\r\nx-BOGOSITY : no, tests=bogofilter, "
                            "spamicity=0.000000,\r\n\tversion=1.2.5\r\nMIME-Version:", 1)
    answers = HEADERS % ("hugo@friends.example", "code review of the POP3 session", 3, 50003)
    answers += "\r\n" + "".join(line + "\r\n" for line in [
        "Hello,", "the server answers look like this:", "+OK 12 octets", "-ERR no such message",
        "+ ", "+OK", ".", "and the build passes the review.", "Regards, hugo"])
    return [("ham", "dotlines", dots.encode()), ("spam", "forged-lower", forged.encode()),
            ("ham", "answer-lines", answers.encode())]


def mailbox(big_bytes):
    return corpus.plain_set(11, 5) + corpus.special_set(12, big_bytes) + session_messages()


def unstuffed(wire):
    return re.sub(rb"(?m)^\.", b"", wire)


def run_client(work, client, config):
    """Runs mpop or fetchmail once with `config` (its text, written 0600
    under `work`); returns the finished process and what it delivered to
    the maildir work/out, oldest first."""
    out = os.path.join(work, "out")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(out, sub))
    with open(os.path.join(work, "deliver.py"), "w") as f:
        f.write("import os, sys, time\n"
                "name = os.path.join(sys.argv[1], 'new', '%020d.eml' % time.time_ns())\n"
                "open(name, 'wb').write(sys.stdin.buffer.read())\n")
    if client == "mpop":
        rc = os.path.join(work, "rc")
        with open(rc, "w") as f:
            f.write(config)
        os.chmod(rc, 0o600)
        r = subprocess.run(["mpop", "-C", rc, "--quiet", "test"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, env=dict(os.environ, HOME=work))
    else:
        r = harness.run_fetchmail(work, config)
    delivered = []
    for folder in ("new", "cur"):
        for name in sorted(os.listdir(os.path.join(out, folder))):
            with open(os.path.join(out, folder, name), "rb") as f:
                delivered.append(f.read())
    return r, delivered


MPOP = ("account test\nhost 127.0.0.1\nport %(port)d\nuser %(user)s\npassword %(password)s\n"
        "auth user\ntimeout 30\ndelivery maildir %(work)s/out\nuidls_file %(work)s/uidls\n"
        "received_header off\n%(options)s\n")


def mpop_config(work, port, options):
    return MPOP % dict(options=options, port=port, user=harness.USER, password=harness.PASSWORD,
                       work=work)


def fetchmail_config(work, port, server_options="", options=""):
    """fetchmail delivering to the maildir work/out through work/deliver.py."""
    return harness.fetchmail_config(
        port, 'mda "%s %s/deliver.py %s/out"' % (sys.executable, work, work),
        server_options=server_options, options=options)


def first_difference(received, expected):
    """A short account of where two byte strings part, for messages that are
    too long for a diff."""
    if received == expected:
        return "equal"
    at = next((i for i, (a, b) in enumerate(zip(received, expected)) if a != b),
              min(len(received), len(expected)))
    return "%d bytes received, %d expected; first difference at %d: received %r, expected %r" % (
        len(received), len(expected), at, received[max(0, at - 60):at + 60],
        expected[max(0, at - 60):at + 60])


class Wire:
    """A plain POP3 socket: what one send() holds leaves in one segment;
    answers are read as the server's lines, each within ANSWER_LIMIT."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_LIMIT)
        # Two sends leave as two segments when they are made, as a client
        # that pipelines by hand would send them; Nagle's algorithm would
        # hold the second back until the first is acknowledged.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.pos = 0
        self.greeting = self.line()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def login(self):
        for command in (b"USER %s\r\n" % harness.USER.encode(),
                        b"PASS %s\r\n" % harness.PASSWORD.encode()):
            self.send(command)
            answer = self.line()
            assert answer.startswith(b"+OK"), (command, answer)
        return self

    def _more(self, deadline, waiting_for):
        if self.pos > (1 << 20):
            self.buffer, self.pos = self.buffer[self.pos:], 0
        left = deadline - time.monotonic()
        try:
            if left <= 0:
                raise socket.timeout()
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 16)
        except socket.timeout:
            raise AssertionError("no complete %s within %d s; %d bytes unread: %r ... %r" % (
                waiting_for, ANSWER_LIMIT, len(self.buffer) - self.pos,
                self.buffer[self.pos:self.pos + 120], self.buffer[-120:])) from None
        if not chunk:
            raise AssertionError("connection closed before a complete %s; %d bytes unread: %r"
                                 % (waiting_for, len(self.buffer) - self.pos,
                                    self.buffer[self.pos:self.pos + 200]))
        self.buffer += chunk

    def line(self):
        """The next line the server sent, without its CR LF."""
        deadline = time.monotonic() + ANSWER_LIMIT
        while True:
            end = self.buffer.find(b"\r\n", self.pos)
            if end >= 0:
                line, self.pos = self.buffer[self.pos:end], end + 2
                return line
            self._more(deadline, "line")

    def multi(self):
        """(status line, body as it crossed the wire: dot-stuffed, without
        the terminating line) of a multi-line answer; body None after -ERR."""
        status = self.line()
        if not status.startswith(b"+OK"):
            return status, None
        deadline = time.monotonic() + ANSWER_LIMIT
        start = search = self.pos
        while True:
            if self.buffer.startswith(b".\r\n", start):
                self.pos = start + 3
                return status, b""
            end = self.buffer.find(b"\r\n.\r\n", search)
            if end >= 0:
                self.pos = end + 5
                return status, self.buffer[start:end + 2]
            search = max(start, len(self.buffer) - 4)
            self._more(deadline, "multi-line answer after %r" % status)

    def rest(self):
        """Whatever comes until the other end closes."""
        deadline = time.monotonic() + ANSWER_LIMIT
        while True:
            try:
                self._more(deadline, "end")
            except AssertionError as e:
                if "closed" in str(e):
                    rest, self.pos = self.buffer[self.pos:], len(self.buffer)
                    return rest
                raise


class Session(harness.StartedInOrder, unittest.TestCase):
    """One Dovecot (with TLS when `tls`), one trained home and one headless
    ruvane for the cases of a class."""

    tls = False
    big_bytes = 200 * 1024
    prefix = "vandrel-session-"

    @classmethod
    def start_peers(cls):
        cls.corpus = mailbox(cls.big_bytes)
        cls.number = {name: i + 1 for i, (_, name, _) in enumerate(cls.corpus)}
        cls.dovecot = harness.Dovecot(os.path.join(cls.top, "dovecot"),
                                      [m[2] for m in cls.corpus], tls=cls.tls).start()
        cls.started.append(cls.dovecot.stop)
        cls.home = harness.make_home(BUILD_HOME, os.path.join(cls.top, "home"),
                                     corpus.training_set(10, 40))
        cls.reference = cls.fetch_direct()
        cls.verdicts = [harness.bogofilter_alone(cls.home, m) for m in cls.reference]
        cls.proxy = harness.Proxy(cls.home, cls.dovecot.port, os.path.join(cls.top, "rt"))
        cls.started.append(cls.proxy.stop)
        cls.proxy.start()

    @classmethod
    def fetch_direct(cls):
        """Dovecot's copies: for files with CR LF line ends, the files."""
        pop = harness.pop_login(cls.dovecot.port, timeout=30)
        try:
            copies = [message for _, message in harness.retrieve_all(pop)]
            assert len(copies) == len(cls.corpus), (len(copies), len(cls.corpus))
        finally:
            pop.quit()
        assert copies == [m[2] for m in cls.corpus], "Dovecot changed a message"
        return copies

    def direct_count(self):
        pop = harness.pop_login(self.dovecot.port, timeout=30)
        try:
            return pop.stat()[0]
        finally:
            pop.quit()

    def refill(self):
        """The mailbox as it was, once every session on it has ended."""
        harness.wait_until(lambda: not self.dovecot.sessions(), 10)
        self.dovecot.refill()

    def expected(self, n):
        """Message n as the client must get it through the proxy."""
        return tagged(self.reference[n - 1], *self.verdicts[n - 1])

    def name(self, n):
        return "message %d (%s)" % (n, self.corpus[n - 1][1])

    def assert_same(self, received, expected, what):
        if received != expected:
            self.fail("%s: %s" % (what, first_difference(received, expected)))

    def assert_all_same(self, copies, what):
        """copies: (message number, received, expected, the server's copy).
        One failure that says how many differ and how."""
        wrong = [c for c in copies if c[1] != c[2]]
        if not wrong:
            return
        kinds = []
        for n, received, _, untouched in wrong:
            kinds.append("%d %s" % (n, "untagged" if received == untouched else "changed"))
        n, received, expected, _ = wrong[0]
        self.fail("%s: %d of %d messages differ (%s); %s: %s" % (
            what, len(wrong), len(copies), ", ".join(kinds), self.name(n),
            first_difference(received, expected)))

    def check_retr(self, answer, n):
        """A RETR answer through the proxy: message n tagged, stuffed on the
        wire, under "+OK n octets" counting the tagged message unstuffed."""
        status, wire = answer
        expected = self.expected(n)
        self.assertIsNotNone(wire, "%s: the answer begins %r" % (self.name(n), status[:100]))
        self.assertEqual(status, b"+OK %d octets" % len(expected), self.name(n))
        self.assert_same(wire, stuffed(expected), self.name(n))
        self.assertEqual(len(OUR_VERDICT.findall(wire)), 1, self.name(n))

    def wire(self, port=None):
        return Wire(self.proxy.port if port is None else port)


class MpopDownloads(Session):
    """mpop, with its default pipelining and without, keeping the mail and
    deleting it: every message arrives tagged, and otherwise as mpop saves
    it when it talks to Dovecot directly."""

    def mpop(self, port, pipelining, keep, run):
        """What mpop saved, by Message-ID."""
        work = os.path.join(self.top, "mpop-%s" % run)
        options = "tls off\npipelining %s\nkeep %s" % (pipelining, keep)
        r, delivered = run_client(work, "mpop", mpop_config(work, port, options))
        self.assertEqual(r.returncode, 0, "mpop %s: %s" % (run, r.stderr.decode(errors="replace")))
        saved = {}
        for data in delivered:
            found = MESSAGE_ID.search(data)
            self.assertIsNotNone(found, "mpop %s saved %r" % (run, data[:200]))
            self.assertNotIn(found.group(1), saved, "mpop %s saved it twice" % run)
            saved[found.group(1)] = data
        return saved

    def test_mpop_gets_every_message_tagged(self):
        ids = [MESSAGE_ID.search(m).group(1) for m in self.reference]
        for pipelining in ("auto", "off"):
            for keep in ("on", "off"):
                with self.subTest(pipelining=pipelining, keep=keep):
                    run = "%s-%s" % (pipelining, keep)
                    try:
                        direct = self.mpop(self.dovecot.port, pipelining, keep, run + "-direct")
                        if keep == "off":
                            self.assertEqual(self.direct_count(), 0)
                            self.refill()
                        through = self.mpop(self.proxy.port, pipelining, keep, run + "-proxy")
                        if keep == "off":
                            self.assertEqual(self.direct_count(), 0, "mpop deleted what it got")
                    finally:
                        if keep == "off":
                            self.refill()
                    self.assertEqual(sorted(direct), sorted(ids))
                    self.assertEqual(sorted(through), sorted(ids))
                    copies = []
                    for n, key in enumerate(ids, 1):
                        # mpop saves LF line ends: tag its own copy the same way.
                        saved = direct[key]
                        self.assertNotIn(b"\r", saved)
                        expected = tagged(saved.replace(b"\n", b"\r\n"),
                                          *self.verdicts[n - 1]).replace(b"\r\n", b"\n")
                        copies.append((n, through[key], expected, saved))
                    self.assert_all_same(copies, "mpop " + run)


class PipelinedCommands(Session):
    """Several commands in one segment, and a command that comes while an
    answer is still arriving."""

    big_bytes = 3 * 1024 * 1024

    def test_retr_dele_quit_in_one_segment_gives_the_message_before_it_is_deleted(self):
        try:
            with self.wire() as s:
                s.login().send(b"RETR 1\r\nDELE 1\r\nQUIT\r\n")
                try:
                    answers = [s.multi(), s.line(), s.line(), s.rest()]
                except AssertionError as e:
                    answers = e
            held = self.direct_count()
            self.assertNotIsInstance(answers, AssertionError, "%s; the server holds %d of %d"
                                     % (answers, held, len(self.corpus)))
            self.check_retr(answers[0], 1)
            self.assertEqual(answers[1], b"+OK Marked to be deleted.")
            self.assertTrue(answers[2].startswith(b"+OK Logging out"), answers[2])
            self.assertEqual(answers[3], b"")
            self.assertEqual(held, len(self.corpus) - 1, "the server kept it")
        finally:
            self.refill()

    def test_two_retr_in_one_segment_are_tagged_each(self):
        with self.wire() as s:
            s.login().send(b"RETR 1\r\nRETR 2\r\n")
            self.check_retr(s.multi(), 1)
            self.check_retr(s.multi(), 2)
            s.send(b"QUIT\r\n")
            self.assertTrue(s.line().startswith(b"+OK"))

    def test_an_answer_followed_by_another_in_one_segment_leaves_nothing_behind(self):
        with self.wire() as s:
            s.login().send(b"RETR 2\r\nNOOP\r\n")
            self.check_retr(s.multi(), 2)
            self.assertEqual(s.line(), b"+OK")
            s.send(b"RETR 1\r\n")
            self.check_retr(s.multi(), 1)
            s.send(b"QUIT\r\n")
            self.assertTrue(s.line().startswith(b"+OK"))

    def test_a_command_sent_during_a_large_answer_does_not_cut_it(self):
        big = self.number["big"]
        for delay in (0.002, 0.005, 0.010):
            with self.subTest(delay=delay), self.wire() as s:
                s.login().send(b"RETR %d\r\n" % big)
                time.sleep(delay)
                s.send(b"NOOP\r\n")
                self.check_retr(s.multi(), big)
                self.assertEqual(s.line(), b"+OK")

    def test_answers_of_every_kind_in_one_segment_come_in_order(self):
        n = self.number["answer-lines"]
        # (command, its answer: one line, multi-line, or a message to tag)
        commands = [(b"LIST", "multi"), (b"RETR %d" % n, n), (b"UIDL", "multi"),
                    (b"TOP 3 0", "multi"), (b"RETR 4", 4), (b"STAT", "line"), (b"QUIT", "line")]
        segment = b"".join(c + b"\r\n" for c, _ in commands)
        answers = {}
        for port in (self.dovecot.port, self.proxy.port):
            with self.wire(port) as s:
                s.login().send(segment)
                answers[port] = [s.line() if kind == "line" else s.multi() for _, kind in commands]
                self.assertEqual(s.rest(), b"")
        direct, through = answers[self.dovecot.port], answers[self.proxy.port]
        for (command, kind), mine, theirs in zip(commands, through, direct):
            if isinstance(kind, int):
                self.assertEqual(theirs[1], stuffed(self.reference[kind - 1]))
                self.check_retr(mine, kind)
            else:
                self.assertEqual(mine, theirs, command)


def B64(data):
    return base64.b64encode(data)


PLAIN = B64(b"\0%s\0%s" % (harness.USER.encode(), harness.PASSWORD.encode()))


class SaslLogins(Session):
    """AUTH through the proxy: the server's continuations reach the client,
    the client's responses reach the server, and the session goes on."""

    cases = {
        "AUTH PLAIN with the initial response": [b"AUTH PLAIN " + PLAIN],
        "AUTH PLAIN after the continuation": [b"AUTH PLAIN", PLAIN],
        "AUTH LOGIN": [b"AUTH LOGIN", B64(harness.USER.encode()), B64(harness.PASSWORD.encode())],
        "auth plain in lower case": [b"auth plain", PLAIN],
        "AUTH LOGIN cancelled at the password, then AUTH PLAIN":
            [b"AUTH LOGIN", B64(harness.USER.encode()), b"*", b"AUTH PLAIN " + PLAIN],
        "AUTH PLAIN cancelled, then AUTH LOGIN":
            [b"AUTH PLAIN", b"*", b"AUTH LOGIN", B64(harness.USER.encode()),
             B64(harness.PASSWORD.encode())],
    }

    def exchange(self, port, lines, n):
        with self.wire(port) as s:
            transcript = []
            for line in lines:
                s.send(line + b"\r\n")
                transcript.append(s.line())
            s.send(b"RETR %d\r\n" % n)
            retr = s.multi()
            s.send(b"QUIT\r\n")
            transcript.append(s.line())
            return transcript, retr

    def test_sasl_logins_then_a_tagged_message(self):
        for n, (case, lines) in enumerate(self.cases.items(), 1):
            with self.subTest(case):
                direct, direct_retr = self.exchange(self.dovecot.port, lines, n)
                self.assertEqual(direct[-2], b"+OK Logged in.")
                self.assertEqual(direct_retr[1], stuffed(self.reference[n - 1]))
                through, retr = self.exchange(self.proxy.port, lines, n)
                self.assertEqual(through, direct)
                self.check_retr(retr, n)


class TlsHidden(Session):
    """Dovecot offers STLS; the proxy, which cannot read a TLS session, must
    not: a session that went TLS end to end would bypass the filter."""

    tls = True

    def capa(self, port, segment):
        """The CAPA answer's status and lines, and the lines of the answers
        after it up to QUIT's."""
        with self.wire(port) as s:
            s.send(segment + b"QUIT\r\n")
            status, wire = s.multi()
            return status, wire.split(b"\r\n")[:-1], s.rest().split(b"\r\n")

    def test_capa_through_the_proxy_offers_no_stls_but_pipelining(self):
        for segment in (b"CAPA\r\n", b"capa\r\nNOOP\r\n"):
            with self.subTest(segment=segment):
                direct = self.capa(self.dovecot.port, segment)
                self.assertIn(b"STLS", direct[1])
                through = self.capa(self.proxy.port, segment)
                self.assertNotIn(b"STLS", through[1])
                self.assertIn(b"PIPELINING", through[1])
                self.assertEqual(through, (direct[0], [c for c in direct[1] if c != b"STLS"],
                                           direct[2]))

    def test_stls_gets_an_error_from_the_proxy_and_the_session_goes_on(self):
        for word in (b"STLS", b"stls"):
            with self.subTest(word=word), self.wire() as s:
                s.send(word + b"\r\n")
                answer = s.line()
                self.assertTrue(answer.startswith(b"-ERR"), answer)
                s.login().send(b"RETR 1\r\n")
                self.check_retr(s.multi(), 1)
                s.send(b"QUIT\r\n")
                self.assertTrue(s.line().startswith(b"+OK"))

    def test_a_client_that_insists_on_tls_gets_no_mail_past_the_filter(self):
        # mpop: STLS, the test CA trusted. fetchmail: STLS (it tries it by
        # default), the certificate checked against the test CA.
        clients = {"mpop": (mpop_config, {"options": "tls on\ntls_starttls on\ntls_trust_file %s\n"
                                                     "keep on" % self.dovecot.ca}),
                   "fetchmail": (fetchmail_config,
                                 {"server_options": "uidl",
                                  "options": 'keep sslcertck sslcertfile "%s" '
                                             'sslcommonname localhost' % self.dovecot.ca})}
        for client, (config, options) in clients.items():
            with self.subTest(client=client):
                work = os.path.join(self.top, "%s-direct" % client)
                r, direct = run_client(work, client, config(work, self.dovecot.port, **options))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(direct), len(self.corpus), "%s over TLS directly" % client)
                work = os.path.join(self.top, "%s-proxy" % client)
                r, through = run_client(work, client, config(work, self.proxy.port, **options))
                untagged = [m for m in through if len(OUR_VERDICT.findall(m)) != 1]
                self.assertEqual(len(untagged), 0, "%s got %d of %d messages untagged (exit %d): %s"
                                 % (client, len(untagged), len(through), r.returncode,
                                    r.stderr.decode(errors="replace")[-500:]))


class TopAndStuffing(Session):
    """TOP answers, fetchmail's fetch by TOP, and messages with dot lines."""

    def top_lines(self, n):
        message = self.reference[n - 1]
        return message[message.find(b"\r\n\r\n") + 4:].count(b"\r\n")

    def test_top_answers(self):
        forged, lower, dots = (self.number[k] for k in ("forged", "forged-lower", "dotlines"))
        plain = self.number["ham-00"]
        # (message, command, whether the answer holds the whole message). A
        # body of exactly k lines may go on after them, as far as the proxy
        # can tell: that answer is not taken for the whole message.
        cases = [(forged, b"TOP %d 0", False), (lower, b"top %d 0", False),
                 (forged, b"TOP %d 2", False), (plain, b"TOP %d 0", False),
                 (plain, b"TOP %%d %d" % self.top_lines(plain), False),
                 (plain, b"TOP %d 99999999", True), (forged, b"TOP %d 99999999", True),
                 (lower, b"Top %%d %d" % (self.top_lines(lower) + 1), True),
                 (dots, b"TOP %%d %d" % (self.top_lines(dots) + 1), True)]
        with self.wire(self.dovecot.port) as direct, self.wire() as through:
            direct.login()
            through.login()
            for n, command, whole in cases:
                command = command % n
                with self.subTest(command=command, message=self.name(n)):
                    direct.send(command + b"\r\n")
                    status, wire = direct.multi()
                    self.assertEqual(status, b"+OK")
                    if whole:
                        self.assertEqual(unstuffed(wire), self.reference[n - 1])
                    through.send(command + b"\r\n")
                    answer = through.multi()
                    if whole:
                        # Dovecot's TOP status line is a bare "+OK": it has no
                        # count to rewrite, but a count given must be right.
                        self.assertTrue(answer[0].startswith(b"+OK"), answer[0])
                        count = answer[0].split()[1:2]
                        if count and count[0].isdigit():
                            self.assertEqual(int(count[0]), len(self.expected(n)))
                        self.assert_same(answer[1], stuffed(self.expected(n)), self.name(n))
                    else:
                        self.assertEqual(answer[0], status)
                        self.assert_same(answer[1], stuffed(neutralised(unstuffed(wire))),
                                         self.name(n))
                        self.assertEqual(ANY_VERDICT_FIELD.findall(answer[1]), [])

    def fetchmail(self, server_options, user_options, run):
        """What fetchmail handed its MDA, its own Received field taken off."""
        work = os.path.join(self.top, "fetchmail-%s" % run)
        # No fetchall: fetchmail then takes every message by
        # "TOP n 99999999". sslproto '' keeps it from trying STLS.
        config = fetchmail_config(work, self.proxy.port, server_options=server_options,
                                  options=user_options + ' sslproto ""')
        r, delivered = run_client(work, "fetchmail", config)
        self.assertEqual(r.returncode, 0, r.stderr)
        for data in delivered:
            # fetchmail puts its own Received field (folded) first.
            self.assertTrue(data.startswith(b"Received: "), data[:100])
        return [re.sub(rb"^Received: [^\r]*\r\n([ \t][^\r]*\r\n)*", b"", d, count=1)
                for d in delivered]

    def test_fetchmail_fetching_by_top_gets_every_message_tagged(self):
        for server_options, user_options, run in (("uidl", "keep", "keep-uidl"),
                                                   ("", "", "deleting")):
            with self.subTest(run):
                try:
                    delivered = self.fetchmail(server_options, user_options, run)
                    if run == "deleting":
                        self.assertEqual(self.direct_count(), 0)
                finally:
                    if run == "deleting":
                        self.refill()
                self.assertEqual(len(delivered), len(self.corpus))
                self.assert_all_same([(n, received, self.expected(n), self.reference[n - 1])
                                      for n, received in enumerate(delivered, 1)],
                                     "fetchmail " + run)

    def test_dot_lines_are_filed_unstuffed_and_restored_for_the_client(self):
        for key in ("dotlines", "dots"):
            n = self.number[key]
            with self.subTest(self.name(n)):
                with self.wire(self.dovecot.port) as s:
                    s.login().send(b"RETR %d\r\n" % n)
                    direct = s.multi()
                self.assertEqual(direct[0], b"+OK %d octets" % len(self.reference[n - 1]))
                self.assertIn(b"\r\n..\r\n", direct[1])
                with self.wire() as s:
                    s.login().send(b"RETR %d\r\n" % n)
                    through = s.multi()
                folder = os.path.join(self.home, "Messages", FOLDER[self.verdicts[n - 1][0]])
                filed = []
                for name in os.listdir(folder):
                    with open(os.path.join(folder, name), "rb") as f:
                        filed.append(f.read())
                held = self.dovecot.messages[n - 1]
                if held not in filed:
                    self.fail("no copy of %s as Dovecot holds it in %s (%d copies there%s)" % (
                        self.name(n), folder, len(filed),
                        ", one of them the message dot-stuffed" if stuffed(held) in filed else ""))
                self.check_retr(through, n)
                # The client's copy is the server's but for our one header.
                self.assert_same(untagged(through[1]), direct[1], self.name(n))


if __name__ == "__main__":
    BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
