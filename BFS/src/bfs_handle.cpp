// Opening an archive file: find the trailer, map the archive read-only, unmask an enveloped
// archive into a private copy, and the handle's reference counting.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bfs.h"
#include "bfs_format.h"
#include "bfs_open.h"
#include "unique_fd.h"

namespace {

using bfs::format::load_u16;
using bfs::format::load_u32;

bool read_exactly(int fd, unsigned char* dest, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::read(fd, dest, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dest += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// Frees whatever the half-built handle holds; used on every failure path.
void destroy(bfs_handle* h) {
    if (h->owns_copy) std::free(h->archive);
    if (h->map_base != nullptr) ::munmap(h->map_base, h->map_length);
    std::free(h->path);
    std::free(h);
}

// Replaces the mapped envelope by an unmasked private copy of the archive it wraps and
// returns the copy's length, or 0 on failure. `available` is the number of envelope bytes
// before the trailer.
std::uint32_t unmask_envelope(bfs_handle* h, const unsigned char* envelope,
                              std::uint32_t available) {
    if (available < bfs::format::envelope_head_size) return 0;
    const bool swapped =
        load_u32(envelope + bfs::format::e_version_at, false) == BFS_VERSION_SWAPPED;
    const std::uint32_t e_size = load_u32(envelope + bfs::format::e_size_at, swapped);
    const std::uint32_t payload_offset =
        load_u16(envelope + bfs::format::e_payload_offset_at, swapped);
    if (e_size > available || payload_offset < bfs::format::envelope_head_size ||
        payload_offset > e_size)
        return 0;
    const std::uint32_t length = e_size - payload_offset;
    // Masking covers whole words only, and the copy must hold at least a header.
    if (length % 4 != 0 || length < BFS_HEADER_SIZE) return 0;

    auto* copy = static_cast<unsigned char*>(std::malloc(length));
    if (copy == nullptr) return 0;
    // The mask is e_size's four bytes as they stand, so unmasking needs no byte swapping.
    std::uint32_t mask;
    std::memcpy(&mask, envelope + bfs::format::e_size_at, sizeof mask);
    const unsigned char* payload = envelope + payload_offset;
    for (std::uint32_t k = 0; k < length; k += 4) {
        std::uint32_t word;
        std::memcpy(&word, payload + k, sizeof word);
        word ^= mask;
        std::memcpy(copy + k, &word, sizeof word);
    }
    h->archive = reinterpret_cast<bfs_header*>(copy);
    h->owns_copy = 1;
    return length;
}

// True when the archive at h->archive is one the reader may walk: a valid header whose
// b_size fits in the `available` bytes behind it.
bool usable_archive(const bfs_header* archive, std::uint32_t available) {
    if (available < BFS_HEADER_SIZE || !bfs_ok(archive)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive);
    const bool swapped = load_u32(bytes + bfs::format::b_version_at, false) == BFS_VERSION_SWAPPED;
    const std::uint32_t size = load_u32(bytes + bfs::format::b_size_at, swapped);
    return size >= BFS_HEADER_SIZE && size <= available;
}

// True when an archive of `t_size` bytes may end at `trailer_position` under `rule`.
bool start_allowed(std::uint32_t t_size, off_t trailer_position, bfs::OpenRule rule) {
    if (rule == bfs::OpenRule::from_first_byte) return off_t{t_size} <= trailer_position;
    return off_t{t_size} < trailer_position;
}

bfs_handle* open_archive(bfs_handle* h, bfs::OpenRule rule) {
    // O_NONBLOCK: a FIFO given as the path must fail (it cannot seek), not block the open.
    const bfs::UniqueFd file(::open(h->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return nullptr;
    const off_t trailer_position = ::lseek(file.get(), -off_t{BFS_TRAILER_SIZE}, SEEK_END);
    if (trailer_position < 0) return nullptr;
    unsigned char trailer[BFS_TRAILER_SIZE];
    if (!read_exactly(file.get(), trailer, sizeof trailer)) return nullptr;

    const bool plain = bfs_ok(reinterpret_cast<const bfs_header*>(trailer)) != 0;
    if (!plain && std::memcmp(trailer, BFS_ENVELOPE_TRAILER_MAGIC, 4) != 0) return nullptr;
    const bool swapped = load_u32(trailer + bfs::format::t_version_at, false) == BFS_VERSION_SWAPPED;
    const std::uint32_t t_size = load_u32(trailer + bfs::format::t_size_at, swapped);
    if (!start_allowed(t_size, trailer_position, rule)) return nullptr;

    const off_t start = trailer_position - t_size;
    const long page = ::getpagesize();
    const off_t in_page = start % page;
    const std::uint64_t wanted = std::uint64_t(in_page) + t_size + BFS_TRAILER_SIZE;
    const std::size_t length = static_cast<std::size_t>((wanted + page - 1) / page * page);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), start - in_page);
    if (base == MAP_FAILED) return nullptr;
    h->map_base = base;
    h->map_length = length;

    const auto* archive = static_cast<const unsigned char*>(base) + in_page;
    std::uint32_t available = t_size;
    h->archive = reinterpret_cast<bfs_header*>(const_cast<unsigned char*>(archive));
    if (t_size >= 4 && std::memcmp(archive, BFS_ENVELOPE_MAGIC, 4) == 0) {
        available = unmask_envelope(h, archive, t_size);
        if (available == 0) return nullptr;
    }
    if (!usable_archive(h->archive, available)) return nullptr;
    h->archive_length = available;
    return h;
}

}  // namespace

bfs_handle* bfs::open_file(const char* path, OpenRule rule) noexcept {
    auto* h = static_cast<bfs_handle*>(std::calloc(1, sizeof(bfs_handle)));
    if (h == nullptr) return nullptr;
    h->refcount = 1;
    if (path == nullptr || (h->path = ::strdup(path)) == nullptr) {
        destroy(h);
        return nullptr;
    }
    if (open_archive(h, rule) == nullptr) {
        destroy(h);
        return nullptr;
    }
    return h;
}

extern "C" {

BFS_API bfs_handle* bfs_locate_in_file(const char* path) {
    return bfs::open_file(path, bfs::OpenRule::after_launcher);
}

BFS_API bfs_handle* bfs_addref(bfs_handle* handle) {
    ++handle->refcount;
    return handle;
}

BFS_API void bfs_release(bfs_handle* handle) {
    if (handle == nullptr) return;
    if (--handle->refcount == 0) destroy(handle);
}

}  // extern "C"
