#!/usr/bin/env python3
"""What `cmake --install` makes, used as a new user would.

    install_test.py BUILD_DIR SOURCE_DIR SUITE

SUITE is one of:
  InstalledRun   install with DESTDIR into a temporary tree, train with the
                 installed vandrel-train, run the installed ruvane headless
                 with the options of the installed vandrel.env.example from
                 an unrelated folder against a private POP3S Dovecot with a
                 fresh XDG_DATA_HOME: verdicts, log, copies and word lists
                 are in the per-user home, nothing in the current folder;
                 the installed vandrel-review serves that home's history;
                 and installed into ~/.local, the per-user home is 0700 and
                 apart from the installed files
  ServiceUnit    the installed systemd user units pass systemd-analyze
                 verify (skipped when systemd-analyze cannot run here), and
                 the proxy's starts the proxy again for good after a start
                 that failed on a name that does not resolve
  ManualPages    each manual page renders without a single warning, and the
                 installed pages are the sources
  Versions       every installed and built program's --version names the
                 version of ruvane's usage text, as the manual pages do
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


def example_options(text, replacements):
    """The words of VANDREL_OPTIONS in the example of the service's settings
    (as systemd splits $VANDREL_OPTIONS), each placeholder word (which must
    be there once) replaced."""
    line = next(l for l in text.splitlines() if l.startswith("VANDREL_OPTIONS="))
    words = line.split("=", 1)[1].strip('"').split()
    for placeholder, value in replacements.items():
        assert words.count(placeholder) == 1, (placeholder, words)
        words[words.index(placeholder)] = value
    return words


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
                           ("share/vandrel-shipped/bogofilter.cf", 0o644),
                           ("share/vandrel-shipped/vandrel.env.example", 0o644),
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

        # The proxy runs with the options of the installed example of the
        # service's settings, pointed at a private POP3S Dovecot.
        messages = corpus.plain_set(32, 3)
        dovecot = peers.Dovecot(os.path.join(self.top, "dovecot"), [m[2] for m in messages],
                                tls=True)
        dovecot.start()
        self.addCleanup(dovecot.stop)
        port = peers.free_port()
        with open(os.path.join(root, "share/vandrel-shipped/vandrel.env.example")) as f:
            options = example_options(f.read(), {"1110": str(port),
                                                 "995": str(dovecot.pop3s_port),
                                                 "pop.example.org": "127.0.0.1"})
        out_path = os.path.join(self.top, "ruvane.out")
        with open(out_path, "wb") as out:
            proxy = subprocess.Popen([os.path.join(root, "bin/ruvane")] + options
                                     + ["-C", dovecot.ca],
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

    def test_the_home_of_an_installation_into_dot_local_is_apart_and_private(self):
        # The README's `cmake --install build --prefix ~/.local`: the
        # installation's share/ is the one the per-user home lies in.
        user = os.path.join(self.top, "user")
        runtime = os.path.join(self.top, "run")
        cwd = os.path.join(self.top, "unrelated")
        for folder in (user, runtime, cwd):
            os.makedirs(folder, mode=0o700)
        local = install(os.path.join(user, ".local"))
        shipped = os.path.join(local, "share", "vandrel-shipped")
        before = {name: open(os.path.join(shipped, name), "rb").read()
                  for name in os.listdir(shipped)}
        self.assertEqual(sorted(before), ["bogofilter.cf", "vandrel.env.example"])
        env = {"PATH": "/usr/bin:/bin", "HOME": user, "LANG": "C.UTF-8",
               "XDG_CONFIG_HOME": os.path.join(user, ".config"), "XDG_RUNTIME_DIR": runtime}
        home = os.path.join(local, "share", "vandrel")

        training = os.path.join(self.top, "training")
        os.makedirs(training)
        with open(os.path.join(training, "1.eml"), "wb") as f:
            f.write(corpus.training_set(33, 1)[0][1])
        r = subprocess.run([os.path.join(local, "bin/vandrel-train"), "ham", training],
                           capture_output=True, timeout=120, cwd=cwd, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(home).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(home), ["Bogofilter"])

        port = peers.free_port()
        out_path = os.path.join(self.top, "ruvane.out")
        with open(out_path, "wb") as out:
            proxy = subprocess.Popen([os.path.join(local, "bin/ruvane"), "-l", str(port), "-p",
                                      str(peers.free_port()), "-r", "127.0.0.1"],
                                     cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=out, start_new_session=True)
        self.addCleanup(lambda: proxy.poll() is None and proxy.kill())
        daemon = os.path.join(local, "libexec/vandrel/kessad")
        # Its last line at start, once its daemon is there.
        self.assertTrue(peers.wait_until(
            lambda: "Listening for connections" in open(out_path, errors="replace").read(), 20),
            open(out_path, errors="replace").read())
        proxy.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait(15), 3)
        self.assertTrue(peers.wait_until(lambda: not peers.processes_of(daemon), 10))

        self.assertEqual(os.stat(home).st_mode & 0o777, 0o700)
        held = set(os.listdir(home))
        # What the daemon and the proxy made, and nothing installed.
        self.assertLessEqual({"Bogofilter", "Messages", "bogofilter", "kessad", "kessad.log"}, held)
        self.assertEqual(held & set(before), set())
        self.assertEqual(os.readlink(os.path.join(home, "kessad")), daemon)
        self.assertEqual({name: open(os.path.join(shipped, name), "rb").read()
                          for name in os.listdir(shipped)}, before)
        self.assertEqual(os.listdir(cwd), [])


class Versions(Base):
    def test_every_program_names_the_version_of_the_usage_text(self):
        prefix = install(os.path.join(self.top, "prefix"))
        installed = {"bin/ruvane": "ruvane", "bin/vandrel-train": "vandrel-train",
                     "bin/vandrel-review": "vandrel-review", "libexec/vandrel/kessad": "kessad",
                     "libexec/vandrel/bogofilter": "bogofilter (vandrel bridge)"}
        built = {"ruvane": "ruvane", "vandrel-train": "vandrel-train",
                 "vandrel-review": "vandrel-review", "kessad": "kessad",
                 "bogofilter": "bogofilter (vandrel bridge)"}
        cwd = os.path.join(self.top, "unrelated")
        os.makedirs(cwd)
        for root, programs in ((prefix, installed), (os.path.join(BUILD, "home"), built)):
            r = subprocess.run([os.path.join(root, "bin/ruvane" if root == prefix else "ruvane"),
                                "--help"], capture_output=True, timeout=30, cwd=cwd)
            named = re.fullmatch(r"ruvane version (\S+)", r.stdout.decode().split("\n")[0])
            self.assertIsNotNone(named, r.stdout[:100])
            version = named.group(1)
            for path, name in programs.items():
                r = subprocess.run([os.path.join(root, path), "--version"], capture_output=True,
                                   timeout=30, cwd=cwd)
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                                 (0, "%s version %s\n" % (name, version), ""),
                                 os.path.join(root, path))
            # The daemon takes the folder it starts in as its home: not for this.
            self.assertEqual(os.listdir(cwd), [])
        for page, section in PAGES.items():
            with open(os.path.join(prefix, "share/man", section, page)) as f:
                self.assertIn('"Vandrel %s"' % version, f.readline(), page)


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

    def test_a_start_before_the_network_is_up_is_tried_again(self):
        # A name that does not resolve ends the proxy at its start, as after
        # a boot without network; the unit starts it again, for good.
        prefix = install(os.path.join(self.top, "prefix"))
        with open(os.path.join(prefix, "lib/systemd/user/vandrel.service")) as f:
            unit = unit_settings(f.read())
        port = peers.free_port()
        r = subprocess.run([os.path.join(prefix, "bin/ruvane"), "-l", str(port), "-p", "995",
                            "-s", "pop3s", "-r", "no-such-host.invalid"],
                           capture_output=True, timeout=60, cwd=self.top, stdin=subprocess.DEVNULL,
                           env={"PATH": "/usr/bin:/bin", "HOME": self.top,
                                "XDG_DATA_HOME": os.path.join(self.top, "data"),
                                "XDG_CONFIG_HOME": os.path.join(self.top, "config")})
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertIn(b"Couldn't resolve hostname no-such-host.invalid", r.stderr)
        self.assertEqual(unit["Service"]["Restart"], ["on-failure"])
        self.assertNotIn("255", " ".join(unit["Service"].get("SuccessExitStatus", [])).split())
        self.assertNotIn("RestartPreventExitStatus", unit["Service"])
        self.assertGreater(int(unit["Service"]["RestartSec"][0]), 0)
        # Without this, systemd gives up after a burst of failed starts.
        self.assertEqual(unit["Unit"]["StartLimitIntervalSec"], ["0"])


def unit_settings(text):
    """A systemd unit's settings: {section: {name: [values, in order]}}."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif "=" in line and current is not None:
            name, value = line.split("=", 1)
            current.setdefault(name.strip(), []).append(value.strip())
    return sections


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
