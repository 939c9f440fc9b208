// ferrule check FILE [--on-this-machine]
#include <gnu/libc-version.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "archive_file.h"
#include "cli_error.h"
#include "elf_needs.h"
#include "entry_kinds.h"
#include "file_io.h"
#include "library_search.h"
#include "message_text.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

constexpr std::string_view check_help =
    "Usage: ferrule check FILE [--on-this-machine]\n"
    "\n"
    "Says what the packed executable FILE needs from the machine it runs on, from the ELF\n"
    "tables of the launcher, the carried Perl library and every carried shared object\n"
    "(read from the archive in memory):\n"
    "  glibc: VERSION ...         the oldest C library that has every GLIBC_ symbol version\n"
    "                             they need, and which object asks for it\n"
    "  libperl: ...               whether the Perl library is carried (or linked into\n"
    "                             the launcher, --static-perl)\n"
    "  object NAME: ...           per object: the glibc version it needs and its DT_NEEDED\n"
    "  library NAME: ...          each library they need that the bundle does not carry:\n"
    "                             which objects need it and the symbol versions asked of it\n"
    "With --on-this-machine it also looks on this machine, as the dynamic loader would\n"
    "(LD_LIBRARY_PATH, /etc/ld.so.cache, the default directories), and says per library\n"
    "whether it is found and defines every version asked of it, whether this machine's glibc\n"
    "is new enough, and last 'runs here: yes' or 'runs here: no'. A Perl library that is not\n"
    "carried is not looked for (the launcher searches for one when it starts).\n"
    "\n"
    "Exit status: 0 when FILE can run (without --on-this-machine: when its objects could be\n"
    "read), 1 when it cannot run here, has no launcher or holds an object that is not a\n"
    "readable x86-64 ELF file, 2 for a wrong command line.\n"
    "\n"
    "Options:\n"
    "  --on-this-machine   check against this machine's libraries and glibc\n"
    "  -h, --help          show this help\n";

// One ELF file that was examined: the launcher or a carried entry, together with what its dynamic
// tables ask for.
struct Object {
    std::string name;  // "launcher" or the entry name
    ElfNeeds needs;
};

// A library that the bundle does not carry. needed_by collects the objects that list it in
// DT_NEEDED. versions collects, for each symbol version, the objects that ask for that version of
// it. Both feed the "needed by" text.
struct SystemLibrary {
    std::set<std::string> needed_by;
    std::map<std::string, std::set<std::string>> versions;  // version -> objects asking
};

