// ferrule extract FILE [NAME...] -d DIR [--force]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "archive_file.h"
#include "cli_error.h"
#include "entry_kinds.h"
#include "file_io.h"
#include "message_text.h"
#include "signal_cleanup.h"
#include "unique_fd.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

constexpr std::string_view extract_help =
    "Usage: ferrule extract FILE [NAME...] -d DIR [--force]\n"
    "\n"
    "Writes entries of the archive that FILE ends with as files under DIR, each at its\n"
    "entry name (Foo/Bar.pm becomes DIR/Foo/Bar.pm; missing directories are made, mode\n"
    "0755; files get mode 0644). Without NAME, every entry except the configuration entries\n"
    "(names beginning with '*', such as *SETUP) is written; a configuration entry is written\n"
    "only when named, as a file of its own name (quote it in the shell: '*SETUP').\n"
    "DIR itself is made when missing (its parent must exist).\n"
    "\n"
    "Nothing is written outside DIR: an entry name that is empty, absolute, or has an empty,\n"
    "'.' or '..' component is refused, and so is every entry asked for when one of them is\n"
    "(exit 1, nothing written). Directories below DIR are opened without following symbolic\n"
    "links: a link met on the way is an error. Each file is written to a new temporary file\n"
    "beside it and renamed into place, so an existing link at a file's place is never\n"
    "followed. An existing file (or link) at a file's place is an error unless --force,\n"
    "which replaces it (a link is replaced, never written through); a directory there is\n"
    "always an error. A NAME the archive lacks is an error before anything is written.\n"
    "The first failure stops the extraction (exit 1); files written before it stay.\n"
    "\n"
    "Options:\n"
    "  -d, --directory DIR   where to write (required)\n"
    "  -f, --force           replace existing files\n"
    "  -h, --help            show this help\n";

// Why `name` is unsafe to write below a directory, or nullopt when it is safe.
std::optional<std::string> unsafe_because(std::string_view name) {
    // Checks run in order and the first reason found is returned. The names are later passed as C
    // strings, where a zero byte would cut them short.
    if (name.empty()) return "an empty name";
    if (name.find('\0') != std::string_view::npos) return "a name with a zero byte";
    if (name.front() == '/') return "an absolute name";
    // Walks the components between slashes. "Foo/Bar.pm" passes. "Foo/" fails on its empty last
    // component, and "a//b" fails on its empty middle one.
    std::size_t from = 0;
    while (true) {
        const std::size_t slash = name.find('/', from);
        const std::string_view part =
            name.substr(from, slash == std::string_view::npos ? name.npos : slash - from);
        if (part.empty()) return "a name with an empty component";
        if (part == ".") return "a name with a '.' component";
        if (part == "..") return "a name with a '..' component";
        if (slash == std::string_view::npos) return std::nullopt;
        from = slash + 1;
    }
}

// Writes files below one directory that is opened once. Every later path is resolved relative to
// descriptors rather than joined into a full path. serial_ numbers the temporary names, and where_
// and dir_ serve only the messages.
class Extractor {
public:
    Extractor(std::string archive_path, std::string dir, bool force)
        : where_(escaped(archive_path)), dir_(std::move(dir)), force_(force) {
        // EEXIST is tolerated, so an existing DIR is reused. Only DIR itself is made, so its
        // parent must already exist.
        if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST)
            throw CommandError(escaped(dir_) + ": " + std::strerror(errno));
        // DIR itself is opened following links; only components below it are opened with
        // O_NOFOLLOW. O_DIRECTORY makes a non-directory at DIR fail here.
        top_ = bfs::UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!top_.valid()) throw CommandError(escaped(dir_) + ": " + std::strerror(errno));
    }

    // Expects a name that unsafe_because accepted. Example: for "Foo/Bar/Baz.pm" it makes or opens
    // Foo and then Bar, each relative to the previous descriptor, and places the leaf "Baz.pm".
    void write(const std::string& name, std::string_view bytes) {
        bfs::UniqueFd held;  // the directory being walked, when below DIR
        int at = top_.get();
        std::size_t from = 0;
        for (std::size_t slash; (slash = name.find('/', from)) != std::string::npos;
             from = slash + 1) {
            const std::string part = name.substr(from, slash - from);
            // EEXIST is tolerated so existing directories are reused. A file or link already there
            // is caught by the openat that follows.
            if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST)
                fail(name, std::strerror(errno));
            bfs::UniqueFd next(
                ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                // O_NOFOLLOW gives ELOOP on a symbolic link, and O_DIRECTORY gives ENOTDIR on a
                // plain file.
                if (errno == ELOOP || errno == ENOTDIR)
                    fail(name, quoted(name.substr(0, slash)) +
                                   " is a symbolic link or not a directory; not followed");
                fail(name, std::strerror(errno));
            }
            // held owns the current directory descriptor. Moving into it closes the previous one,
            // and at stays valid as long as held does.
            held = std::move(next);
            at = held.get();
        }
        const std::string leaf = name.substr(from);
        struct stat st {};
        // The check does not follow links, so a link at the leaf counts as a file. A directory is
        // always refused; anything else is refused without --force.
        if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) fail(name, "a directory is in its place");
            if (!force_) fail(name, "a file is in its place (--force replaces it)");
        }
        const std::string temp = write_temp(at, name, bytes);
        bool placed;
        if (force_) {
            // With --force, renameat replaces a file or link at the leaf in one step, so a link is
            // never written through.
            placed = ::renameat(at, temp.c_str(), at, leaf.c_str()) == 0;
        } else {
            // RENAME_NOREPLACE fails with EEXIST if something appeared at the leaf after the check
            // above.
            placed = ::renameat2(at, temp.c_str(), at, leaf.c_str(), RENAME_NOREPLACE) == 0;
            if (!placed && errno == EINVAL) {  // a file system without RENAME_NOREPLACE
                // linkat also refuses an existing name with EEXIST, giving the same no-replace
                // rule. On success the temporary name is removed and only the leaf remains.
                placed = ::linkat(at, temp.c_str(), at, leaf.c_str(), 0) == 0;
                if (placed) ::unlinkat(at, temp.c_str(), 0);
            }
        }
        if (!placed) {
            // errno is saved because the unlinkat that follows can change it.
            const int error = errno;
            ::unlinkat(at, temp.c_str(), 0);
            fail(name, error == EEXIST ? "a file is in its place (--force replaces it)"
                                       : std::strerror(error));
        }
    }

