// ferrule list [-l] [--sort=name|size] FILE
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "archive_file.h"
#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

constexpr std::string_view list_help =
    "Usage: ferrule list [-l] [--sort=name|size] FILE\n"
    "\n"
    "Prints the plain name of every entry of the archive that FILE ends with, one per line,\n"
    "in directory order. FILE may be a packed executable, a shared bundle or a bare archive\n"
    "with its trailer, plain or enveloped, in either byte order. Names are printed as their\n"
    "raw bytes.\n"
    "\n"
    "Options:\n"
    "  -l, --long   also print, before each name, the unpacked size, the stored size and the\n"
    "               storage flags: 'z' compressed, 's' scrambled contents, '-' stored as is;\n"
    "               and last a total line: the unpacked and stored sizes of all entries, the\n"
    "               flag '=' and 'total of N entries'\n"
    "  --sort=name  in byte order of the names\n"
    "  --sort=size  largest unpacked size first (then largest stored size, then by name)\n"
    "  -h, --help   show this help\n";

// Flags with neither bit give "-", so the column is never empty; both bits give "zs".
std::string storage_flags(std::uint32_t flags) {
    std::string text;
    if (flags & F_COMPRESSED) text += 'z';
    if (flags & F_SCRAMBLED) text += 's';
    return text.empty() ? "-" : text;
}

}  // namespace

// Options and the single FILE may come in any order and are all parsed before the archive is
// opened. Without --sort, entries print as for_each_entry yields them. With --sort, every
// EntryInfo is first gathered into a vector and sorted, so the whole directory is held at once.
int list_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(list_help);
        return 0;
    }
    bool long_format = false;
    std::optional<std::string_view> sort;
    std::optional<std::string_view> file;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option()) {
            if (cursor.flag("--long", "-l")) {
                long_format = true;
                continue;
            }
            if (const auto order = cursor.value("--sort")) {
                if (*order != "name" && *order != "size")
                    throw UsageError("--sort takes name or size, not " + quoted(*order));
                sort = *order;
                continue;
            }
            throw UsageError("unknown option " + quoted(cursor.peek()));
        }
        // Only one FILE is accepted; the second non-option argument is named in the error.
        if (file) throw UsageError("unexpected argument " + quoted(cursor.peek()));
        file = cursor.take();
    }
    if (!file) throw UsageError("missing FILE");

    const ArchiveFile archive{std::string(*file)};
    std::string out;
    std::uint64_t total_unpacked = 0, total_stored = 0, count = 0;
    // Appends one line to out and adds the entry to the running totals, which are 64-bit, so
    // summing many 32-bit sizes cannot wrap them.
    auto print = [&](const EntryInfo& entry) {
        if (long_format) {
            // The 64 bytes hold two 10-wide columns, the flags padded to two and the spaces; a
            // 32-bit size has at most 10 digits, so the columns stay aligned.
            char columns[64];
            std::snprintf(columns, sizeof columns, "%10" PRIu32 " %10" PRIu32 " %-2s ",
                          entry.unpacked_size, entry.stored_size,
                          storage_flags(entry.flags).c_str());
            out += columns;
        }
        out += entry.name;
        out += '\n';
        total_unpacked += entry.unpacked_size;
        total_stored += entry.stored_size;
        ++count;
        // Keep memory flat for huge directories.
        if (out.size() > (1u << 16)) {
            write_stdout(out);
            out.clear();
        }
    };
    if (!sort) {
        archive.for_each_entry(print);
    } else {
        std::vector<EntryInfo> entries;
        archive.for_each_entry([&](const EntryInfo& entry) { entries.push_back(entry); });
        if (*sort == "name") {
            std::sort(entries.begin(), entries.end(),
                      [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
        } else {
            // Ties fall through in order: (100, 60, "a") comes before (100, 40, "b") because 60 >
            // 40, and only equal sizes compare names.
            std::sort(entries.begin(), entries.end(), [](const EntryInfo& a, const EntryInfo& b) {
                if (a.unpacked_size != b.unpacked_size) return a.unpacked_size > b.unpacked_size;
                if (a.stored_size != b.stored_size) return a.stored_size > b.stored_size;
                return a.name < b.name;
            });
        }
        for (const EntryInfo& entry : entries) print(entry);
    }
    // The total line uses the same column widths, with '=' in the flag column; a count of 1 gives
    // "entry", any other count, 0 included, gives "entries".
    if (long_format) {
        char columns[64];
        std::snprintf(columns, sizeof columns, "%10" PRIu64 " %10" PRIu64 " =  ", total_unpacked,
                      total_stored);
        out += columns;
        out += "total of " + std::to_string(count) + (count == 1 ? " entry\n" : " entries\n");
    }
    // Writes what print left in out, which is everything when no chunk was flushed.
    write_stdout(out);
    flush_stdout();
    return 0;
}

}  // namespace ferrule::cli