// Compares version numbers place by place. {2,2,5} is older than {2,10} because 2 < 10 at the
// second place. An empty vector is older than any non-empty one, so empty can stand for "no
// version yet".
bool older(const std::vector<unsigned>& a, const std::vector<unsigned>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// GLIBC_2.2.5 before GLIBC_2.10; other names after, alphabetically.
bool version_order(const std::string& a, const std::string& b) {
    const auto va = glibc_version(a), vb = glibc_version(b);
    if (va && vb) return older(*va, *vb);
    // When only one side parses as a glibc version, that side sorts first; va.has_value() is true
    // exactly when a is the glibc one.
    if (va || vb) return va.has_value();
    return a < b;
}

std::string joined(const std::set<std::string>& names) {
    std::string text;
    // Names come out in the set's sorted order, each escaped, separated by ", ".
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + escaped(n);
    return text;
}

std::string base_name(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    // Keeps the text after the last slash: "auto/X/X.so" gives "X.so". A name without a slash is
    // returned whole.
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Reads the launcher and every carried ELF entry. It prints the head lines (glibc, libperl), one
// line per object, and one line per library the bundle does not carry. With --on-this-machine it
// then resolves those libraries and versions on this machine.
int check_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(check_help);
        return 0;
    }
    bool on_this_machine = false;
    std::optional<std::string_view> file;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option()) {
            if (cursor.flag("--on-this-machine")) {
                on_this_machine = true;
                continue;
            }
            throw UsageError("unknown option " + quoted(cursor.peek()));
        }
        // Only one FILE operand is allowed; a second one is reported as unexpected.
        if (file) throw UsageError("unexpected argument " + quoted(cursor.peek()));
        file = cursor.take();
    }
    if (!file) throw UsageError("missing FILE");

    const ArchiveFile archive{std::string(*file)};
    const std::string where = escaped(archive.path());
    // A launcher size of zero means there is nothing to execute, so checking stops with exit 1.
    if (archive.launcher_size() == 0)
        throw CommandError(where + ": a bare archive without a launcher; it cannot run");

    std::vector<Object> objects;
    // Appends each parsed object. An ElfError becomes a CommandError that names the launcher or
    // the entry, so the first unreadable object ends the command.
    auto read_object = [&](const std::string& name, std::span<char> bytes) {
        try {
            objects.push_back({name, read_elf_needs(bytes)});
        } catch (const ElfError& e) {
            throw CommandError(where + ": " +
                               (name == "launcher" ? "the launcher" : "entry " + quoted(name)) +
                               ": " + e.what());
        }
    };
    {
        // The block keeps the launcher's bytes only for the parse; only the extracted ElfNeeds is
        // kept. The launcher is pushed first, so objects.front() is always the launcher.
        std::string launcher = archive.read_launcher();
        read_object("launcher", launcher);
    }
    std::vector<std::string> elf_entries;
    // Collects the libperl entry and every name that is_shared_object accepts. They are unpacked
    // one at a time in the loop below.
    archive.for_each_entry([&](const EntryInfo& entry) {
        if (entry.name == libperl_entry || is_shared_object(entry.name))
            elf_entries.push_back(entry.name);
    });
    bool libperl_carried = false;
    for (const std::string& name : elf_entries) {
        // A name that find does not return and an entry that fails to unpack get the same message.
        const std::optional<bfs_iter> it = archive.find(name);
        std::optional<UnpackedEntry> contents;
        if (it) contents = archive.unpack(*it);
        if (!contents)
            throw CommandError(where + ": entry " + quoted(name) + " cannot be unpacked");
        // The span points into contents, which lives only until this iteration ends; ElfNeeds
        // keeps its own strings.
        read_object(name, std::span<char>(contents->bytes.get(), contents->size));
        libperl_carried = libperl_carried || name == libperl_entry;
    }

    // What the bundle carries answers a DT_NEEDED name by its soname (or its file name).
    std::map<std::string, const Object*> carried;
    for (const Object& o : objects) {
        if (o.name == "launcher") continue;
        // The key is the soname when one is set, else the file name: an entry "lib/libz.so"
        // without a soname answers "libz.so". For a duplicate key, emplace keeps the first object.
        carried.emplace(o.needs.soname.empty() ? base_name(o.name) : o.needs.soname, &o);
    }

    std::string out;
    std::vector<unsigned> min_glibc;
    std::string min_glibc_by;
    std::map<std::string, SystemLibrary> system;
    for (const Object& o : objects) {
        std::vector<unsigned> own;
        for (const VersionNeed& need : o.needs.version_needs) {
            // own ends as the newest GLIBC_ version this object asks for. For GLIBC_2.2.5 and
            // GLIBC_2.34 it ends as {2,34}. The first parsed version always replaces the empty
            // start.
            if (const auto v = glibc_version(need.version); v && older(own, *v)) own = *v;
            // Only needs addressed to libraries that are not carried (for example libc.so.6) are
            // recorded, each version with the objects asking for it.
            if (!carried.contains(need.file))
                system[need.file].versions[need.version].insert(o.name);
        }
        for (const std::string& lib : o.needs.needed) {
            if (!carried.contains(lib)) system[lib].needed_by.insert(o.name);
        }
        // The comparison is strict, so on a tie the object met first keeps being named, starting
        // with the launcher.
        if (older(min_glibc, own)) {
            min_glibc = own;
            min_glibc_by = o.name;
        }
        std::string line = "object " + escaped(o.name) + ": ";
        // A file with no dynamic section is reported as statically linked, and its needs are not
        // listed.
        if (!o.needs.dynamic) {
            line += "statically linked";
        } else {
            line += own.empty() ? "no glibc version" : "glibc " + version_text(own);
            line += "; needs";
            if (o.needs.needed.empty()) line += " nothing";
            for (std::size_t i = 0; i < o.needs.needed.size(); ++i)
                line += (i == 0 ? " " : ", ") + escaped(o.needs.needed[i]);
        }
        out += line + "\n";
    }
    std::string head;
    head += "glibc: " +
            (min_glibc.empty()
                 ? std::string("no version needed")
                 : version_text(min_glibc) + " or newer (for " + escaped(min_glibc_by) + ")") +
            "\n";
    // front() is the launcher, since it was read before any entry.
    const bool perl_in_launcher = objects.front().needs.has_perl;
    // A carried libperl is reported first, even when the launcher also has Perl linked in.
    head += libperl_carried ? "libperl: carried as libperl.so\n"
            : perl_in_launcher
                ? "libperl: linked into the launcher\n"
                : "libperl: not carried; the launcher looks for the machine's Perl library\n";
    // The head is built after the loop because the minimum glibc is known only then, but it is
    // printed before the object lines.
    out = head + out;
    // system is a std::map, so library lines come in name order.
    for (const auto& [lib, info] : system) {
        std::set<std::string> by = info.needed_by;
        std::vector<std::string> versions;
        for (const auto& [version, askers] : info.versions) {
            versions.push_back(version);
            by.insert(askers.begin(), askers.end());
        }
        // Resulting order example: GLIBC_2.2.5, GLIBC_2.10, then other names alphabetically.
        std::stable_sort(versions.begin(), versions.end(), version_order);
        std::string line = "library " + escaped(lib) + ": needed by " + joined(by);
        if (!versions.empty()) line += "; versions";
        for (const std::string& v : versions) line += " " + escaped(v);
        out += line + "\n";
    }

    int status = 0;
    // runs starts true and each problem below clears it. Checking goes on, so every problem is
    // listed before the verdict.
    if (on_this_machine) {
        const char* env_path = std::getenv("LD_LIBRARY_PATH");
        // An unset LD_LIBRARY_PATH is treated as empty.
        const LibrarySearch search("/etc/ld.so.cache", env_path ? env_path : "");
        bool runs = true;
        const std::string here_text = gnu_get_libc_version();
        // Prefixing "GLIBC_" lets the running library's version string, such as "2.35", parse with
        // the same function as the needs. If it does not parse, any required minimum counts as too
        // old.
        const auto here = glibc_version("GLIBC_" + here_text);
        if (!min_glibc.empty() && (!here || older(*here, min_glibc))) {
            runs = false;
            out += "here: glibc " + escaped(here_text) + ", too old: " + version_text(min_glibc) +
                   " needed\n";
        } else {
            out += "here: glibc " + escaped(here_text) + ", new enough\n";
        }
        for (const auto& [lib, info] : system) {
            // For an unfound library, the message names every object that needs it, whether by
            // DT_NEEDED or by a version need.
            const std::optional<std::string> path = search.find(lib);
            if (!path) {
                runs = false;
                std::set<std::string> by = info.needed_by;
                for (const auto& [version, askers] : info.versions)
                    by.insert(askers.begin(), askers.end());
                out += "here: " + escaped(lib) + " not found (needed by " + joined(by) + ")\n";
                continue;
            }
            std::set<std::string> defined;
            try {
                // The found file is read whole, and only its version definitions are kept for the
                // comparison below.
                std::string bytes = read_whole_file(*path);
                const ElfNeeds found = read_elf_needs(bytes);
                defined.insert(found.version_defs.begin(), found.version_defs.end());
            } catch (const ElfError& e) {
                runs = false;
                out += "here: " + escaped(lib) + " at " + escaped(*path) +
                       " is unreadable: " + e.what() + "\n";
                continue;
            }
            std::string missing;
            std::set<std::string> askers_of_missing;
            // Collects every version asked of this library that the found file does not define,
            // with the objects that asked.
            for (const auto& [version, askers] : info.versions) {
                if (defined.contains(version)) continue;
                missing += " " + escaped(version);
                askers_of_missing.insert(askers.begin(), askers.end());
            }
            if (missing.empty()) {
                out += "here: " + escaped(lib) + " found at " + escaped(*path) + "\n";
            } else {
                runs = false;
                out += "here: " + escaped(lib) + " at " + escaped(*path) + " lacks" + missing +
                       " (needed by " + joined(askers_of_missing) + ")\n";
            }
        }
        // Versions asked of carried libraries must be defined by the copies carried.
        for (const Object& o : objects) {
            // Carried libraries were left out of system and are not looked up on the machine. Here
            // each version asked of them is checked against the carried copy's own definitions.
            for (const VersionNeed& need : o.needs.version_needs) {
                const auto it = carried.find(need.file);
                if (it == carried.end()) continue;
                const std::vector<std::string>& defs = it->second->needs.version_defs;
                if (std::find(defs.begin(), defs.end(), need.version) != defs.end()) continue;
                runs = false;
                out += "here: the carried " + escaped(it->second->name) + " lacks " +
                       escaped(need.version) + " (needed by " + escaped(o.name) + ")\n";
            }
        }
        // When Perl is neither carried nor linked in, the verdict cannot cover it; this line says
        // so.
        if (!libperl_carried && !perl_in_launcher) out += "here: the Perl library is not checked\n";
        out += runs ? "runs here: yes\n" : "runs here: no\n";
        // Without --on-this-machine, status stays 0 once every object has been read.
        status = runs ? 0 : exit_failure;
    }
    write_stdout(out);
    flush_stdout();
    return status;
}

}  // namespace ferrule::cli
