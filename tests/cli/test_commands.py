#!/usr/bin/env python3
"""The `ferrule` command line as a user meets it: help and version, usage errors (exit 2),
failures (exit 1, one line on standard error, never a crash) on missing, foreign, truncated
and damaged files, absent and unreadable entries, and what `bundle` does with its output."""

import os
import random
import stat
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import independent_bfs as ib  # noqa: E402
from cli_harness import FerruleCase  # noqa: E402

STUB = b"#!/bin/sh\necho launcher\n"


def small_entries():
    return [
        ib.Entry(b"main.pl", b"print 1;\n" * 50, compress=True),
        ib.Entry(b"*SETUP", b"setup code\n", scramble=True),
        ib.Entry(b"Lib.pm", b"package Lib; 1;\n"),
    ]


def packed_image(layout=None, stub=STUB, envelope=None):
    return ib.executable(stub, ib.write_archive(small_entries(), layout or ib.Layout()), envelope)


class HelpAndVersion(FerruleCase):
    def test_help_and_version_go_to_stdout_and_exit_0(self):
        cases = [
            (["--help"], b"Usage: ferrule VERB"),
            (["-h"], b"Usage: ferrule VERB"),
            (["list", "--help"], b"Usage: ferrule list"),
            (["list", "FILE", "-h"], b"Usage: ferrule list"),
            (["cat", "--help"], b"Usage: ferrule cat"),
            (["bundle", "--help"], b"Usage: ferrule bundle"),
            (["bundle", "-o", "x", "--bogus", "--help"], b"Usage: ferrule bundle"),
            (["--version"], b"ferrule "),
        ]
        for args, starts in cases:
            with self.subTest(args=args):
                result = self.ferrule(*args)
                self.assert_ok(result, str(args))
                self.assertTrue(result.stdout.startswith(starts), result.stdout[:100])
        self.assertFalse(os.path.exists(self.path("x")))

    def test_main_help_lists_every_verb(self):
        out = self.ferrule("--help").stdout
        for verb in (b"list", b"cat", b"bundle"):
            self.assertIn(b"\n  " + verb + b" ", out)


