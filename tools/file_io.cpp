/*
 * Reads a file into a string through a 64 KiB buffer, and writes a file by creating a temporary
 * beside the target and renaming it over the target, so the rename is the only step that changes
 * the target. Reads and writes retry when a signal interrupts them (EINTR). The overload taking a
 * list of pieces does the work, and the other two wrap their bytes as a one-piece list. Output to
 * standard output goes through stdio's buffer, so a write error may only surface at flush_stdout,
 * which must follow the last write_stdout.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_error.h"
#include "message_text.h"
#include "signal_cleanup.h"
#include "unique_fd.h"

namespace ferrule::cli {
namespace {

// std::strerror reads errno, so this must run right after the failing call, before anything else
// can change errno.
std::string system_error(const std::string& path) {
    return escaped(path) + ": " + std::strerror(errno);
}

// write may take fewer bytes than asked; the span advances past each partial write until it is
// empty. Errors name `what`, the target path, never the temporary's name.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CommandError(system_error(what));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string read_whole_file(const std::string& path) {
    // UniqueFd closes the descriptor on every way out, throws included.
    const bfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw CommandError(system_error(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw CommandError(system_error(path));
    if (S_ISDIR(st.st_mode)) throw CommandError(escaped(path) + ": Is a directory");
    std::string data;
    // Sized up front: a pack reads tens of megabytes through here, and growth by doubling
    // would hold up to twice that.
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CommandError(system_error(path));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void replace_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                  mode_t mode) {
    // An existing directory would only fail at the rename, after the whole write.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory passes this check and is
    // replaced by the rename.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw CommandError(escaped(path) + ": Is a directory");
    // mkstemp creates the name with O_CREAT | O_EXCL, mode 0600, in the target's directory.
    std::string temp = path + ".XXXXXX";
    // mkostemp rewrites the trailing XXXXXX of `temp` in place, so `temp` then holds the real name
    // that the rename and the unlink use.
    bfs::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) throw CommandError(system_error(path));
    const RemoveOnSignal remove_if_interrupted(temp, false);
    try {
        for (const std::span<const std::uint8_t> bytes : pieces) write_all(fd.get(), bytes, path);
        // fsync comes before the rename, so the name never points at data not yet on disk. fchmod
        // sets `mode` exactly, unlike the umask-filtered mode at creation. close is checked
        // because it can report a write error.
        if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), mode) != 0 || fd.close() != 0)
            throw CommandError(system_error(path));
        if (::rename(temp.c_str(), path.c_str()) != 0) throw CommandError(system_error(path));
    } catch (...) {
        ::unlink(temp.c_str());
        // The rethrow keeps the original CommandError after the temporary is removed.
        throw;
    }
}

void replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const std::span<const std::uint8_t> whole[] = {bytes};
    replace_file(path, whole, mode);
}

void replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
    replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 mode);
}

void write_stdout(std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        throw CommandError(std::string("standard output: ") + std::strerror(errno));
}

void flush_stdout() {
    if (std::fflush(stdout) != 0)
        throw CommandError(std::string("standard output: ") + std::strerror(errno));
}

}  // namespace ferrule::cli
