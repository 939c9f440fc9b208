/*
 * Reads the loader cache once into a multimap from name to path and splits LD_LIBRARY_PATH once at
 * construction. find then probes candidate paths in loader order: the environment directories,
 * then cache matches, then default directories. It returns the first path that holds a regular
 * x86-64 ELF64 file. A cache that is missing, short or out of bounds yields an empty map, never an
 * error.
 */
#include "library_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "unique_fd.h"

namespace ferrule::cli {
namespace {

// The directories glibc searches last on Debian x86-64, after its cache.
constexpr const char* default_dirs[] = {"/lib/x86_64-linux-gnu",
                                        "/usr/lib/x86_64-linux-gnu",
                                        "/lib64",
                                        "/usr/lib64",
                                        "/lib",
                                        "/usr/lib"};

// glibc's cache: "glibc-ld.so.cache1.1", a 48-byte header, then 24-byte records whose name and
// path are offsets from the start of the file. An old-format cache ("ld.so-1.7.0", 12-byte
// records) may come first.
constexpr char new_magic[] = "glibc-ld.so.cache1.1";
constexpr char old_magic[] = "ld.so-1.7.0";
constexpr std::size_t new_header = 48;
constexpr std::size_t new_record = 24;
constexpr std::int32_t flag_type_mask = 0x00ff, flag_elf_libc6 = 0x0003;
constexpr std::int32_t flag_required_mask = 0xff00, flag_x8664_lib64 = 0x0300;

// Reads four bytes in host byte order through memcpy, which allows any alignment. It does no
// bounds check; callers must keep `at + 4` within `bytes`.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// An offset past the end, or a string with no terminating NUL, gives nullopt, so a damaged record
// is skipped instead of read past the buffer.
std::optional<std::string> string_at(const std::string& bytes, std::uint32_t at) {
    if (at >= bytes.size()) return std::nullopt;
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    return bytes.substr(at, end - at);
}

std::multimap<std::string, std::string> read_cache(const std::string& path) {
    std::multimap<std::string, std::string> entries;
    std::ifstream in(path, std::ios::binary);
    // When the file cannot be opened, `bytes` is empty, neither magic matches, and the map comes
    // back empty.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    if (bytes.compare(0, sizeof old_magic - 1, old_magic) == 0 && bytes.size() >= 16) {
        const std::uint64_t old_count = u32_at(bytes, 12);
        // The new cache begins at the next 8-byte boundary after the old records. For example, 5
        // old records give 16 + 60 = 76, which rounds up to 80.
        start = static_cast<std::size_t>((16 + old_count * 12 + 7) / 8 * 8);
        if (start >= bytes.size()) return entries;
    }
    if (bytes.size() < start + new_header ||
        bytes.compare(start, sizeof new_magic - 1, new_magic) != 0)
        return entries;
    const std::uint64_t count = u32_at(bytes, start + 20);
    if (count > (bytes.size() - start - new_header) / new_record) return entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = start + new_header + i * new_record;
        std::int32_t flags;
        std::memcpy(&flags, bytes.data() + at, sizeof flags);
        // Keeps only records whose type byte and required-hardware byte both match the constants
        // above; records for other library kinds are passed over.
        if ((flags & flag_type_mask) != flag_elf_libc6 ||
            (flags & flag_required_mask) != flag_x8664_lib64)
            continue;
        const std::optional<std::string> key = string_at(bytes, u32_at(bytes, at + 4));
        const std::optional<std::string> value = string_at(bytes, u32_at(bytes, at + 8));
        // A multimap keeps duplicate names in insertion order, so equal_range in find sees them in
        // the cache's order.
        if (key && value) entries.emplace(*key, *value);
    }
    return entries;
}

// A regular file that starts as an x86-64 ELF64 object does.
bool loadable(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the S_ISREG check then rejects it.
    const bfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    unsigned char head[20];
    // A file shorter than 20 bytes fails here; bytes 18 and 19 are the little-endian machine
    // field.
    if (::pread(fd.get(), head, sizeof head, 0) != ssize_t{sizeof head}) return false;
    return std::memcmp(head,
                       "\x7f"
                       "ELF",
                       4) == 0 &&
           head[4] == 2 /* ELFCLASS64 */ && head[5] == 1 /* little-endian */ &&
           head[18] == 62 /* EM_X86_64 */ && head[19] == 0;
}

}  // namespace

LibrarySearch::LibrarySearch(const std::string& cache_path, const std::string& ld_library_path)
    : cache_(read_cache(cache_path)) {
    std::size_t from = 0;
    // `<=` lets a trailing separator produce a final empty element. For example, "/x::/y:" yields
    // "/x", ".", "/y", ".", while an empty variable adds nothing.
    while (from <= ld_library_path.size()) {
        const std::size_t end = ld_library_path.find_first_of(":;", from);
        const std::string dir =
            ld_library_path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        // An empty element is the current directory, as for the loader.
        if (!ld_library_path.empty()) env_dirs_.push_back(dir.empty() ? "." : dir);
        if (end == std::string::npos) break;
        from = end + 1;
    }
}

std::optional<std::string> LibrarySearch::find(const std::string& name) const {
    // A name containing a slash is taken as a path as given, with no directory search.
    if (name.find('/') != std::string::npos) {
        if (loadable(name)) return name;
        return std::nullopt;
    }
    for (const std::string& dir : env_dirs_) {
        const std::string path = dir + "/" + name;
        if (loadable(path)) return path;
    }
    const auto [first, last] = cache_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (loadable(it->second)) return it->second;
    }
    for (const char* dir : default_dirs) {
        const std::string path = std::string(dir) + "/" + name;
        if (loadable(path)) return path;
    }
    return std::nullopt;
}

}  // namespace ferrule::cli
