// ferrule cache path|list|clean: the per-user cache of packed programs on this machine. The
// directory is named by the rule the launcher itself follows (runtime/temp_root.h), and
// cleaning keeps the launcher's rules for what is safely this user's own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "temp_root.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

// Printed as is for -h or --help; the actions and the --scan option it names are the ones
// cache_main accepts.
constexpr std::string_view cache_help =
    "Usage: ferrule cache path\n"
    "       ferrule cache list [--scan]\n"
    "       ferrule cache clean [--scan]\n"
    "\n"
    "The per-user cache of packed programs: what they write once and reuse (the Perl\n"
    "library, the shared objects of XS modules, the module tree), one directory per digest\n"
    "in ROOT/kvt-USER/, and the per-process directories ROOT/kvt-USER-PID/ of programs\n"
    "running with --clean or FERRULE_CLEAN=1. ROOT is found as a packed program finds it:\n"
    "FERRULE_TMPDIR, else TMPDIR, else /tmp (then /tmp and /var/tmp when that cannot be\n"
    "used). A program packed with --tmpdir DIR uses DIR: run FERRULE_TMPDIR=DIR ferrule cache\n"
    "... for its cache.\n"
    "\n"
    "  path    print the cache directory a packed program would use here\n"
    "  list    one line per entry: its size in bytes, its path and what it is; then the\n"
    "          total\n"
    "  clean   remove the cache: only what belongs to this user, never following a\n"
    "          symbolic link, never entering a directory others can write to; the\n"
    "          per-process directories of programs still running stay. Whatever is kept\n"
    "          for being unsafe is named on standard error and the status is 1. A program\n"
    "          running now keeps what it has loaded; the next start writes it again.\n"
    "\n"
    "Options:\n"
    "  --scan       also the packer's scan cache, $XDG_CACHE_HOME/ferrule/scan/\n"
    "               (~/.cache/ferrule/scan/), which is not included otherwise\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 done, 1 failure (or something unsafe kept), 2 wrong command line.\n";

// The cache's places: ROOT/kvt-USER (no trailing '/'), ROOT, and "kvt-USER-".
struct Places {
    std::string base;
    std::string root;
    std::string process_prefix;
};

// Asks temp::pick_base for the base the launcher would pick from FERRULE_TMPDIR; when none is
// usable, the problems it gathered become the error.
Places find_places() {
    std::string problems;
    const std::optional<std::string> base =
        temp::pick_base(std::getenv("FERRULE_TMPDIR"), nullptr, problems);
    if (!base) throw CommandError(problems);
    Places places;
    // The base comes back with a trailing '/', which is dropped: /tmp/kvt-u/ gives base
    // /tmp/kvt-u, root /tmp and prefix kvt-u-.
    places.base = base->substr(0, base->size() - 1);
    const std::size_t slash = places.base.rfind('/');
    // A base whose only slash is the first character gets root "/"; one with no slash gets ".".
    places.root = slash == std::string::npos ? "." : places.base.substr(0, slash == 0 ? 1 : slash);
    // With no slash, npos + 1 wraps to 0 and the whole base plus '-' becomes the prefix.
    places.process_prefix = places.base.substr(slash + 1) + "-";
    return places;
}

// XDG_CACHE_HOME wins whenever it is set, even to an empty value; then HOME; with neither, --scan
// adds nothing.
std::optional<std::string> scan_cache_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr) {
        return std::string(xdg) + "/ferrule/scan";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr) {
        return std::string(home) + "/.cache/ferrule/scan";
    }
    return std::nullopt;
}

// Why a directory may not be used or entered: another user's, or writable by others; empty
// when it is safely this user's own.
std::string unsafe_directory(const struct stat& status) {
    // Ownership is compared with the effective user ID; a directory that group or others can write
    // to is refused even when this user owns it.
    if (status.st_uid != geteuid()) return "owned by another user";
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return {};
}

// lstat's answer on `path` when it is this user's own directory (no link) that nobody else
// may write to; otherwise `why` says what it is.
bool safe_directory(const std::string& path, std::string& why, bool& exists) {
    // Uses lstat, so a symbolic link is reported rather than followed. exists lets callers tell a
    // missing path, which they pass over silently, from an unsafe one, which they report; why is
    // untouched when the path is missing.
    struct stat status;
    exists = lstat(path.c_str(), &status) == 0;
    if (!exists) return false;
    if (S_ISLNK(status.st_mode)) why = "a symbolic link";
    else if (!S_ISDIR(status.st_mode)) why = "not a directory";
    else why = unsafe_directory(status);
    return why.empty();
}