private:
    // Every failure throws, so the first one ends the whole extraction; files already written
    // stay.
    [[noreturn]] void fail(const std::string& name, const std::string& why) const {
        throw CommandError(where_ + ": cannot extract " + quoted(name) + " into " + escaped(dir_) +
                           ": " + why);
    }

    // A new file of a unique name in directory `at`, created exclusively, holding `bytes`.
    std::string write_temp(int at, const std::string& name, std::string_view bytes) {
        // Names combine the process id and a per-extractor counter. On EEXIST it tries the next
        // serial, up to 1000 retries after the first attempt.
        for (int attempt = 0;; ++attempt) {
            const std::string temp =
                ".ferrule-extract-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++);
            bfs::UniqueFd fd(::openat(at, temp.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.valid()) {
                if (errno == EEXIST && attempt < 1000) continue;
                fail(name, std::strerror(errno));
            }
            // The temporary file is known only relative to at, so its path for the signal cleanup
            // goes through /proc/self/fd. The cleanup object lives until this function returns or
            // throws.
            const RemoveOnSignal cleanup("/proc/self/fd/" + std::to_string(at) + "/" + temp, false);
            std::size_t done = 0;
            int error = 0;
            // Repeats short writes until every byte is written, and retries a write interrupted by
            // a signal.
            while (done < bytes.size() && error == 0) {
                const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) error = errno;
                else done += std::size_t(n);
            }
            // The file is created 0600 and then set to 0644 with fchmod, which the umask does not
            // affect.
            if (error == 0 && ::fchmod(fd.get(), 0644) != 0) error = errno;
            // An error reported by close also fails the entry and removes the temporary file.
            if (error == 0 && fd.close() != 0) error = errno;
            if (error != 0) {
                ::unlinkat(at, temp.c_str(), 0);
                fail(name, std::strerror(error));
            }
            return temp;
        }
    }

    std::string where_;
    std::string dir_;
    bool force_;
    bfs::UniqueFd top_;
    unsigned serial_ = 0;
};

}  // namespace

// Parses the arguments, fixes the list of names, rejects unsafe names, and only then creates DIR
// and writes the entries in order.
int extract_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(extract_help);
        return 0;
    }
    bool force = false;
    std::optional<std::string_view> dir;
    std::vector<std::string_view> operands;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option()) {
            if (cursor.flag("--force", "-f")) {
                force = true;
                continue;
            }
            if (const auto value = cursor.value("--directory", "-d")) {
                // An empty -d value is refused as a usage error.
                if (value->empty()) throw UsageError("-d needs a directory");
                dir = *value;
                continue;
            }
            throw UsageError("unknown option " + quoted(cursor.peek()));
        }
        operands.push_back(cursor.take());
    }
    if (operands.empty()) throw UsageError("missing FILE");
    if (!dir) throw UsageError("missing -d DIR");

    const ArchiveFile archive{std::string(operands[0])};
    const std::string where = escaped(archive.path());
    std::vector<std::string> names;
    // With only FILE, every entry except the configuration entries is taken, in the order
    // for_each_entry gives.
    if (operands.size() == 1) {
        archive.for_each_entry([&](const EntryInfo& entry) {
            if (!is_configuration(entry.name)) names.push_back(entry.name);
        });
    } else {
        std::set<std::string_view> seen;
        for (std::size_t i = 1; i < operands.size(); ++i) {
            // A NAME given twice is written once; seen holds views into the arguments.
            if (!seen.insert(operands[i]).second) continue;
            // Each asked-for name is checked to exist before anything is written.
            if (!archive.find(operands[i]))
                throw CommandError(where + ": no entry named " + quoted(operands[i]));
            names.emplace_back(operands[i]);
        }
    }
    // Every name is checked before the Extractor is built, so an unsafe name leaves DIR untouched,
    // not even created.
    for (const std::string& name : names) {
        if (const std::optional<std::string> why = unsafe_because(name))
            throw CommandError(where + ": entry " + quoted(name) + " is unsafe to extract (" +
                               *why + "); nothing was extracted");
    }

    // DIR is created here, only after every check has passed.
    Extractor extractor(archive.path(), std::string(*dir), force);
    for (const std::string& name : names) {
        // Each entry is looked up again by name before it is unpacked.
        const std::optional<bfs_iter> it = archive.find(name);
        std::optional<UnpackedEntry> contents;
        if (it) contents = archive.unpack(*it);
        if (!contents)
            throw CommandError(where + ": entry " + quoted(name) + " cannot be unpacked");
        extractor.write(name, contents->view());
    }
    return 0;
}

}  // namespace ferrule::cli
