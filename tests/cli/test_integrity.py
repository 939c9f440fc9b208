"""End-to-end tests of what the tools write and of the launcher's checksums: a symbolic link
planted beside the output is never followed, an interrupted packer leaves no work directory,
a packed executable with one byte altered stops with one line saying it is damaged, and an
archive written without checksums (by the independent writer) still runs. They pack real
Perl programs with `ferrule pack` and run them."""

import os
import signal
import stat
import subprocess
import time
import unittest

import independent_bfs as ib
from cli_harness import FERRULE, FerruleCase

SCRIPT = b"""use strict;
use lib 'lib';
use Integrity::Probe;
print Integrity::Probe::greeting(), "\\n";
"""
MODULE = b"""package Integrity::Probe;
use strict;
sub greeting { return 'integrity probe ok' }
1;
"""
EXPECTED = b"integrity probe ok\n"


class PackedProgram(FerruleCase):
    def pack(self, *options, out="app"):
        self.write("probe.pl", SCRIPT)
        self.write("lib/Integrity/Probe.pm", MODULE)
        result = self.ferrule("pack", *options, "probe.pl", "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path(out)

    def run_exe(self, path):
        # Away from the sources: `use lib 'lib'` must not find the module on disk.
        cwd = self.path("elsewhere")
        os.makedirs(cwd, exist_ok=True)
        return subprocess.run([path], stdin=subprocess.DEVNULL, capture_output=True, env=self.env,
                              cwd=cwd, timeout=120)

    def work_dirs(self):
        return [n for n in os.listdir(self.tmp) if n.startswith("ferrule-pack-")]


class OutputIsNeverWrittenThroughALink(PackedProgram):
    """Each verb's output beside a planted symbolic link to a victim file."""

    def test_planted_link_is_replaced_not_followed(self):
        self.write("probe.pl", SCRIPT)
        self.write("lib/Integrity/Probe.pm", MODULE)
        self.write("in", b"data")
        cases = [
            # verb arguments, planted link name (the old fixed temporary name, or OUT itself)
            (["pack", "probe.pl", "-o", "app"], "app.ferrule-tmp"),
            (["pack", "probe.pl", "-o", "app"], "app"),
            (["bundle", "-o", "app", "a=in"], "app.ferrule-tmp"),
            (["bundle", "-o", "app", "a=in"], "app"),
        ]
        for args, planted in cases:
            what = "%s with %s -> victim" % (" ".join(args), planted)
            with self.subTest(what):
                for name in ("app", "app.ferrule-tmp", "victim"):
                    if os.path.lexists(self.path(name)):
                        os.unlink(self.path(name))
                self.write("victim", b"precious\n")
                os.chmod(self.path("victim"), 0o640)
                os.symlink("victim", self.path(planted))
                result = self.ferrule(*args)
                self.assertEqual(result.returncode, 0, (what, result.stderr))
                self.assertEqual(self.read("victim"), b"precious\n", what)
                self.assertEqual(stat.S_IMODE(os.lstat(self.path("victim")).st_mode), 0o640, what)
                out = os.lstat(self.path("app"))
                self.assertTrue(stat.S_ISREG(out.st_mode), what)
                if planted != "app":
                    self.assertEqual(os.readlink(self.path(planted)), "victim", what)
                if args[0] == "pack":
                    self.assertEqual(stat.S_IMODE(out.st_mode) & 0o111, 0o111, what)
                    run = self.run_exe(self.path("app"))
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, EXPECTED, b""), what)
                else:
                    self.assertEqual(ib.read_file(self.path("app")).entries[0].data, b"data", what)
                leftovers = {n for n in os.listdir(self.tmp) if not n.startswith("kvt-")} - {
                    "app", "app.ferrule-tmp", "victim", "probe.pl", "lib", "in", "elsewhere"}
                self.assertEqual(leftovers, set(), what)

    def test_output_naming_a_directory_says_so(self):
        self.write("probe.pl", SCRIPT)
        self.write("lib/Integrity/Probe.pm", MODULE)
        os.mkdir(self.path("out"))
        result = self.ferrule("pack", "probe.pl", "-o", "out")
        self.assert_fails(result, 1, mentions=b"out: Is a directory")
        self.assertEqual(os.listdir(self.path("out")), [])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["lib", "out", "probe.pl"])


