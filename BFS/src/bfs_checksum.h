// The archive's checksums: CRC32C of every entry and of the directory, kept in the entry
// "*CRC32C", so that a damaged archive is noticed before its bytes are used. An archive
// without that entry (written before checksums existed, or by another writer) reads as it
// always did: its entries are simply not checked.
//
// The "*CRC32C" entry is stored plain (neither compressed nor scrambled) and its record is the
// archive's last, so that its contents end exactly at b_size. They are, in the archive's byte
// order:
//
//   N pairs  (record offset, CRC32C of the record)   every other entry, by record offset
//   u32 N
//   u32 L          the directory checksum covers the archive's bytes [0, L): the header,
//                  the directory and the hash table, everything before the first record
//   u32 CRC32C of bytes [0, L)
//   u32 CRC32C of this entry's contents up to here
//   4 bytes  "\xf3CRC"
//
// A record's checksum covers its 12-byte head and its stored bytes. The reader finds the
// table from the end of the archive, not through the directory, so a damaged directory is
// caught too. Internal to the archive library, the runtime and the tools.
#ifndef FERRULE_BFS_CHECKSUM_H
#define FERRULE_BFS_CHECKSUM_H

#include <cstddef>
#include <cstdint>

#include "bfs.h"

#define BFS_HIDDEN __attribute__((visibility("hidden")))

namespace bfs {

inline constexpr char checksum_entry_name[] = "*CRC32C";
inline constexpr unsigned char checksum_magic[4] = {0xf3, 'C', 'R', 'C'};
inline constexpr std::size_t checksum_footer_size = 20;

// CRC32C (Castagnoli) of `length` bytes, continuing from `crc` (0 to start). Uses the
// SSE4.2 crc32 instruction when the processor has it, a table otherwise; both give the same
// values.
BFS_HIDDEN std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t length) noexcept;
// The table version alone, for the tests that compare the two.
BFS_HIDDEN std::uint32_t crc32c_portable(std::uint32_t crc, const void* data,
                                         std::size_t length) noexcept;

enum class Integrity {
    unchecked,  // the archive carries no checksums
    intact,     // checked and found as written
    damaged,    // a checksum does not match, or the table itself is damaged
};

// Checks the table and the directory of the archive whose `length` bytes (the trailer's size,
// or the unmasked copy's length) start at `archive`, which holds a valid header, and that
// every entry's record lies inside the archive (so that a damaged record head cannot hide its
// entry from check_entry). Reads only inside those bytes, whatever they hold.
BFS_HIDDEN Integrity check_archive(const bfs_header* archive, std::uint32_t length) noexcept;

// Checks the stored bytes of the entry the iterator stands on (which must have one) against
// the table. The table is found through b_size; check_archive has checked it beforehand in
// the launcher, and every offset read from it is checked against b_size here too.
BFS_HIDDEN Integrity check_entry(const bfs_iter& it) noexcept;

}  // namespace bfs

#endif
