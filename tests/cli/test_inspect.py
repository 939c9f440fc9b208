#!/usr/bin/env python3
"""The verbs that look into a packed executable: `size` (where the bytes go), `list --sort`
and its total line, `check` (what the executable needs from a machine, read from the ELF
tables of the launcher and of the objects it carries) and `extract` (entries written as
files, never outside the directory). They run on executables made by `ferrule pack` and
`ferrule bundle` around the real launcher, with shared objects compiled here."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import independent_bfs as ib  # noqa: E402
from cli_harness import FERRULE, FerruleCase  # noqa: E402

LAUNCHER = os.environ.get("FERRULE_LAUNCHER", "")
LIBPERL = "/usr/lib/x86_64-linux-gnu/libperl.so.5.36"
SCRIPT = b"use strict;\nuse List::Util qw(sum);\nuse POSIX qw(floor);\nprint floor(sum(1, 2.5)), \"\\n\";\n"


def readelf_glibc_needs(path):
    """The GLIBC_ versions `path` needs, as binutils' readelf shows them."""
    out = subprocess.run(["readelf", "-W", "--version-info", path], capture_output=True,
                         check=True).stdout.decode()
    needs = out.split("Version needs section", 1)
    return set(re.findall(r"Name: (GLIBC_[0-9.]+)", needs[1])) if len(needs) > 1 else set()


def version_key(name):
    return tuple(int(p) for p in name[len("GLIBC_"):].split("."))


class InspectCase(FerruleCase):
    def pack(self, *options):
        self.write("s.pl", SCRIPT)
        result = self.ferrule("pack", *options, "s.pl", "-o", "app")
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path("app")

    def cc(self, out, source, *options):
        src = self.write(out + ".c", source.encode())
        subprocess.run(["gcc", "-shared", "-fPIC", "-o", self.path(out), src, *options],
                       check=True, capture_output=True)
        return self.path(out)

    def bundle(self, out, *args, stub=True):
        extra = ["--stub", LAUNCHER] if stub else []
        result = self.ferrule("bundle", "-o", out, *extra, *args)
        self.assert_ok(result, "bundle %s" % out)
        return self.path(out)

    def listing(self, path):
        """[(unpacked, stored, name)] from `list -l`, without its total line."""
        lines = self.ferrule("list", "-l", path).stdout.split(b"\n")[:-2]
        return [(int(l[:10]), int(l[11:21]), l[25:]) for l in lines]