// Size and file count below a directory opened as `fd` (consumed), links not followed.
struct Tally {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    bool has_library = false;          // libperl.so
    bool complete_tree = false;        // .complete: a module tree
    std::vector<std::string> objects;  // other *.so files
};

// Enters subdirectories with openat relative to the open stream and O_NOFOLLOW, so a name swapped
// for a link is not entered. Below 256 levels deeper directories are closed unread. Every
// non-directory counts as a file, but only regular files add bytes.
void tally(int fd, Tally& total, int depth) {
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return;
    }
    while (const struct dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat status;
        if (fstatat(dirfd(stream), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            const int child =
                openat(dirfd(stream), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0 && depth < 256) tally(child, total, depth + 1);
            else if (child >= 0) close(child);
            continue;
        }
        if (S_ISREG(status.st_mode)) total.bytes += static_cast<std::uint64_t>(status.st_size);
        ++total.files;
        // The markers are looked for only at the top level (depth 0).
        if (depth == 0) {
            const std::string_view file(name);
            if (file == "libperl.so") total.has_library = true;
            else if (file == ".complete") total.complete_tree = true;
            else if (file.ends_with(".so") || file.find(".so.") != std::string_view::npos)
                total.objects.emplace_back(file);
        }
    }
    closedir(stream);
}

std::string describe_digest_entry(const std::string& name, const Tally& t) {
    // The first matching rule names the entry: a .tmp name, a module tree, the Perl library,
    // shared objects, else a bare file count.
    if (name.ends_with(".tmp")) return "unfinished copy left by a start that did not end";
    // The .complete marker itself is not counted: a tally of 11 files shows as "module tree, 10
    // files".
    if (t.complete_tree) return "module tree, " + std::to_string(t.files - 1) + " files";
    if (t.has_library) return "Perl library (libperl.so)";
    if (!t.objects.empty()) {
        std::vector<std::string> names = t.objects;
        // Sorted so the listing does not depend on readdir order.
        std::sort(names.begin(), names.end());
        std::string text = "shared object";
        for (const std::string& n : names) text += " " + n;
        return text;
    }
    return std::to_string(t.files) + " files";
}

