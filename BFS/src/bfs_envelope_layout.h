// Lays out the masked envelope around an archive; shared by bfs_wrap_in_envelope and the
// archive writer. Internal header.
#ifndef FERRULE_BFS_ENVELOPE_LAYOUT_H
#define FERRULE_BFS_ENVELOPE_LAYOUT_H

#include <cstdint>
#include <cstring>

#include "bfs.h"
#include "bfs_format.h"

namespace bfs::format {

// The archive's bytes are masked in whole words; an archive whose size is not a multiple of
// 4 is padded with zero bytes up to the next word.
inline std::uint64_t envelope_payload_size(std::uint64_t archive_size) {
    return (archive_size + 3) & ~std::uint64_t{3};
}

// Writes the envelope (its trailer included) into `out`, which holds payload_offset +
// envelope_payload_size(archive_size) + 12 bytes; e_size must fit in 32 bits. `filler()`
// gives the random bytes between the envelope header and the payload.
template <class Filler>
void write_envelope(unsigned char* out, const unsigned char* archive, std::uint32_t archive_size,
                    std::uint16_t payload_offset, bool swapped, Filler&& filler) {
    const auto e_size =
        static_cast<std::uint32_t>(payload_offset + envelope_payload_size(archive_size));
    store_u32(out + e_version_at, BFS_VERSION, swapped);
    store_u32(out + e_size_at, e_size, swapped);
    store_u16(out + e_payload_offset_at, payload_offset, swapped);
    out[14] = 0;  // reserved
    out[15] = 0;
    for (std::uint32_t k = envelope_head_size; k < payload_offset; ++k) out[k] = filler();

    unsigned char* payload = out + payload_offset;
    std::memset(payload + archive_size, 0, e_size - payload_offset - archive_size);
    std::memcpy(payload, archive, archive_size);
    std::uint32_t mask;  // e_size's bytes as they stand in the envelope
    std::memcpy(&mask, out + e_size_at, sizeof mask);
    for (std::uint32_t k = 0; k < e_size - payload_offset; k += 4) {
        std::uint32_t word;
        std::memcpy(&word, payload + k, sizeof word);
        word ^= mask;
        std::memcpy(payload + k, &word, sizeof word);
    }

    unsigned char* trailer = out + e_size;
    std::memcpy(trailer, BFS_ENVELOPE_TRAILER_MAGIC, 4);
    store_u32(trailer + 4, BFS_VERSION, swapped);
    store_u32(trailer + 8, e_size, swapped);
    std::memcpy(out, BFS_ENVELOPE_MAGIC, 4);
}

}  // namespace bfs::format

#endif
