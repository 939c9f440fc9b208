// The archive writer. Layout: header, directory (from offset 32), hash table, file records
// (each 4-byte aligned), zero padding to a multiple of 4; with checksums, the "*CRC32C"
// record last (bfs_checksum.h). With a hash table the directory is
// ordered by bucket, keeping the input order within a bucket, so the output depends only on
// the input.
#include "bfs_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <libdeflate.h>

#include "bfs.h"
#include "bfs_checksum.h"
#include "bfs_envelope_layout.h"
#include "bfs_format.h"

namespace bfs {
namespace {

using format::store_u16;
using format::store_u32;

// Every size and offset the writer stores is a 32-bit field, so checking against this cap before
// storing keeps each later narrowing cast lossless.
constexpr std::uint64_t max_archive_size = 0xFFFFFFFCull;  // below 4 GiB, a multiple of 4

// Rounds up to the next multiple of 4 by adding 3 and clearing the low two bits: 37 becomes 40,
// and 40 stays 40.
std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Zero is excluded explicitly; otherwise n & (n - 1) clears the lowest set bit, so 16 & 15 is 0
// but 12 & 11 is 8.
bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// XORs every byte with one fixed byte, so applying it twice restores the input; it is used for
// both contents and names.
void scramble(std::string& bytes) {
    for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ BFS_SCRAMBLE_BYTE);
}

// Deleter for the compressor's unique_ptr, so the compressor is freed whether write returns or
// throws.
struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// The bytes stored after an entry's 12-byte record head, when they differ from the entry's
// own (an entry stored as is is copied straight from its data). Compressed entries are zlib
// streams (libdeflate's compressor: at the same level as zlib's about 2.5 times as fast, and
// no larger).
std::string stored_data(const WriterEntry& entry, Compressor& compressor, int level) {
    // Works on a copy, so the caller's entry keeps its plain contents.
    std::string plain = entry.data;
    // Scrambling comes before compression, so a compressed and scrambled entry inflates to the
    // scrambled bytes.
    if (entry.scramble) scramble(plain);
    if (!entry.compress) return plain;
    // The compressor lives in the caller's pointer and is allocated on first use, then reused for
    // every later compressed entry.
    if (compressor == nullptr) {
        compressor.reset(libdeflate_alloc_compressor(level));
        if (compressor == nullptr) throw std::bad_alloc();
    }
    // The buffer is sized to libdeflate's worst-case bound for this input, so the output cannot
    // run out of room.
    std::string packed(libdeflate_zlib_compress_bound(compressor.get(), plain.size()), '\0');
    const std::size_t length = libdeflate_zlib_compress(compressor.get(), plain.data(),
                                                        plain.size(), packed.data(), packed.size());
    // A zero length is libdeflate's failure result.
    if (length == 0) throw std::runtime_error("cannot compress entry " + entry.name);
    packed.resize(length);
    packed.shrink_to_fit();  // the bound is about the plain size: do not hold it per entry
    return packed;
}

// Runs on every entry, including the checksum table entry, before any offset is computed or any
// output is allocated.
void check_inputs(const std::vector<const WriterEntry*>& entries, const WriterOptions& options) {
    if (options.hash_buckets != 0 && !power_of_two(options.hash_buckets))
        throw std::invalid_argument("the hash bucket count must be a power of two");
    // The mask is widened to 64 bits first, so 0xFFFF gives 0x10000 instead of wrapping to 0. A
    // mask of 0 gives 1 and is accepted; 7 gives 8 and is accepted; 6 gives 7 and is rejected.
    if (!power_of_two(std::uint64_t{options.align_mask} + 1))
        throw std::invalid_argument("the align mask must be one less than a power of two");
    if (options.compress_level < 1 || options.compress_level > 9)
        throw std::invalid_argument("the compression level must be 1 to 9");
    if (entries.size() > UINT32_MAX) throw std::invalid_argument("too many entries");
    std::unordered_set<std::string_view> names;
    for (const WriterEntry* entry : entries) {
        const WriterEntry& e = *entry;
        // Name lengths are stored in 16 bits; the message quotes only the first 64 bytes of the
        // name.
        if (e.name.size() > 0xFFFF)
            throw std::invalid_argument("entry name longer than 65535 bytes: " +
                                        e.name.substr(0, 64) + "...");
        // Rejects a single oversized entry early; the total size is checked while the records are
        // laid out.
        if (e.data.size() > max_archive_size)
            throw std::invalid_argument("entry too large for an archive: " + e.name);
        // The views point into the entries' own names, which outlive the set.
        if (!names.insert(e.name).second)
            throw std::invalid_argument("duplicate entry name: " + e.name);
    }
}

}  // namespace

