// Finding, placing, opening and checking the Perl library: from the bundle, the run-library
// directory, FERRULE_LIBPERL, the perl found on PATH, or the system's library by its name.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "runtime_state.h"
#include "integrity.h"
#include "messages.h"
#include "temp_dir.h"
#include "perl_api.h"

namespace {

constexpr int kLoaderMode = RTLD_NOW | RTLD_GLOBAL;
constexpr char kLibraryEntry[] = "libperl.so";
constexpr char kChecksumEntry[] = "perl.md5";
constexpr size_t kChecksumLength = 32;

// "libperl.so" inside `dir`; on success `library_name` receives the full path.
void *open_libperl_in_dir(std::string &library_name, const char *dir, size_t dir_length) {
    if (dir_length == 0) return nullptr;
    std::string path(dir, dir_length);
    if (path.back() != '/') path += '/';
    path += kLibraryEntry;
    if (path.size() >= PATH_MAX) return nullptr;
    void *handle = dlopen(path.c_str(), kLoaderMode);
    if (handle != nullptr) library_name = path;
    return handle;
}

bool is_regular_file(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The text as one shell word.
std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// Writes the library's bytes to `path` through a unique temporary name in the same directory
// and renames it into place, so that no process ever opens a partly written library. The
// file gets the mode a plain creation would give it (0666 less the umask).
bool write_library(const std::string &path, const void *bytes, size_t length) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const mode_t mask = umask(0);  // read it back; the runtime is single-threaded here
    umask(mask);
    bool written = fchmod(fd, 0666 & ~mask) == 0;
    for (size_t done = 0; written && done < length;) {
        const ssize_t n = write(fd, static_cast<const char *>(bytes) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

enum class BundleResult { opened, try_next, failed };

// The library entry's bytes, unpacked; null after a message.
std::unique_ptr<char, decltype(&free)> unpack_library(bfs_iter library, const char *shown) {
    std::unique_ptr<char, decltype(&free)> bytes(
        static_cast<char *>(malloc(uint64_t{bfs_iter_get_file_length(&library)} + 1)), &free);
    if (bytes == nullptr) {
        print_message("Panic: Can't allocate memory for %s", shown);
        return bytes;
    }
    check_entry_or_exit(&library);
    if (bfs_iter_get_file(&library, bytes.get()) == nullptr) {
        print_message("Panic: Can't extract %s", shown);
        bytes.reset();
    }
    return bytes;
}

// The library from its copy at `path` in the temporary directory. A copy is used when it is
// this user's own regular file of the entry's size and loads; otherwise it is written again
// (through a temporary file renamed over it) and loaded once more. Null when that fails too,
// with the cause in `problem`; `unpacked` fails the whole load.
void *open_cached(const std::string &path, bfs_iter library, std::string &problem, bool &unpacked,
                  bool &reused) {
    const uint32_t length = bfs_iter_get_file_length(&library);
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    if (is_noexec(directory.c_str())) {
        problem = "'" + directory + "' is mounted noexec";
        return nullptr;
    }
    const int existing = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (existing >= 0 || errno == ELOOP) {
        struct stat status;
        const bool whole = existing >= 0 && fstat(existing, &status) == 0 &&
                           static_cast<uint64_t>(status.st_size) == length;
        if (existing >= 0) close(existing);
        // Reused only as this user's own file; anything else is replaced by a fresh copy.
        if (check_private_path(path.c_str(), 0) && whole) {
            if (void *handle = dlopen(path.c_str(), kLoaderMode)) {
                reused = true;
                return handle;
            }
        }
    }
    auto bytes = unpack_library(library, path.c_str());
    if (bytes == nullptr) {
        unpacked = false;
        return nullptr;
    }
    if (!write_library(path, bytes.get(), length)) {
        problem = "can't write '" + path + "': " + strerror(errno);
        return nullptr;
    }
    void *handle = dlopen(path.c_str(), kLoaderMode);
    if (handle == nullptr) {
        const char *error = dlerror();
        problem = error != nullptr ? error : "dlopen failed";
    }
    return handle;
}

// The library from an anonymous in-memory file, for when no temporary directory can hold or
// run it. The mapping keeps the file alive once the descriptor is closed.
void *open_in_memory(bfs_iter library, std::string &library_name, std::string &problem,
                     bool &unpacked) {
    auto bytes = unpack_library(library, kLibraryEntry);
    if (bytes == nullptr) {
        unpacked = false;
        return nullptr;
    }
    const int fd = memfd_create(kLibraryEntry, MFD_CLOEXEC);
    if (fd < 0) {
        problem += std::string(problem.empty() ? "" : "; ") + "memfd_create: " + strerror(errno);
        return nullptr;
    }
    const uint32_t length = bfs_iter_get_file_length(&library);
    bool written = true;
    for (size_t done = 0; written && done < length;) {
        const ssize_t n = write(fd, bytes.get() + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    void *handle = written ? dlopen(name.c_str(), kLoaderMode) : nullptr;
    if (handle != nullptr) {
        library_name = name;
    } else {
        const char *error = written ? dlerror() : strerror(errno);
        problem += std::string(problem.empty() ? "" : "; ") + "from memory: " +
                   (error != nullptr ? error : "dlopen failed");
    }
    close(fd);
    return handle;
}

// Source 1: the library entry of the bundle (or of a shared bundle of main_instance), from
// its copy in the temporary directory, else from memory. When neither loads, `problem`
// says why and the next source is tried.
BundleResult open_from_bundle(RuntimeInstance *instance, std::string &library_name, void **handle,
                              std::string &problem, const char *&how) {
    const bfs_header *archive = instance->current_bfs->archive;
    bfs_iter library;
    bool found = bfs_find_file(archive, kLibraryEntry, 10, &library);
    if (!found && main_instance != nullptr) {
        for (SharedBundle *node = main_instance->shared_list; node != nullptr && !found;
             node = node->next) {
            archive = node->handle->archive;
            found = bfs_find_file(archive, kLibraryEntry, 10, &library);
        }
    }
    if (!found) return BundleResult::try_next;

    char checksum[kChecksumLength + 1] = {};
    if (!instance->clean) {
        bfs_iter entry;
        const bool found_checksum = bfs_find_file(archive, kChecksumEntry, 8, &entry) &&
                                    bfs_iter_get_file_length(&entry) == kChecksumLength;
        if (found_checksum) check_entry_or_exit(&entry);
        if (!found_checksum || bfs_iter_get_file(&entry, checksum) == nullptr ||
            // The checksum names a directory: it must stay one name below the base.
            memchr(checksum, '/', kChecksumLength) != nullptr ||
            memchr(checksum, '\0', kChecksumLength) != nullptr) {
            print_message("Panic: Can't extract MD5 checksum for %s\n", kLibraryEntry);
            return BundleResult::failed;
        }
    }
    bool unpacked = true;
    if (const char *dir = get_temp_dir(instance, instance->clean)) {
        std::string path = dir;
        bool usable = true;
        if (!instance->clean) {
            path.append(checksum, kChecksumLength);
            mkdir(path.c_str(), 0755);  // existing is the normal case; checked below
            usable = check_private_path(path.c_str(), 1) != 0;
            if (!usable) problem = "'" + path + "' is not a safe directory";
            path += '/';
        }
        path += kLibraryEntry;
        bool reused = false;
        if (usable) *handle = open_cached(path, library, problem, unpacked, reused);
        if (*handle != nullptr) {
            library_name = path;
            how = instance->clean
                      ? "carried in the executable, written to the per-process directory"
                  : reused ? "carried in the executable, its cached copy"
                           : "carried in the executable, written to the cache now";
            return BundleResult::opened;
        }
    } else {
        problem = temp_dir_problem();
        if (problem.empty()) problem = "no usable temporary directory";
    }
    if (!unpacked) return BundleResult::failed;
    *handle = open_in_memory(library, library_name, problem, unpacked);
    if (*handle != nullptr) {
        how = "carried in the executable, loaded from memory";
        return BundleResult::opened;
    }
    return unpacked ? BundleResult::try_next : BundleResult::failed;
}

// Source 4: the library of the first perl on PATH, found through its archlibexp.
void *open_from_path(const char *search_path, std::string &library_name) {
    for (const char *at = search_path;;) {
        const char *end = strchr(at, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        const std::string element(at, length);
        at += length;
        if (length + 25 <= PATH_MAX) {
            std::string probe = element;
            if (!probe.empty() && probe.back() == '/') probe.pop_back();
            probe += "/perl";
            if (is_regular_file(probe)) {
                const std::string command = shell_quoted(probe) + " -V:archlibexp 2>&1";
                char line[PATH_MAX + 32] = {};
                bool have_line = false;
                if (FILE *pipe = popen(command.c_str(), "r")) {
                    have_line = fgets(line, sizeof line, pipe) != nullptr;
                    pclose(pipe);
                }
                constexpr std::string_view prefix = "archlibexp='";
                const std::string_view text(line);
                const size_t quote = text.rfind('\'');
                if (have_line && text.starts_with(prefix) && quote >= prefix.size()) {
                    const std::string value(text.substr(prefix.size(), quote - prefix.size()));
                    if (value.size() + 16 < PATH_MAX && is_regular_file(value + "/CORE/libperl.so")) {
                        const std::string core = value + "/CORE/";
                        if (void *handle = open_libperl_in_dir(library_name, core.c_str(),
                                                               core.size())) {
                            return handle;
                        }
                    }
                }
            }
        }
        if (*at == '\0') return nullptr;
        ++at;  // past the ':'
    }
}

// The library is the one these runtime sources were compiled against: its interpreter
// layout is only known for that version. Read from the library's constant version bytes,
// without running any of its code.
bool is_target_version(void *handle) {
    const auto *revision = static_cast<const unsigned char *>(dlsym(handle, "PL_revision"));
    const auto *version = static_cast<const unsigned char *>(dlsym(handle, "PL_version"));
    return revision != nullptr && version != nullptr && *revision == PERL_REVISION &&
           *version == FERRULE_PERL_MINOR;
}

}  // namespace

// The Perl library linked into the launcher itself (the static launcher defines this and
// returns the program's own handle); the ordinary launcher has none and loads one.
extern "C" __attribute__((weak)) void *linked_libperl() {
    return nullptr;
}

extern "C" void *load_libperl(RuntimeInstance *instance, const char *perl_version) try {
    const int version = perl_version != nullptr ? static_cast<signed char>(perl_version[0]) : 0;
    std::string library_name;
    std::string problem;  // why the bundle's library could not be loaded
    const char *how = nullptr;  // where the library came from, for FERRULE_DEBUG
    void *handle = linked_libperl();
    if (handle != nullptr) {
        library_name = "the launcher's own Perl library";
        how = "static launcher";
    }

    if (handle == nullptr && instance != nullptr && instance->current_bfs != nullptr) {
        if (open_from_bundle(instance, library_name, &handle, problem, how) ==
            BundleResult::failed) {
            return nullptr;
        }
        if (handle == nullptr && !problem.empty()) {
            debug_step("the carried Perl library did not load: %s", problem.c_str());
        }
    }
    if (handle == nullptr && instance != nullptr && instance->runlib_dir != nullptr) {
        handle = open_libperl_in_dir(library_name, instance->runlib_dir,
                                     strlen(instance->runlib_dir));
        how = "the run-library directory";
    }
    if (handle == nullptr) {
        if (const char *named = getenv("FERRULE_LIBPERL")) {
            handle = dlopen(named, kLoaderMode);
            if (handle != nullptr) library_name = named;
            how = "FERRULE_LIBPERL";
        }
    }
    if (handle == nullptr) {
        const char *search_path = getenv("PATH");
        if (search_path != nullptr) handle = open_from_path(search_path, library_name);
        how = "the perl on PATH";
        if (handle == nullptr) {
            // Last, the library the system's dynamic linker finds by its name (Debian's perl
            // has no libperl.so in its archlibexp/CORE).
            handle = dlopen(FERRULE_LIBPERL_SONAME, kLoaderMode);
            if (handle != nullptr) library_name = FERRULE_LIBPERL_SONAME;
            how = "the system's, by its name";
        }
        if (handle == nullptr) {
            // The bundle's own library, when it has one, comes first: say why it failed.
            if (!problem.empty()) print_message("Panic: Can't load the bundled %s: %s", kLibraryEntry, problem.c_str());
            print_message("Error: Can't locate %s\n%sPATH=%s\n", kLibraryEntry,
                          "Make sure the Oriel bin directory is in your PATH\n",
                          search_path != nullptr ? search_path : "(unset)");
            return nullptr;
        }
    }

    const char *name = library_name.c_str();
    if (version > 7 && dlsym(handle, "Perl_boot_core_Oriel") == nullptr) {
        print_message("Panic: '%s' is not an Oriel 5.%d library", name, version);
        return nullptr;
    }
    if (dlsym(handle, "Perl_hfree_next_entry") == nullptr) {
        print_message("Panic: '%s' is not an Oriel 5.%d library", name, FERRULE_PERL_MINOR);
        return nullptr;
    }
    debug_step("Perl library: %s (%s)", name, how);
    if (!resolve_perl_api(handle, name)) return nullptr;
    if (!is_target_version(handle)) {
        print_message("Panic: '%s' is not an Oriel 5.%d library", name, FERRULE_PERL_MINOR);
        return nullptr;
    }
    return handle;
} catch (const std::bad_alloc &) {
    print_message("Panic: Out of memory while loading %s", kLibraryEntry);
    return nullptr;
}
