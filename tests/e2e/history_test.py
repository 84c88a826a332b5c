#!/usr/bin/env python3
"""The verdict history end to end: a private Dovecot, the proxy and its
daemon from a fresh home, real POP3 clients, and vandrel-review serving the
history over HTTP.

    history_test.py BUILD_HOME SUITE

SUITE is one of:
  KeepModeTwice   fetchmail in keep mode fetches the mailbox twice: one
                  filed copy per message, each row seen twice, with its
                  verdict (the one bogofilter alone gives), folder, sender,
                  subject and account
  ExistingHome    a home made before the history: at the daemon's first
                  start its filed copies are listed, verdicts from their
                  folders, lessons from the ledger; a message fetched again
                  is not filed again
  ReviewRefusals  vandrel-review's first line and --url, a taken port, and
                  what it refuses: no secret, a foreign Host, a lesson
                  without the form token, another user's connection
"""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402
import peers as harness  # noqa: E402

BUILD_HOME = None
WORD = {"Yes": "SPAM", "No": "NONSPAM", "Unsure": "UNSURE"}
ISO = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def sha256(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def filed_copies(home):
    """{bytes: [path below the home]} of every filed copy."""
    found = {}
    for folder in ("", "SPAM", "NONSPAM", "UNSURE"):
        path = os.path.join(home, "Messages", folder)
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    found.setdefault(f.read(), []).append(os.path.relpath(full, home))
    return found


class WithProxy(harness.StartedInOrder, unittest.TestCase):
    """A Dovecot holding `messages()`, a trained home, ruvane headless."""

    prefix = "vandrel-history-"

    @classmethod
    def messages(cls):
        return corpus.plain_set(51, 5) + corpus.special_set(52, 100 * 1024)

    @classmethod
    def prepare_home(cls):
        """Runs before the proxy starts: what the home holds already."""

    @classmethod
    def start_peers(cls):
        cls.corpus = cls.messages()
        cls.dovecot = harness.Dovecot(os.path.join(cls.top, "dovecot"),
                                      [m[2] for m in cls.corpus]).start()
        cls.started.append(cls.dovecot.stop)
        cls.home = harness.make_home(BUILD_HOME, os.path.join(cls.top, "home"),
                                     corpus.training_set(50, 40))
        cls.reference = cls.fetch_direct()
        cls.direct = [harness.bogofilter_alone(cls.home, m) for m in cls.reference]
        cls.prepare_home()
        cls.runtime = os.path.join(cls.top, "rt")
        cls.proxy = harness.Proxy(cls.home, cls.dovecot.port, cls.runtime)
        cls.started.append(cls.proxy.stop)
        cls.proxy.start()
        cls.review = harness.Review(cls.home, os.path.join(cls.top, "review"))
        cls.started.append(cls.review.stop)

    @classmethod
    def fetch_direct(cls):
        pop = harness.pop_login(cls.dovecot.port, timeout=30)
        try:
            return [message for _, message in harness.retrieve_all(pop)]
        finally:
            pop.quit()

    def fetch_with_fetchmail(self, run):
        work = os.path.join(self.top, "fetchmail-%d" % run)
        out = os.path.join(work, "out")
        os.makedirs(out)
        r = harness.run_fetchmail(work, harness.fetchmail_config(
            self.proxy.port, 'mda "/bin/sh -c \'cat > %s/$$.eml\'"' % out,
            options='keep fetchall sslproto ""'))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(os.listdir(out)), len(self.corpus))