// Bucketing always uses the plain name, even when names are written scrambled.
std::uint32_t hash_name(std::string_view name) { return format::name_hash(name); }

namespace {

// `release`: the contents of the given entries, which the writer empties once stored (null:
// leaves them).
std::vector<std::uint8_t> write(std::span<const WriterEntry> given, std::string* const* release,
                                const WriterOptions& options) {
    // With checksums, the "*CRC32C" entry joins the others; its contents are filled in last.
    const std::size_t given_count = given.size();
    // Local placeholder for the checksum table. `all` points both at it and at the caller's
    // entries, so all of them must outlive this function.
    WriterEntry table_entry;
    std::vector<const WriterEntry*> all;
    all.reserve(given_count + 1);
    for (const WriterEntry& e : given) all.push_back(&e);
    if (options.checksums) {
        table_entry.name = checksum_entry_name;
        // Zero-filled at its final size: 8 bytes per given entry (offset and CRC pair) plus the
        // footer. Its record's offset and size are therefore fixed before the real contents exist;
        // with 3 entries the data is 24 bytes plus the footer.
        table_entry.data.assign(8 * given_count + checksum_footer_size, '\0');
        all.push_back(&table_entry);
    }
    // Runs after the table entry is added, so a given entry that reuses the table's name is caught
    // as a duplicate.
    check_inputs(all, options);
    const std::size_t count = all.size();
    const std::size_t table_index = given_count;  // when options.checksums
    const bool swapped = options.swap_byte_order;
    const std::uint32_t align_mask = options.align_mask;
    const bool hashed = options.hash_buckets != 0;
    // Buckets are hash & mask; with 16384 buckets the mask is 0x3FFF.
    const std::uint32_t hash_mask = hashed ? options.hash_buckets - 1 : 0;

    // Directory order: by bucket when hashed (stable, so input order within a bucket).
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::uint32_t> bucket_of(count, 0);
    if (hashed) {
        for (std::size_t k = 0; k < count; ++k) bucket_of[k] = hash_name(all[k]->name) & hash_mask;
        // With buckets [2, 0, 2, 1] for entries 0 to 3, the order becomes [1, 3, 0, 2].
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return bucket_of[a] < bucket_of[b]; });
    }
    // Record order: the directory's, except that the checksum table's record comes last, so
    // that the table ends the archive.
    std::vector<std::size_t> record_order = order;
    if (options.checksums) {
        std::erase(record_order, table_index);
        // Only the record moves to the end; in the directory the table keeps its bucket position.
        record_order.push_back(table_index);
    }

    // Offsets of every part, in 64 bits so an oversized input is caught before it wraps.
    std::vector<std::uint64_t> entry_offset(count);
    std::uint64_t at = BFS_HEADER_SIZE;
    // Entries are placed in directory order, so each bucket's entries sit next to each other, as
    // the hash slots need.
    for (std::size_t k : order) {
        entry_offset[k] = at;
        const auto n = static_cast<std::uint32_t>(all[k]->name.size());
        // file_offset_position gives where the 4-byte record offset sits inside the entry, which
        // depends on the name length and align mask. Adding 4 covers that field.
        at += format::file_offset_position(n, align_mask) + 4;
    }
    const std::uint64_t hash_offset = align4(at);
    // Each bucket takes 8 bytes: the offset of its first directory entry and the number of entries
    // in its run.
    const std::uint64_t hash_size = hashed ? 8ull * options.hash_buckets : 0;
    at = hash_offset + hash_size;
    // The checksum footer covers bytes 0 up to here: the header, directory and hash table.
    const std::uint64_t records_start = at;
    std::vector<std::string> transformed(count);  // only for entries not stored as is
    std::vector<std::string_view> stored(count);
    std::vector<std::size_t> plain_size(count);
    std::vector<std::size_t> stored_size(count);
    std::vector<std::uint64_t> record_offset(count);
    Compressor compressor;  // made for the first compressed entry
    // Swapping with an empty string gives up the capacity, which clear() would keep.
    const auto free_string = [](std::string& text) { std::string().swap(text); };
    // All stored forms are computed in this loop and held until they are copied below. Records go
    // in record order, so the table's record is laid out last.
    for (std::size_t k : record_order) {
        plain_size[k] = all[k]->data.size();
        if (all[k]->compress || all[k]->scramble) {
            transformed[k] = stored_data(*all[k], compressor, options.compress_level);
            stored[k] = transformed[k];
            // In draining mode the plain contents go as soon as the transformed copy exists. The
            // check k < given_count skips the table entry, which has no release slot.
            if (release != nullptr && k < given_count) free_string(*release[k]);
        } else {
            // A view of the caller's data with no copy; in draining mode it is freed only after
            // the bytes are copied out.
            stored[k] = all[k]->data;
        }
        stored_size[k] = stored[k].size();
        // Each record starts 4-aligned; the gap bytes stay zero because the output buffer is
        // zero-filled.
        record_offset[k] = align4(at);
        at = record_offset[k] + BFS_FILE_HEAD_SIZE + stored_size[k];
        // Checked after every record, so an oversized archive stops before later entries are
        // compressed.
        if (at > max_archive_size) throw std::invalid_argument("archive of 4 GiB or more");
    }
    const std::uint64_t size = align4(at);
    if (size > max_archive_size) throw std::invalid_argument("archive of 4 GiB or more");

    // Zero-filled, so padding, alignment gaps and empty hash slots need no writes.
    std::vector<std::uint8_t> out(size, 0);
    unsigned char* base = out.data();
    // The magic is copied as raw bytes; every multi-byte field after it goes through store_u32 or
    // store_u16, honoring the swap flag.
    std::memcpy(base, MAGIC, sizeof MAGIC);
    store_u32(base + format::b_version_at, BFS_VERSION, swapped);
    store_u32(base + format::b_size_at, static_cast<std::uint32_t>(size), swapped);
    store_u32(base + format::b_count_at, static_cast<std::uint32_t>(count), swapped);
    store_u32(base + format::b_flags_at,
              (options.scramble_names ? B_SCRAMBLED : 0u) | (hashed ? B_HASHED : 0u), swapped);
    store_u16(base + format::b_dir_offset_at, BFS_HEADER_SIZE, swapped);
    store_u16(base + format::b_align_mask_at, options.align_mask, swapped);
    store_u32(base + format::b_hash_offset_at, hashed ? static_cast<std::uint32_t>(hash_offset) : 0,
              swapped);
    store_u32(base + format::b_hash_mask_at, hash_mask, swapped);

    // Entries are filled in input order, but at their precomputed offsets, so the directory still
    // comes out in bucket order.
    for (std::size_t k = 0; k < count; ++k) {
        const WriterEntry& e = *all[k];
        unsigned char* entry = base + entry_offset[k];
        const auto n = static_cast<std::uint32_t>(e.name.size());
        // The length is stored plain; the name bytes follow with no terminator.
        store_u16(entry, static_cast<std::uint16_t>(n), swapped);
        // Copied, so scrambling leaves the caller's name plain.
        std::string name = e.name;
        if (options.scramble_names) scramble(name);
        std::memcpy(entry + 2, name.data(), n);
        store_u32(entry + format::file_offset_position(n, align_mask),
                  static_cast<std::uint32_t>(record_offset[k]), swapped);

        unsigned char* record = base + record_offset[k];
        // Record head: plain size, stored size, then flags.
        store_u32(record, static_cast<std::uint32_t>(plain_size[k]), swapped);
        store_u32(record + 4, static_cast<std::uint32_t>(stored[k].size()), swapped);
        store_u32(record + 8, (e.compress ? F_COMPRESSED : 0u) | (e.scramble ? F_SCRAMBLED : 0u),
                  swapped);
        std::memcpy(record + BFS_FILE_HEAD_SIZE, stored[k].data(), stored[k].size());
        if (release != nullptr && k < given_count) {
            // The view is cleared before the string it may point into is freed. stored_size stays
            // set, because the checksum pass needs the length.
            stored[k] = {};  // (the checksums read stored_size)
            free_string(transformed[k]);
            free_string(*release[k]);
        }
    }

    if (hashed) {
        // Walk the directory in order; each bucket's entries are one contiguous run.
        for (std::size_t pos = 0; pos < order.size();) {
            // Extends the run while the bucket stays the same. With directory buckets [0, 0, 3, 5,
            // 5], slot 0 gets the first entry and 2, slot 3 gets 1, and slot 5 gets 2; the other
            // slots stay zero.
            const std::uint32_t bucket = bucket_of[order[pos]];
            std::size_t run = pos;
            while (run < order.size() && bucket_of[order[run]] == bucket) ++run;
            unsigned char* slot = base + hash_offset + 8ull * bucket;
            store_u32(slot, static_cast<std::uint32_t>(entry_offset[order[pos]]), swapped);
            store_u32(slot + 4, static_cast<std::uint32_t>(run - pos), swapped);
            pos = run;
        }
    }

    // Checksums come last because they cover bytes written above.
    if (options.checksums) {
        // Every byte the checksums cover is in place now.
        unsigned char* table = base + record_offset[table_index] + BFS_FILE_HEAD_SIZE;
        unsigned char* pair = table;
        // Pairs follow record order without the table, so their record offsets ascend.
        for (std::size_t k : record_order) {
            if (k == table_index) continue;
            const unsigned char* record = base + record_offset[k];
            store_u32(pair, static_cast<std::uint32_t>(record_offset[k]), swapped);
            // CRC32C from seed 0 over the 12-byte head and the stored bytes, leaving out the
            // alignment padding.
            store_u32(pair + 4, crc32c(0, record, BFS_FILE_HEAD_SIZE + stored_size[k]), swapped);
            pair += 8;
        }
        store_u32(pair, static_cast<std::uint32_t>(given_count), swapped);
        store_u32(pair + 4, static_cast<std::uint32_t>(records_start), swapped);
        store_u32(pair + 8, crc32c(0, base, records_start), swapped);
        // Covers all pairs plus the three footer words before it.
        store_u32(pair + 12, crc32c(0, table, static_cast<std::size_t>(pair + 12 - table)), swapped);
        std::memcpy(pair + 16, checksum_magic, sizeof checksum_magic);
    }
    return out;
}

}  // namespace

