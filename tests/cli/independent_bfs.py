#!/usr/bin/env python3
"""A second, independent implementation of the Ferrule archive format, written from the
format description alone, for cross-checking the C++ reader and writer.

The writer can produce every layout the format allows (either byte order, hashed or not,
scrambled names, any align mask, compressed and/or scrambled contents, an envelope in
either byte order, any launcher bytes in front) and deliberately uses the freedoms a
reader must tolerate: junk in padding, reserved bytes and unused flag bits, the hash
table before or after the directory, file records in any order.

The reader is strict: it parses a whole file and raises FormatError for anything that
breaks the format's invariants, so it can vouch for the archives `ferrule bundle` writes.
An archive that holds the checksum entry "*CRC32C" must hold it exactly as described
below (`_check_checksums`); the writer never adds one, so it writes archives as they were
before checksums existed.

Only the standard library is used.
"""

import random
import struct
import sys
import zlib
from dataclasses import dataclass, field

MAGIC = b"\xffBFS"
ENVELOPE_MAGIC = b"\x7f\x3a\x5b\xaa"
ENVELOPE_TRAILER_MAGIC = b"\xbc\x55\x21\xab"
VERSION = 2
SCRAMBLE_BYTE = 0xB6
B_SCRAMBLED = 2
B_HASHED = 4
F_COMPRESSED = 1
F_SCRAMBLED = 2
HEADER_SIZE = 32
TRAILER_SIZE = 12
FILE_HEAD_SIZE = 12
BUCKET_SIZE = 8


CHECKSUM_ENTRY = b"*CRC32C"
CHECKSUM_MAGIC = b"\xf3CRC"


class FormatError(ValueError):
    """The bytes break the archive format."""


def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C_TABLE = _crc32c_table()


def crc32c(data, crc=0):
    """CRC32C (Castagnoli), bit-reflected, initial and final value 0xFFFFFFFF."""
    c = crc ^ 0xFFFFFFFF
    table = _CRC32C_TABLE
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def _order(swap):
    """struct prefix for this machine's byte order, or the opposite one."""
    native = "<" if sys.byteorder == "little" else ">"
    if not swap:
        return native
    return ">" if native == "<" else "<"


def scramble(data):
    return bytes(b ^ SCRAMBLE_BYTE for b in data)


def name_hash(name):
    """h = h*33 + c over the name's bytes taken as signed chars, then h += h >> 5 (mod 2^32)."""
    h = 0
    for b in name:
        c = b - 256 if b >= 128 else b
        h = (h * 33 + c) & 0xFFFFFFFF
    return (h + (h >> 5)) & 0xFFFFFFFF


