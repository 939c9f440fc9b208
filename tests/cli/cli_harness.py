"""Shared set-up for the command-line tests: the `ferrule` executable under test (from the
FERRULE environment variable, set by CTest), a fresh temporary directory per test that is
also the child's TMPDIR, and a runner that captures raw bytes."""

import os
import shutil
import subprocess
import tempfile
import unittest

FERRULE = os.environ.get("FERRULE", "")

# A sanitizer report must not pass for an ordinary "exit 1" failure.
_SANITIZER_EXIT = 99


def _child_env(tmpdir):
    env = dict(os.environ)
    env["TMPDIR"] = tmpdir
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        extra = "exitcode=%d" % _SANITIZER_EXIT
        env[var] = env[var] + ":" + extra if env.get(var) else extra
    return env


class FerruleCase(unittest.TestCase):
    def setUp(self):
        if not FERRULE or not os.access(FERRULE, os.X_OK):
            self.fail("FERRULE must name the ferrule executable, not %r" % FERRULE)
        self.tmp = tempfile.mkdtemp(prefix="ferrule-cli-")
        self.env = _child_env(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def ferrule(self, *args):
        """Runs ferrule with byte or str arguments; returns the CompletedProcess (bytes)."""
        return subprocess.run([FERRULE, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              env=self.env, cwd=self.tmp, timeout=300)

    def assert_ok(self, result, what=""):
        self.assertEqual(result.returncode, 0, "%s: stderr %r" % (what, result.stderr))
        self.assertEqual(result.stderr, b"", what)

    def assert_fails(self, result, status, what="", mentions=b""):
        """Exit `status` with exactly one diagnostic line that starts with 'ferrule'."""
        self.assertEqual(result.returncode, status,
                         "%s: stdout %r stderr %r" % (what, result.stdout[:200], result.stderr[:2000]))
        self.assertTrue(result.stderr.startswith(b"ferrule"), "%s: %r" % (what, result.stderr))
        self.assertTrue(result.stderr.endswith(b"\n"), "%s: %r" % (what, result.stderr))
        self.assertEqual(result.stderr.count(b"\n"), 1, "%s: %r" % (what, result.stderr))
        self.assertIn(mentions, result.stderr, what)
