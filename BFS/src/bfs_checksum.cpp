// CRC32C and the archive's checksum table (layout in bfs_checksum.h). Everything read from
// the archive is checked against its length before use: the bytes may be anything.
#include "bfs_checksum.h"

#include <array>
#include <cstring>

#include <nmmintrin.h>

#include "bfs_format.h"

namespace bfs {
namespace {

using format::load_u32;

constexpr std::uint32_t castagnoli = 0x82F63B78u;  // the reflected polynomial

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ castagnoli : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_table();

__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc,
                                                             const unsigned char* p,
                                                             std::size_t length) noexcept {
    std::uint64_t c = ~crc;
    while (length >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        c = _mm_crc32_u64(c, word);
        p += 8;
        length -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (length-- > 0) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

bool have_sse42() noexcept {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return have;
}

struct Layout {
    bool swapped;
    std::uint32_t count;         // N
    std::uint32_t covered;       // L
    std::uint32_t directory_crc;
    std::uint32_t table_crc;
    std::uint32_t table_at;      // offset of the first pair
    std::uint32_t table_end;     // offset of the footer's table CRC (the end of what it covers)
};

enum class Found { none, usable, damaged };

bool swapped_archive(const unsigned char* base) {
    return load_u32(base + format::b_version_at, false) == BFS_VERSION_SWAPPED;
}

// Finds the table of an archive of `length` bytes and checks that its parts lie inside it.
Found find_table(const unsigned char* base, std::uint32_t length, Layout& layout) {
    if (length < BFS_HEADER_SIZE + BFS_FILE_HEAD_SIZE + checksum_footer_size) return Found::none;
    const unsigned char* footer = base + length - checksum_footer_size;
    if (std::memcmp(footer + 16, checksum_magic, sizeof checksum_magic) != 0) return Found::none;
    layout.swapped = swapped_archive(base);
    layout.count = load_u32(footer, layout.swapped);
    layout.covered = load_u32(footer + 4, layout.swapped);
    layout.directory_crc = load_u32(footer + 8, layout.swapped);
    layout.table_crc = load_u32(footer + 12, layout.swapped);
    const std::uint64_t table_size = 8ull * layout.count;
    const std::uint64_t room = length - BFS_HEADER_SIZE - BFS_FILE_HEAD_SIZE - checksum_footer_size;
    if (table_size > room) return Found::damaged;
    layout.table_at = static_cast<std::uint32_t>(length - checksum_footer_size - table_size);
    layout.table_end = length - 8;
    if (layout.covered < BFS_HEADER_SIZE || layout.covered > layout.table_at - BFS_FILE_HEAD_SIZE)
        return Found::damaged;
    return Found::usable;
}

// The table's own record: its head says exactly what the writer wrote, and its contents
// match their checksum.
bool table_intact(const unsigned char* base, const Layout& layout) {
    const unsigned char* head = base + layout.table_at - BFS_FILE_HEAD_SIZE;
    const std::uint32_t length = layout.table_end + 8 - layout.table_at;
    return load_u32(head, layout.swapped) == length &&
           load_u32(head + 4, layout.swapped) == length && load_u32(head + 8, layout.swapped) == 0 &&
           crc32c(0, base + layout.table_at, layout.table_end - layout.table_at) == layout.table_crc;
}

}  // namespace

std::uint32_t crc32c_portable(std::uint32_t crc, const void* data, std::size_t length) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t c = ~crc;
    while (length-- > 0) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t length) noexcept {
    if (have_sse42()) return crc32c_sse42(crc, static_cast<const unsigned char*>(data), length);
    return crc32c_portable(crc, data, length);
}

Integrity check_archive(const bfs_header* archive, std::uint32_t length) noexcept {
    const auto* base = reinterpret_cast<const unsigned char*>(archive);
    Layout layout{};
    switch (find_table(base, length, layout)) {
        case Found::none: return Integrity::unchecked;
        case Found::damaged: return Integrity::damaged;
        case Found::usable: break;
    }
    if (!table_intact(base, layout)) return Integrity::damaged;
    // The writer ends the archive with the table; a b_size saying otherwise is damage, and
    // the directory checksum below covers the header as well.
    if (load_u32(base + format::b_size_at, layout.swapped) != length) return Integrity::damaged;
    if (crc32c(0, base, layout.covered) != layout.directory_crc) return Integrity::damaged;
    // A damaged record head (its stored size, say) would hide its entry from the walk and
    // from every lookup, before check_entry could see it: every entry must be reachable.
    std::uint32_t reached = 0;
    bfs_iter it;
    for (bfs_iter_init(&it, archive); bfs_iter_more(&it); bfs_iter_next(&it)) ++reached;
    if (reached != load_u32(base + format::b_count_at, layout.swapped)) return Integrity::damaged;
    return Integrity::intact;
}

Integrity check_entry(const bfs_iter& it) noexcept {
    const auto* base = reinterpret_cast<const unsigned char*>(it.bfs);
    const bool swapped = swapped_archive(base);
    const std::uint32_t size = load_u32(base + format::b_size_at, swapped);
    Layout layout{};
    switch (find_table(base, size, layout)) {
        case Found::none: return Integrity::unchecked;
        case Found::damaged: return Integrity::damaged;
        case Found::usable: break;
    }
    const auto* record = reinterpret_cast<const unsigned char*>(it.file);
    const auto offset = static_cast<std::uint32_t>(record - base);
    // The table's own record: its contents are checked by their own checksum.
    if (offset == layout.table_at - BFS_FILE_HEAD_SIZE)
        return table_intact(base, layout) ? Integrity::intact : Integrity::damaged;
    // Binary search over the pairs, which the writer keeps in record order.
    std::uint32_t low = 0;
    std::uint32_t high = layout.count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        const unsigned char* pair = base + layout.table_at + 8ull * middle;
        const std::uint32_t at = load_u32(pair, swapped);
        if (at == offset) {
            // Positioning checked that the record head and stored bytes lie inside b_size.
            const std::uint32_t stored = load_u32(record + 4, swapped);
            const std::uint32_t crc = crc32c(0, record, std::size_t{BFS_FILE_HEAD_SIZE} + stored);
            return crc == load_u32(pair + 4, swapped) ? Integrity::intact : Integrity::damaged;
        }
        if (at < offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return Integrity::damaged;  // a checksummed archive with an entry the table lacks
}

}  // namespace bfs
