// Byte-level helpers of the archive format, the one place for them: unaligned loads and
// stores in either byte order and the offsets of the header, envelope and trailer fields
// (used by the reader, the writer, the runtime and the tools), the directory-entry padding
// rule and the name hash.
#ifndef FERRULE_BFS_FORMAT_H
#define FERRULE_BFS_FORMAT_H

#include <cstdint>
#include <cstring>
#include <string_view>

namespace bfs::format {

inline std::uint16_t load_u16(const void* p, bool swapped) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap16(v) : v;
}

inline std::uint32_t load_u32(const void* p, bool swapped) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap32(v) : v;
}

inline void store_u16(unsigned char* p, std::uint16_t v, bool swapped) {
    if (swapped) v = __builtin_bswap16(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_u32(unsigned char* p, std::uint32_t v, bool swapped) {
    if (swapped) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

// Offsets of the header fields.
inline constexpr std::size_t b_version_at = 4;
inline constexpr std::size_t b_size_at = 8;
inline constexpr std::size_t b_count_at = 12;
inline constexpr std::size_t b_flags_at = 16;
inline constexpr std::size_t b_dir_offset_at = 20;
inline constexpr std::size_t b_align_mask_at = 22;
inline constexpr std::size_t b_hash_offset_at = 24;
inline constexpr std::size_t b_hash_mask_at = 28;

// Offsets of the trailer's fields (the header's first twelve bytes, or the envelope's).
inline constexpr std::size_t t_version_at = 4;
inline constexpr std::size_t t_size_at = 8;

// Offsets of the envelope header fields.
inline constexpr std::size_t e_version_at = 4;
inline constexpr std::size_t e_size_at = 8;
inline constexpr std::size_t e_payload_offset_at = 12;
inline constexpr std::size_t envelope_head_size = 16;

// Offset of d_file_offset within a directory entry whose name is name_length bytes long.
// Computed in 64 bits so a mask of 0xFFFF (step 65536) cannot wrap, and literally for masks
// that are not one less than a power of two (the reader meets those in damaged archives).
inline std::uint64_t file_offset_position(std::uint32_t name_length, std::uint32_t align_mask) {
    const std::uint64_t unpadded = 2ull + name_length;
    if ((unpadded & align_mask) == 0) return unpadded;
    const std::uint64_t step = std::uint64_t{align_mask} + 1;
    if ((step & align_mask) == 0) return (unpadded + align_mask) & ~std::uint64_t{align_mask};
    return (unpadded / step + 1) * step;
}

// The bucket key of a plain name: bytes enter as signed 8-bit values.
inline std::uint32_t name_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (char c : name)
        h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
    return h + (h >> 5);
}

}  // namespace bfs::format

#endif
