// The archive reader: directory iteration, lookup and unpacking over an archive in memory.
// Archives come from files that anyone may have changed, so every offset, count and length
// read from one is checked against b_size before it is used; a damaged entry ends the walk.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <libdeflate.h>

#include "bfs.h"
#include "bfs_format.h"

extern "C" BFS_API const unsigned char MAGIC[4] = {0xff, 0x42, 0x46, 0x53};

namespace {

using bfs::format::load_u16;
using bfs::format::load_u32;

// The header fields every reader function needs, already in native order.
struct ArchiveView {
    const unsigned char* base;
    bool swapped;
    std::uint32_t size;  // b_size: the bound for every offset

    explicit ArchiveView(const bfs_header* bfs)
        : base(reinterpret_cast<const unsigned char*>(bfs)),
          swapped(load_u32(base + bfs::format::b_version_at, false) == BFS_VERSION_SWAPPED),
          size(load_u32(base + bfs::format::b_size_at, swapped)) {}

    std::uint32_t u32(std::size_t offset) const { return load_u32(base + offset, swapped); }
    std::uint16_t u16(std::size_t offset) const { return load_u16(base + offset, swapped); }
    // True when [offset, offset + length) lies inside the archive.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
    bool names_scrambled() const { return (u32(bfs::format::b_flags_at) & B_SCRAMBLED) != 0; }
};

void make_exhausted(bfs_iter* i) {
    i->index = i->end;
    i->name_length = 0;
    i->entry_length = 0;
    i->file = nullptr;
}

// Loads the current entry's fields, or exhausts the iterator when there is no current entry
// or the entry (name, padding, file offset, file record head or stored data) leaves the archive.
void position(bfs_iter* i) {
    if (i->index >= i->end) {
        make_exhausted(i);
        return;
    }
    const ArchiveView a(i->bfs);
    if (!a.holds(i->offset, 2)) {
        make_exhausted(i);
        return;
    }
    const std::uint32_t name_length = a.u16(i->offset);
    const std::uint64_t p =
        bfs::format::file_offset_position(name_length, a.u16(bfs::format::b_align_mask_at));
    if (!a.holds(i->offset, p + 4)) {
        make_exhausted(i);
        return;
    }
    const std::uint32_t file_offset = a.u32(i->offset + p);
    if (!a.holds(file_offset, BFS_FILE_HEAD_SIZE) ||
        !a.holds(std::uint64_t{file_offset} + BFS_FILE_HEAD_SIZE, a.u32(file_offset + 4))) {
        make_exhausted(i);
        return;
    }
    i->name_length = name_length;
    i->entry_length = static_cast<std::uint32_t>(p + 4);
    i->file = reinterpret_cast<const bfs_file*>(a.base + file_offset);
}

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, FreeDecompressor>;

// The calling thread's decompressor, made on first use and freed when the thread ends; null
// when memory runs out. Reused because making one zeroes about 10 KB, a tenth of the work of
// inflating a typical module; a call leaves no state behind that the next one reads.
// Initial-exec: the library is linked into executables only, whose thread-local data the
// linker then addresses directly, so the launcher does not come to need the dynamic loader's
// __tls_get_addr (and with it one more needed library).
libdeflate_decompressor* thread_decompressor() {
    [[gnu::tls_model("initial-exec")]] thread_local Decompressor decompressor;
    if (decompressor == nullptr) decompressor.reset(libdeflate_alloc_decompressor());
    return decompressor.get();
}

const unsigned char* entry_name(const bfs_iter* i) {
    return reinterpret_cast<const unsigned char*>(i->bfs) + i->offset + 2;
}

}  // namespace

