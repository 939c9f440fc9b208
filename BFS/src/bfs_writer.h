// The archive writer: builds archives the reader reads back unchanged, in any layout the
// format allows. Used by the command line and by the tests; not part of the launcher.
#ifndef FERRULE_BFS_WRITER_H
#define FERRULE_BFS_WRITER_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bfs {

// The hash the archive's buckets are keyed by, over the plain (unscrambled) name.
std::uint32_t hash_name(std::string_view name);

struct WriterEntry {
    std::string name;          // plain entry name
    std::string data;          // plain contents
    bool compress = false;     // store compressed (a zlib stream)
    bool scramble = false;     // scramble the contents
};

struct WriterOptions {
    bool swap_byte_order = false;  // write in the byte order opposite to this machine's
    std::uint32_t hash_buckets = 0;  // 0: no hash table; otherwise a power of two
    bool scramble_names = false;
    std::uint16_t align_mask = 0;  // 0 or one less than a power of two
    int compress_level = 6;        // compression level for entries marked compress (1..9)
    // Add the "*CRC32C" entry: a checksum of every entry and of the directory, which the
    // launcher verifies (bfs_checksum.h). Off, the archive is written as before checksums.
    bool checksums = false;
};

enum class TrailerKind { plain, envelope };

// Writes a complete archive (header first, size a multiple of 4). Throws std::invalid_argument
// for inputs the format cannot hold (bad bucket count or mask, name over 65535 bytes, archive
// of 4 GiB or more), for a compression level outside 1..9 and for two entries of one name
// (only the first could ever be found; with checksums, an entry named "*CRC32C" is one),
// and std::runtime_error when compression fails.
// The same input always gives the same bytes.
std::vector<std::uint8_t> write_archive(std::span<const WriterEntry> entries,
                                        const WriterOptions& options);

// The same archive, emptying the entries' contents: each (and its compressed or scrambled
// form) is freed as soon as it is stored, so that the writer holds about the stored forms
// and the archive, not the plain contents besides. The names stay.
std::vector<std::uint8_t> write_archive_draining(std::vector<WriterEntry>& entries,
                                                 const WriterOptions& options);

// Wraps an archive in the masked envelope form (its own trailer included), with its header
// and trailer in native or swapped byte order. The filler and payload offset are random.
// An archive whose size is not a multiple of 4 is padded with zero bytes to the next word.
std::vector<std::uint8_t> envelope_archive(std::span<const std::uint8_t> archive,
                                           bool swap_byte_order = false);

// The 12-byte trailer that follows a plain archive of `archive_size` bytes.
std::vector<std::uint8_t> plain_trailer(std::uint32_t archive_size, bool swap_byte_order);

// stub bytes + archive (plain or enveloped) + trailer: a complete packed file image.
std::vector<std::uint8_t> append_archive(std::span<const std::uint8_t> stub,
                                         std::span<const std::uint8_t> archive,
                                         TrailerKind kind, bool swap_byte_order = false);

}  // namespace bfs

#endif
