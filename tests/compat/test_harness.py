"""Tests of the compatibility suite's own machinery: what it reads from TAP and compares, how it
rewrites names and paths, how it stops runaway and hanging programs, how it hides the system's
Perl, and, through the real packer, that a test whose packed run differs is reported as failed
and a faithful one as passed. FERRULE (set by CTest) names the ferrule executable."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import harness  # noqa: E402
import suites   # noqa: E402

FERRULE = os.environ.get("FERRULE", "")


class TapComparison(unittest.TestCase):
    PERL = b"""1..4
# a comment with /tmp/a/path
ok 1 - first
not ok 2 - second # TODO not yet
    # Subtest: inner
    ok 1 - inner one
    1..1
ok 3 - inner
ok 4 # skip no network
some stray output
"""

    def test_keeps_plan_results_directives_and_subtests_only(self):
        self.assertEqual(harness.tap_lines(self.PERL), [
            "1..4", "ok 1 - first", "not ok 2 - second # TODO not yet", "    ok 1 - inner one",
            "    1..1", "ok 3 - inner", "ok 4 # skip no network"])

    def test_differences_that_count_and_those_that_do_not(self):
        cases = [  # (what, packed stdout, the index of the first differing TAP line or None)
            ("another comment", self.PERL.replace(b"/tmp/a/path", b"/elsewhere"), None),
            ("no stray output", self.PERL.replace(b"some stray output\n", b""), None),
            ("trailing blanks", self.PERL.replace(b"- first", b"- first  "), None),
            ("a lost directive", self.PERL.replace(b" # TODO not yet", b""), 2),
            ("a skip that ran", self.PERL.replace(b"ok 4 # skip no network", b"ok 4"), 6),
            ("another description", self.PERL.replace(b"- first", b"- 1st"), 1),
            ("a failure", self.PERL.replace(b"ok 3 - inner", b"not ok 3 - inner"), 5),
            ("another plan", self.PERL.replace(b"1..4", b"1..5"), 0),
            ("stops early", self.PERL.split(b"ok 3")[0], 5),
            ("a subtest flattened", self.PERL.replace(b"    ok 1 - inner one", b"ok 1 - inner one"), 3),
            ("bails out", self.PERL.replace(b"ok 4", b"Bail out!  broken\nok 4"), 6),
        ]
        want = harness.tap_lines(self.PERL)
        for what, packed, index in cases:
            with self.subTest(what):
                diff = harness.first_difference(want, harness.tap_lines(packed))
                self.assertEqual(diff[0] if diff else None, index)


class Rewriting(unittest.TestCase):
    def test_every_form_of_the_program_name_and_only_those(self):
        rw = harness.Rewriter([("/tmp/run1/perl/URI", "<TREE>")],
                              harness.program_names("t/foo.t", "t/foo"))
        cases = [
            ("at t/foo.t line 3.", "at <PROG> line 3."),
            ("at foo.t line 3.", "at <PROG> line 3."),
            ("usage: ./t/foo [-v]", "usage: <PROG> [-v]"),
            ("/tmp/run1/perl/URI/t/data/x", "<TREE>/t/data/x"),
            ("/tmp/run1/perl/URI2/t", "/tmp/run1/perl/URI2/t"),
            ("xt/foo.t t/foobar.t foo.tt food", "xt/foo.t t/foobar.t foo.tt food"),
        ]
        for before, after in cases:
            with self.subTest(before):
                self.assertEqual(rw(before), after)

    def test_process_id_and_names_made_under_tmpdir(self):
        rw = harness.Rewriter([("/tmp/t1", "<TMP>")], [], pid=21862)
        self.assertEqual(rw("db=foo21862 in /tmp/t1/rokx4v9Km7/long.db, not 218620 or 121862"),
                         "db=foo<PID> in <TMP>/<NAME>/long.db, not 218620 or 121862")
        self.assertEqual(harness.Rewriter([], [], pid=42)("ok 42"), "ok 42")
        self.assertEqual(harness.Rewriter([], [])("ok 30 - ARRAY(0x55e29a09fad0) in 0x1f"),
                         "ok 30 - ARRAY(0x<ADDR>) in 0x1f")

    def test_a_number_that_equals_one_runs_process_id_is_no_difference(self):
        perl = harness.Rewriter([], [], pid=1999)
        packed = harness.Rewriter([], [], pid=2030)
        cases = [  # (perl's line, packed line, equal?)
            ("ok 1098 - getline 2030", "ok 1098 - getline 2030", True),
            ("pid 1999 ok", "pid 2030 ok", True),
            ("ok 1098 - getline 2030", "ok 1098 - getline 2031", False),
            ("pid 1999, 2030", "pid 2030, 2030", False),
        ]
        for want, got, equal in cases:
            with self.subTest(want=want, got=got):
                diff = harness.first_difference([perl(want)], [packed(got)],
                                                [perl.without_pid()(want)], [packed.without_pid()(got)])
                self.assertEqual(diff is None, equal)

    def test_both_sides_meet(self):
        perl = harness.Rewriter([("/w/perl", "<DIR>")], harness.program_names("bin/greet", "bin/greet"))
        packed = harness.Rewriter([("/w/packed", "<DIR>")], harness.program_names("bin/greet", "bin/greet"),
                                  [(r"/usr/share/perl5/", "")])
        self.assertEqual(perl("Died at bin/greet line 4.\nin /w/perl/out"),
                         packed("Died at greet line 4.\nin /w/packed/out"))
        self.assertEqual(packed("at /usr/share/perl5/Moo.pm line 9"), "at Moo.pm line 9")
        self.assertNotEqual(perl("Died at bin/greet line 4."), packed("Died at greet line 5."))


class Processes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ferrule-compat-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_sh(self, script, **kw):
        return harness.run(["/bin/sh", "-c", script], self.tmp, {"PATH": harness.CLEAN_PATH},
                           self.tmp, **kw)

    def assert_group_gone(self, marker):
        time.sleep(0.3)
        ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
        self.assertNotIn(marker, ps)

    def test_output_status_and_input(self):
        r = self.run_sh("cat; echo err >&2; exit 7", stdin=b"in\x00put")
        self.assertEqual((r.status, r.stdout, r.stderr), (7, b"in\x00put", b"err\n"))
        self.assertEqual(r.how_it_ended(), "exit 7")

    def test_time_limit_kills_the_whole_group(self):
        start = time.monotonic()
        r = self.run_sh("sleep 31.5 & sleep 31.5; echo never", timeout=1)
        self.assertTrue(r.timed_out)
        self.assertLess(time.monotonic() - start, 10)
        self.assertIn("time limit", r.how_it_ended(1))
        self.assert_group_gone("sleep 31.5")

    def test_a_program_that_keeps_starting_processes_is_stopped(self):
        r = self.run_sh("i=0; while [ $i -lt 200 ]; do sleep 32.5 & i=$((i+1)); done; wait",
                        timeout=30, max_processes=20)
        self.assertTrue(r.runaway)
        self.assertFalse(r.timed_out)
        self.assert_group_gone("sleep 32.5")

    def test_what_a_finished_program_leaves_running_is_killed(self):
        r = self.run_sh("sleep 33.5 >/dev/null 2>&1 & echo done")
        self.assertEqual((r.status, r.stdout), (0, b"done\n"))
        self.assert_group_gone("sleep 33.5")

    @unittest.skipUnless(os.geteuid() == 0, "hiding the system's Perl needs root")
    def test_hidden_perl(self):
        prefix = harness.hide_perl_prefix(harness.perl_inc_directories())
        probe = ("perl -e 'print 1' 2>/dev/null; echo \" perl=$?\"; ls -A /usr/share/perl5 | wc -l; "
                 "wc -c </usr/lib/x86_64-linux-gnu/libperl.so.5.36; echo sh works")
        r = harness.run(prefix + ["/bin/sh", "-c", probe], self.tmp, {"PATH": harness.CLEAN_PATH}, self.tmp)
        words = r.stdout.decode().split()
        self.assertEqual(r.status, 0, r.stderr)
        self.assertNotEqual(words[0], "perl=0")
        self.assertEqual(words[1:], ["0", "0", "sh", "works"])


class Manifests(unittest.TestCase):
    def test_run_lines(self):
        def switches(line):
            return suites.Manifest("D", line, [], [], []).perl_switches()
        self.assertEqual(switches("perl t/FILE.t"), [])
        self.assertEqual(suites.pack_switches(switches("perl -It/lib t/FILE.t")), ["-I", "t/lib"])
        for bad in ("perl -T t/FILE.t", "prove t/FILE.t", "perl t/other.t"):
            with self.subTest(bad), self.assertRaises(ValueError):
                switches(bad)

    def test_reads_keys_and_repeated_lines(self):
        d = tempfile.mkdtemp(prefix="ferrule-compat-test-")
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "MANIFEST")
        with open(path, "w") as f:
            f.write("dist: Foo\nrun: perl -It/lib t/FILE.t\npackage: libfoo-perl\n"
                    "test-deps: liba-perl libb-perl\nnote: one: with a colon\n"
                    "pass: t/a.t\nexclude: t/b.t  # slow\npass: t/sub/c.t\n")
        m = suites.read_manifest(path)
        self.assertEqual((m.dist, m.packages, m.passing, m.notes),
                         ("Foo", ["libfoo-perl", "liba-perl", "libb-perl"], ["t/a.t", "t/sub/c.t"],
                          ["one: with a colon"]))
        self.assertEqual(suites.executable_for("t/sub/c.t"), "t/sub/c")
        os.makedirs(os.path.join(d, "t", "sub", "c"))
        self.assertEqual(suites.executable_for("t/sub/c.t", d), "t/sub/c.packed")


@unittest.skipUnless(os.geteuid() == 0, "hiding the system's Perl needs root")
class ThroughThePacker(unittest.TestCase):
    """A small distribution of our own, judged like a real one with the real packer."""

    TESTS = {
        # Runs the same packed: must pass.
        "t/same.t": "use strict; use lib 't/lib'; use Helper;\nprint \"1..2\\n\";\n"
                    "print 'ok 1 - ', Helper::name(), \" from $0\\n\";\nprint \"ok 2 # skip nothing to do\\n\";\n",
        # Sees the system's Perl only under perl: must fail on the TAP.
        "t/sees.t": "print \"1..1\\n\";\nprint -d '/usr/share/perl5/Carp' || -e '/usr/share/perl/5.36/Carp.pm' "
                    "? \"ok 1 - system perl\\n\" : \"ok 1 - no system perl\\n\";\n",
        # Exits differently under perl and packed: must fail on the exit status.
        "t/status.t": "print \"1..1\\nok 1\\n\";\nexit(-e '/usr/bin/perl' && -s _ ? 0 : 3);\n",
    }

    def test_verdicts(self):
        if not FERRULE or not os.access(FERRULE, os.X_OK):
            self.fail("FERRULE must name the ferrule executable, not %r" % FERRULE)
        base = tempfile.mkdtemp(prefix="ferrule-compat-test-")
        self.addCleanup(shutil.rmtree, base)
        tree = os.path.join(base, "Dist")
        files = dict(self.TESTS)
        files["t/lib/Helper.pm"] = "package Helper; sub name { 'helper' } 1;\n"
        for rel, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "w") as f:
                f.write(content)
        manifest = suites.Manifest("Dist", "perl -It/lib t/FILE.t", [], sorted(self.TESTS), [])
        ctx = types.SimpleNamespace(
            ferrule=FERRULE, runner="tests/compat/run", timeout=60, pack_timeout=180,
            hide_prefix=harness.hide_perl_prefix(harness.perl_inc_directories()), inc_rewrites=[])
        verdicts = {}
        for i, test in enumerate(sorted(self.TESTS)):
            work = os.path.join(base, "work%d" % i)
            os.makedirs(work)
            o = suites.run_test(ctx, manifest, tree, test, work)
            verdicts[test] = (o.verdict, o.reason)
        self.assertEqual(verdicts["t/same.t"][0], "pass", verdicts["t/same.t"])
        self.assertEqual(verdicts["t/sees.t"][0], "fail")
        self.assertIn("TAP line 2: perl 'ok 1 - system perl', packed 'ok 1 - no system perl'",
                      verdicts["t/sees.t"][1])
        self.assertEqual(verdicts["t/status.t"][0], "fail")
        self.assertIn("packed exit 3, perl exit 0", verdicts["t/status.t"][1])


if __name__ == "__main__":
    unittest.main()