// Passes no release list, so the caller's entries are left untouched.
std::vector<std::uint8_t> write_archive(std::span<const WriterEntry> given,
                                        const WriterOptions& options) {
    return write(given, nullptr, options);
}

std::vector<std::uint8_t> write_archive_draining(std::vector<WriterEntry>& entries,
                                                 const WriterOptions& options) {
    std::vector<std::string*> contents;
    contents.reserve(entries.size());
    // These pointers stay valid because the vector is not resized while write runs; write empties
    // each one through them.
    for (WriterEntry& e : entries) contents.push_back(&e.data);
    return write(entries, contents.data(), options);
}

std::vector<std::uint8_t> envelope_archive(std::span<const std::uint8_t> archive,
                                           bool swap_byte_order) {
    // Seeded from the system, so unlike the archive itself, each envelope differs from run to run.
    std::random_device seed;
    std::mt19937 random(seed());
    // A random 0 to 127, plus 32, with the low two bits cleared: a multiple of 4 from 32 to 156.
    // For example, 69 becomes 101 and then 100.
    const auto payload_offset = static_cast<std::uint16_t>(((random() & 0x7F) + 32) & ~3u);
    const std::uint64_t e_size = payload_offset + format::envelope_payload_size(archive.size());
    if (e_size > UINT32_MAX) throw std::invalid_argument("archive too large for an envelope");
    // Room for the envelope and its own trailer.
    std::vector<std::uint8_t> out(e_size + BFS_TRAILER_SIZE);
    format::write_envelope(out.data(), archive.data(), static_cast<std::uint32_t>(archive.size()),
                           payload_offset, swap_byte_order,
                           [&] { return static_cast<unsigned char>(random() & 0xFF); });
    return out;
}