// kill with signal 0 only probes. Any answer other than ESRCH, such as EPERM for another user's
// process, counts as running, so a doubtful case keeps the directory.
bool process_running(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Whether a live process (possibly of another PID namespace) holds the lock of the
// directory open as `fd`, a description of its own: the lock is released when it closes.
bool locked_by_a_process(int fd) { return flock(fd, LOCK_EX | LOCK_NB) != 0; }

// An unreadable or missing directory yields an empty list.
std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* stream = opendir(dir.c_str())) {
        while (const struct dirent* entry = readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string line(std::uint64_t bytes, const std::string& path, const std::string& what) {
    char size[32];
    // The size is right-aligned in 12 columns, followed by the escaped path and the description,
    // two spaces apart.
    std::snprintf(size, sizeof size, "%12" PRIu64, bytes);
    return std::string(size) + "  " + escaped(path) + "  " + what + "\n";
}

// Lists the entries of `dir` (this user's safe directory), one line each; adds to `total`.
void list_directory_entries(const std::string& dir, std::string& out, std::uint64_t& total) {
    for (const std::string& name : sorted_names(dir)) {
        // The launchers' note of when they last looked for directories of gone processes.
        if (name == ".swept") continue;
        const std::string path = dir + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) continue;
        // A link is listed with size 0 and never followed.
        if (S_ISLNK(status.st_mode)) {
            out += line(0, path, "symbolic link (not followed; clean removes the link)");
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            // Only regular files add to the total; other non-directories are listed with 0.
            const std::uint64_t size =
                S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
            total += size;
            out += line(size, path,
                        status.st_uid == geteuid() ? "file" : "file owned by another user");
            continue;
        }
        const std::string why = unsafe_directory(status);
        // Such a directory is listed but not read, so nothing under it is counted.
        if (!why.empty()) {
            out += line(0, path + "/", "directory " + why + " (not entered)");
            continue;
        }
        Tally t;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // If the open fails the entry still appears, with an empty tally: 0 bytes and "0 files".
        if (fd >= 0) tally(fd, t, 0);
        total += t.bytes;
        out += line(t.bytes, path + "/", describe_digest_entry(name, t));
    }
}

// Lists three sources in order: the base's entries; the per-process directories in root whose
// names temp::names_process_directory accepts, which also yields their PID; and with --scan the
// scan cache as a single line. A missing base is passed over, an unsafe one stops the command. The
// total is printed last, aligned like the lines.
int list(const Places& places, bool with_scan) {
    std::string out;
    std::uint64_t total = 0;
    std::string why;
    bool exists = false;
    if (safe_directory(places.base, why, exists)) {
        list_directory_entries(places.base, out, total);
    } else if (exists) {
        throw CommandError(quoted(places.base) + " is " + why + ": packed programs do not use it");
    }
    for (const std::string& name : sorted_names(places.root)) {
        pid_t pid = 0;
        if (!temp::names_process_directory(name.c_str(), places.process_prefix, &pid)) continue;
        // Avoids a doubled slash when root is "/".
        const std::string path = places.root + (places.root.ends_with('/') ? "" : "/") + name;
        bool present = false;
        if (!safe_directory(path, why, present)) {
            if (present) out += line(0, path, "per-process name, but " + why + " (not entered)");
            continue;
        }
        Tally t;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) tally(fd, t, 0);
        total += t.bytes;
        out += line(t.bytes, path + "/",
                    "per-process directory of process " + std::to_string(pid) +
                        (process_running(pid) ? " (running)" : " (gone)"));
    }
    if (with_scan) {
        if (const std::optional<std::string> scan = scan_cache_dir()) {
            bool present = false;
            if (safe_directory(*scan, why, present)) {
                Tally t;
                const int fd = open(scan->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) tally(fd, t, 0);
                total += t.bytes;
                out += line(t.bytes, *scan + "/",
                            "the packer's scan cache, " + std::to_string(t.files) + " files");
            } else if (present) {
                out += line(0, *scan, "the packer's scan cache, but " + why + " (not entered)");
            }
        }
    }
    char size[32];
    std::snprintf(size, sizeof size, "%12" PRIu64, total);
    out += std::string(size) + "  total\n";
    write_stdout(out);
    return 0;
}

// Removing, by the launcher's rules.
struct Cleaner {
    // Counts what was removed and notes whether anything was kept; keep() names each kept path on
    // standard error.
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool kept_unsafe = false;

    void keep(const std::string& path, const std::string& why) {
        std::fprintf(stderr, "ferrule cache: kept %s: %s\n", quoted(path).c_str(), why.c_str());
        kept_unsafe = true;
    }

    // Removes everything inside the directory open as `fd` (consumed), named `shown`.
    void empty(int fd, const std::string& shown, int depth) {
        // All names are read before any is removed, so removal does not disturb readdir. Each name
        // is then handled by remove_entry relative to this directory's descriptor.
        DIR* stream = fdopendir(fd);
        if (stream == nullptr) {
            close(fd);
            return;
        }
        std::vector<std::string> names;
        while (const struct dirent* entry = readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        for (const std::string& name : names)
            remove_entry(dirfd(stream), name, shown + "/" + name, depth);
        closedir(stream);
    }

    // Removes `name` in the directory `parent`: a file or link of this user's own, a
    // directory of this user's own that nobody else can write to with all it holds.
    void remove_entry(int parent, const std::string& name, const std::string& shown, int depth) {
        // A non-directory is unlinked only when this user owns it, and adds bytes only when
        // regular. A directory is opened with O_NOFOLLOW relative to its parent, checked, emptied
        // and then removed.
        struct stat status;
        if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (!S_ISDIR(status.st_mode)) {
            if (status.st_uid != geteuid()) {
                keep(shown, "owned by another user");
            } else if (unlinkat(parent, name.c_str(), 0) == 0) {
                ++files;
                if (S_ISREG(status.st_mode)) bytes += static_cast<std::uint64_t>(status.st_size);
            } else {
                keep(shown, std::strerror(errno));
            }
            return;
        }
        const int fd =
            openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            keep(shown, std::strerror(errno));
            return;
        }
        struct stat opened;
        // Checked on what was opened: a directory swapped in since the fstatat is not entered.
        const std::string why =
            fstat(fd, &opened) != 0 ? std::strerror(errno) : unsafe_directory(opened);
        // At depth 256 the descent stops; the directory is kept and reported.
        if (!why.empty() || depth >= 256) {
            close(fd);
            keep(shown + "/", why.empty() ? "nested too deep" : why);
            return;
        }
        empty(fd, shown, depth + 1);
        // ENOTEMPTY is not reported, because whatever was kept inside has already been reported.
        if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) {
            keep(shown + "/", std::strerror(errno));
        }
    }

    // Removes the directory `path` and its contents, when it is safely this user's own.
    void remove_tree(const std::string& path) {
        // Checks the path by name, then removes it through remove_entry relative to its parent, so
        // the last checks are made on what is actually opened.
        std::string why;
        bool exists = false;
        if (!safe_directory(path, why, exists)) {
            if (exists) keep(path, why);
            return;
        }
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // If the parent cannot be opened, nothing is removed and nothing is reported.
        if (parent_fd < 0) return;
        remove_entry(parent_fd, path.substr(slash + 1), path, 0);
        close(parent_fd);
    }
};