def padded_name_end(name_length, align_mask):
    """Offset of d_file_offset inside a directory entry."""
    p = 2 + name_length
    if p & align_mask:
        step = align_mask + 1
        p = (p // step + 1) * step
    return p


@dataclass
class Entry:
    name: bytes
    data: bytes
    compress: bool = False
    scramble: bool = False


@dataclass
class Layout:
    """Writer choices the reader must not depend on."""
    swap: bool = False            # byte order opposite to this machine's
    buckets: int = 0              # 0: no hash table; else a power of two
    scramble_names: bool = False
    align_mask: int = 0
    level: int = 6                # zlib level
    junk: bool = False            # junk in padding, spare flag bits and unread fields
    hash_table_first: bool = False  # hash table between header and directory
    records_reversed: bool = False  # file records in reverse directory order
    dir_gap: int = 0              # bytes of filler between header and directory


def _directory_order(entries, layout):
    """Directory order: given order without a hash table; grouped by bucket with one."""
    if not layout.buckets:
        return list(entries), []
    mask = layout.buckets - 1
    by_bucket = [[] for _ in range(layout.buckets)]
    for e in entries:
        by_bucket[name_hash(e.name) & mask].append(e)
    # Buckets in descending index order, to show the reader follows the table, not a rule.
    ordered, spans = [], [None] * layout.buckets
    for index in reversed(range(layout.buckets)):
        spans[index] = (len(ordered), len(by_bucket[index]))
        ordered.extend(by_bucket[index])
    return ordered, spans


def _stored(entry, level):
    data = scramble(entry.data) if entry.scramble else entry.data
    if entry.compress:
        data = zlib.compress(data, level)
    return data


def write_archive(entries, layout=None, rng=None):
    """The archive bytes, header first; b_size is a multiple of 4."""
    layout = layout or Layout()
    rng = rng or random.Random(0)
    o = _order(layout.swap)
    if layout.buckets and layout.buckets & (layout.buckets - 1):
        raise ValueError("bucket count must be a power of two")
    if layout.align_mask & (layout.align_mask + 1):
        raise ValueError("align mask must be one less than a power of two")

    def filler(n):
        return bytes(rng.randrange(256) for _ in range(n)) if layout.junk else bytes(n)

    ordered, spans = _directory_order(entries, layout)
    hash_size = layout.buckets * BUCKET_SIZE

    # Directory entries, without d_file_offset yet.
    dir_parts = []
    for e in ordered:
        stored_name = scramble(e.name) if layout.scramble_names else e.name
        p = padded_name_end(len(e.name), layout.align_mask)
        dir_parts.append(struct.pack(o + "H", len(e.name)) + stored_name + filler(p - 2 - len(e.name)))
    dir_size = sum(len(d) + 4 for d in dir_parts)

    pos = HEADER_SIZE + layout.dir_gap
    if layout.hash_table_first and layout.buckets:
        hash_offset = pos
        pos += hash_size
        dir_offset = pos
        pos += dir_size
    else:
        dir_offset = pos
        pos += dir_size
        hash_offset = pos
        pos += hash_size
    if dir_offset > 0xFFFF:
        raise ValueError("directory does not start within the first 65535 bytes")

    entry_offsets = []
    at = dir_offset
    for d in dir_parts:
        entry_offsets.append(at)
        at += len(d) + 4

    records = {}
    record_order = list(reversed(ordered)) if layout.records_reversed else ordered
    blob = bytearray()
    for e in record_order:
        if layout.junk:
            blob += filler(rng.randrange(4))
        flags = (F_COMPRESSED if e.compress else 0) | (F_SCRAMBLED if e.scramble else 0)
        if layout.junk:
            flags |= 0x10 | 0x100   # bits nobody interprets
        stored = _stored(e, layout.level)
        records[id(e)] = pos + len(blob)
        blob += struct.pack(o + "III", len(e.data), len(stored), flags) + stored
    size = pos + len(blob)
    tail = (-size) % 4
    blob += filler(tail)
    size += tail

    flags = (B_SCRAMBLED if layout.scramble_names else 0) | (B_HASHED if layout.buckets else 0)
    if layout.junk:
        flags |= 0x1 | 0x80
    out = bytearray()
    out += MAGIC + struct.pack(o + "IIII", VERSION, size, len(ordered), flags)
    out += struct.pack(o + "HH", dir_offset, layout.align_mask)
    out += struct.pack(o + "II", hash_offset if layout.buckets else (rng.randrange(1 << 32) if layout.junk else 0),
                       layout.buckets - 1 if layout.buckets else (rng.randrange(1 << 32) if layout.junk else 0))
    out += filler(layout.dir_gap)

    dir_bytes = bytearray()
    for e, d in zip(ordered, dir_parts):
        dir_bytes += d + struct.pack(o + "I", records[id(e)])
    hash_bytes = bytearray()
    for span in spans:
        first, count = span
        if count:
            hash_bytes += struct.pack(o + "II", entry_offsets[first], count)
        else:
            # An empty bucket's offset is never read: make it point nowhere.
            hash_bytes += struct.pack(o + "II", 0xFFFFFFF0 if layout.junk else 0, 0)
    if layout.hash_table_first:
        out += hash_bytes + dir_bytes
    else:
        out += dir_bytes + hash_bytes
    out += blob
    assert len(out) == size, (len(out), size)
    return bytes(out)


def envelope(archive, swap=False, payload_offset=None, rng=None):
    """The enveloped form of `archive`, its own trailer included."""
    rng = rng or random.Random(0)
    if len(archive) % 4:
        raise ValueError("an enveloped archive's size must be a multiple of 4")
    if payload_offset is None:
        payload_offset = rng.randrange(32, 157, 4)
    if payload_offset % 4 or not 32 <= payload_offset <= 156:
        raise ValueError("payload offset must be a multiple of 4 from 32 to 156")
    o = _order(swap)
    e_size = payload_offset + len(archive)
    size_bytes = struct.pack(o + "I", e_size)
    mask = struct.unpack("<I", size_bytes)[0]
    head = ENVELOPE_MAGIC + struct.pack(o + "I", VERSION) + size_bytes + struct.pack(o + "H", payload_offset)
    head += bytes(rng.randrange(256) for _ in range(payload_offset - len(head)))
    words = struct.unpack("<%dI" % (len(archive) // 4), archive)
    masked = struct.pack("<%dI" % len(words), *(w ^ mask for w in words))
    return head + masked + ENVELOPE_TRAILER_MAGIC + struct.pack(o + "II", VERSION, e_size)


def plain_trailer(archive_size, swap=False):
    return MAGIC + struct.pack(_order(swap) + "II", VERSION, archive_size)


def executable(stub, archive, envelope_order=None, trailer_swap=False, rng=None):
    """stub + archive + trailer, or stub + envelope (with its trailer) when envelope_order
    is 'native' or 'swapped'."""
    if envelope_order is None:
        return stub + archive + plain_trailer(len(archive), trailer_swap)
    return stub + envelope(archive, swap=(envelope_order == "swapped"), rng=rng)


# --------------------------------------------------------------------------------------
# Reader


@dataclass
class ReadEntry:
    name: bytes
    data: bytes
    flags: int
    unpacked_size: int
    stored_size: int
    record_offset: int = 0


@dataclass
class ReadArchive:
    start: int                    # file offset of the archive (or of the envelope)
    enveloped: bool
    envelope_swapped: bool
    swapped: bool
    flags: int
    align_mask: int
    buckets: int
    entries: list = field(default_factory=list)
    checksummed: bool = False     # holds a "*CRC32C" entry, and every checksum matched


def _need(cond, what):
    if not cond:
        raise FormatError(what)


def _version_order(raw, what):
    """struct prefix that reads a stored version field as 2."""
    for o in ("<", ">"):
        if struct.unpack(o + "I", raw)[0] == VERSION:
            return o
    raise FormatError("bad %s version" % what)


def _unmask(envelope_bytes):
    _need(envelope_bytes[:4] == ENVELOPE_MAGIC, "bad envelope magic")
    o = _version_order(envelope_bytes[4:8], "envelope")
    e_size = struct.unpack(o + "I", envelope_bytes[8:12])[0]
    payload = struct.unpack(o + "H", envelope_bytes[12:14])[0]
    _need(e_size == len(envelope_bytes), "envelope size disagrees with its trailer")
    _need(payload % 4 == 0 and 32 <= payload <= 156, "bad payload offset")
    _need((e_size - payload) % 4 == 0, "enveloped archive is not whole words")
    mask = struct.unpack("<I", envelope_bytes[8:12])[0]
    body = envelope_bytes[payload:]
    words = struct.unpack("<%dI" % (len(body) // 4), body)
    return struct.pack("<%dI" % len(words), *(w ^ mask for w in words)), o != _order(False)


def read_archive_bytes(a):
    """Parse a bare archive (header first) and check every invariant."""
    _need(len(a) >= HEADER_SIZE and a[:4] == MAGIC, "bad header magic")
    o = _version_order(a[4:8], "header")
    size, count, flags, dir_offset, align_mask, hash_offset, hash_mask = struct.unpack(
        o + "IIIHHII", a[8:HEADER_SIZE])
    _need(size == len(a), "b_size %d disagrees with the archive's %d bytes" % (size, len(a)))
    _need(align_mask & (align_mask + 1) == 0, "bad align mask")
    scrambled = bool(flags & B_SCRAMBLED)

    def u32(at):
        _need(at + 4 <= size, "field past the end")
        return struct.unpack(o + "I", a[at:at + 4])[0]

    entries, entry_offsets = [], []
    at = dir_offset
    for _ in range(count):
        _need(at + 2 <= size, "directory past the end")
        n = struct.unpack(o + "H", a[at:at + 2])[0]
        p = padded_name_end(n, align_mask)
        _need(at + p + 4 <= size, "directory entry past the end")
        name = a[at + 2:at + 2 + n]
        if scrambled:
            name = scramble(name)
        rec = u32(at + p)
        _need(rec >= HEADER_SIZE and rec + FILE_HEAD_SIZE <= size, "file record outside the archive")
        unpacked, stored, fflags = struct.unpack(o + "III", a[rec:rec + FILE_HEAD_SIZE])
        _need(rec + FILE_HEAD_SIZE + stored <= size, "stored data past the end")
        data = a[rec + FILE_HEAD_SIZE:rec + FILE_HEAD_SIZE + stored]
        if fflags & F_COMPRESSED:
            try:
                data = zlib.decompress(data)
            except zlib.error as e:
                raise FormatError("bad zlib stream: %s" % e)
        _need(len(data) == unpacked, "contents are %d bytes, not %d" % (len(data), unpacked))
        if fflags & F_SCRAMBLED:
            data = scramble(data)
        entry_offsets.append(at)
        entries.append(ReadEntry(name, data, fflags, unpacked, stored, rec))
        at += p + 4

    buckets = 0
    if flags & B_HASHED:
        buckets = hash_mask + 1
        _need(hash_offset + buckets * BUCKET_SIZE <= size, "hash table past the end")
        covered = 0
        index_of = {off: i for i, off in enumerate(entry_offsets)}
        for b in range(buckets):
            first, n = struct.unpack(o + "II", a[hash_offset + 8 * b:hash_offset + 8 * b + 8])
            if n == 0:
                continue
            _need(first in index_of, "bucket %d does not point at a directory entry" % b)
            i = index_of[first]
            _need(i + n <= len(entries), "bucket %d runs past the directory" % b)
            for e in entries[i:i + n]:
                _need(name_hash(e.name) & hash_mask == b, "entry %r in the wrong bucket" % e.name)
            covered += n
        _need(covered == len(entries), "hash table covers %d of %d entries" % (covered, len(entries)))
    checksummed = any(e.name == CHECKSUM_ENTRY for e in entries)
    if checksummed:
        _check_checksums(a, o, entries)
    return o != _order(False), flags, align_mask, buckets, entries, checksummed


def _check_checksums(a, o, entries):
    """The "*CRC32C" entry: stored plain, its record last and ending the archive; its
    contents are (record offset, CRC32C of the record's 12-byte head and stored bytes) for
    every other entry in record order, then N, L, CRC32C of the archive's bytes [0, L) (L:
    the first record's offset), CRC32C of the contents before this field, the magic."""
    table = next(e for e in entries if e.name == CHECKSUM_ENTRY)
    _need(table.flags & (F_COMPRESSED | F_SCRAMBLED) == 0, "checksum table stored packed")
    _need(table.record_offset + FILE_HEAD_SIZE + table.stored_size == len(a),
          "checksum table does not end the archive")
    data = table.data
    _need(len(data) >= 20 and (len(data) - 20) % 8 == 0, "checksum table of a bad size")
    count, covered, dir_crc, table_crc = struct.unpack(o + "IIII", data[-20:-4])
    _need(data[-4:] == CHECKSUM_MAGIC, "checksum table without its magic")
    _need(crc32c(data[:-8]) == table_crc, "checksum table's own checksum differs")
    others = sorted((e for e in entries if e is not table), key=lambda e: e.record_offset)
    _need(count == len(others) and len(data) == 20 + 8 * count, "checksum table count differs")
    _need(covered == min(e.record_offset for e in entries), "directory checksum covers %d bytes" % covered)
    _need(crc32c(a[:covered]) == dir_crc, "directory checksum differs")
    for k, e in enumerate(others):
        at, crc = struct.unpack(o + "II", data[8 * k:8 * k + 8])
        _need(at == e.record_offset, "checksum pair %d names offset %d, not %d" % (k, at, e.record_offset))
        record = a[at:at + FILE_HEAD_SIZE + e.stored_size]
        _need(crc32c(record) == crc, "checksum of %r differs" % e.name)


def read_file_bytes(data):
    """Parse a whole file that ends with an archive (plain or enveloped) and its trailer."""
    _need(len(data) >= TRAILER_SIZE, "shorter than a trailer")
    trailer_pos = len(data) - TRAILER_SIZE
    t = data[trailer_pos:]
    _need(t[:4] in (MAGIC, ENVELOPE_TRAILER_MAGIC), "no trailer")
    o = _version_order(t[4:8], "trailer")
    t_size = struct.unpack(o + "I", t[8:12])[0]
    _need(t_size <= trailer_pos, "trailer size too large")
    start = trailer_pos - t_size
    body = data[start:trailer_pos]
    enveloped = t[:4] == ENVELOPE_TRAILER_MAGIC
    envelope_swapped = False
    if enveloped:
        body, envelope_swapped = _unmask(body)
    swapped, flags, align_mask, buckets, entries, checksummed = read_archive_bytes(body)
    return ReadArchive(start, enveloped, envelope_swapped, swapped, flags, align_mask, buckets, entries,
                       checksummed)


def read_file(path):
    with open(path, "rb") as f:
        return read_file_bytes(f.read())


def main(argv):
    """`independent_bfs.py FILE`: list a file's entries, for looking at an archive by hand."""
    if len(argv) != 2:
        sys.stderr.write("usage: independent_bfs.py FILE\n")
        return 2
    try:
        archive = read_file(argv[1])
    except (OSError, FormatError) as e:
        sys.stderr.write("independent_bfs.py: %s: %s\n" % (argv[1], e))
        return 1
    out = sys.stdout.buffer
    for e in archive.entries:
        out.write(b"%10d %10d %4x " % (e.unpacked_size, e.stored_size, e.flags) + e.name + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