// Magic, version and archive size at offsets 0, 4 and 8.
std::vector<std::uint8_t> plain_trailer(std::uint32_t archive_size, bool swap_byte_order) {
    std::vector<std::uint8_t> out(BFS_TRAILER_SIZE);
    std::memcpy(out.data(), MAGIC, sizeof MAGIC);
    store_u32(out.data() + 4, BFS_VERSION, swap_byte_order);
    store_u32(out.data() + 8, archive_size, swap_byte_order);
    return out;
}

std::vector<std::uint8_t> append_archive(std::span<const std::uint8_t> stub,
                                         std::span<const std::uint8_t> archive,
                                         TrailerKind kind, bool swap_byte_order) {
    std::vector<std::uint8_t> out(stub.begin(), stub.end());
    // The envelope carries its own trailer, so no plain trailer is added.
    if (kind == TrailerKind::envelope) {
        const std::vector<std::uint8_t> envelope = envelope_archive(archive, swap_byte_order);
        out.insert(out.end(), envelope.begin(), envelope.end());
        return out;
    }
    // The plain trailer stores the archive size in 32 bits.
    if (archive.size() > max_archive_size) throw std::invalid_argument("archive of 4 GiB or more");
    out.insert(out.end(), archive.begin(), archive.end());
    const std::vector<std::uint8_t> trailer =
        plain_trailer(static_cast<std::uint32_t>(archive.size()), swap_byte_order);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

}  // namespace bfs