class UsageErrors(FerruleCase):
    def test_malformed_command_lines_exit_2_and_write_nothing(self):
        self.write("in", b"x")
        cases = [
            [],
            ["frobnicate"],
            ["list"],
            ["list", "a", "b"],
            ["list", "--bogus", "f"],
            ["cat"],
            ["cat", "f"],
            ["cat", "f", "n", "extra"],
            ["cat", "--bogus", "f", "n"],
            ["bundle"],
            ["bundle", "a=in"],
            ["bundle", "-o"],
            ["bundle", "-o", "out", "no-equals-sign"],
            ["bundle", "-o", "out", "--hash=3", "a=in"],
            ["bundle", "-o", "out", "--hash=0", "a=in"],
            ["bundle", "-o", "out", "--hash=eight", "a=in"],
            ["bundle", "-o", "out", "--align=5", "a=in"],
            ["bundle", "-o", "out", "--align=65536", "a=in"],
            ["bundle", "-o", "out", "--compress=0", "a=in"],
            ["bundle", "-o", "out", "--compress=10", "a=in"],
            ["bundle", "-o", "out", "--envelope=sideways", "a=in"],
            ["bundle", "-o", "out", "--swap=yes", "a=in"],
            ["bundle", "-o", "out", "--compress-entry", "nosuch", "a=in"],
            ["bundle", "-o", "out", "--scramble-entry", "nosuch", "a=in"],
            ["bundle", "-o", "out", "a=in", "a=in"],
            ["bundle", "-o", "out", "a=in", "--entry", "a", "text"],
            ["bundle", "-o", "out", "--list-item", "a", "x", "a=in"],
            ["bundle", "-o", "out", "--entry", "a"],
            ["bundle", "-o", "out", "--stub"],
            ["bundle", "-o", "out", "--frobnicate", "a=in"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.ferrule(*args)
                self.assert_fails(result, 2, str(args), mentions=b"--help")
                self.assertEqual(result.stdout, b"")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["in"])

    def test_double_dash_ends_options(self):
        self.write("-in", b"dash")
        self.assert_ok(self.ferrule("bundle", "-o", "out", "--stub", self.write("stub", STUB),
                                    "--", "-name=-in"))
        result = self.ferrule("cat", "--", "out", "-name")
        self.assert_ok(result)
        self.assertEqual(result.stdout, b"dash")


class UnreadableFiles(FerruleCase):
    def check_rejected(self, path, what, mentions=b"not a Ferrule archive"):
        for args in (["list", path], ["list", "-l", path], ["cat", path, "main.pl"]):
            result = self.ferrule(*args)
            self.assert_fails(result, 1, "%s: %s" % (what, args), mentions=mentions)
            self.assertEqual(result.stdout, b"", what)

    def test_missing_files_and_directories(self):
        self.check_rejected(self.path("absent"), "absent", b"No such file or directory")
        os.mkdir(self.path("dir"))
        self.check_rejected(self.path("dir"), "directory", b"Is a directory")

    def test_files_without_an_archive(self):
        rng = random.Random(11)
        cases = {
            "empty": b"",
            "eleven bytes": b"x" * 11,
            "text without a trailer": b"#!/usr/bin/perl\nprint 'hello';\n" * 20,
            "trailer magic, bad version": STUB + ib.MAGIC + struct.pack("<II", 3, 4),
            "trailer pointing before the file": STUB + ib.plain_trailer(1 << 20),
            "trailer pointing at a non-archive": STUB * 4 + ib.plain_trailer(len(STUB)),
            "envelope trailer over garbage": STUB * 40 + ib.ENVELOPE_TRAILER_MAGIC + struct.pack("<II", 2, 64),
        }
        for size in (12, 100, 4096, 70000):
            cases["%d random bytes" % size] = bytes(rng.randrange(256) for _ in range(size))
        for what, data in cases.items():
            with self.subTest(what):
                self.check_rejected(self.write(what, data), what)

    def test_every_truncation_of_an_archive_is_rejected(self):
        for envelope in (None, "native"):
            image = packed_image(ib.Layout(buckets=2), envelope=envelope)
            with self.subTest(envelope=envelope):
                for cut in range(0, len(image), 7):
                    path = self.write("cut", image[:cut])
                    self.assert_fails(self.ferrule("list", path), 1, "cut at %d" % cut,
                                      mentions=b"not a Ferrule archive")

    def test_archive_cut_short_behind_an_intact_trailer_is_rejected(self):
        archive = ib.write_archive(small_entries(), ib.Layout(align_mask=3))
        for keep in range(0, len(archive), 5):
            path = self.write("short", STUB + archive[:keep] + ib.plain_trailer(keep))
            self.assert_fails(self.ferrule("list", path), 1, "kept %d" % keep,
                              mentions=b"not a Ferrule archive")

    def test_archive_at_the_first_byte_lists_and_cats_like_a_packed_one(self):
        # A bare archive (what `bundle` writes without --stub) reads exactly as the same
        # archive behind a launcher does, plain or enveloped, in either byte order.
        entries = small_entries()
        for swap, envelope in ((False, None), (True, None), (False, "native"), (True, "swapped")):
            archive = ib.write_archive(entries, ib.Layout(swap=swap, buckets=2))
            bare = ib.executable(b"", archive, envelope, trailer_swap=swap)
            packed = ib.executable(STUB, archive, envelope, trailer_swap=swap)
            what = "swap %s, envelope %s" % (swap, envelope)
            with self.subTest(what):
                self.assertEqual(ib.read_file_bytes(bare).start, 0, what)
                bare_path, packed_path = self.write("bare", bare), self.write("packed", packed)
                for args in (["list"], ["list", "-l"]):
                    listing = self.ferrule(*args, bare_path)
                    self.assert_ok(listing, "%s: %s" % (what, args))
                    self.assertEqual(listing.stdout, self.ferrule(*args, packed_path).stdout, what)
                self.assertEqual(self.ferrule("list", bare_path).stdout,
                                 b"".join(e.name + b"\n" for e in ib.read_file_bytes(bare).entries), what)
                for e in entries:
                    result = self.ferrule("cat", bare_path, e.name)
                    self.assert_ok(result, "%s, cat %r" % (what, e.name))
                    self.assertTrue(result.stdout == e.data, "%s: contents of %r differ" % (what, e.name))
                self.assert_fails(self.ferrule("cat", bare_path, "absent"), 1, what, mentions=b"no entry named")

    def test_bare_archives_that_are_damaged_are_still_rejected(self):
        archive = ib.write_archive(small_entries(), ib.Layout(align_mask=3))
        bare = archive + ib.plain_trailer(len(archive))
        cases = {
            "trailer size one past its position": archive + ib.plain_trailer(len(archive) + 1),
            "a trailer alone": ib.plain_trailer(0),
            "header magic damaged": b"X" + bare[1:],
            "archive cut short behind its trailer": archive[:-8] + ib.plain_trailer(len(archive) - 8),
            "envelope cut short behind its trailer": ib.envelope(archive)[4:],
        }
        for cut in range(0, len(bare), 11):
            cases["cut at %d" % cut] = bare[:cut]
        for what, data in cases.items():
            with self.subTest(what):
                self.check_rejected(self.write("damaged", data), what)


class DamagedArchives(FerruleCase):
    def patch_u32(self, image, offset, value):
        return image[:offset] + struct.pack("<I", value) + image[offset + 4:]

    def record_offset(self, image, index):
        """File offset of entry `index`'s file record in a native, unhashed, unaligned archive."""
        archive_start = len(STUB)
        at = archive_start + struct.unpack("<H", image[archive_start + 20:archive_start + 22])[0]
        for _ in range(index):
            at += 2 + struct.unpack("<H", image[at:at + 2])[0] + 4
        name_length = struct.unpack("<H", image[at:at + 2])[0]
        return archive_start + struct.unpack("<I", image[at + 2 + name_length:at + 6 + name_length])[0]

    def test_entries_that_cannot_be_unpacked(self):
        image = packed_image()
        stored_record = self.record_offset(image, 2)        # Lib.pm, stored
        compressed_record = self.record_offset(image, 0)    # main.pl, compressed
        cases = {
            "stored data marked compressed": self.patch_u32(image, stored_record + 8, ib.F_COMPRESSED),
            "stream one byte short of its size": self.patch_u32(
                image, compressed_record, len(small_entries()[0].data) + 1),
            "stream longer than its size": self.patch_u32(
                image, compressed_record, len(small_entries()[0].data) - 1),
            "forged huge size": self.patch_u32(image, compressed_record, 0xFFFFFFF0),
        }
        name = {"stored data marked compressed": b"Lib.pm"}
        for what, data in cases.items():
            with self.subTest(what):
                path = self.write("damaged", data)
                self.assert_ok(self.ferrule("list", "-l", path), what)
                result = self.ferrule("cat", path, name.get(what, b"main.pl"))
                self.assert_fails(result, 1, what, mentions=b"cannot be unpacked")
                self.assertEqual(result.stdout, b"", what)

    def test_directory_shorter_than_its_count(self):
        image = packed_image()
        count_at = len(STUB) + 12
        path = self.write("damaged", self.patch_u32(image, count_at, 1000))
        self.assert_fails(self.ferrule("list", path), 1, mentions=b"damaged archive")

    def test_random_damage_never_crashes(self):
        # Bytes flipped anywhere in the archive: each run either succeeds or fails cleanly.
        rng = random.Random(5)
        layouts = [ib.Layout(), ib.Layout(buckets=4, scramble_names=True, align_mask=7, swap=True)]
        for round_ in range(120):
            image = bytearray(packed_image(layouts[round_ % 2], envelope=None if round_ % 3 else "native"))
            for _ in range(rng.randrange(1, 4)):
                image[rng.randrange(len(STUB), len(image) - 12)] = rng.randrange(256)
            path = self.write("damaged", bytes(image))
            for args in (["list", "-l", path], ["cat", path, "main.pl"], ["cat", path, "*SETUP"]):
                result = self.ferrule(*args)
                what = "round %d %s" % (round_, args[0])
                self.assertIn(result.returncode, (0, 1), "%s: %r" % (what, result.stderr[-2000:]))
                if result.returncode == 1:
                    self.assert_fails(result, 1, what)


class CatBehaviour(FerruleCase):
    def test_absent_names_exit_1_with_one_escaped_line(self):
        path = self.write("app", packed_image(ib.Layout(buckets=8)))
        for name in (b"MAIN.PL", b"main.p", b"main.pl ", b"two\nlines", b"x" * 70000):
            with self.subTest(name=name[:20]):
                result = self.ferrule("cat", path, name)
                self.assert_fails(result, 1, repr(name[:20]), mentions=b"no entry named")
                self.assertEqual(result.stdout, b"")

    def test_contents_are_written_unchanged(self):
        path = self.write("app", packed_image(ib.Layout(scramble_names=True)))
        for entry in small_entries():
            result = self.ferrule("cat", path, entry.name)
            self.assert_ok(result)
            self.assertEqual(result.stdout, entry.data)


class BundleBehaviour(FerruleCase):
    def test_empty_bundle_lists_only_its_checksum_entry(self):
        self.assert_ok(self.ferrule("bundle", "-o", "out", "--stub", self.write("stub", STUB)))
        result = self.ferrule("list", "out")
        self.assert_ok(result)
        self.assertEqual(result.stdout, b"*CRC32C\n")

    def test_failed_bundle_leaves_existing_output_alone(self):
        self.write("out", b"previous contents")
        self.write("in", b"data")
        cases = [
            (["bundle", "-o", "out", "a=in", "b=missing"], b"missing: No such file or directory"),
            (["bundle", "-o", "out", "--stub", "missing", "a=in"], b"missing: No such file or directory"),
            (["bundle", "-o", "out", "a=."], b"Is a directory"),
            (["bundle", "-o", "out", "--file", "x" * 70000, "in"], b"cannot write this archive"),
        ]
        for args, mentions in cases:
            with self.subTest(args=args[:4]):
                self.assert_fails(self.ferrule(*args), 1, str(args[:4]), mentions=mentions)
                self.assertEqual(self.read("out"), b"previous contents")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["in", "out"])

    def test_output_into_missing_directory_fails(self):
        self.write("in", b"data")
        self.assert_fails(self.ferrule("bundle", "-o", "no/such/dir/out", "a=in"), 1,
                          mentions=b"No such file or directory")

    def test_output_replaces_a_file_and_gets_its_mode(self):
        self.write("in", b"data")
        self.write("out", b"old")
        os.chmod(self.path("out"), 0o600)
        self.assert_ok(self.ferrule("bundle", "-o", "out", "--stub", self.write("stub", STUB), "a=in"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out")).st_mode), 0o755)
        self.assertTrue(self.read("out").startswith(STUB))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["in", "out", "stub"])


if __name__ == "__main__":
    unittest.main()
