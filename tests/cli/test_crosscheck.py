#!/usr/bin/env python3
"""Cross-checks `ferrule` against the independent implementation of the archive format:
archives the independent writer makes, in every layout, must list and cat byte-identically
through `ferrule list` and `ferrule cat`; archives `ferrule bundle` makes, with every option,
must parse under the independent (strict) reader into exactly the requested entries."""

import itertools
import os
import random
import stat
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import independent_bfs as ib  # noqa: E402
from cli_harness import FerruleCase  # noqa: E402

# Launcher lengths around page boundaries, so archives start at every kind of offset.
STUB_LENGTHS = (1, 3, 4095, 4096, 4097, 12289, 77)

LONG_FORMAT_NAME_COLUMN = 25  # "%10u %10u %-2s "


def sample_entries():
    """Every storage kind, names of every length 0 to 9 (all paddings), bytes >= 0x80,
    the scramble byte itself in a name, empty contents, and contents that do not compress."""
    rng = random.Random(7)
    module = b"".join(b"sub f%d { return %d }\n" % (i, i) for i in range(20000))
    noise = bytes(rng.randrange(256) for _ in range(5000))
    E = ib.Entry
    return [
        E(b"script.pl", b"print \"hello\\n\";\n", compress=True),
        E(b"lib/Foo/Bar.pm", b"package Foo::Bar;\n1;\n", scramble=True),
        E(b"*", bytes(range(256)) * 3, compress=True, scramble=True),
        E(b"*SETUP", b"# set-up code\n"),
        E(b"", b"the entry with the empty name"),
        E(b"\xff\xb6\x80 x=y", b"", compress=True),
        E(b"a", b"A"),
        E(b"ab", b"", scramble=True),
        E(b"abc", module, compress=True, scramble=True),
        E(b"abcd", noise, compress=True),
        E(b"abcde", b"5"),
        E(b"abcdef", b"6", scramble=True),
        E(b"abcdefg", b"7" * 70, compress=True),
        E(b"abcdefgh", b"8"),
        E(b"abcdefghi", b"9"),
        E(b"UPPER", b"upper case"),
        E(b"upper", b"lower case"),
        E(b"dir/sub dir/file with spaces.pm", bytes(range(255, -1, -1))),
    ]


def storage_flags(entry):
    text = ("z" if entry.flags & ib.F_COMPRESSED else "") + ("s" if entry.flags & ib.F_SCRAMBLED else "")
    return (text or "-").encode()


class IndependentImplementationFollowsTheFormat(unittest.TestCase):
    """The worked examples of the format description, so that the cross-checks below rest
    on an implementation known to agree with it."""

    def test_name_hash_takes_bytes_as_signed(self):
        for name, value in ((b"abc", 112371), (b"", 0), (b"\xff", 0x07FFFFFE)):
            self.assertEqual(ib.name_hash(name), value, name)

    def test_directory_entry_padding(self):
        expected = {0: [n + 2 for n in range(10)],
                    3: [4, 4, 4, 8, 8, 8, 8, 12, 12, 12],
                    7: [8] * 7 + [16] * 3}
        for mask, positions in expected.items():
            self.assertEqual([ib.padded_name_end(n, mask) for n in range(10)], positions, mask)

    def test_envelope_layout(self):
        archive = ib.write_archive([ib.Entry(b"a", b"x")])
        for swap, order in ((False, "<"), (True, ">")):
            env = ib.envelope(archive, swap=swap, payload_offset=40)
            size = struct.unpack(order + "I", env[8:12])[0]
            self.assertEqual(env[:4], b"\x7f\x3a\x5b\xaa")
            self.assertEqual(size, 40 + len(archive))
            self.assertEqual(env[-12:], b"\xbc\x55\x21\xab" + struct.pack(order + "II", 2, size))
            self.assertEqual(len(env), size + 12)
            # Each archive word is masked with e_size's bytes as they stand at offset 8.
            self.assertEqual(bytes(a ^ b for a, b in zip(env[40:44], env[8:12])), archive[:4])