class Usage(InspectCase):
    def test_help_and_usage_errors(self):
        for verb in ("size", "check", "extract"):
            with self.subTest(verb=verb):
                result = self.ferrule(verb, "--help")
                self.assert_ok(result)
                self.assertTrue(result.stdout.startswith(b"Usage: ferrule " + verb.encode()))
                self.assertIn(b"\n  " + verb.encode() + b" ", self.ferrule("--help").stdout)
        cases = [
            ["size"], ["size", "a", "b"], ["size", "--bogus", "a"],
            ["check"], ["check", "a", "b"], ["check", "--on-this-machine"], ["check", "--frob", "a"],
            ["extract"], ["extract", "a"], ["extract", "-d"], ["extract", "-d", "x"],
            ["extract", "a", "-d", ""], ["extract", "a", "--bogus", "-d", "x"],
            ["list", "--sort=bogus", "a"], ["list", "--sort", "a"], ["list", "--sort=", "a"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.ferrule(*args)
                self.assert_fails(result, 2, str(args), mentions=b"ferrule %s: " % args[0].encode())
                self.assertIn(b"--help", result.stderr)
        self.assertEqual(os.listdir(self.tmp), [])


class ListSortAndTotal(InspectCase):
    def test_orders_and_total_line(self):
        app = self.pack()
        plain = self.ferrule("list", app).stdout.split(b"\n")[:-1]
        by_name = self.ferrule("list", "--sort=name", app)
        self.assert_ok(by_name)
        self.assertEqual(by_name.stdout.split(b"\n")[:-1], sorted(plain))
        self.assertNotEqual(plain, sorted(plain))  # the directory order is not the name order

        long_lines = self.ferrule("list", "-l", "--sort=size", app).stdout.split(b"\n")
        self.assertEqual(long_lines.pop(), b"")
        total = long_lines.pop()
        rows = [(int(l[:10]), int(l[11:21]), l[25:]) for l in long_lines]
        self.assertEqual(sorted(r[2] for r in rows), sorted(plain))
        self.assertEqual([r[0] for r in rows], sorted((r[0] for r in rows), reverse=True))
        self.assertEqual(rows[0][2], b"libperl.so")
        self.assertEqual(total[:25].split(), [b"%d" % sum(r[0] for r in rows),
                                              b"%d" % sum(r[1] for r in rows), b"="])
        self.assertEqual(total[25:], b"total of %d entries" % len(rows))
        # The default listing keeps its form: names only, no total.
        self.assertEqual(self.ferrule("list", "--sort=size", app).stdout.count(b"total of"), 0)


class Size(InspectCase):
    def rows(self, path, *options):
        result = self.ferrule("size", *options, path)
        self.assert_ok(result)
        lines = result.stdout.decode().split("\n")[:-1]
        self.assertEqual(lines[0].split(), ["STORED", "UNPACKED", "ENTRIES", "PART"])
        table = {}
        for line in lines[1:]:
            stored, unpacked, count = line[:12].strip(), line[13:25].strip(), line[26:34].strip()
            table[line[36:]] = (stored, unpacked, count)
        return lines[1:], table

    def test_packed_executable_groups_and_totals_in_bytes(self):
        app = self.pack()
        lines, table = self.rows(app, "-b")
        entries = self.listing(app)
        total = table.pop("total of the entries")
        self.assertEqual(total, (str(sum(e[1] for e in entries)), str(sum(e[0] for e in entries)),
                                 str(len(entries))))
        self.assertEqual(table.pop("launcher")[0], str(os.path.getsize(LAUNCHER)))
        file_row = table.pop("file")
        self.assertEqual(file_row[0], str(os.path.getsize(app)))
        own = int(table.pop("archive directory, checksums and trailer")[0])
        self.assertEqual(int(total[0]) + os.path.getsize(LAUNCHER) + own, os.path.getsize(app))
        # The groups cover every entry once, largest stored size first.
        self.assertEqual(sum(int(r[2]) for r in table.values()), len(entries))
        group_lines = lines[:len(table)]
        stored = [int(l[:12]) for l in group_lines]
        self.assertEqual(stored, sorted(stored, reverse=True))
        by_name = {e[2]: e for e in entries}
        expected = {
            "Perl library": [b"libperl.so"],
            "shared object auto/POSIX/POSIX.so": [b"auto/POSIX/POSIX.so"],
            "shared object auto/List/Util/Util.so": [b"auto/List/Util/Util.so"],
            "script s.pl": [b"s.pl"],
            "set-up code": [b"*SETUP"],
            "modules List": [b"List/Util.pm"],
            "modules POSIX": [b"POSIX.pm"],
        }
        for group, names in expected.items():
            with self.subTest(group=group):
                self.assertEqual(table[group], (str(sum(by_name[n][1] for n in names)),
                                                str(sum(by_name[n][0] for n in names)), str(len(names))))
        config = [n for n in by_name if n.startswith(b"*") and n != b"*SETUP"] + [b"perl.md5"]
        self.assertEqual(int(table["configuration"][2]), len(config))
        self.assertNotIn("data files", table)

    def test_namespaces_data_files_and_human_sizes(self):
        def data(n):
            return self.write("f%d" % n, b"x" * n)
        tree = ["Mojo/Base.pm", "Mojo.pm", "Mojolicious/Lite.pm", "auto/Mojo/X/X.bs",
                "auto/share/dist/Mojo-Pg/a.sql", "Mojolicious/Plugin/A.pm"]
        args = ["main.pl=%s" % data(10), "--entry", "*SCRIPTNAME", "main.pl",
                "--list-item", "*TREE", "0123456789abcdef"]
        for i, name in enumerate(tree):
            args += ["%s=%s" % (name, data(1000 + i)), "--list-item", "*TREE", name]
        args += ["share/table.txt=%s" % data(3 * 1024 * 1024), "logo.png=%s" % data(2048)]
        app = self.bundle("app", *args)
        _, table = self.rows(app, "--bytes")
        self.assertEqual(table["modules Mojo"], ("%d" % (1000 + 1001 + 1003 + 1004),) * 2 + ("4",))
        self.assertEqual(table["modules Mojolicious"], ("%d" % (1002 + 1005),) * 2 + ("2",))
        self.assertEqual(table["data files"], ("%d" % (3 * 1024 * 1024 + 2048),) * 2 + ("2",))
        self.assertEqual(table["script main.pl"], ("10", "10", "1"))
        lines, human = self.rows(app)
        self.assertEqual(human["data files"][:2], ("3.0 MiB", "3.0 MiB"))
        self.assertEqual(human["script main.pl"][:2], ("10 B", "10 B"))
        self.assertTrue(lines[0].endswith("data files"), lines[0])


SHIM = "int ferrule_shim(void) { return 1; }\n"


class Check(InspectCase):
    """Executables around the real launcher whose carried objects need what this machine
    has, a glibc version it lacks, a library it lacks, or a version a carried library lacks."""

    def build_objects(self):
        # A fake C library whose version GLIBC_99.0 lets an object record a real need for it.
        self.write("future.map", b"GLIBC_99.0 { global: ferrule_future; local: *; };\n")
        os.makedirs(self.path("fake"))
        self.cc("fake/libc.so.6", "int ferrule_future(void) { return 99; }\n",
                "-nostdlib", "-Wl,-soname,libc.so.6", "-Wl,--version-script=" + self.path("future.map"))
        self.cc("Future.so", "int ferrule_future(void);\nint f(void) { return ferrule_future(); }\n",
                "-nostdlib", self.path("fake/libc.so.6"))
        # A library this machine lacks: linked against, then left out.
        self.cc("libferrule-absent.so.1", SHIM, "-Wl,-soname,libferrule-absent.so.1")
        self.cc("Absent.so", "int ferrule_shim(void);\nint f(void) { return ferrule_shim(); }\n",
                "-Wl,--no-as-needed", self.path("libferrule-absent.so.1"))
        os.rename(self.path("libferrule-absent.so.1"), self.path("lib-elsewhere.so"))
        os.makedirs(self.path("ldpath"))
        shutil.copy(self.path("lib-elsewhere.so"), self.path("ldpath/libferrule-absent.so.1"))
        # A carried library, and an object that needs version SHIM_2 of it.
        for version in ("SHIM_1", "SHIM_2"):
            self.write(version + ".map", b"%s { global: ferrule_shim; local: *; };\n" % version.encode())
            self.cc("libshim-%s.so" % version, SHIM, "-Wl,-soname,libferrule-shim.so.1",
                    "-Wl,--version-script=" + self.path(version + ".map"))
        self.cc("Shim.so", "int ferrule_shim(void);\nint f(void) { return ferrule_shim(); }\n",
                self.path("libshim-SHIM_2.so"))

    def check(self, app, *options, env=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.run([FERRULE, "check", *options, app], capture_output=True, env=run_env,
                              cwd=self.tmp, timeout=120)

    def test_packed_program_runs_here_and_agrees_with_readelf(self):
        packs = [([], "libperl: carried as libperl.so\n")]
        if os.path.exists(LAUNCHER + "-static"):
            packs.append((["--static-perl"], "libperl: linked into the launcher\n"))
        for options, libperl_line in packs:
            with self.subTest(options=options):
                app = self.pack(*options)
                result = self.check(app, "--on-this-machine")
                self.assert_ok(result)
                out = result.stdout.decode()
                self.assertIn(libperl_line, out)
                self.assertIn("object auto/POSIX/POSIX.so: glibc ", out)
                self.assertIn("library libc.so.6: ", out)
                self.assertTrue(out.endswith("runs here: yes\n"), out)
                self.assertNotIn("not found", out)
                self.assertNotIn("not checked", out)
                # The glibc it names is the newest GLIBC_ version readelf finds in the
                # launcher (the executable's own ELF headers) and in the carried objects,
                # written out by `extract`.
                shutil.rmtree(self.path("x"), ignore_errors=True)
                self.assert_ok(self.ferrule("extract", app, "-d", "x"))
                needs = readelf_glibc_needs(app)
                for root, _, files in os.walk(self.path("x")):
                    for f in files:
                        if f.endswith(".so"):
                            needs |= readelf_glibc_needs(os.path.join(root, f))
                newest = max(needs, key=version_key)[len("GLIBC_"):]
                self.assertIn("glibc: %s or newer (for " % newest, out)
                # Without --on-this-machine nothing is looked up here.
                plain = self.check(app)
                self.assert_ok(plain)
                self.assertNotIn("here:", plain.stdout.decode())

    def test_what_the_machine_lacks(self):
        self.build_objects()
        common = ["libperl.so=" + LIBPERL, "main.pl=" + self.write("main.pl", b"1;\n"),
                  "--entry", "*SCRIPTNAME", "main.pl"]
        cases = [
            # (what, entries, environment, exit status with --on-this-machine, expected lines)
            ("glibc too old", ["auto/Future/Future.so=" + self.path("Future.so")], {}, 1,
             ["glibc: 99.0 or newer (for auto/Future/Future.so)",
              "object auto/Future/Future.so: glibc 99.0; needs libc.so.6",
              "here: glibc %s, too old: 99.0 needed" % os.confstr("CS_GNU_LIBC_VERSION").split()[1],
              "lacks GLIBC_99.0 (needed by auto/Future/Future.so)", "runs here: no"]),
            ("library missing", ["auto/Absent/Absent.so=" + self.path("Absent.so")], {}, 1,
             ["library libferrule-absent.so.1: needed by auto/Absent/Absent.so\n",
              "here: libferrule-absent.so.1 not found (needed by auto/Absent/Absent.so)", "runs here: no"]),
            ("library found through LD_LIBRARY_PATH", ["auto/Absent/Absent.so=" + self.path("Absent.so")],
             {"LD_LIBRARY_PATH": self.path("ldpath")}, 0,
             ["here: libferrule-absent.so.1 found at %s/libferrule-absent.so.1" % self.path("ldpath"),
              "runs here: yes"]),
            ("library carried", ["auto/Absent/Absent.so=" + self.path("Absent.so"),
                                 "shlib/libferrule-absent.so.1=" + self.path("lib-elsewhere.so")], {}, 0,
             ["runs here: yes"]),
            ("carried library too old", ["auto/Shim/Shim.so=" + self.path("Shim.so"),
                                         "shlib/libferrule-shim.so.1=" + self.path("libshim-SHIM_1.so")], {}, 1,
             ["here: the carried shlib/libferrule-shim.so.1 lacks SHIM_2 (needed by auto/Shim/Shim.so)",
              "runs here: no"]),
            ("carried library new enough", ["auto/Shim/Shim.so=" + self.path("Shim.so"),
                                            "shlib/libferrule-shim.so.1=" + self.path("libshim-SHIM_2.so")], {}, 0,
             ["runs here: yes"]),
        ]
        for what, entries, env, status, expected in cases:
            with self.subTest(what):
                app = self.bundle("app", *common, *entries)
                result = self.check(app, "--on-this-machine", env=env)
                self.assertEqual(result.returncode, status, "%s: %r %r" % (what, result.stdout, result.stderr))
                self.assertEqual(result.stderr, b"", what)
                for line in expected:
                    self.assertIn(line, result.stdout.decode(), what)
                # What it needs is the same with or without looking here; only the verdict is left out.
                plain = self.check(app, env=env)
                self.assert_ok(plain, what)
                self.assertEqual(plain.stdout.decode(),
                                 "".join(l + "\n" for l in result.stdout.decode().split("\n") if l and not l.startswith(("here:", "runs here:"))))

    def test_no_libperl_and_unreadable_objects(self):
        no_libperl = self.bundle("nolib", "main.pl=" + self.write("main.pl", b"1;\n"))
        result = self.check(no_libperl, "--on-this-machine")
        self.assert_ok(result)
        self.assertIn(b"libperl: not carried", result.stdout)
        self.assertIn(b"here: the Perl library is not checked\n", result.stdout)
        cases = [
            ("a shared object that is not ELF",
             self.bundle("garbage", "auto/X/X.so=" + self.write("x.so", b"not an elf file" * 10)),
             b"entry 'auto/X/X.so': not an ELF file"),
            ("a bare archive", self.bundle("bare", "a=" + self.path("main.pl"), stub=False), b"without a launcher"),
            ("a launcher that is not ELF", self.path("script-stub"), b"the launcher: not an ELF file"),
        ]
        self.assert_ok(self.ferrule("bundle", "-o", "script-stub", "--stub", self.write("stub.sh", b"#!/bin/sh\n"),
                                    "a=" + self.path("main.pl")))
        for what, path, mentions in cases:
            for options in ([], ["--on-this-machine"]):
                with self.subTest(what, options=options):
                    result = self.check(path, *options)
                    self.assert_fails(result, 1, what, mentions=mentions)
                    self.assertEqual(result.stdout, b"")


class Extract(InspectCase):
    def test_extracts_every_entry_and_named_configuration_entries(self):
        app = self.pack()
        result = self.ferrule("extract", app, "-d", "out")
        self.assert_ok(result)
        self.assertEqual(result.stdout, b"")
        names = self.ferrule("list", app).stdout.split(b"\n")[:-1]
        written = set()
        for root, _, files in os.walk(self.path("out").encode()):
            for f in files:
                written.add(os.path.relpath(os.path.join(root, f), self.path("out").encode()))
        self.assertEqual(written, {n for n in names if not n.startswith(b"*")})
        for name in (b"s.pl", b"auto/POSIX/POSIX.so", b"libperl.so"):
            with open(os.path.join(self.path("out").encode(), name), "rb") as f:
                self.assertEqual(f.read(), self.ferrule("cat", app, name).stdout, name)
            self.assertEqual(os.stat(os.path.join(self.path("out").encode(), name)).st_mode & 0o777, 0o644)
        # Named entries only, a configuration entry among them, into an existing directory.
        os.makedirs(self.path("some"))
        self.assert_ok(self.ferrule("extract", app, "*SETUP", "List/Util.pm", "-d", "some"))
        self.assertEqual(sorted(os.listdir(self.path("some"))), ["*SETUP", "List"])
        self.assertEqual(self.read("some/*SETUP"), self.ferrule("cat", app, "*SETUP").stdout)

    def test_existing_files_need_force(self):
        app = self.bundle("app", "a/b.txt=" + self.write("in", b"new"), stub=False)
        self.write("out/a/b.txt", b"old")
        self.assert_fails(self.ferrule("extract", app, "-d", "out"), 1, mentions=b"--force replaces it")
        self.assertEqual(self.read("out/a/b.txt"), b"old")
        self.assert_ok(self.ferrule("extract", "--force", app, "-d", "out"))
        self.assertEqual(self.read("out/a/b.txt"), b"new")
        os.remove(self.path("out/a/b.txt"))
        os.mkdir(self.path("out/a/b.txt"))
        self.assert_fails(self.ferrule("extract", "-f", app, "-d", "out"), 1, mentions=b"a directory is in its place")

    def test_hostile_names_and_planted_links(self):
        os.makedirs(self.path("outside"))
        victim = self.write("outside/victim", b"precious")
        entries = {b"ok.txt": b"fine", b"sub/x": b"through a link", b"leaf": b"over a link"}
        hostile = [b"../x", b"/abs", b"a/../../x", b"a//b", b"./x", b"a/./b", b"", b"dir/"]
        # (what, extra entries, names asked for, planted links, status, message, files in DIR after)
        cases = [("%r" % h, [h], [], {}, 1, b"is unsafe to extract", set()) for h in hostile]
        cases += [
            ("unsafe name asked for with a safe one", [b"../x"], [b"ok.txt", b"../x"], {}, 1,
             b"is unsafe to extract", set()),
            ("absent name", [], [b"ok.txt", b"nosuch"], {}, 1, b"no entry named 'nosuch'", set()),
            ("link to a directory outside", [], [b"sub/x"], {"sub": "../outside"}, 1,
             b"'sub' is a symbolic link or not a directory; not followed", {"sub"}),
            ("link at a file's place", [], [b"leaf"], {"leaf": "../outside/victim"}, 1,
             b"a file is in its place", {"leaf"}),
            ("dangling link at a file's place", [], [b"leaf"], {"leaf": "../outside/new"}, 1,
             b"a file is in its place", {"leaf"}),
        ]
        for what, extra, asked, links, status, message, after in cases:
            with self.subTest(what):
                archive = ib.write_archive([ib.Entry(n, d) for n, d in entries.items()] +
                                           [ib.Entry(h, b"escaped") for h in extra])
                app = self.write("app", ib.executable(b"#!/bin/sh\n", archive))
                shutil.rmtree(self.path("out"), ignore_errors=True)
                os.makedirs(self.path("out"))
                for name, target in links.items():
                    os.symlink(target, self.path("out/" + name))
                result = self.ferrule("extract", app, *asked, "-d", "out")
                self.assert_fails(result, status, what, mentions=message)
                self.assertEqual(set(os.listdir(self.path("out"))), after, what)
                self.assertEqual(sorted(os.listdir(self.path("outside"))), ["victim"], what)
                self.assertEqual(self.read("outside/victim"), b"precious", what)
                self.assertFalse(os.path.exists(self.path("x")), what)
                self.assertFalse(os.path.exists("/abs"), what)
        # --force replaces a link at a file's place; the file it pointed to is untouched.
        os.symlink("../outside/victim", self.path("out/leaf2"))
        archive = ib.write_archive([ib.Entry(b"leaf2", b"over a link")])
        app = self.write("app", ib.executable(b"#!/bin/sh\n", archive))
        self.assert_ok(self.ferrule("extract", "--force", app, "-d", "out"))
        self.assertFalse(os.path.islink(self.path("out/leaf2")))
        self.assertEqual(self.read("out/leaf2"), b"over a link")
        self.assertEqual(os.readlink(victim) if os.path.islink(victim) else self.read("outside/victim"), b"precious")


if __name__ == "__main__":
    if not LAUNCHER or not os.access(LAUNCHER, os.X_OK):
        sys.exit("FERRULE_LAUNCHER must name the launcher, not %r" % LAUNCHER)
    unittest.main()