extern "C" {

BFS_API int bfs_ok(const bfs_header* bfs) {
    if (bfs == nullptr) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(bfs);
    if (std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0) return 0;
    const std::uint32_t version = load_u32(bytes + bfs::format::b_version_at, false);
    return version == BFS_VERSION || version == BFS_VERSION_SWAPPED;
}

BFS_API void bfs_iter_init_at_offset(bfs_iter* i, const bfs_header* bfs, uint32_t dir_offset,
                                     uint32_t count) {
    i->bfs = bfs;
    i->index = 0;
    i->offset = dir_offset;
    i->end = count;
    // Not an archive: nothing to walk (rather than reading fields of arbitrary bytes).
    if (!bfs_ok(bfs)) i->end = 0;
    position(i);
}

BFS_API void bfs_iter_init(bfs_iter* i, const bfs_header* bfs) {
    if (!bfs_ok(bfs)) {
        bfs_iter_init_at_offset(i, bfs, 0, 0);
        return;
    }
    const ArchiveView a(bfs);
    bfs_iter_init_at_offset(i, bfs, a.u16(bfs::format::b_dir_offset_at),
                            a.u32(bfs::format::b_count_at));
}

BFS_API int bfs_iter_more(const bfs_iter* i) { return i->index < i->end ? 1 : 0; }

BFS_API void bfs_iter_next(bfs_iter* i) {
    // An exhausted iterator stays put: stepping index past end could wrap it to 0.
    if (i->index >= i->end) {
        make_exhausted(i);
        return;
    }
    i->index += 1;
    i->offset += i->entry_length;  // cannot wrap: the entry lay inside b_size
    position(i);
}

BFS_API uint32_t bfs_iter_get_name_length(const bfs_iter* i) { return i->name_length; }

BFS_API char* bfs_iter_get_name(const bfs_iter* i, char* dest) {
    if (i->name_length == 0) return dest;
    std::memcpy(dest, entry_name(i), i->name_length);
    if (ArchiveView(i->bfs).names_scrambled()) {
        for (std::uint32_t k = 0; k < i->name_length; ++k)
            dest[k] = static_cast<char>(static_cast<unsigned char>(dest[k]) ^ BFS_SCRAMBLE_BYTE);
    }
    return dest;
}

BFS_API int bfs_iter_name_eq(const bfs_iter* i, const char* name, int length) {
    // An exhausted iterator has no name, not an empty one.
    if (i->file == nullptr) return 0;
    if (length < 0 || static_cast<std::uint32_t>(length) != i->name_length) return 0;
    if (length == 0) return 1;
    const unsigned char* stored = entry_name(i);
    const auto* wanted = reinterpret_cast<const unsigned char*>(name);
    if (!ArchiveView(i->bfs).names_scrambled())
        return std::memcmp(stored, wanted, i->name_length) == 0 ? 1 : 0;
    for (std::uint32_t k = 0; k < i->name_length; ++k)
        if ((stored[k] ^ BFS_SCRAMBLE_BYTE) != wanted[k]) return 0;
    return 1;
}

BFS_API uint32_t bfs_iter_get_file_length(const bfs_iter* i) {
    if (i->file == nullptr) return 0;
    return ArchiveView(i->bfs).u32(reinterpret_cast<const unsigned char*>(i->file) -
                                   reinterpret_cast<const unsigned char*>(i->bfs));
}

BFS_API void* bfs_iter_get_file(const bfs_iter* i, void* dest) {
    assert(i->file);
    const ArchiveView a(i->bfs);
    const auto* record = reinterpret_cast<const unsigned char*>(i->file);
    const std::size_t at = static_cast<std::size_t>(record - a.base);
    const std::uint32_t entity_size = a.u32(at);
    const std::uint32_t stored_size = a.u32(at + 4);
    const std::uint32_t flags = a.u32(at + 8);
    // Positioning checked that the stored data lie inside the archive.
    const unsigned char* data = record + BFS_FILE_HEAD_SIZE;
    auto* out = static_cast<unsigned char*>(dest);

    if (flags & F_COMPRESSED) {
        // Without an actual-size result, libdeflate succeeds only when the stream fills the
        // whole buffer: an entry that inflates to more or fewer bytes than recorded is damage.
        libdeflate_decompressor* decompressor = thread_decompressor();
        if (decompressor == nullptr ||
            libdeflate_zlib_decompress(decompressor, data, stored_size, out, entity_size,
                                       nullptr) != LIBDEFLATE_SUCCESS)
            return nullptr;
    } else {
        if (stored_size != entity_size) return nullptr;
        if (entity_size != 0) std::memcpy(out, data, entity_size);
    }
    if (flags & F_SCRAMBLED) {
        for (std::uint32_t k = 0; k < entity_size; ++k) out[k] ^= BFS_SCRAMBLE_BYTE;
    }
    return dest;
}

BFS_API int bfs_find_file(const bfs_header* bfs, const char* name, int length,
                          bfs_iter* result) {
    assert(bfs_ok(bfs) && name);
    if (length < 0 || length > 0xFFFF) return 0;  // no stored name can match
    const ArchiveView a(bfs);
    bfs_iter it;
    if (a.u32(bfs::format::b_flags_at) & B_HASHED) {
        const std::uint32_t hash =
            bfs::format::name_hash(std::string_view(name, static_cast<std::size_t>(length)));
        const std::uint64_t bucket = std::uint64_t{a.u32(bfs::format::b_hash_offset_at)} +
                                     8ull * (hash & a.u32(bfs::format::b_hash_mask_at));
        if (!a.holds(bucket, 8)) return 0;
        const std::uint32_t dir_offset = a.u32(bucket);
        const std::uint32_t count = a.u32(bucket + 4);
        if (count == 0 || dir_offset == 0) return 0;
        bfs_iter_init_at_offset(&it, bfs, dir_offset, count);
    } else {
        bfs_iter_init(&it, bfs);
    }
    for (; bfs_iter_more(&it); bfs_iter_next(&it)) {
        if (bfs_iter_name_eq(&it, name, length)) {
            if (result != nullptr) *result = it;
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
