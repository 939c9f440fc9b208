"""Installing Ferrule as a user or a distribution would: `cmake --install` into a temporary
prefix and the Debian package that `cpack` makes, each then used from outside the build tree
(no build directory on PATH, the working directory elsewhere) to pack the example program and
run it. Also the manual pages and `ferrule help VERB`."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("FERRULE_BUILD_DIR", "")
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HELLO = os.path.join(SOURCE, "examples", "hello", "hello.pl")
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"


def verbs_of(ferrule, env):
    """The verbs `ferrule --help` lists."""
    out = subprocess.run([ferrule, "--help"], capture_output=True, text=True, env=env, check=True).stdout
    block = out.split("Verbs:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines() if line.strip()]


def installed_satisfies(dependency):
    """Whether an installed package satisfies one Debian dependency such as 'perl (>= 5.36)'."""
    match = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*)(?::any)?(?: \((<<|<=|=|>=|>>) ([^)]+)\))?", dependency)
    if not match:
        raise ValueError("cannot read the dependency %r" % dependency)
    name, relation, version = match.groups()
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Status}\t${Version}\n", name],
                           capture_output=True, text=True)
    installed = [line.split("\t")[1] for line in query.stdout.splitlines()
                 if line.startswith("install ok installed")]
    if not installed or not relation:
        return bool(installed)
    relation = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}[relation]
    return any(subprocess.run(["dpkg", "--compare-versions", v, relation, version]).returncode == 0
               for v in installed)


class InstallCase(unittest.TestCase):
    """A temporary directory, an environment without the build tree, and helpers."""

    def setUp(self):
        if not BUILD or not os.path.isfile(os.path.join(BUILD, "bin", "ferrule")):
            self.fail("FERRULE_BUILD_DIR must name a build directory, not %r" % BUILD)
        self.tmp = tempfile.mkdtemp(prefix="ferrule-install-")
        self.env = {"PATH": SYSTEM_PATH, "TMPDIR": self.tmp, "HOME": self.tmp, "LANG": "C"}
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_ok(self, argv, env=None):
        result = subprocess.run(argv, capture_output=True, env=env or self.env, cwd=self.work, timeout=600)
        self.assertEqual(result.returncode, 0, "%s: %s" % (argv, result.stderr.decode(errors="replace")))
        return result

    def assert_packs_and_runs(self, bindir, *options):
        """The installed ferrule packs the example; the executable prints what perl prints."""
        ferrule = os.path.join(bindir, "ferrule")
        out = os.path.join(self.work, "hello")
        if os.path.exists(out):
            os.unlink(out)
        self.run_ok([ferrule, "pack", *options, HELLO, "-o", out])
        expected = self.run_ok(["perl", HELLO, "4", "5"]).stdout
        self.assertEqual(self.run_ok([out, "4", "5"]).stdout, expected)

    def install(self, prefix):
        self.run_ok(["cmake", "--install", BUILD, "--prefix", prefix])



class InstalledTree(InstallCase):
    def test_install_into_a_prefix_packs_and_runs_from_there_and_after_a_move(self):
        prefix = os.path.join(self.tmp, "prefix")
        self.install(prefix)
        ferrule = os.path.join(prefix, "bin", "ferrule")
        for relative in ["bin/ferrule", "lib/ferrule/ferrule-launcher", "share/man/man1/ferrule.1.gz"]:
            self.assertTrue(os.path.isfile(os.path.join(prefix, relative)), relative)
        for verb in verbs_of(ferrule, self.env):
            self.assertTrue(os.path.isfile(os.path.join(prefix, "share/man/man1/ferrule-%s.1.gz" % verb)),
                            "no manual page for the verb " + verb)
        self.assert_packs_and_runs(os.path.join(prefix, "bin"))
        if os.path.isfile(os.path.join(prefix, "lib/ferrule/ferrule-launcher-static")):
            self.assert_packs_and_runs(os.path.join(prefix, "bin"), "--static-perl")
        # The tree finds its launcher relative to itself, wherever it is moved.
        moved = os.path.join(self.tmp, "moved")
        os.rename(prefix, moved)
        self.assert_packs_and_runs(os.path.join(moved, "bin"))
        # Without its launcher the installed ferrule says where it looked.
        os.unlink(os.path.join(moved, "lib/ferrule/ferrule-launcher"))
        result = subprocess.run([os.path.join(moved, "bin/ferrule"), "pack", HELLO, "-o", "x"],
                                capture_output=True, env=self.env, cwd=self.work)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no launcher beside ferrule or in " + os.path.join(moved, "lib/ferrule").encode(),
                      result.stderr)

    def test_help_verb_and_manual_pages_show_each_verbs_help(self):
        prefix = os.path.join(self.tmp, "prefix")
        self.install(prefix)
        ferrule = os.path.join(prefix, "bin", "ferrule")
        verbs = verbs_of(ferrule, self.env)
        self.assertIn("pack", verbs)
        main_help = self.run_ok([ferrule, "--help"]).stdout
        self.assertEqual(self.run_ok([ferrule, "help"]).stdout, main_help)
        for verb in verbs:
            with self.subTest(verb=verb):
                own = self.run_ok([ferrule, verb, "--help"]).stdout
                self.assertEqual(self.run_ok([ferrule, "help", verb]).stdout, own)
                with gzip.open(os.path.join(prefix, "share/man/man1/ferrule-%s.1.gz" % verb), "rt") as f:
                    page = f.read()
                self.assertIn(".TH FERRULE-%s 1" % verb.upper(), page)
                # The page carries the verb's usage line (roff escapes '-' as '\-').
                usage = own.decode().splitlines()[0]
                self.assertTrue(usage in page.replace("\\-", "-"), "manual page of %s lacks %r" % (verb, usage))
        for argv, mention in [([ferrule, "help", "nosuch"], b"unknown verb"),
                              ([ferrule, "help", "pack", "list"], b"too many arguments")]:
            result = subprocess.run(argv, capture_output=True, env=self.env)
            self.assertEqual(result.returncode, 2, argv)
            self.assertIn(mention, result.stderr)
            self.assertTrue(result.stderr.startswith(b"ferrule help: "), result.stderr)

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_manual_pages_format_without_warnings(self):
        for page in sorted(os.listdir(os.path.join(BUILD, "man"))):
            with gzip.open(os.path.join(BUILD, "man", page), "rb") as f:
                roff = f.read()
            result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=roff, capture_output=True)
            self.assertEqual((result.returncode, result.stderr), (0, b""), page)


class DebianPackage(InstallCase):
    @unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"), "cpack or dpkg-deb missing")
    def test_package_holds_the_tools_and_packs_and_runs_when_unpacked(self):
        config = os.path.join(BUILD, "CPackConfig.cmake")
        out = os.path.join(self.tmp, "deb")
        self.run_ok(["cpack", "-G", "DEB", "--config", config, "-B", out])
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        self.assertRegex(debs[0], r"^ferrule_[0-9.]+_amd64\.deb$")

        fields = self.run_ok(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"]).stdout.decode()
        self.assertIn("Package: ferrule", fields)
        self.assertIn("Architecture: amd64", fields)
        perl_series = subprocess.run(["perl", "-MConfig", "-e", "print $Config{api_versionstring} =~ s/\\.\\d+$//r"],
                                     capture_output=True, text=True, check=True).stdout
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for needed in ["libperl" + perl_series, "perl (>= %s)" % perl_series, "libc6"]:
            self.assertIn(needed, depends)

        contents = self.run_ok(["dpkg-deb", "-c", deb]).stdout.decode()
        for path in ["./usr/bin/ferrule", "./usr/lib/ferrule/ferrule-launcher",
                     "./usr/share/man/man1/ferrule-pack.1.gz"]:
            self.assertIn(path, contents)
        self.assertNotIn(BUILD, contents)

        # Every dependency the package names is installed here, in a version it accepts.
        for clause in depends.split(","):
            with self.subTest(dependency=clause.strip()):
                self.assertTrue(any(installed_satisfies(alt.strip()) for alt in clause.split("|")),
                                "not satisfied here: " + clause.strip())

        root = os.path.join(self.tmp, "root")
        self.run_ok(["dpkg-deb", "-x", deb, root])
        self.assert_packs_and_runs(os.path.join(root, "usr", "bin"))


if __name__ == "__main__":
    unittest.main()
