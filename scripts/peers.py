"""Real peers for the demonstration and the end-to-end tests: a private
Dovecot POP3 server on loopback, a home folder for the proxy, the proxy
itself (headless, on the terminal in front of us, or in a tmux terminal).

Everything started here is stopped by its pid, also when a test fails.
"""
import grp
import http.client
import json
import os
import poplib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402,F401

MAIL_UID = 5000
USER = "reader"
PASSWORD = "not-a-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


def port_open(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def log_in(pop):
    """Logs a poplib session in as the test user."""
    pop.user(USER)
    pop.pass_(PASSWORD)
    return pop


def pop_login(port, timeout=60, context=None, host="127.0.0.1"):
    """A poplib session logged in as the test user, over POP3S with the TLS
    `context` when given; long lines allowed."""
    poplib._MAXLINE = 1 << 20
    if context:
        pop = poplib.POP3_SSL(host, port, timeout=timeout, context=context)
    else:
        pop = poplib.POP3(host, port, timeout=timeout)
    return log_in(pop)


def retrieve(pop, n):
    """(status line, message n) by RETR, the message as the client gets it."""
    status, lines, _ = pop.retr(n)
    return status, b"\r\n".join(lines) + b"\r\n"


def retrieve_all(pop):
    """(status line, message) of every message of the mailbox, in order."""
    count, _ = pop.stat()
    return [retrieve(pop, n) for n in range(1, count + 1)]


def fetchmail_config(port, delivery, server_options="", options=""):
    """fetchmail's configuration for the test user's mailbox at 127.0.0.1
    `port`, each message as the server sent it (not rewritten, CRs kept, 8
    bits) to `delivery`: an `mda "COMMAND"` or `bsmtp "FILE"` line.
    `server_options` go on the poll line, `options` on the user's."""
    return ('set no bouncemail\n'
            'poll 127.0.0.1 protocol pop3 port %d %s auth password\n'
            '  user "%s" password "%s"\n'
            '  no rewrite no stripcr pass8bits %s\n'
            '  %s\n' % (port, server_options, USER, PASSWORD, options, delivery))


def run_fetchmail(work, config, timeout=120):
    """Runs fetchmail once, in the foreground, with the configuration text
    `config` (written 0600 under `work`); returns the finished process."""
    rc = os.path.join(work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write(config)
    os.chmod(rc, 0o600)
    # fetchmail keeps its lock in the passwd home unless told otherwise: a
    # fetchmail run elsewhere must not make this one refuse to start.
    return subprocess.run(["fetchmail", "-f", rc, "--nodetach", "--nosyslog",
                           "--pidfile", os.path.join(work, "fetchmail.pid")],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          env=dict(os.environ, HOME=work, FETCHMAILHOME=work))


def bogofilter_alone(home, message):
    """(verdict, spamicity, version) of the real bogofilter run directly on
    `message` with the home's word lists and configuration."""
    wordlists = os.path.join(home, "Bogofilter")
    r = subprocess.run(["bogofilter", "-C", "-c", os.path.join(wordlists, "bogofilter.cf"),
                        "-d", wordlists, "-t", "--terse-format=%c %p %v",
                        "--spamicity-tags=Yes, No, Unsure"],
                       input=message, capture_output=True, timeout=60)
    assert r.returncode in (0, 1, 2), r.stderr
    return tuple(r.stdout.decode().split())


def kill_pid(pid, sig=signal.SIGTERM, grace=5.0):
    """Ends one process by its pid: `sig`, then SIGKILL after `grace`."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    if not wait_until(lambda: not _alive(pid), grace):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def children(pid, name=None):
    """Pids of the processes whose parent is `pid` (and whose name is
    `name`, when given), lowest first."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name lies in parentheses and may hold anything, spaces too.
        own_name = stat[stat.find("(") + 1:stat.rfind(")")]
        parent = int(stat[stat.rfind(")") + 1:].split()[1])
        if parent == pid and (name is None or own_name == name):
            found.append(int(entry))
    return sorted(found)


def runs_program(pid, exe):
    """Whether the process `pid` runs the program file `exe`."""
    try:
        return os.readlink("/proc/%d/exe" % pid) == exe
    except OSError:
        return False


def processes_of(exe):
    """Pids of the processes running the program file `exe`, lowest first."""
    return sorted(int(entry) for entry in os.listdir("/proc")
                  if entry.isdigit() and runs_program(int(entry), exe))


def lies_below(pid, folder):
    """Whether the program file or the current folder of `pid` is `folder`
    or lies in it (also after it was removed: the kernel then names it with
    " (deleted)" after it)."""
    folder = os.path.abspath(folder)
    for link in ("exe", "cwd"):
        try:
            target = os.readlink("/proc/%d/%s" % (pid, link))
        except OSError:
            continue
        if target.endswith(" (deleted)"):
            target = target[:-len(" (deleted)")]
        if target == folder or target.startswith(folder + "/"):
            return True
    return False


def processes_below(folder):
    """Pids of the processes whose program file or current folder lies in
    `folder`, lowest first. Ours alone can be there: the folder is a test's
    own."""
    return sorted(int(entry) for entry in os.listdir("/proc")
                  if entry.isdigit() and int(entry) != os.getpid()
                  and lies_below(int(entry), folder))


def signal_process(pidfd, sig):
    """Sends `sig` through a process descriptor (os.pidfd_open): it reaches
    that process or none, never another that took its pid. True when sent."""
    try:
        signal.pidfd_send_signal(pidfd, sig)
        return True
    except ProcessLookupError:
        return False


def open_process(pid, wanted=None):
    """A process descriptor of `pid`, or None when it has gone or (with
    `wanted`, a test of its /proc entry's pid) is not the one meant: opened
    first and checked after, so that the descriptor holds the process the
    check saw."""
    try:
        pidfd = os.pidfd_open(pid)
    except (ProcessLookupError, TypeError):
        return None
    if wanted is not None and not wanted(pid):
        os.close(pidfd)
        return None
    return pidfd


def kill_below(folder, timeout=30):
    """Ends with SIGKILL, by pid, every process whose program file or
    current folder lies in `folder` (a stopped one too: SIGKILL needs no
    SIGCONT), until none is left or `timeout` has passed. Returns the pids
    still there."""
    def sweep():
        for pid in processes_below(folder):
            pidfd = open_process(pid, lambda p: lies_below(p, folder))
            if pidfd is not None:
                signal_process(pidfd, signal.SIGKILL)
                os.close(pidfd)
        return not processes_below(folder)

    wait_until(sweep, timeout, step=0.1)
    return processes_below(folder)


def stop_all(stops):
    """Runs the stop functions, the last started first, each one even when
    an earlier one fails; empties the list."""
    while stops:
        stop = stops.pop()
        try:
            stop()
        except Exception as e:  # keep stopping the rest
            sys.stderr.write("while stopping: %r\n" % e)


def _stop_on_signals(cls):
    """A run ended from outside (SIGTERM from a harness, ^C) stops what the
    class started before the process goes: unittest would skip
    tearDownClass, and the peers would run on."""
    if threading.current_thread() is not threading.main_thread():
        return

    def stop_and_end(signo, _frame):
        signal.signal(signo, signal.SIG_DFL)
        try:
            cls.tearDownClass()
        finally:
            os._exit(128 + signo)

    for signo in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signo, stop_and_end)


class StartedInOrder:
    """For a test class with peers: its setUpClass makes the class's folder
    `top` (named after `prefix`) and calls the class's start_peers, which
    lists each peer it starts with its stop in `started`. They are stopped,
    last first, by tearDownClass, also when the set-up fails half-way; `top`
    goes too, unless VANDREL_E2E_KEEP is set, and every process whose
    program or current folder lies in `top` is killed by pid first."""

    started = []
    prefix = "vandrel-"

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            # Dovecot must hand the mail to a uid of its own; only root can.
            raise unittest.SkipTest("a private Dovecot needs root")
        cls.top = tempfile.mkdtemp(prefix=cls.prefix)
        cls.started = []
        _stop_on_signals(cls)
        try:
            cls.start_peers()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_peers(cls):
        raise NotImplementedError("a class with peers starts them in start_peers")

    @classmethod
    def stop_all(cls):
        stop_all(cls.started)

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()
        # Whatever the outcome, nothing of the test stays: a process it
        # stopped, one that outlived what it was started by.
        left = kill_below(cls.top)
        if left:
            sys.stderr.write("still running below %s: %s\n" % (cls.top, left))
        if os.environ.get("VANDREL_E2E_KEEP"):
            sys.stderr.write("kept %s\n" % cls.top)
        else:
            shutil.rmtree(cls.top, ignore_errors=True)


def _alive(pid):
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return False
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def _reachable_by_all(path):
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


# What a good test server certificate is for.
TEST_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"


def _openssl(args, cwd):
    r = subprocess.run(["openssl"] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stderr.decode(errors="replace")))