class IndependentArchivesReadThroughFerrule(FerruleCase):
    """Every layout the format allows, written independently, read through `ferrule`."""

    def check_archive(self, path, entries, what):
        expected = ib.read_file(path).entries  # directory order as written
        self.assertEqual(sorted(e.name for e in expected), sorted(e.name for e in entries), what)

        listing = self.ferrule("list", path)
        self.assert_ok(listing, what)
        self.assertEqual(listing.stdout, b"".join(e.name + b"\n" for e in expected), what)

        long_listing = self.ferrule("list", "-l", path)
        self.assert_ok(long_listing, what)
        lines = long_listing.stdout.split(b"\n")
        self.assertEqual(lines.pop(), b"", what)
        total = lines.pop()
        self.assertEqual(total[:LONG_FORMAT_NAME_COLUMN].split(),
                         [b"%d" % sum(len(e.data) for e in expected),
                          b"%d" % sum(e.stored_size for e in expected), b"="], what)
        self.assertEqual(total[LONG_FORMAT_NAME_COLUMN:],
                         b"total of %d %s" % (len(expected), b"entry" if len(expected) == 1 else b"entries"), what)
        self.assertEqual(len(lines), len(expected), what)
        for line, e in zip(lines, expected):
            columns = line[:LONG_FORMAT_NAME_COLUMN].split()
            self.assertEqual(columns, [b"%d" % len(e.data), b"%d" % e.stored_size, storage_flags(e)],
                             "%s: %r" % (what, line))
            self.assertEqual(line[LONG_FORMAT_NAME_COLUMN:], e.name, what)

        for e in entries:
            result = self.ferrule("cat", path, e.name)
            self.assert_ok(result, "%s, cat %r" % (what, e.name))
            self.assertTrue(result.stdout == e.data, "%s: contents of %r differ" % (what, e.name))

        # Case, a prefix and an extension of present names are all absent.
        for absent in (b"uPPER", b"script.p", b"abcdefghij"):
            self.assert_fails(self.ferrule("cat", path, absent), 1, "%s, cat %r" % (what, absent),
                              mentions=b"no entry named")

    def test_every_layout_lists_and_cats_identically(self):
        entries = sample_entries()
        combos = itertools.product((False, True), (False, True), (0, 3, 7), (False, True),
                                   (None, "native", "swapped"))
        for i, (hashed, scramble_names, align, swap, envelope) in enumerate(combos):
            layout = ib.Layout(
                swap=swap,
                buckets=(1, 4, 64)[i % 3] if hashed else 0,
                scramble_names=scramble_names,
                align_mask=align,
                level=(1, 6, 9)[i % 3],
                junk=i % 2 == 1,
                hash_table_first=i % 3 == 0,
                records_reversed=i % 4 in (1, 2),
                dir_gap=(0, 1, 6)[i % 3])
            rng = random.Random(i)
            stub = bytes(rng.randrange(256) for _ in range(STUB_LENGTHS[i % len(STUB_LENGTHS)]))
            archive = ib.write_archive(entries, layout, rng)
            image = ib.executable(stub, archive, envelope, trailer_swap=swap ^ (i % 5 == 0), rng=rng)
            what = "layout %d (%r, envelope %s, stub %d)" % (i, layout, envelope, len(stub))
            with self.subTest(what):
                self.check_archive(self.write("packed-%d" % i, image), entries, what)

    def test_stub_lengths_around_page_boundaries(self):
        entries = sample_entries()[:3]
        archive = ib.write_archive(entries, ib.Layout(buckets=2))
        for length in (1, 2, 4083, 4084, 4085, 4095, 4096, 4097, 8192, 65536 + 5):
            for envelope in (None, "swapped"):
                stub = b"\x7fELF" + b"\x00" * (length - 4) if length >= 4 else b"#" * length
                image = ib.executable(stub, archive, envelope)
                what = "stub of %d bytes, envelope %s" % (length, envelope)
                with self.subTest(what):
                    path = self.write("stub-%d-%s" % (length, envelope), image)
                    result = self.ferrule("cat", path, b"*")
                    self.assert_ok(result, what)
                    self.assertEqual(result.stdout, entries[2].data, what)


