#!/usr/bin/env python3
"""What `cmake --install` makes, used as a new user would.

    install_test.py BUILD_DIR SOURCE_DIR SUITE

SUITE is one of:
  InstalledRun   install with DESTDIR into a temporary tree, train with the
                 installed vandrel-train, run the installed ruvane headless
                 from an unrelated folder against a private Dovecot with a
                 fresh XDG_DATA_HOME: verdicts, log, copies and word lists
                 are in the per-user home, nothing in the current folder;
                 the installed vandrel-review serves that home's history
  ServiceUnit    the installed systemd user units pass systemd-analyze
                 verify (exit 77 when systemd-analyze cannot run here)
  ManualPages    each manual page renders without a single warning, and the
                 installed pages are the sources
"""
import os
import json
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import corpus  # noqa: E402
import peers  # noqa: E402

BUILD = SOURCE = None
PAGES = {"ruvane.1": "man1", "vandrel-train.1": "man1", "vandrel-review.1": "man1",
         "kessad.8": "man8"}
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d "


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True,
                       timeout=120, env=env)
    if r.returncode != 0:
        raise RuntimeError("cmake --install failed: %s" % r.stderr.decode(errors="replace"))
    return (destdir or "") + prefix


class Base(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vandrel-install-")
        self.addCleanup(shutil.rmtree, self.top, True)


class InstalledRun(Base):
    def test_installed_programs_keep_everything_in_the_per_user_home(self):
        root = install("/usr/local", os.path.join(self.top, "destdir"))
        for path, mode in (("bin/ruvane", 0o755), ("bin/vandrel-train", 0o755),
                           ("bin/vandrel-review", 0o755),
                           ("lib/systemd/user/vandrel-review.service", 0o644),
                           ("libexec/vandrel/kessad", 0o755), ("libexec/vandrel/bogofilter", 0o755),
                           ("share/vandrel/bogofilter.cf", 0o644),
                           ("share/vandrel/vandrel.env.example", 0o644),
                           ("lib/systemd/user/vandrel.service", 0o644)):
            self.assertEqual(os.stat(os.path.join(root, path)).st_mode & 0o777, mode, path)
        with open(os.path.join(root, "lib/systemd/user/vandrel.service")) as f:
            self.assertIn("\nExecStart=/usr/local/bin/ruvane $VANDREL_OPTIONS\n", f.read())
        with open(os.path.join(root, "lib/systemd/user/vandrel-review.service")) as f:
            self.assertIn("\nExecStart=/usr/local/bin/vandrel-review --no-url "
                          "$VANDREL_REVIEW_OPTIONS\n", f.read())

        user = os.path.join(self.top, "user")
        cwd = os.path.join(self.top, "unrelated")
        runtime = os.path.join(self.top, "run")
        for folder in (user, cwd, runtime):
            os.makedirs(folder, mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": user, "LANG": "C.UTF-8",
               "XDG_DATA_HOME": os.path.join(self.top, "data"),
               "XDG_CONFIG_HOME": os.path.join(self.top, "config"),
               "XDG_RUNTIME_DIR": runtime}
        home = os.path.join(self.top, "data", "vandrel")

        # Training first, as the README's first run does: it makes the home.
        training = os.path.join(self.top, "training")
        for label in ("spam", "ham"):
            os.makedirs(os.path.join(training, label))
        for i, (label, data) in enumerate(corpus.training_set(31, 30)):
            with open(os.path.join(training, label, "%03d.eml" % i), "wb") as f:
                f.write(data)
        for label in ("spam", "ham"):
            r = subprocess.run([os.path.join(root, "bin/vandrel-train"), label,
                                os.path.join(training, label)],
                               capture_output=True, timeout=120, cwd=cwd, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"30 learnt", r.stdout)
        self.assertEqual(os.stat(home).st_mode & 0o777, 0o700)

        messages = corpus.plain_set(32, 3)
        dovecot = peers.Dovecot(os.path.join(self.top, "dovecot"), [m[2] for m in messages])
        dovecot.start()
        self.addCleanup(dovecot.stop)
        port = peers.free_port()
        out_path = os.path.join(self.top, "ruvane.out")
        with open(out_path, "wb") as out:
            proxy = subprocess.Popen([os.path.join(root, "bin/ruvane"), "-l", str(port), "-p",
                                      str(dovecot.port), "-r", "127.0.0.1"],
                                     cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=out, start_new_session=True)
        self.addCleanup(lambda: proxy.poll() is None and proxy.kill())
        daemon = os.path.join(root, "libexec/vandrel/kessad")
        channel = os.path.join(home, "Channel")
        self.assertTrue(peers.wait_until(
            lambda: peers.port_open(port)
            and any(n.startswith("KESSAD-")
                    for n in (os.listdir(channel) if os.path.isdir(channel) else [])), 20),
            open(out_path, errors="replace").read())

        pop = peers.pop_login(port)
        verdicts = []
        for n in range(1, len(messages) + 1):
            _, message = peers.retrieve(pop, n)
            header = next((l for l in message.split(b"\r\n") if l.startswith(b"X-Bogosity: ")),
                          b"")
            verdicts.append(header.split(b",")[0].decode())
        pop.quit()
        expected = ["X-Bogosity: " + {"spam": "Yes", "ham": "No"}[m[0]] for m in messages]
        self.assertEqual(verdicts, expected)

        proxy.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait(15), 3)
        self.assertTrue(peers.wait_until(lambda: not peers.processes_of(daemon), 10))

        # Everything is in the per-user home, the programs linked from there.
        self.assertEqual(os.readlink(os.path.join(home, "kessad")), daemon)
        self.assertEqual(os.readlink(os.path.join(home, "bogofilter")),
                         os.path.join(root, "libexec/vandrel/bogofilter"))
        with open(os.path.join(home, "kessad.log"), errors="replace") as f:
            log = f.read()
        copies = []
        for folder in ("SPAM", "NONSPAM", "UNSURE"):
            names = os.listdir(os.path.join(home, "Messages", folder))
            copies += names
            for name in names:
                self.assertIn("%s: " % folder, log)
                self.assertIn(name, log)
        self.assertEqual(len(copies), len(messages))
        self.assertTrue(os.path.exists(os.path.join(home, "Bogofilter", "wordlist.db")))
        self.assertEqual(os.listdir(cwd), [])
        # Headless: the verdicts and the statistics went to standard output.
        with open(out_path, errors="replace") as f:
            shown = f.read()
        self.assertRegex(shown, "(?m)^%s\\(\\*\\) Listening for connections at port: %d$"
                         % (STAMP, port))
        self.assertEqual(len(re.findall("(?m)^%sMsg:\\d{8} is (?:SPAM|NONSPAM)$" % STAMP, shown)),
                         len(messages))
        spam = sum(1 for m in messages if m[0] == "spam")
        self.assertRegex(shown, "(?m)^%%sMessage statistics: SPAM:%d NONSPAM:%d UNSURE:0 ERRORS:0$"
                         % (spam, len(messages) - spam) % STAMP)

        # The installed review page serves that home's history.
        self.check_review_page(root, env, cwd, home, expected)

    def check_review_page(self, root, env, cwd, home, expected):
        review = os.path.join(root, "bin/vandrel-review")
        r = subprocess.run([review, "--url"], capture_output=True, timeout=30, cwd=cwd, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(home, "review-secret")) as f:
            secret = f.read().strip()
        self.assertEqual(os.stat(os.path.join(home, "review-secret")).st_mode & 0o777, 0o600)
        self.assertEqual(r.stdout.decode(),
                         "Review page: http://127.0.0.1:8180/login?token=%s\n" % secret)
        port = peers.free_port()
        out_path = os.path.join(self.top, "review.out")
        with open(out_path, "wb") as out:
            server = subprocess.Popen([review, "--no-url", "--port", str(port)], cwd=cwd, env=env,
                                      stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        self.assertTrue(peers.wait_until(lambda: peers.port_open(port), 20))
        request = urllib.request.Request("http://127.0.0.1:%d/api/messages" % port,
                                         headers={"X-Vandrel-Token": secret})
        # Straight to loopback, whatever proxy the environment names.
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(request, timeout=30) as answer:
            listed = json.load(answer)
        self.assertEqual(listed["total"], len(expected))
        verdicts = [{"SPAM": "X-Bogosity: Yes", "NONSPAM": "X-Bogosity: No"}[m["verdict"]]
                    for m in reversed(listed["messages"])]
        self.assertEqual(verdicts, expected)
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(15), 0)
        with open(out_path) as f:
            self.assertEqual(f.read(), "Review page on http://127.0.0.1:%d/ (vandrel-review --url "
                             "prints its address)\n" % port)


