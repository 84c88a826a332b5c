#!/usr/bin/env python3
"""TLS, IPv6 and the listening address, end to end: a private Dovecot with
TLS on (a test CA and server certificates made here with the openssl
command), ruvane and kessad from a fresh, trained home folder, real clients
(poplib, curl) through the proxy.

    tls_test.py BUILD_HOME [unittest arguments, e.g. TlsToServer]

TlsToServer      -s pop3s and -s stls deliver the mailbox tagged and otherwise
                 byte-identical to a direct download; IPv6 on both legs; TLS
                 for the proxy's own clients (STLS, and -t as POP3S).
TlsRefusals      a certificate of another CA, a name mismatch, an expired
                 certificate, a server without STLS, a server that refuses the
                 connection: one -ERR line for the client, a red screen line,
                 and nothing of the client's login reaches the server (a fake
                 that records all it received, before and after TLS).
LoopbackDefault  without -b, a connection to another address of the machine is
                 refused; -b any and -b ADDRESS do what they say. Beyond
                 loopback, a proxy without -c/-k says that passwords cross the
                 network in clear, and one with them takes no login before
                 STLS. It runs in a private network namespace that has such an
                 address.
"""
import os
import poplib
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import peers as harness  # noqa: E402
from e2e_test import neutralised, untagged  # noqa: E402

BUILD_HOME = None
# An address for the machine in a private network namespace of the test's own
# (a documentation address: nothing outside ever has it).
OTHER_ADDRESS = "198.51.100.1"


class TestPki:
    """A test CA, another CA, and server certificates: good ones for
    localhost, 127.0.0.1 and ::1, one of the other CA, one for another name,
    and one that has expired."""

    def __init__(self, folder):
        self.ca = harness.make_ca(folder, "ca", "Vandrel Test CA")
        self.other_ca = harness.make_ca(folder, "other-ca", "Another Test CA")
        self.server = harness.make_certificate(folder, "server", self.ca)
        self.foreign = harness.make_certificate(folder, "foreign", self.other_ca)
        self.misnamed = harness.make_certificate(folder, "misnamed", self.ca,
                                                 "DNS:mail.example.org")
        self.expired = harness.make_certificate(folder, "expired", self.ca, expired=True)

    def client_context(self):
        """What a client that trusts the test CA uses."""
        return ssl.create_default_context(cafile=self.ca)


def fetch_all(pop):
    """(status, message) of every message of a logged-in session; then QUIT."""
    messages = harness.retrieve_all(pop)
    pop.quit()
    return messages