def make_ca(folder, name, subject):
    """A test CA made with the openssl command: returns the path of its
    certificate, folder/NAME.pem; its key is folder/NAME.key."""
    os.makedirs(folder, exist_ok=True)
    _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
              "-out", name + ".pem", "-days", "3", "-subj", "/CN=" + subject,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    os.chmod(os.path.join(folder, name + ".key"), 0o600)
    return os.path.join(folder, name + ".pem")


def make_certificate(folder, name, ca, names=TEST_NAMES, expired=False):
    """A server certificate for `names` (subjectAltName entries; the first
    is its common name) signed by the test CA `ca` (a path from make_ca);
    `expired` makes it valid in January 2020 only. Returns the paths
    (certificate, key): folder/NAME.pem and folder/NAME.key."""
    os.makedirs(folder, exist_ok=True)
    path = lambda suffix: os.path.join(folder, name + suffix)  # noqa: E731
    ca_key = ca[:-len(".pem")] + ".key"
    with open(path(".ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                % names)
    _openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
              name + ".csr", "-subj", "/CN=" + names.split(",")[0].split(":", 1)[1]], folder)
    os.chmod(path(".key"), 0o600)
    if not expired:
        _openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-days", "3", "-extfile", name + ".ext",
                  "-out", name + ".pem"], folder)
    else:
        # Only `openssl ca` sets dates in the past.
        db = path("-db")
        os.makedirs(db, exist_ok=True)
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(db, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = test\n[test]\ndatabase = %s/index.txt\n"
                    "new_certs_dir = %s\nserial = %s/serial\ndefault_md = sha256\n"
                    "policy = anything\nunique_subject = no\n[anything]\n"
                    "commonName = supplied\n" % (db, db, db))
        _openssl(["ca", "-batch", "-config", os.path.join(db, "ca.cnf"), "-cert", ca,
                  "-keyfile", ca_key, "-in", name + ".csr", "-out", name + ".pem",
                  "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                  "-extfile", name + ".ext", "-notext"], folder)
    return path(".pem"), path(".key")


def make_certificates(folder):
    """A test CA and a good server certificate signed by it. Returns the
    paths (ca, certificate, key)."""
    ca = make_ca(folder, "ca", "Vandrel test CA")
    return (ca,) + make_certificate(folder, "server", ca)


class Dovecot:
    """A private Dovecot that serves `messages` (bytes, in order) to USER.

    With `tls`, it offers STLS on `port` and speaks POP3S on `pop3s_port`,
    with `certificate` (a (certificate, key) pair) when given, else with
    one of a test CA of its own (`self.ca`) for localhost, 127.0.0.1 and
    ::1. It listens on `addresses` (loopback ones). With `max_sessions`,
    that many sessions of USER from one address may be open at once
    (Dovecot's own default is 10), and its login and POP3 processes are
    allowed as many."""

    def __init__(self, top, messages, tls=False, max_sessions=None, certificate=None,
                 addresses=("127.0.0.1",)):
        self.top = top
        self.port = free_port()
        self.pop3s_port = free_port() if tls else 0
        self.ca = None
        self.pid = None
        self.messages = list(messages)
        os.makedirs(top, exist_ok=True)
        os.chmod(top, 0o755)
        for sub in ("base", "state"):
            os.makedirs(os.path.join(top, sub), exist_ok=True)
        # What Dovecot's unprivileged processes read lies in private folders
        # of the temporary directory, which they can reach: the folders
        # above `top` keep their permissions.
        self.mail_top = self._private_folder("vandrel-mail-", MAIL_UID, MAIL_UID, 0o700)
        self.auth_top = self._private_folder("vandrel-auth-", 0, grp.getgrnam("dovecot").gr_gid,
                                             0o750)
        self.maildir = maildir = os.path.join(self.mail_top, "Maildir")
        self.refill()

        ssl = "ssl = no"
        if tls:
            if certificate:
                cert, key = certificate
            else:
                self.ca, cert, key = make_certificates(os.path.join(top, "tls"))
            ssl = ("ssl = yes\nssl_cert = <%s\nssl_key = <%s\nssl_min_protocol = TLSv1.2"
                   % (cert, key))

        users = os.path.join(self.auth_top, "users")
        with open(users, "w") as f:
            f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
        os.chown(users, 0, grp.getgrnam("dovecot").gr_gid)
        os.chmod(users, 0o640)

        sessions, login_limit, pop3_service = "", "", ""
        if max_sessions:
            sessions = "mail_max_userip_connections = %d" % max_sessions
            login_limit = "  process_limit = %d" % max_sessions
            pop3_service = "service pop3 {\n  process_limit = %d\n}" % max_sessions
        self.config = os.path.join(top, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG % {
                "sessions": sessions, "login_limit": login_limit, "pop3_service": pop3_service,
                "base": os.path.join(top, "base"), "state": os.path.join(top, "state"),
                "log": os.path.join(top, "dovecot.log"), "name": "vandrel-%d" % self.port,
                "users": users, "mail": maildir, "uid": MAIL_UID, "port": self.port,
                "ssl": ssl, "pop3s": self.pop3s_port, "listen": ", ".join(addresses)})

    def sessions(self):
        """Pids of the POP3 session processes of this Dovecot: its master's
        children named pop3 (one per logged-in client)."""
        return children(self.pid, "pop3") if self.pid else []

    def refill(self):
        """Puts the mailbox back as it was first made: the same messages in
        the same order, deletions undone, Dovecot's own index and UID list
        dropped. Only while no session is open."""
        maildir = self.maildir
        if os.path.isdir(maildir):
            shutil.rmtree(maildir)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        for i, data in enumerate(self.messages):
            # Dovecot numbers new mail by file name.
            name = "%010d.M%dP1.vandrel" % (1700000000 + i, i)
            with open(os.path.join(maildir, "new", name), "wb") as f:
                f.write(data)
        for root, dirs, files in os.walk(self.mail_top):
            os.chown(root, MAIL_UID, MAIL_UID)
            os.chmod(root, 0o700)
            for f in files:
                os.chown(os.path.join(root, f), MAIL_UID, MAIL_UID)

    @staticmethod
    def _private_folder(prefix, uid, gid, mode):
        # Under a temporary directory that every user can reach (a TMPDIR
        # of our own may not be).
        base = tempfile.gettempdir()
        if not _reachable_by_all(base):
            base = "/tmp"
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def start(self, timeout=15):
        # The master stays behind and would hold pipes open: give it files.
        with open(os.path.join(self.top, "dovecot.start"), "wb") as out:
            r = subprocess.run(["dovecot", "-c", self.config], stdin=subprocess.DEVNULL,
                               stdout=out, stderr=out, timeout=timeout)
        if r.returncode != 0:
            with open(os.path.join(self.top, "dovecot.start"), errors="replace") as f:
                raise RuntimeError("dovecot did not start: " + f.read())
        pidfile = os.path.join(self.top, "base", "master.pid")

        # The master makes its pid file before it writes the number in it.
        def master_pid():
            try:
                with open(pidfile) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                return None

        if not wait_until(lambda: master_pid() is not None and port_open(self.port), timeout):
            raise RuntimeError("dovecot did not listen: " + self.log())
        self.pid = master_pid()
        return self

    def log(self):
        try:
            with open(os.path.join(self.top, "dovecot.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.pid:
            kill_pid(self.pid)
            self.pid = None
        for folder in (self.mail_top, self.auth_top):
            shutil.rmtree(folder, ignore_errors=True)


CONFIG = """\
base_dir = %(base)s
state_dir = %(state)s
log_path = %(log)s
instance_name = %(name)s
protocols = pop3
listen = %(listen)s
%(ssl)s
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1000
first_valid_gid = 1000
mail_uid = %(uid)d
mail_gid = %(uid)d
mail_location = maildir:%(mail)s
pop3_uidl_format = %%08Xu%%08Xv
%(sessions)s
passdb {
  driver = passwd-file
  args = scheme=PLAIN %(users)s
}
userdb {
  driver = static
  args = uid=%(uid)d gid=%(uid)d home=%(mail)s
}
service pop3-login {
%(login_limit)s
  inet_listener pop3 {
    address = %(listen)s
    port = %(port)d
  }
  inet_listener pop3s {
    address = %(listen)s
    port = %(pop3s)d
    ssl = yes
  }
}
service anvil {
  chroot =
}
%(pop3_service)s
"""


def make_home(build_home, target, training=None):
    """A fresh home folder at `target` holding the build's programs and
    configuration; trained with `training` ((label, bytes) pairs) through
    the home's own vandrel-train when given."""
    os.makedirs(os.path.join(target, "Bogofilter"), exist_ok=True)
    os.chmod(target, 0o700)
    for name in ("ruvane", "kessad", "bogofilter", "vandrel-train", "vandrel-review"):
        # A build made before the review page (compared in a benchmark)
        # has none.
        if name == "vandrel-review" and not os.path.exists(os.path.join(build_home, name)):
            continue
        shutil.copy2(os.path.join(build_home, name), os.path.join(target, name))
    shutil.copy2(os.path.join(build_home, "Bogofilter", "bogofilter.cf"),
                 os.path.join(target, "Bogofilter", "bogofilter.cf"))
    if training:
        staging = tempfile.mkdtemp(prefix="train-", dir=target)
        for label in ("spam", "ham"):
            folder = os.path.join(staging, label)
            os.mkdir(folder)
            for i, (kind, data) in enumerate(training):
                if kind == label:
                    with open(os.path.join(folder, "%04d.eml" % i), "wb") as f:
                        f.write(data)
            # The home's own command trains the home it lies in, whatever
            # home the user's environment chooses.
            env = dict(os.environ)
            env.pop("VANDREL_HOME", None)
            r = subprocess.run([os.path.join(target, "vandrel-train"), label, folder],
                               capture_output=True, timeout=120, env=env)
            if r.returncode != 0:
                raise RuntimeError("training failed: %s" % r.stderr.decode(errors="replace"))
        shutil.rmtree(staging)
    return target


class Proxy:
    """ruvane started from its home folder, headless (output to a file) or
    on a tmux terminal of 96 x 32 cells. Its daemon, kessad, is found by the
    pid file-less way: the process in the home folder named kessad.

    It is given `-r host` and then `extra` options; `wait_host` is an
    address it is known to listen on when it is up."""

    def __init__(self, home, server_port, runtime, tmux_socket=None, on_terminal=False,
                 host="127.0.0.1", extra=(), wait_host="127.0.0.1"):
        self.home = home
        self.on_terminal = on_terminal
        self.port = free_port()
        self.server_port = server_port
        self.runtime = runtime
        self.tmux_socket = tmux_socket
        self.pid = None
        self.env = dict(os.environ)
        # The programs' own folder is the home, whatever the user's
        # environment chooses.
        self.env.pop("VANDREL_HOME", None)
        for sub in ("run", "config", "tmp"):
            os.makedirs(os.path.join(runtime, sub), mode=0o700, exist_ok=True)
        self.env.update({"XDG_RUNTIME_DIR": os.path.join(runtime, "run"),
                         "XDG_CONFIG_HOME": os.path.join(runtime, "config"),
                         "TMPDIR": os.path.join(runtime, "tmp"),
                         "PATH": "/usr/local/bin:/usr/bin:/bin"})
        for name in ("TEMP", "TMP", "TEMPDIR"):
            self.env.pop(name, None)
        self.wait_host = wait_host
        self.argv = [os.path.join(home, "ruvane"), "-l", str(self.port), "-p", str(server_port),
                     "-r", host] + list(extra)

    def start(self, timeout=15):
        if self.tmux_socket:
            self.pid = start_in_tmux(self.tmux_socket, self.argv, self.home, self.env)
        elif self.on_terminal:
            # Our terminal, our process group: a Ctrl+C reaches it as well.
            self.output = None
            self.proc = subprocess.Popen(self.argv, cwd=self.home, env=self.env)
            self.pid = self.proc.pid
        else:
            self.output = open(os.path.join(self.runtime, "ruvane.out"), "wb")
            self.proc = subprocess.Popen(self.argv, cwd=self.home, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=self.output,
                                         stderr=subprocess.STDOUT, start_new_session=True)
            self.pid = self.proc.pid
        if not wait_until(lambda: port_open(self.port, self.wait_host)
                          and self.daemon_pid() is not None, timeout):
            self.stop()
            raise RuntimeError("ruvane did not come up")
        # The listening socket is up before the daemon's channel: wait for
        # the daemon's log to exist as well.
        wait_until(lambda: os.path.exists(os.path.join(self.home, "kessad.log")), timeout)
        return self

    def daemon_pid(self):
        found = processes_of(os.path.join(self.home, "kessad"))
        return found[0] if found else None

    def stop(self, sig=signal.SIGINT):
        """Ends ruvane (Ctrl+C by default) and then its daemon, by pid.
        Returns ruvane's exit status when known."""
        status = None
        daemon = self.daemon_pid()
        if self.pid:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            if not self.tmux_socket:
                try:
                    status = self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                if self.output:
                    self.output.close()
            else:
                wait_until(lambda: not _alive(self.pid), 10)
                kill_pid(self.pid, signal.SIGKILL, 1)
            self.pid = None
        if daemon:
            # After QUIT the daemon ends by itself; one that does not is ended.
            if not wait_until(lambda: not _alive(daemon), 5):
                kill_pid(daemon)
        return status

    def log(self):
        with open(os.path.join(self.home, "kessad.log"), "rb") as f:
            return f.read().decode("latin-1")


class Review:
    """vandrel-review serving `home` on a free loopback port, its output in
    a file under `runtime`; `address` is the first line's address once it
    is up."""

    FIRST_LINE = re.compile(r"Review page: (http://127\.0\.0\.1:(\d+)/login\?token=([0-9a-f]{64}))\n")

    def __init__(self, home, runtime, extra=()):
        self.home = home
        self.port = free_port()
        self.runtime = runtime
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.out_path = os.path.join(runtime, "review-%d.out" % self.port)
        self.argv = [os.path.join(home, "vandrel-review"), "--home", home,
                     "--port", str(self.port)] + list(extra)
        self.proc = None
        self.address = self.secret = None

    def start(self, timeout=15):
        env = dict(os.environ)
        env.pop("VANDREL_HOME", None)
        env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(self.argv, cwd=self.runtime, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         start_new_session=True)
        if not wait_until(lambda: port_open(self.port) and "\n" in self.output(), timeout):
            self.stop()
            raise RuntimeError("vandrel-review did not come up: " + self.output())
        found = self.FIRST_LINE.match(self.output())
        if found:
            self.address, self.secret = found.group(1), found.group(3)
        return self

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def request(self, method, path, headers=None, body=None, host=None, address="127.0.0.1"):
        """(status, headers as a dict of lower-case names, body) of one
        request; `host` replaces the Host header."""
        connection = http.client.HTTPConnection(address, self.port, timeout=60)
        try:
            connection.putrequest(method, path, skip_host=host is not None,
                                  skip_accept_encoding=True)
            if host is not None:
                connection.putheader("Host", host)
            for name, value in (headers or {}).items():
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            answer = connection.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            connection.close()

    def api(self, path, body=None):
        """The JSON answer of the API to a request with the secret's
        header: (status, decoded JSON)."""
        status, _, data = self.request("POST" if body is not None else "GET", path,
                                       {"X-Vandrel-Token": self.secret}, body)
        return status, json.loads(data)

    def messages(self, query=""):
        """Every row of the history, newest first, through the API."""
        status, listed = self.api("/api/messages?limit=1000" + query)
        assert status == 200, listed
        return listed["messages"]

    def stop(self):
        """SIGTERM, by pid; returns the exit status."""
        if not self.proc:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        status, self.proc = self.proc.returncode, None
        return status


def start_in_tmux(socket_name, argv, cwd, env):
    """Starts argv in a new detached tmux session of 96 x 32 on a private
    server; returns the program's pid."""
    env_args = []
    for key in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "TMPDIR", "PATH"):
        env_args += ["-e", "%s=%s" % (key, env[key])]
    subprocess.run(["tmux", "-L", socket_name, "-f", "/dev/null", "new-session", "-d",
                    "-x", "96", "-y", "32", "-c", cwd] + env_args + ["--"] + argv,
                   check=True, timeout=10, env=dict(env, TERM="xterm-256color"))
    out = subprocess.run(["tmux", "-L", socket_name, "list-panes", "-F", "#{pane_pid}"],
                         capture_output=True, check=True, timeout=10)
    return int(out.stdout.split()[0])


def tmux_capture(socket_name):
    out = subprocess.run(["tmux", "-L", socket_name, "capture-pane", "-p", "-e", "-J"],
                         capture_output=True, timeout=10)
    return out.stdout.decode("utf-8", errors="replace")


def tmux_capture_plain(socket_name):
    out = subprocess.run(["tmux", "-L", socket_name, "capture-pane", "-p"],
                         capture_output=True, timeout=10)
    return out.stdout.decode("utf-8", errors="replace")


def tmux_kill_server(socket_name):
    """Ends the private tmux server by its pid."""
    out = subprocess.run(["tmux", "-L", socket_name, "display-message", "-p", "#{pid}"],
                         capture_output=True, timeout=10)
    if out.returncode == 0 and out.stdout.strip().isdigit():
        kill_pid(int(out.stdout.strip()))
