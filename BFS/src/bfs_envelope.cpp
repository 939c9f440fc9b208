// Wrapping an archive held in memory in the masked envelope form.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "bfs.h"
#include "bfs_envelope_layout.h"
#include "bfs_format.h"

extern "C" {

// Returns a malloc'd envelope followed by its trailer, with its byte count in *size; free it with
// bfs_free_envelope. Null on a null argument, an oversized envelope or failed allocation.
BFS_API void* bfs_wrap_in_envelope(const bfs_header* bfs, size_t* size) {
    if (bfs == nullptr || size == nullptr) return nullptr;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The offset runs from 32 to 156 in steps of 4, always past the 16-byte envelope head: rand &
    // 0x7F = 45 gives (45 + 32) & ~3 = 76.
    const auto payload_offset =
        static_cast<std::uint16_t>(((std::rand() & 0x7F) + 32) & ~3);

    const auto* archive = reinterpret_cast<const unsigned char*>(bfs);
    const bool swapped =
        bfs::format::load_u32(archive + bfs::format::b_version_at, false) == BFS_VERSION_SWAPPED;
    const std::uint32_t archive_size =
        bfs::format::load_u32(archive + bfs::format::b_size_at, swapped);
    // A 1001-byte archive at offset 76 gives 76 + 1004 = 1080, so *size is 1092.
    const std::uint64_t e_size =
        payload_offset + bfs::format::envelope_payload_size(archive_size);
    *size = static_cast<size_t>(e_size + BFS_TRAILER_SIZE);
    if (e_size > UINT32_MAX) return nullptr;  // e_size would not fit its field

    auto* envelope = static_cast<unsigned char*>(std::malloc(*size));
    if (envelope == nullptr) return nullptr;
    // Written in native byte order, with random filler between the head and the payload.
    bfs::format::write_envelope(envelope, archive, archive_size, payload_offset, false,
                                [] { return static_cast<unsigned char>(std::rand() & 0xFF); });
    return envelope;
}

BFS_API void bfs_free_envelope(void* envelope) { std::free(envelope); }

}  // extern "C"