class ServiceUnit(Base):
    def test_unit_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        # Installed without DESTDIR, so the unit's program exists where it
        # says; the pages are found for its Documentation= line.
        prefix = install(os.path.join(self.top, "prefix"))
        runtime = os.path.join(self.top, "run")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                   MANPATH=os.path.join(prefix, "share/man") + ":")
        for name, command in (("vandrel", "ruvane $VANDREL_OPTIONS"),
                              ("vandrel-review", "vandrel-review --no-url $VANDREL_REVIEW_OPTIONS")):
            unit = os.path.join(prefix, "lib/systemd/user/%s.service" % name)
            r = subprocess.run([analyze, "verify", "--user", unit], capture_output=True,
                               timeout=60, env=env)
            output = (r.stdout + r.stderr).decode(errors="replace")
            if r.returncode != 0 and ("Failed to initialize manager" in output
                                      or "Failed to lookup RuntimeDirectory" in output):
                self.skipTest("systemd-analyze cannot run here: " + output)
            self.assertEqual(r.returncode, 0, output)
            self.assertEqual(output, "")
            with open(unit) as f:
                self.assertIn("ExecStart=%s/bin/%s" % (prefix, command), f.read())


class ManualPages(Base):
    def test_pages_render_without_warnings(self):
        groff = shutil.which("groff")
        self.assertIsNotNone(groff, "groff is not installed (Debian package groff-base)")
        prefix = install(os.path.join(self.top, "prefix"))
        for page, section in PAGES.items():
            source = os.path.join(SOURCE, "man", page)
            r = subprocess.run([groff, "-man", "-ww", "-z", source], capture_output=True,
                               timeout=30)
            self.assertEqual((r.returncode, r.stderr.decode(errors="replace")), (0, ""), page)
            with open(source, "rb") as f, open(os.path.join(prefix, "share/man", section, page),
                                               "rb") as g:
                self.assertEqual(f.read(), g.read(), page)


if __name__ == "__main__":
    BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    result = unittest.main(verbosity=2, exit=False).result
    # Nothing but skips: ctest's skip status, not a pass.
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
