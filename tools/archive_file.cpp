#include "archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "bfs_format.h"
#include "bfs_open.h"
#include "cli_error.h"
#include "message_text.h"
#include "unique_fd.h"

namespace ferrule::cli {
namespace {

// zlib cannot inflate more than about 1032 bytes per stored byte; a larger claim is damage,
// and refusing it keeps a forged size from making us allocate gigabytes.
constexpr std::uint64_t max_inflate_ratio = 1032;
constexpr std::uint64_t inflate_slack = 64;

// The opener says only "no"; look at the file ourselves for a better reason.
[[noreturn]] void explain_unopenable(const std::string& path) {
    const bfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw CommandError(escaped(path) + ": " + std::strerror(errno));
    struct stat st {};
    const bool is_dir = ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) throw CommandError(escaped(path) + ": Is a directory");
    throw CommandError(escaped(path) + ": not a Ferrule archive");
}

}  // namespace

ArchiveFile::ArchiveFile(const std::string& path) : path_(path) {
    // Unlike the launcher, which always finds its archive behind its own bytes, the tools
    // also read a bare archive that starts at the file's first byte.
    handle_ = bfs::open_file(path.c_str(), bfs::OpenRule::from_first_byte);
    if (handle_ == nullptr) explain_unopenable(path);
    const auto* header = reinterpret_cast<const unsigned char*>(handle_->archive);
    swapped_ = bfs::format::load_u32(header + offsetof(bfs_header, b_version), false) == BFS_VERSION_SWAPPED;
    measure();
}

// Where the archive starts in the file: the trailer names the size of what it ends.
void ArchiveFile::measure() {
    const bfs::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    unsigned char trailer[BFS_TRAILER_SIZE];
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < off_t{BFS_TRAILER_SIZE} ||
        ::pread(fd.get(), trailer, sizeof trailer, st.st_size - off_t{BFS_TRAILER_SIZE}) !=
            ssize_t{sizeof trailer})
        throw CommandError(escaped(path_) + ": " + std::strerror(errno ? errno : EIO));
    const bool swapped =
        bfs::format::load_u32(trailer + bfs::format::t_version_at, false) == BFS_VERSION_SWAPPED;
    const std::uint64_t t_size = bfs::format::load_u32(trailer + bfs::format::t_size_at, swapped);
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t archive_end = file_size_ - BFS_TRAILER_SIZE;
    launcher_size_ = t_size <= archive_end ? archive_end - t_size : 0;
}

EntryInfo ArchiveFile::describe(const bfs_iter& it) const {
    EntryInfo info{};
    info.name.resize(bfs_iter_get_name_length(&it));
    bfs_iter_get_name(&it, info.name.data());
    info.unpacked_size = bfs_iter_get_file_length(&it);
    // Through byte pointers: a record may sit at an odd address, where member access is UB.
    const auto* record = reinterpret_cast<const unsigned char*>(it.file);
    info.stored_size = bfs::format::load_u32(record + offsetof(bfs_file, f_stored_size), swapped_);
    info.flags = bfs::format::load_u32(record + offsetof(bfs_file, f_flags), swapped_);
    return info;
}

void ArchiveFile::check_complete(std::uint32_t seen) const {
    const auto* header = reinterpret_cast<const unsigned char*>(handle_->archive);
    const std::uint32_t count = bfs::format::load_u32(header + offsetof(bfs_header, b_count), swapped_);
    if (seen != count)
        throw CommandError(escaped(path_) + ": damaged archive: the directory holds " +
                           std::to_string(seen) + " of its " + std::to_string(count) +
                           " entries");
}

std::string ArchiveFile::read_launcher() const {
    std::string bytes(launcher_size_, '\0');
    const bfs::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) throw CommandError(escaped(path_) + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw CommandError(escaped(path_) + ": " +
                               (n < 0 ? std::strerror(errno) : "file shrank while being read"));
        done += std::size_t(n);
    }
    return bytes;
}

std::optional<bfs_iter> ArchiveFile::find(std::string_view name) const {
    if (name.size() > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    bfs_iter it{};
    if (!bfs_find_file(handle_->archive, name.data(), static_cast<int>(name.size()), &it))
        return std::nullopt;
    return it;
}

std::optional<UnpackedEntry> ArchiveFile::unpack(const bfs_iter& it) const {
    const EntryInfo info = describe(it);
    if ((info.flags & F_COMPRESSED) != 0 &&
        info.unpacked_size > info.stored_size * max_inflate_ratio + inflate_slack)
        return std::nullopt;
    // Uninitialised on purpose: the reader fills every byte, and a large entry's pages are
    // then touched once, not twice.
    UnpackedEntry entry{std::unique_ptr<char[]>(new char[info.unpacked_size == 0 ? 1 : info.unpacked_size]),
                        info.unpacked_size};
    if (bfs_iter_get_file(&it, entry.bytes.get()) == nullptr) return std::nullopt;
    return entry;
}

}  // namespace ferrule::cli
