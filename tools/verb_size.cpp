// ferrule size [-b] FILE
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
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
#include "verb.h"

namespace ferrule::cli {
namespace {

constexpr std::string_view size_help =
    "Usage: ferrule size [-b] FILE\n"
    "\n"
    "Shows where the bytes of the packed executable (or bundle, or archive) FILE go: the\n"
    "stored (compressed) and unpacked sizes of its entries, in groups, largest stored size\n"
    "first:\n"
    "  modules NAME         the modules and their files under one top-level namespace: every\n"
    "                       entry whose path starts with the directory NAME/ or is NAME.pm,\n"
    "                       and its auto/NAME/... and auto/share/*/NAME-.../ files\n"
    "  Perl library         the carried libperl.so\n"
    "  shared object NAME   each shared object of an XS module, and each library carried\n"
    "                       for one (shlib/...), on its own\n"
    "  script NAME          the program's script\n"
    "  data files           files added with -a (entries outside the module tree)\n"
    "  set-up code          the generated Perl set-up code (*SETUP)\n"
    "  configuration        the other configuration entries ('*...', perl.md5)\n"
    "Then the totals: all entries, the launcher (the bytes before the archive), the\n"
    "archive's own bytes (directory, checksums, envelope, trailer) and the whole file.\n"
    "Sizes are in B, KiB, MiB or GiB with one decimal.\n"
    "\n"
    "Options:\n"
    "  -b, --bytes  exact sizes in bytes\n"
    "  -h, --help   show this help\n";

// Sums for one group of entries; the same struct also holds the grand total.
struct Group {
    std::uint64_t stored = 0;
    std::uint64_t unpacked = 0;
    std::uint64_t entries = 0;
};

// With exact, returns the bare number with no unit. Otherwise, below 1024 gives "N B"; above, the
// value is divided by 1024 until it is under 1024 or TiB is reached, then printed with one
// decimal. Example: 1536 gives "1.5 KiB"; 3 × 1024³ goes 3145728 → 3072 → 3 and gives "3.0 GiB".
std::string human(std::uint64_t bytes, bool exact) {
    if (exact || bytes < 1024) return std::to_string(bytes) + (exact ? "" : " B");
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The top-level namespace of a module tree entry: Mojo/Base.pm -> Mojo, Mojo.pm -> Mojo,
// auto/Mojo/X/X.bs -> Mojo, auto/share/dist/Mojo-Pg/x -> Mojo.
std::string namespace_of(std::string_view name) {
    // Returns the text before the first slash, or the whole path when there is none.
    auto first_part = [](std::string_view path) {
        const std::size_t slash = path.find('/');
        return slash == std::string_view::npos ? path : path.substr(0, slash);
    };
    if (name.starts_with("auto/share/dist/") || name.starts_with("auto/share/module/")) {
        // The search starts at 11, just past "auto/share/", so it finds the slash after "dist" or
        // "module"; for auto/share/dist/Mojo-Pg/x, rest becomes "Mojo-Pg".
        std::string_view rest = name.substr(name.find('/', 11) + 1);
        rest = first_part(rest);
        // Cuts at whichever of '-' or "::" comes first; with neither, min is npos and the whole
        // name is kept, so "Mojo-Pg" gives "Mojo".
        const std::size_t cut = std::min(rest.find('-'), rest.find("::"));
        return std::string(rest.substr(0, cut));
    }
    // The prefix is dropped only when another slash follows it: auto/Mojo/X/X.bs becomes
    // Mojo/X/X.bs, while auto/foo stays and groups under "auto".
    if (name.starts_with("auto/") && name.find('/', 5) != std::string_view::npos)
        name.remove_prefix(5);
    const std::string_view top = first_part(name);
    if (top.size() == name.size()) {
        // A file at the top: Foo.pm, Config_heavy.pl.
        const std::size_t dot = top.rfind('.');
        // dot > 0 keeps a name that starts with its only dot, such as ".foo", whole.
        if (dot != std::string_view::npos && dot > 0) return std::string(top.substr(0, dot));
    }
    return std::string(top);
}

// The items of a list entry: names separated by zero bytes (or lines).
std::set<std::string> items_of(std::string_view text) {
    std::set<std::string> items;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find_first_of(std::string_view("\0\n", 2), from);
        if (end == std::string_view::npos) end = text.size();
        if (end > from) items.emplace(text.substr(from, end - from));
        from = end + 1;
    }
    return items;
}

}  // namespace

// Parses the options, reads the script list and the module tree list, and puts each entry into
// exactly one group. It then sorts the groups and prints a header row, one row per group and the
// four total rows.
int size_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(size_help);
        return 0;
    }
    bool exact = false;
    std::optional<std::string_view> file;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option()) {
            if (cursor.flag("--bytes", "-b")) {
                exact = true;
                continue;
            }
            throw UsageError("unknown option " + quoted(cursor.peek()));
        }
        if (file) throw UsageError("unexpected argument " + quoted(cursor.peek()));
        file = cursor.take();
    }
    if (!file) throw UsageError("missing FILE");

    const ArchiveFile archive{std::string(*file)};
    // A missing entry gives nullopt, but an entry that exists and cannot be unpacked throws
    // CommandError.
    auto list_of = [&](std::string_view name) -> std::optional<std::set<std::string>> {
        const std::optional<bfs_iter> it = archive.find(name);
        if (!it) return std::nullopt;
        const std::optional<UnpackedEntry> contents = archive.unpack(*it);
        if (!contents)
            throw CommandError(escaped(archive.path()) + ": entry " + quoted(name) +
                               " cannot be unpacked");
        return items_of(contents->view());
    };
    // Without *SCRIPTNAME the set is empty, so no entry lands in a script group.
    const std::set<std::string> scripts = list_of("*SCRIPTNAME").value_or(std::set<std::string>{});
    // The module tree's list starts with its digest, which names no entry.
    const std::optional<std::set<std::string>> tree = list_of("*TREE");

    std::map<std::string, Group> groups;
    Group total;
    // The tests run in order and the first match wins, so a shared object that is also named as a
    // script counts as a shared object. When *TREE is missing, no entry is a data file and every
    // remaining entry is grouped by namespace_of.
    archive.for_each_entry([&](const EntryInfo& entry) {
        std::string group;
        if (entry.name == libperl_entry) {
            group = "Perl library";
        } else if (entry.name == "*SETUP") {
            group = "set-up code";
        } else if (is_configuration(entry.name) || entry.name == "perl.md5") {
            group = "configuration";
        } else if (is_shared_object(entry.name)) {
            group = "shared object " + escaped(entry.name);
        } else if (scripts.contains(entry.name)) {
            group = "script " + escaped(entry.name);
        } else if (tree && !tree->contains(entry.name)) {
            group = "data files";
        } else {
            group = "modules " + escaped(namespace_of(entry.name));
        }
        // operator[] creates a zeroed Group the first time a name is seen.
        Group& g = groups[group];
        for (Group* sum : {&g, &total}) {
            sum->stored += entry.stored_size;
            sum->unpacked += entry.unpacked_size;
            ++sum->entries;
        }
    });

    // The map yields groups in name order; stable_sort keeps that order for groups whose stored
    // and unpacked sizes are both equal.
    std::vector<std::pair<std::string, Group>> rows(groups.begin(), groups.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second.stored != b.second.stored) return a.second.stored > b.second.stored;
        return a.second.unpacked > b.second.unpacked;
    });
    std::string out;
    auto row = [&](const std::string& stored, const std::string& unpacked, const std::string& count,
                   const std::string& what) {
        char columns[96];
        std::snprintf(columns, sizeof columns, "%12s %12s %8s  ", stored.c_str(), unpacked.c_str(),
                      count.c_str());
        out += columns + what + "\n";
    };
    row("STORED", "UNPACKED", "ENTRIES", "PART");
    for (const auto& [name, g] : rows)
        row(human(g.stored, exact), human(g.unpacked, exact), std::to_string(g.entries), name);
    const std::uint64_t launcher = archive.launcher_size();
    const std::uint64_t archive_bytes = archive.file_size() - launcher;
    // The archive bytes not counted in any entry are clamped at zero when the entries' stored
    // sizes exceed the bytes after the launcher.
    const std::uint64_t own = archive_bytes > total.stored ? archive_bytes - total.stored : 0;
    row(human(total.stored, exact), human(total.unpacked, exact), std::to_string(total.entries),
        "total of the entries");
    // The launcher and own rows have no separate unpacked form, so both columns show the same
    // value.
    row(human(launcher, exact), human(launcher, exact), "-", "launcher");
    row(human(own, exact), human(own, exact), "-", "archive directory, checksums and trailer");
    // The second column is launcher + own + total unpacked: for launcher 100, own 20 and unpacked
    // 500 it shows 620.
    row(human(archive.file_size(), exact), human(launcher + own + total.unpacked, exact), "-",
        "file");
    write_stdout(out);
    flush_stdout();
    return 0;
}

}  // namespace ferrule::cli