class KeepModeTwice(WithProxy):
    def test_one_copy_per_message_and_every_row_seen_twice(self):
        self.fetch_with_fetchmail(1)
        self.fetch_with_fetchmail(2)
        count = len(self.corpus)

        # Each verdict line twice in the log: every fetch was classified.
        log = self.proxy.log()
        words = {"Yes": "***SPAM: ", "No": "NONSPAM: ", "Unsure": " UNSURE: "}
        for verdict, word in words.items():
            expected = 2 * sum(1 for d in self.direct if d[0] == verdict)
            self.assertEqual(log.count(") " + word), expected, log)
        self.assertNotIn("History", log)

        # One filed copy of each message, in the folder of its verdict.
        filed = filed_copies(self.home)
        self.assertEqual(sum(len(paths) for paths in filed.values()), count)
        for i, message in enumerate(self.reference):
            self.assertEqual(len(filed.get(message, [])), 1, self.corpus[i][1])

        self.review.start()
        # The daemon writes a row just after its answer: the last one may
        # follow the client's end by a moment.
        harness.wait_until(lambda: sum(r["seen"] for r in self.review.messages()) == 2 * count, 10)
        rows = {row["id"]: row for row in self.review.messages()}
        self.assertEqual(len(rows), count)
        status, listed = self.review.api("/api/messages?limit=1")
        self.assertEqual((status, listed["total"], len(listed["messages"])), (200, count, 1))
        for i, message in enumerate(self.reference):
            name = self.corpus[i][1]
            row = rows[sha256(message)]
            self.assertEqual(row["seen"], 2, name)
            self.assertEqual(row["verdict"], WORD[self.direct[i][0]], name)
            self.assertAlmostEqual(row["spamicity"], float(self.direct[i][1]), 5, name)
            self.assertEqual(row["copy"], filed[message][0], name)
            self.assertTrue(row["copy"].startswith("Messages/%s/" % row["verdict"]), name)
            self.assertEqual(row["size"], len(message), name)
            self.assertEqual(row["account"], "%s@127.0.0.1:%d" % (harness.USER,
                                                                  self.dovecot.port), name)
            self.assertIsNone(row["taught"], name)
            self.assertTrue(ISO.match(row["first_seen"]) and ISO.match(row["last_seen"]), row)
            self.assertLessEqual(row["first_seen"], row["last_seen"], name)
            header = message[:message.find(b"\r\n\r\n")].decode("latin-1")
            subject = re.search(r"(?m)^Subject: (.*)\r$", header).group(1)
            sender = re.search(r"(?m)^From: (.*)\r$", header).group(1)
            self.assertEqual(row["subject"], subject, name)
            self.assertEqual(row["from"], sender, name)
        # The 8-bit subject and the message ids are decoded for display.
        eightbit = next(i for i, m in enumerate(self.corpus) if m[1] == "eightbit")
        self.assertTrue(rows[sha256(self.reference[eightbit])]["message_id"].endswith(
            "@vandrel.example"))

        status, stats = self.review.api("/api/stats")
        self.assertEqual(status, 200)
        day = time.strftime("%Y-%m-%d", time.gmtime())
        self.assertEqual([d["day"] for d in stats["days"]], [day])
        for word in ("SPAM", "NONSPAM", "UNSURE"):
            self.assertEqual(stats["days"][0][word],
                             sum(1 for d in self.direct if WORD[d[0]] == word))
        self.assertEqual(stats["days"][0]["ERROR"], 0)
        self.assertEqual(stats["days"][0]["taught"], 0)