class InterruptedPackerLeavesNothing(PackedProgram):
    def test_signal_while_perl_compiles(self):
        # The traced compile runs BEGIN blocks: this one says which process it is and waits.
        script = b"BEGIN { open my $f, '>', 'helper.pid.tmp' or die; print $f $$; close $f;" \
                 b" rename 'helper.pid.tmp', 'helper.pid'; sleep 120 }\nprint 1;\n"
        for sig in (signal.SIGINT, signal.SIGTERM):
            what = signal.Signals(sig).name
            with self.subTest(what):
                self.write("slow.pl", script)
                if os.path.exists(self.path("helper.pid")):
                    os.unlink(self.path("helper.pid"))
                packer = subprocess.Popen([FERRULE, "pack", "slow.pl", "-o", "app"], cwd=self.tmp,
                                          env=self.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 120
                while not os.path.exists(self.path("helper.pid")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(self.path("helper.pid")), what)
                helper = int(self.read("helper.pid"))
                self.assertEqual(len(self.work_dirs()), 1, what)
                packer.send_signal(sig)
                self.assertEqual(packer.wait(timeout=60), -sig, what)
                self.assertEqual(self.work_dirs(), [], what)
                with self.assertRaises(ProcessLookupError, msg=what):
                    os.kill(helper, 0)  # the helper perl was ended and reaped
                self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith("app")], what)

    def test_broken_pipe_while_listing(self):
        # `ferrule pack -v ... 2>&1 | head -1`: head leaves after one line; the listing (one
        # line per entry on standard error, over 64 KiB: more than the pipe holds) then meets a
        # closed pipe.
        self.write("probe.pl", SCRIPT)
        self.write("lib/Integrity/Probe.pm", MODULE)
        data_args = []
        for k in range(400):
            name = "d" * 150 + "%03d" % k
            self.write("data/" + name, b"x")
            data_args += ["-a", "data/%s=%s" % (name, name)]
        command = '("$0" pack -v "$@" probe.pl -o app 2>&1; echo $? > status) | head -1 > first-line'
        result = subprocess.run(["sh", "-c", command, FERRULE, *data_args], cwd=self.tmp, env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("status"), b"%d\n" % (128 + signal.SIGPIPE))
        self.assertEqual(self.work_dirs(), [])


class DamagedExecutableDoesNotRun(PackedProgram):
    """One flipped byte anywhere the launcher reads: one line, non-zero status, no output."""

    def flip(self, image, at):
        damaged = bytearray(image)
        damaged[at] ^= 0x01
        self.write("damaged", bytes(damaged))
        os.chmod(self.path("damaged"), 0o755)
        return self.path("damaged")

    def test_one_flipped_byte(self):
        plain = self.pack(out="plain")
        compressed = self.pack("--compress", out="compressed")
        for path in (plain, compressed):
            run = self.run_exe(path)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, EXPECTED, b""), path)

        def in_entry(name, k):
            def where(image, archive):
                entry = next(e for e in archive.entries if e.name == name)
                return archive.start + entry.record_offset + ib.FILE_HEAD_SIZE + k
            return where

        def in_directory_name(name):
            def where(image, archive):
                first_record = min(e.record_offset for e in archive.entries)
                at = image.find(name, archive.start, archive.start + first_record)
                self.assertGreater(at, 0)
                return at + 3
            return where

        def in_checksum_table(image, archive):
            return len(image) - ib.TRAILER_SIZE - 30

        cases = [
            # what, executable, where to flip, what the message names
            ("script", plain, in_entry(b"probe.pl", 40), b"entry 'probe.pl' does not match"),
            ("module", plain, in_entry(b"Integrity/Probe.pm", 60),
             b"entry 'Integrity/Probe.pm' does not match"),
            ("compressed module", compressed, in_entry(b"Integrity/Probe.pm", 10),
             b"entry 'Integrity/Probe.pm' does not match"),
            ("compressed Perl library", compressed, in_entry(b"libperl.so", 100000),
             b"entry 'libperl.so' does not match"),
            ("directory", plain, in_directory_name(b"Integrity/Probe.pm"), b"its archive directory"),
            ("checksum table", plain, in_checksum_table, b"its archive directory"),
        ]
        for what, path, where, mentions in cases:
            with self.subTest(what):
                with open(path, "rb") as f:
                    image = f.read()
                archive = ib.read_file(path)
                self.assertTrue(archive.checksummed, what)
                damaged = self.flip(image, where(image, archive))
                if what == "compressed Perl library":
                    # Extracted once per user: start from a clean TMPDIR so it is read again.
                    for name in os.listdir(self.tmp):
                        if name.startswith("kvt-"):
                            subprocess.run(["rm", "-rf", self.path(name)], check=True)
                run = self.run_exe(damaged)
                self.assertNotEqual(run.returncode, 0, (what, run.stdout, run.stderr))
                self.assertEqual(run.stdout, b"", what)
                self.assertEqual(run.stderr.count(b"\n"), 1, (what, run.stderr))
                self.assertTrue(run.stderr.startswith(b"Error: the executable " + damaged.encode()
                                                      + b" is damaged: "), (what, run.stderr))
                self.assertIn(mentions, run.stderr, what)


class ArchiveWithoutChecksumsRuns(PackedProgram):
    def test_rewritten_by_the_independent_writer(self):
        packed = self.pack("--compress")
        with open(packed, "rb") as f:
            image = f.read()
        archive = ib.read_file(packed)
        launcher = image[:archive.start]
        entries = [ib.Entry(e.name, e.data, compress=bool(e.flags & ib.F_COMPRESSED))
                   for e in archive.entries if e.name != ib.CHECKSUM_ENTRY]
        layouts = [
            (ib.Layout(), None),
            (ib.Layout(buckets=64, scramble_names=True, align_mask=3, records_reversed=True), "native"),
        ]
        for k, (layout, envelope) in enumerate(layouts):
            what = "%r, envelope %s" % (layout, envelope)
            with self.subTest(what):
                path = self.write("old-%d" % k, ib.executable(launcher, ib.write_archive(entries, layout),
                                                              envelope))
                os.chmod(path, 0o755)
                self.assertFalse(ib.read_file(path).checksummed, what)
                run = self.run_exe(path)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, EXPECTED, b""), what)


if __name__ == "__main__":
    unittest.main()
