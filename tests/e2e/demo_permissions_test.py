#!/usr/bin/env python3
"""The demonstration changes nothing outside its own folder: run below a
private (0700) folder, it must still come to its end with the expected
verdicts, and every folder above its own keeps its permissions.

    demo_permissions_test.py BUILD_HOME
"""
import os
import shutil
import subprocess
import sys
import tempfile

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.py")


def modes_above(path):
    modes = {}
    path = os.path.dirname(os.path.abspath(path))
    while True:
        modes[path] = os.stat(path).st_mode & 0o7777
        if path == "/":
            return modes
        path = os.path.dirname(path)


def main():
    build_home = os.path.abspath(sys.argv[1])
    private = tempfile.mkdtemp(prefix="vandrel-private-")
    try:
        os.chmod(private, 0o700)
        demo = os.path.join(private, "clone", "demo")
        os.makedirs(os.path.dirname(demo), mode=0o700)
        before = modes_above(demo)
        r = subprocess.run([sys.executable, DEMO, build_home, demo], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=170,
                           env=dict(os.environ, VANDREL_DEMO_PAUSE="0"))
        out = r.stdout.decode(errors="replace")
        after = modes_above(demo)
        failures = []
        if r.returncode != 0 or "All verdicts as expected" not in out:
            failures.append("the demonstration failed (status %d):\n%s\n%s"
                            % (r.returncode, out, r.stderr.decode(errors="replace")))
        if os.stat(private).st_mode & 0o7777 != 0o700:
            failures.append("the private parent is now %o" % (os.stat(private).st_mode & 0o7777))
        for path, mode in before.items():
            if after.get(path) != mode:
                failures.append("%s: %o before, %o after" % (path, mode, after.get(path)))
        for failure in failures:
            print("FAIL: " + failure)
        if failures:
            return 1
        print("the demonstration ran below a 0700 folder and left every mode above it as it was")
        return 0
    finally:
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