class ExistingHome(WithProxy):
    """Copies an earlier Vandrel filed, one of them taught, and no history."""

    @classmethod
    def prepare_home(cls):
        cls.old = {}
        messages = os.path.join(cls.home, "Messages")
        for folder in ("SPAM", "NONSPAM", "UNSURE"):
            os.makedirs(os.path.join(messages, folder), mode=0o700, exist_ok=True)
        # The first five messages of the mailbox, fetched once before.
        for i in range(5):
            verdict = WORD[cls.direct[i][0]]
            path = "Messages/%s/0010000%d.msg" % (verdict, i + 1)
            with open(os.path.join(cls.home, path), "wb") as f:
                f.write(cls.reference[i])
            stamp = 1700000000 + 3600 * i
            os.utime(os.path.join(cls.home, path), (stamp, stamp))
            cls.old[i] = (path, verdict, stamp)
        # One that could not be classified, in Messages/ itself.
        failed = b"From: someone@example.org\r\nSubject: before training\r\n\r\ntext\r\n"
        with open(os.path.join(messages, "00000001.msg"), "wb") as f:
            f.write(failed)
        cls.failed = failed
        # The user corrected one: vandrel-train moved it and noted it.
        taught = cls.old[0][0]
        kind = "ham" if cls.old[0][1] == "SPAM" else "spam"
        r = subprocess.run([os.path.join(cls.home, "vandrel-train"), kind,
                            os.path.join(cls.home, taught)], capture_output=True, timeout=60,
                           env=dict(os.environ, VANDREL_HOME=""))
        assert r.returncode == 0, r.stderr
        cls.taught_kind = kind
        cls.taught_path = "Messages/%s/%s" % ({"spam": "SPAM", "ham": "NONSPAM"}[kind],
                                              os.path.basename(taught))
        assert os.path.exists(os.path.join(cls.home, cls.taught_path))
        assert not os.path.exists(os.path.join(cls.home, "history.db"))

    def test_the_copies_filed_before_are_listed_and_not_filed_again(self):
        # The daemon's first start recorded them, without holding up mail.
        self.assertTrue(harness.wait_until(
            lambda: "History: recorded 6 filed copies (0 unreadable)" in self.proxy.log(), 30),
            self.proxy.log())
        self.review.start()
        rows = {row["id"]: row for row in self.review.messages()}
        self.assertEqual(len(rows), 6)
        for i, (path, verdict, stamp) in self.old.items():
            row = rows[sha256(self.reference[i])]
            when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(stamp))
            self.assertEqual((row["first_seen"], row["last_seen"], row["seen"]), (when, when, 1))
            self.assertIsNone(row["spamicity"])
            self.assertIsNone(row["account"])
            if i == 0:
                self.assertEqual(row["taught"], self.taught_kind)
                self.assertEqual(row["copy"], self.taught_path)
            else:
                self.assertEqual(row["verdict"], verdict)
                self.assertEqual(row["copy"], path)
                self.assertIsNone(row["taught"])
        failed = rows[sha256(self.failed)]
        self.assertEqual((failed["verdict"], failed["copy"], failed["subject"]),
                         ("ERROR", "Messages/00000001.msg", "before training"))

        # The whole mailbox now: the five seen before get no second copy.
        pop = harness.pop_login(self.proxy.port)
        harness.retrieve_all(pop)
        pop.quit()
        filed = filed_copies(self.home)
        for i, message in enumerate(self.reference):
            self.assertEqual(len(filed.get(message, [])), 1, self.corpus[i][1])
        harness.wait_until(lambda: sum(r["seen"] for r in self.review.messages())
                           == len(self.corpus) + 6, 10)
        rows = {row["id"]: row for row in self.review.messages()}
        self.assertEqual(len(rows), len(self.corpus) + 1)
        for i, message in enumerate(self.reference):
            self.assertEqual(rows[sha256(message)]["seen"], 2 if i < 5 else 1)
        # Newest first: those fetched now, then the old ones by their time.
        order = [row["id"] for row in self.review.messages()]
        self.assertEqual(order[-5:], [sha256(self.reference[i]) for i in (4, 3, 2, 1, 0)])


