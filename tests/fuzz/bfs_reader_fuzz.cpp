// Fuzzes the archive reader with arbitrary packed files: every input is opened as a file, and,
// when its header's b_size fits, also read as a bare archive in memory. Everything the reader
// offers is walked, looked up, checked against the archive's checksums and unpacked; the
// sanitizers report any stray access.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bfs.h"
#include "bfs_checksum.h"

namespace {

// Compressed entries may claim any size; larger claims are not unpacked, to stay in memory.
constexpr std::uint32_t max_unpack = 1u << 20;
// Lookups cost a directory scan each in an unhashed archive; bound the quadratic part.
constexpr std::size_t max_lookups = 2000;

void unpack(const bfs_iter& it) {
    // The launcher checks an entry's stored bytes before it unpacks them.
    static_cast<void>(bfs::check_entry(it));
    const std::uint32_t length = bfs_iter_get_file_length(&it);
    if (length > max_unpack) return;
    std::vector<unsigned char> out(length);  // exactly the reported size
    if (bfs_iter_get_file(&it, out.data()) == nullptr) return;
}

void exercise(const bfs_header* archive) {
    std::vector<std::string> names;
    bfs_iter it;
    for (bfs_iter_init(&it, archive); bfs_iter_more(&it); bfs_iter_next(&it)) {
        std::string name(bfs_iter_get_name_length(&it), '\0');
        bfs_iter_get_name(&it, name.data());
        bfs_iter_name_eq(&it, name.data(), static_cast<int>(name.size()));
        if (names.size() < max_lookups) names.push_back(std::move(name));
        unpack(it);
    }
    names.emplace_back("script.pl");
    for (const std::string& name : names) {
        bfs_iter found;
        if (!bfs_find_file(archive, name.data(), static_cast<int>(name.size()), &found)) continue;
        unpack(found);
        for (bfs_iter_next(&found); bfs_iter_more(&found); bfs_iter_next(&found)) unpack(found);
    }
}

const std::string& scratch_file() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir ? dir : "/tmp") + "/bfs-fuzz-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(scratch_file().c_str()); });
        return pattern;
    }();
    return path;
}

void fuzz_file(const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(scratch_file().c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    bfs_handle* h = bfs_locate_in_file(scratch_file().c_str());
    if (h == nullptr) return;
    static_cast<void>(bfs::check_archive(h->archive, h->archive_length));
    exercise(h->archive);
    bfs_release(bfs_addref(h));
    bfs_release(h);
}

void fuzz_in_memory(const std::uint8_t* data, std::size_t size) {
    if (size < BFS_HEADER_SIZE) return;
    // A copy of exactly b_size bytes, so that reading one byte more is caught.
    std::uint32_t version;
    std::uint32_t b_size;
    std::memcpy(&version, data + 4, 4);
    std::memcpy(&b_size, data + 8, 4);
    if (version == BFS_VERSION_SWAPPED) b_size = __builtin_bswap32(b_size);
    if (!bfs_ok(reinterpret_cast<const bfs_header*>(data)) || b_size < BFS_HEADER_SIZE ||
        b_size > size)
        return;
    std::vector<std::uint8_t> copy(data, data + b_size);
    static_cast<void>(bfs::check_archive(reinterpret_cast<const bfs_header*>(copy.data()), b_size));
    exercise(reinterpret_cast<const bfs_header*>(copy.data()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_file(data, size);
    fuzz_in_memory(data, size);
    return 0;
}