// Removes the base tree, then each per-process directory whose process is gone, then the scan
// cache with --scan. Directories kept for a running process are listed on standard output. Unsafe
// kept paths go to standard error and make the status exit_failure.
int clean(const Places& places, bool with_scan) {
    Cleaner cleaner;
    std::string out;
    cleaner.remove_tree(places.base);
    // Opened once so each candidate is opened relative to the same root; if the open fails, no
    // per-process directory is considered.
    const int root_fd = open(places.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : sorted_names(places.root)) {
        pid_t pid = 0;
        if (root_fd < 0 ||
            !temp::names_process_directory(name.c_str(), places.process_prefix, &pid))
            continue;
        const std::string path = places.root + (places.root.ends_with('/') ? "" : "/") + name;
        std::string why;
        bool present = false;
        if (!safe_directory(path, why, present)) {
            if (present) cleaner.keep(path, why);
            continue;
        }
        const int fd =
            openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock check catches a live owner whose PID means nothing here. It runs only when the
        // kill probe says gone. Closing the descriptor right after releases any lock the probe
        // took.
        const bool running = process_running(pid) || locked_by_a_process(fd);
        close(fd);
        if (running) {
            out += "kept " + escaped(path) + "/: process " + std::to_string(pid) + " is running\n";
            continue;
        }
        // remove_tree checks the path again by name before removing it.
        cleaner.remove_tree(path);
    }
    if (root_fd >= 0) close(root_fd);
    if (with_scan) {
        if (const std::optional<std::string> scan = scan_cache_dir()) cleaner.remove_tree(*scan);
    }
    out += "removed " + std::to_string(cleaner.files) + " files, " + std::to_string(cleaner.bytes) +
           " bytes\n";
    write_stdout(out);
    return cleaner.kept_unsafe ? exit_failure : 0;
}

}  // namespace

// Takes exactly one action word, path, list or clean; --scan may stand anywhere but not with path.
// find_places runs only after the command line is accepted, so a usage error never depends on the
// environment.
int cache_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(cache_help);
        return 0;
    }
    bool with_scan = false;
    std::optional<std::string_view> action;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option()) {
            if (cursor.flag("--scan")) {
                with_scan = true;
                continue;
            }
            throw UsageError("unknown option " + quoted(cursor.peek()));
        }
        if (action) throw UsageError("unexpected argument " + quoted(cursor.peek()));
        action = cursor.take();
    }
    if (!action) throw UsageError("missing path, list or clean");
    if (*action != "path" && *action != "list" && *action != "clean") {
        throw UsageError("unknown action " + quoted(*action) + " (path, list or clean)");
    }
    if (*action == "path" && with_scan) throw UsageError("--scan goes with list and clean");
    const Places places = find_places();
    if (*action == "path") {
        // Prints the base with the trailing '/' that find_places dropped.
        write_stdout(escaped(places.base) + "/\n");
        return 0;
    }
    return *action == "list" ? list(places, with_scan) : clean(places, with_scan);
}

}  // namespace ferrule::cli
