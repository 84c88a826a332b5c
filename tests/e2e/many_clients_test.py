#!/usr/bin/env python3
"""Many clients at once through one proxy, against a private Dovecot.

    many_clients_test.py BUILD_HOME

200 clients that connect at the same moment are all greeted; several
sessions retrieving at the same time each get their own messages tagged
tagged.
"""
import os
import selectors
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import e2e_test  # noqa: E402
import peers as harness  # noqa: E402
from e2e_test import VERDICT, Peers  # noqa: E402


class ManyClients(Peers):
    big_bytes = 64 * 1024
    # Past its default of 100 login processes Dovecot drops connections: the
    # server, not the proxy, would then be what is measured.
    max_sessions = 400

    def test_two_hundred_clients_connecting_at_once_are_all_greeted(self):
        clients = []
        try:
            for _ in range(200):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.proxy.port))
                clients.append(s)
            greeted = {}
            selector = selectors.DefaultSelector()
            for s in clients:
                selector.register(s, selectors.EVENT_READ)
            deadline = time.time() + 60
            while len(greeted) < len(clients) and time.time() < deadline:
                for key, _ in selector.select(timeout=1):
                    s = key.fileobj
                    try:
                        data = s.recv(512)
                    except BlockingIOError:
                        continue
                    if b"\r\n" in greeted.get(s, b"") + data or not data:
                        selector.unregister(s)
                    greeted[s] = greeted.get(s, b"") + data
            self.assertEqual(len(greeted), len(clients))
            for s in clients:
                self.assertTrue(greeted[s].startswith(b"+OK"), greeted[s])
        finally:
            for s in clients:
                s.close()

    def test_sessions_at_the_same_time_each_get_their_own_messages(self):
        count = 8
        results = [None] * count
        errors = []

        def session(k):
            try:
                pop = harness.pop_login(self.proxy.port)
                got = []
                for n in (1 + k % len(self.corpus), 1 + (k + 3) % len(self.corpus)):
                    got.append((n, harness.retrieve(pop, n)[1]))
                pop.quit()
                results[k] = got
            except Exception as e:  # reported by the main thread
                errors.append(repr(e))

        threads = [threading.Thread(target=session, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        for got in results:
            self.assertIsNotNone(got)
            for n, received in got:
                self.check_message(n - 1, received)
                self.assertIsNotNone(VERDICT.search(received))


if __name__ == "__main__":
    e2e_test.BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