class ReviewRefusals(WithProxy):
    @classmethod
    def messages(cls):
        return corpus.plain_set(53, 2)

    def setUp(self):
        if self.review.proc is None:
            pop = harness.pop_login(self.proxy.port)
            harness.retrieve_all(pop)
            pop.quit()
            self.review.start()
        self.assertIsNotNone(self.review.secret, self.review.output())

    def cookie(self):
        return {"Cookie": "vandrel_review_%d=%s" % (self.review.port, self.review.secret)}

    def test_the_first_line_is_the_address_and_url_prints_it_again(self):
        with open(os.path.join(self.home, "review-secret")) as f:
            self.assertEqual(f.read().strip(), self.review.secret)
        self.assertEqual(os.stat(os.path.join(self.home, "review-secret")).st_mode & 0o777, 0o600)
        self.assertEqual(self.review.output().split("\n")[0],
                         "Review page: " + self.review.address)
        r = subprocess.run(self.review.argv + ["--url"], capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout.decode()),
                         (0, "Review page: %s\n" % self.review.address))

    def test_a_wrong_command_line_or_home_is_refused(self):
        program = os.path.join(self.home, "vandrel-review")
        cases = [
            (["--port", "0"], 2, "vandrel-review: --port needs a port number from 1 to 65535\n"),
            (["--colour"], 2, "vandrel-review: unknown option --colour\n"),
            (["--home", self.top], 1, "vandrel-review: %s is not a Vandrel home folder (no "
             "Bogofilter/bogofilter.cf in it)\n" % self.top),
        ]
        for args, status, said in cases:
            r = subprocess.run([program] + args, capture_output=True, timeout=30)
            self.assertEqual(r.returncode, status, args)
            self.assertTrue(r.stderr.decode().startswith(said), r.stderr)
            self.assertEqual(r.stdout, b"", args)

    def test_a_taken_port_is_refused_with_a_clear_message(self):
        r = subprocess.run(self.review.argv, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(),
                         "vandrel-review: port %d on 127.0.0.1 is taken (another program listens "
                         "there): choose another with --port\n" % self.review.port)

    def test_the_login_address_sets_the_cookie(self):
        path = self.review.address[len("http://127.0.0.1:%d" % self.review.port):]
        status, headers, _ = self.review.request("GET", path)
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "/")
        self.assertEqual(headers["set-cookie"], "vandrel_review_%d=%s; HttpOnly; SameSite=Strict; "
                         "Path=/" % (self.review.port, self.review.secret))
        status, headers, _ = self.review.request("GET", "/login?token=" + "0" * 64)
        self.assertEqual(status, 403)
        self.assertNotIn("set-cookie", headers)

    def test_without_the_secret_or_from_a_foreign_host_nothing_is_served(self):
        port = self.review.port
        cases = [
            ("no secret", "/", {}, None),
            ("no secret, API", "/api/messages", {}, None),
            ("a wrong header", "/api/messages", {"X-Vandrel-Token": "0" * 64}, None),
            ("a foreign Host", "/", self.cookie(), "rebound.example:%d" % port),
            ("a foreign Host, API", "/api/messages", {"X-Vandrel-Token": self.review.secret},
             "attacker.example"),
            ("another port", "/", self.cookie(), "127.0.0.1:%d" % (port + 1)),
        ]
        for name, path, headers, host in cases:
            status, answer_headers, body = self.review.request("GET", path, headers, host=host)
            self.assertEqual(status, 403, name)
            self.assertIn("default-src 'none'", answer_headers["content-security-policy"], name)
            self.assertNotIn(b"reader@", body, name)
        for host in ("127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port):
            status, headers, body = self.review.request("GET", "/", self.cookie(), host=host)
            self.assertEqual(status, 200, host)
            self.assertEqual(headers["content-security-policy"],
                             "default-src 'none'; style-src 'self'; img-src 'self'; "
                             "form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
        if harness.port_open(port, "::1"):
            status, _, _ = self.review.request("GET", "/", self.cookie(), address="::1",
                                               host="[::1]:%d" % port)
            self.assertEqual(status, 200)

    def test_a_lesson_from_the_page_needs_its_form_token(self):
        row = self.review.messages()[0]
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        form.update(self.cookie())
        for body in ("one=spam%3A" + row["id"], "token=%s&one=spam%%3A%s" % (self.review.secret,
                                                                             row["id"])):
            status, _, page = self.review.request("POST", "/teach", form, body.encode())
            self.assertEqual(status, 403, body)
            self.assertIn(b"form token", page)
        # The API takes a lesson from a script's header only.
        status, _, answer = self.review.request("POST", "/api/messages/%s/teach" % row["id"],
                                                self.cookie(), b'{"as": "spam"}')
        self.assertEqual(status, 403)
        self.assertIn("error", json.loads(answer))
        self.assertEqual(self.review.messages()[0]["taught"], None)
        self.assertEqual(self.review.messages()[0]["copy"], row["copy"])
        self.assertTrue(os.path.exists(os.path.join(self.home, row["copy"])))

    def test_another_users_connection_gets_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to become another user")
        script = ("import socket, sys\n"
                  "s = socket.create_connection(('127.0.0.1', %d), timeout=20)\n"
                  "s.sendall(b'GET /api/messages HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\n"
                  "X-Vandrel-Token: %s\\r\\n\\r\\n')\n"
                  "try:\n"
                  "    sys.stdout.write(repr(s.recv(65536)))\n"
                  "except ConnectionResetError:\n"
                  "    sys.stdout.write('reset')\n"
                  % (self.review.port, self.review.port, self.review.secret))
        # Debian's own Python: every user may run it.
        r = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, timeout=60,
                           preexec_fn=lambda: (os.setgroups([]), os.setresgid(65534, 65534, 65534),
                                               os.setresuid(65534, 65534, 65534)))
        # Closed unread (a reset, as the request was not read): not a byte sent.
        self.assertIn(r.stdout, (b"b''", b"reset"), r.stderr)
        # Our own user is still served.
        status, _ = self.review.api("/api/messages")
        self.assertEqual(status, 200)
        self.assertIn("turned away 1 connection of another user", self.review.output())


if __name__ == "__main__":
    BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