class TlsToServer(harness.StartedInOrder, unittest.TestCase):
    """One TLS Dovecot and one trained home; a proxy per case."""

    prefix = "vandrel-tls-"

    @classmethod
    def start_peers(cls):
        cls.pki = TestPki(os.path.join(cls.top, "pki"))
        cls.corpus = corpus.plain_set(21, 3) + corpus.special_set(22, 1024 * 1024)
        # STLS on its plain port, POP3S on `pop3s_port`, both on
        # 127.0.0.1 and ::1.
        cls.dovecot = harness.Dovecot(os.path.join(cls.top, "dovecot"),
                                      [m[2] for m in cls.corpus], tls=True,
                                      certificate=cls.pki.server,
                                      addresses=("127.0.0.1", "::1")).start()
        cls.started.append(cls.dovecot.stop)
        cls.home = harness.make_home(BUILD_HOME, os.path.join(cls.top, "home"),
                                     corpus.training_set(10, 40))
        direct = harness.pop_login(cls.dovecot.pop3s_port, timeout=30,
                                   context=cls.pki.client_context())
        cls.greeting = direct.getwelcome()
        cls.reference = [m for _, m in fetch_all(direct)]
        assert len(cls.reference) == len(cls.corpus)

    def proxy(self, server_port, host, extra, wait_host="127.0.0.1"):
        runtime = tempfile.mkdtemp(prefix="rt-", dir=self.top)
        proxy = harness.Proxy(self.home, server_port, runtime, host=host, extra=extra,
                              wait_host=wait_host).start()
        self.addCleanup(proxy.stop)
        return proxy

    def check_mailbox(self, messages):
        self.assertEqual(len(messages), len(self.reference))
        for i, ((status, received), reference) in enumerate(zip(messages, self.reference)):
            name = self.corpus[i][1]
            self.assertEqual(untagged(received), neutralised(reference),
                             "message %d (%s): not the server's copy with our header" % (i + 1, name))
            self.assertEqual(status.split()[:2], [b"+OK", str(len(received)).encode()], name)

    def test_pop3s_delivers_the_mailbox_tagged(self):
        proxy = self.proxy(self.dovecot.pop3s_port, "localhost",
                           ["-s", "pop3s", "-C", self.pki.ca])
        pop = harness.pop_login(proxy.port)
        self.assertEqual(pop.getwelcome(), self.greeting)
        self.check_mailbox(fetch_all(pop))

    def test_stls_delivers_the_mailbox_tagged_and_the_client_never_sees_stls(self):
        proxy = self.proxy(self.dovecot.port, "127.0.0.1", ["-s", "stls", "-C", self.pki.ca])
        pop = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
        # The greeting the server gave before TLS is the client's.
        self.assertEqual(pop.getwelcome(), self.greeting)
        self.assertNotIn("STLS", pop.capa())
        with self.assertRaises(poplib.error_proto) as refused:
            pop._shortcmd("STLS")
        self.assertIn(b"STLS is not offered", refused.exception.args[0])
        self.check_mailbox(fetch_all(harness.log_in(pop)))

    def test_ipv6_client_and_server(self):
        proxy = self.proxy(self.dovecot.pop3s_port, "::1",
                           ["-s", "pop3s", "-C", self.pki.ca, "-b", "::1"], wait_host="::1")
        # Only the address asked for listens.
        self.assertFalse(harness.port_open(proxy.port, "127.0.0.1"))
        self.check_mailbox(fetch_all(harness.pop_login(proxy.port, host="::1")))
        # The server leg was IPv6 too: Dovecot logged the proxy's login from ::1.
        self.assertTrue(harness.wait_until(lambda: "rip=::1" in self.dovecot.log(), 5),
                        self.dovecot.log()[-2000:])

    def test_clients_get_stls_from_the_proxy_with_its_certificate(self):
        proxy = self.proxy(self.dovecot.pop3s_port, "localhost",
                           ["-s", "pop3s", "-C", self.pki.ca, "-c", self.pki.server[0],
                            "-k", self.pki.server[1]])
        pop = poplib.POP3("localhost", proxy.port, timeout=60)
        self.assertIn("STLS", pop.capa())
        pop.stls(context=self.pki.client_context())
        self.assertNotIn("STLS", pop.capa())
        self.check_mailbox(fetch_all(harness.log_in(pop)))

        # curl requiring TLS on a pop3:// URL takes STLS as well.
        out = os.path.join(self.top, "curl-stls.out")
        r = subprocess.run(["curl", "-s", "--max-time", "60", "--ssl-reqd", "--cacert", self.pki.ca,
                            "pop3://localhost:%d/1" % proxy.port,
                            "-u", "%s:%s" % (harness.USER, harness.PASSWORD), "-o", out],
                           capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(untagged(f.read()), neutralised(self.reference[0]))

    def test_on_loopback_a_plain_login_is_taken_and_stls_after_it_refused(self):
        proxy = self.proxy(self.dovecot.pop3s_port, "localhost",
                           ["-s", "pop3s", "-C", self.pki.ca, "-c", self.pki.server[0],
                            "-k", self.pki.server[1]])
        poplib._MAXLINE = 1 << 20
        pop = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
        capabilities = pop.capa()
        self.assertIn("USER", capabilities)
        self.assertIn("SASL", capabilities)
        harness.log_in(pop)
        # RFC 2595: STLS only before login.
        with self.assertRaises(poplib.error_proto) as refused:
            pop._shortcmd("STLS")
        self.assertEqual(refused.exception.args[0], b"-ERR STLS is only allowed before login")
        status, received = harness.retrieve(pop, 1)
        self.assertEqual(untagged(received), neutralised(self.reference[0]))
        pop.quit()

    def test_minus_t_makes_the_proxy_port_pop3s(self):
        proxy = self.proxy(self.dovecot.port, "localhost",
                           ["-s", "stls", "-C", self.pki.ca, "-c", self.pki.server[0],
                            "-k", self.pki.server[1], "-t"])
        pop = poplib.POP3_SSL("localhost", proxy.port, timeout=60,
                              context=self.pki.client_context())
        self.assertEqual(pop.getwelcome(), self.greeting)
        # What it offers before the login.
        self.assertNotIn("STLS", pop.capa())
        self.check_mailbox(fetch_all(harness.log_in(pop)))

        out = os.path.join(self.top, "curl-pop3s.out")
        r = subprocess.run(["curl", "-s", "--max-time", "60", "--cacert", self.pki.ca,
                            "pop3s://localhost:%d/2" % proxy.port,
                            "-u", "%s:%s" % (harness.USER, harness.PASSWORD), "-o", out],
                           capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(untagged(f.read()), neutralised(self.reference[1]))
        # A plain client on the POP3S port gets nothing it could send a login after.
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=40) as s:
            s.sendall(b"USER reader\r\n")
            try:
                answer = s.recv(4096)
            except ConnectionResetError:
                answer = b""
            self.assertNotIn(b"+OK", answer)


class RecordingServer:
    """A fake POP3 server that records every byte it gets, in plain and
    decrypted alike. `mode`: "pop3s" (TLS from the first byte), "stls"
    (greeting, STLS accepted, then TLS), "no-stls" (STLS refused)."""

    def __init__(self, mode, certificate=None):
        self.mode = mode
        self.sessions = []  # what each connection received
        self.received = b""
        self.context = None
        if certificate:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*certificate)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(20)
        self.listener.close()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(10)
            self.received = b""
            try:
                self._session(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()
                self.sessions.append(self.received)

    def _lines(self, conn):
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            self.received += chunk
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                yield line

    def _session(self, conn):
        if self.mode == "pop3s":
            conn = self.context.wrap_socket(conn, server_side=True)
        conn.sendall(b"+OK fake ready\r\n")
        for line in self._lines(conn):
            if line.upper() == b"STLS" and self.mode == "stls":
                conn.sendall(b"+OK Begin TLS negotiation\r\n")
                conn = self.context.wrap_socket(conn, server_side=True)
                for _ in self._lines(conn):
                    conn.sendall(b"+OK\r\n")
                return
            conn.sendall(b"-ERR unknown command\r\n" if line.upper() == b"STLS" else b"+OK\r\n")


class TlsRefusals(unittest.TestCase):
    """Each failure of the server's leg: the client's one -ERR line, the red
    screen line, and the login the client sent at once never reaches the
    server."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="vandrel-tlsno-")
        cls.pki = TestPki(os.path.join(cls.top, "pki"))
        cls.home = harness.make_home(BUILD_HOME, os.path.join(cls.top, "home"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def refused(self, mode, certificate, host, security, reason):
        server = RecordingServer(mode, certificate) if mode else None
        port = server.port if server else harness.free_port()
        if server:
            self.addCleanup(server.stop)
        tmux = "vandrel-tlsno-%d-%d" % (os.getpid(), port)
        proxy = harness.Proxy(self.home, port, tempfile.mkdtemp(prefix="rt-", dir=self.top),
                              host=host,
                              extra=(["-s", security, "-C", self.pki.ca] if security else []),
                              tmux_socket=tmux)
        self.addCleanup(lambda: harness.tmux_kill_server(tmux))
        self.addCleanup(proxy.stop)
        proxy.start()

        where = "%s:%d" % (host, port)
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=60) as client:
            # The login at once, before any greeting: it must wait, and then
            # go nowhere.
            client.sendall(b"USER %s\r\nPASS %s\r\n" % (harness.USER.encode(),
                                                          harness.PASSWORD.encode()))
            answer = b""
            while True:
                chunk = client.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertEqual(answer, b"-ERR Mail server %s: %s\r\n" % (where.encode(), reason.encode()))
        line = "Server %s - %s" % (where, reason)
        harness.wait_until(lambda: line in harness.tmux_capture_plain(tmux), 10)
        self.assertRegex(harness.tmux_capture(tmux), "\x1b\\[31m(\x1b\\[[0-9;]*m)*" + re.escape(line))
        if server:
            # Every connection the proxy made (the harness's probe of its
            # port made one too) got STLS at most.
            expected = b"STLS\r\n" if mode != "pop3s" else b""
            harness.wait_until(lambda: len(server.sessions) >= 2, 10)
            self.assertGreaterEqual(len(server.sessions), 2)
            for received in server.sessions:
                self.assertEqual(received, expected)

    def test_certificate_of_another_ca(self):
        self.refused("pop3s", self.pki.foreign, "127.0.0.1", "pop3s",
                     "certificate from an unknown issuer")

    def test_certificate_for_another_name(self):
        self.refused("pop3s", self.pki.misnamed, "localhost", "pop3s",
                     "certificate name does not match the server")

    def test_expired_certificate(self):
        self.refused("stls", self.pki.expired, "127.0.0.1", "stls", "certificate has expired")

    def test_server_without_stls(self):
        self.refused("no-stls", None, "127.0.0.1", "stls", "STLS not offered or refused")

    def test_server_refusing_the_connection(self):
        self.refused(None, None, "127.0.0.1", None, "connection refused")


class LoopbackDefault(unittest.TestCase):
    """Runs itself again inside a private network namespace whose loopback
    device also holds OTHER_ADDRESS, a non-loopback address of that machine."""

    def test_only_loopback_listens_unless_asked(self):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
            raise unittest.SkipTest("a private network namespace needs root, unshare and ip")
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            raise unittest.SkipTest("no private network namespace here: %r" % probe.stderr)
        script = ("ip link set lo up && ip addr add %s/32 dev lo && exec %s %s %s --inside"
                  % (OTHER_ADDRESS, sys.executable, os.path.abspath(__file__), BUILD_HOME))
        r = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True,
                           timeout=120)
        sys.stderr.write(r.stderr.decode(errors="replace"))
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))


CLEAR_WARNING = ("(!) Listening beyond loopback without TLS (-c, -k): passwords cross the "
                 "network in clear")
PLAINTEXT_REFUSAL = (b"-ERR [AUTH] Plaintext authentication disallowed on non-secure "
                     b"connections: use STLS")
POP3_FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pop3_fake",
                         "pop3_fake.py")


def proxy_output(proxy):
    with open(os.path.join(proxy.runtime, "ruvane.out"), errors="replace") as f:
        return f.read()


def login_faults(home, top):
    """Beyond loopback with -c/-k, a client in plain gets no login taken
    (nor offered) before STLS, and nothing of one reaches the server; after
    STLS it logs in. On loopback with -c/-k a plain login is taken."""
    faults = []
    pki = TestPki(os.path.join(top, "pki"))
    script = os.path.join(top, "fake.json")
    with open(script, "w") as f:
        f.write('{"messages": ["From: a@example.org\\r\\n\\r\\nhi\\r\\n"]}')
    port_file = os.path.join(top, "fake.port")
    log = os.path.join(top, "fake.log")
    fake = subprocess.Popen([sys.executable, POP3_FAKE, "--script", script, "--port-file",
                             port_file, "--log", log])
    try:
        if not harness.wait_until(lambda: os.path.exists(port_file), 10):
            return ["the fake server did not start"]
        with open(port_file) as f:
            server_port = int(f.read())
        tls = ["-c", pki.server[0], "-k", pki.server[1]]
        beyond = harness.Proxy(home, server_port, tempfile.mkdtemp(prefix="rt-", dir=top),
                               extra=tls + ["-b", OTHER_ADDRESS], wait_host=OTHER_ADDRESS).start()
        try:
            pop = poplib.POP3(OTHER_ADDRESS, beyond.port, timeout=30)
            capabilities = pop.capa()
            if "STLS" not in capabilities or "USER" in capabilities or "SASL" in capabilities:
                faults.append("beyond loopback, before STLS: CAPA %r" % capabilities)
            for command in ("USER reader", "PASS not-a-secret", "APOP reader 0123", "AUTH",
                            "AUTH PLAIN AHJlYWRlcgBwdw=="):
                try:
                    answer = pop._shortcmd(command)
                except poplib.error_proto as e:
                    answer = e.args[0]
                if answer != PLAINTEXT_REFUSAL:
                    faults.append("beyond loopback, before STLS: %s got %r" % (command, answer))
            context = ssl.create_default_context(cafile=pki.ca)
            context.check_hostname = False  # the certificate names localhost
            pop.stls(context=context)
            if "USER" not in pop.capa():
                faults.append("beyond loopback, after STLS: no USER in CAPA")
            harness.log_in(pop)
            pop.quit()
            if CLEAR_WARNING in proxy_output(beyond):
                faults.append("warned of passwords in clear with -c/-k")
        except (OSError, poplib.error_proto, ssl.SSLError) as e:
            faults.append("beyond loopback with -c/-k: %r" % e)
        finally:
            beyond.stop()
        with open(log, "rb") as f:
            received = f.read().splitlines()
        # The two commands after STLS only.
        if [line for line in received if not line.startswith(b"CAPA")] != [
                b"USER reader", b"PASS not-a-secret", b"QUIT"]:
            faults.append("the server got %r" % received)

        loopback = harness.Proxy(home, server_port, tempfile.mkdtemp(prefix="rt-", dir=top),
                                 extra=tls).start()
        try:
            harness.log_in(poplib.POP3("127.0.0.1", loopback.port, timeout=30)).quit()
        except (OSError, poplib.error_proto) as e:
            faults.append("on loopback with -c/-k, a plain login: %r" % e)
        finally:
            loopback.stop()
    finally:
        fake.kill()
        fake.wait()
    return faults


def inside_namespace(build_home):
    """The listening checks, in the namespace: returns a list of faults."""
    top = tempfile.mkdtemp(prefix="vandrel-listen-")
    faults = []
    try:
        home = harness.make_home(build_home, os.path.join(top, "home"))
        cases = [([], {"127.0.0.1": True, "::1": True, OTHER_ADDRESS: False}),
                 (["-b", "any"], {"127.0.0.1": True, "::1": True, OTHER_ADDRESS: True}),
                 (["-b", OTHER_ADDRESS], {"127.0.0.1": False, "::1": False, OTHER_ADDRESS: True})]
        for extra, expected in cases:
            wait_host = OTHER_ADDRESS if extra[-1:] == [OTHER_ADDRESS] else "127.0.0.1"
            proxy = harness.Proxy(home, harness.free_port(),
                                  tempfile.mkdtemp(prefix="rt-", dir=top), extra=extra,
                                  wait_host=wait_host).start()
            try:
                for address, listens in expected.items():
                    if harness.port_open(proxy.port, address) != listens:
                        faults.append("%s: %s %s" % (extra, address,
                                                     "refused" if listens else "accepted"))
                # Beyond loopback without TLS for clients, the user is told,
                # above the listening line.
                harness.wait_until(lambda: "Listening for connections" in proxy_output(proxy), 5)
                warned = CLEAR_WARNING in proxy_output(proxy)
                if warned != bool(extra):
                    faults.append("%s: %s" % (extra, "no warning" if extra else "a warning"))
            finally:
                proxy.stop()
        faults += login_faults(home, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return faults


if __name__ == "__main__":
    BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    if sys.argv[1:] == ["--inside"]:
        found = inside_namespace(BUILD_HOME)
        print("\n".join(found))
        sys.exit(1 if found else 0)
    unittest.main()