class BundleOutputReadsIndependently(FerruleCase):
    """`ferrule bundle` with every option, checked by the independent strict reader."""

    def make_inputs(self):
        rng = random.Random(3)
        files = {
            "main.pl": b"use Foo;\nprint Foo::hi(), \"\\n\";\n",
            "Foo.pm": b"package Foo;\nsub hi { 'hi' }\n1;\n",
            "data=1.bin": bytes(rng.randrange(256) for _ in range(3000)),
            "big.txt": b"compressible line\n" * 10000,
            "empty": b"",
            "setup.pl": b"# set-up\n",
        }
        for name, data in files.items():
            self.write(os.path.join("in", name), data)
        args = [
            "script.pl=in/main.pl",
            "lib/Foo.pm=in/Foo.pm",
            "blob=in/data=1.bin",         # split at the first '='
            "*SETUP=in/setup.pl",
            "*=in/empty",
            "--file", "a=b", "in/big.txt",
            "--entry", "*SCRIPTNAME", "script.pl",
            "--list-item", "*USE", "libA",
            "--list-item", "*USE", "libB",
            b"\xe9t\xe9=in/Foo.pm",        # a name that is not UTF-8
        ]
        expected = [
            (b"script.pl", files["main.pl"]),
            (b"lib/Foo.pm", files["Foo.pm"]),
            (b"blob", files["data=1.bin"]),
            (b"*SETUP", files["setup.pl"]),
            (b"*", b""),
            (b"a=b", files["big.txt"]),
            (b"*SCRIPTNAME", b"script.pl"),
            (b"*USE", b"libA\0libB\0"),
            (b"\xe9t\xe9", files["Foo.pm"]),
        ]
        return args, expected

    STORAGE = (
        ([], set(), set()),
        (["--compress"], "all", set()),
        (["--scramble-contents"], set(), "all"),
        (["--compress=9", "--scramble-contents"], "all", "all"),
        (["--level=1", "--compress-entry", "a=b", "--compress-entry", "*USE",
          "--scramble-entry", "*USE", "--scramble-entry", "script.pl"],
         {b"a=b", b"*USE"}, {b"*USE", b"script.pl"}),
    )

    def test_every_option_combination_reads_back(self):
        args, expected = self.make_inputs()
        names = {name for name, _ in expected}
        combos = itertools.product((False, True), (0, 8), (False, True), (0, 3, 7),
                                   (None, "--envelope", "--envelope=native", "--envelope=swapped"))
        for i, (swap, buckets, scramble_names, align, envelope) in enumerate(combos):
            storage, compressed, scrambled = self.STORAGE[i % len(self.STORAGE)]
            compressed = names if compressed == "all" else compressed
            scrambled = names if scrambled == "all" else scrambled
            stub = None if i % 4 == 3 else bytes([i % 256]) * STUB_LENGTHS[i % len(STUB_LENGTHS)]
            options = list(storage)
            options += ["--swap"] if swap else []
            options += ["--hash=%d" % buckets] if buckets else []
            options += ["--scramble-names"] if scramble_names else []
            options += ["--align=%d" % align] if align else []
            options += [envelope] if envelope else []
            if stub is not None:
                options += ["--stub", self.write("stub-%d" % i, stub)]
            out = "out-%d" % i
            what = "bundle %s" % " ".join(options)
            with self.subTest(what):
                self.assert_ok(self.ferrule("bundle", "-o", out, *options, *args), what)
                read = ib.read_file(self.path(out))
                self.assertEqual(read.swapped, swap, what)
                self.assertEqual(read.buckets, buckets, what)
                self.assertEqual(bool(read.flags & ib.B_SCRAMBLED), scramble_names, what)
                self.assertEqual(read.align_mask, align, what)
                self.assertEqual(read.enveloped, envelope is not None, what)
                if envelope is not None:
                    self.assertEqual(read.envelope_swapped,
                                     envelope == "--envelope=swapped" or (envelope == "--envelope" and swap),
                                     what)
                # The checksum entry the launcher checks entries against, verified by the
                # independent reader byte for byte; the others are the requested ones.
                self.assertTrue(read.checksummed, what)
                got = [(e.name, e.data) for e in read.entries if e.name != ib.CHECKSUM_ENTRY]
                if buckets:
                    self.assertEqual(sorted(got), sorted(expected), what)
                else:
                    self.assertEqual(got, expected, what)
                for e in read.entries:
                    self.assertEqual(bool(e.flags & ib.F_COMPRESSED), e.name in compressed, (what, e.name))
                    self.assertEqual(bool(e.flags & ib.F_SCRAMBLED), e.name in scrambled, (what, e.name))
                image = self.read(out)
                self.assertEqual(image[:read.start], stub or b"", what)
                mode = stat.S_IMODE(os.stat(self.path(out)).st_mode)
                self.assertEqual(mode, 0o755 if stub is not None else 0o644, what)

    def test_bundle_output_reads_back_through_ferrule(self):
        args, expected = self.make_inputs()
        stub = self.write("stub", b"#!/bin/sh\nexit 3\n")
        # Without --stub the output is a bare archive, which list and cat read just the same.
        layouts = ([], ["--hash=4", "--scramble-names", "--swap", "--compress", "--envelope"])
        for options in [["--stub", stub] + layout for layout in layouts] + list(layouts):
            what = "bundle %s" % " ".join(options)
            with self.subTest(what):
                self.assert_ok(self.ferrule("bundle", "-o", "out", *options, *args), what)
                self.assertEqual(ib.read_file(self.path("out")).start,
                                 0 if "--stub" not in options else os.path.getsize(stub), what)
                listing = self.ferrule("list", "out")
                self.assert_ok(listing, what)
                self.assertEqual(sorted(listing.stdout.split(b"\n")[:-1]),
                                 sorted([n for n, _ in expected] + [ib.CHECKSUM_ENTRY]), what)
                for name, data in expected:
                    result = self.ferrule("cat", "out", name)
                    self.assert_ok(result, what)
                    self.assertEqual(result.stdout, data, (what, name))


if __name__ == "__main__":
    unittest.main()
