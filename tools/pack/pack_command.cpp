/*
 * Runs one pack from command line to written file. The options are parsed with the
 * FERRULE_PACK_OPTS words first, and the inputs are checked. The stub is either the launcher's
 * bytes or, with --shared, the shared-bundle preamble. Dependencies are discovered inside a
 * WorkDir, once per script when there are several, and merged into one Dependencies. The helpers
 * then add to it, exclude from it and prune its graph in a fixed order. The assembled entries
 * become an archive, which is written after the stub with its trailer through a temporary file
 * that is renamed into place. Notes, warnings and the summary line all go to standard error.
 */
#include "pack_command.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle_assembly.h"
#include "data_files.h"
#include "file_io.h"
#include "signal_cleanup.h"
#include "dependency_discovery.h"
#include "perl_source.h"
#include "shared_bundles.h"
#include "pack_options.h"

namespace fs = std::filesystem;

namespace ferrule::pack {
namespace {

// A private directory for the tracer's files, removed when packing ends, also when the
// packer is interrupted by a signal.
class WorkDir {
public:
    // mkdtemp replaces the XXXXXX in the buffer itself, so after success `pattern` holds the real
    // directory path. An empty TMPDIR counts as unset.
    WorkDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrule-pack-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw PackError("cannot create a work directory in " + pattern + ": " + std::strerror(errno));
        }
        path_ = pattern;
        // The signal guard is set up only after mkdtemp has succeeded, so it only ever names a
        // directory that exists.
        remove_if_interrupted_.emplace(pattern, true);
    }
    // The body removes the tree before the guard member is destroyed. Errors are swallowed so that
    // the destructor cannot throw while a PackError is unwinding the stack.
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Not copyable, so exactly one object owns and removes the directory.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::optional<cli::RemoveOnSignal> remove_if_interrupted_;
};

std::string read_bytes(const fs::path& path) { return cli::read_whole_file(path.string()); }

// Beside ferrule in the build tree; in an installed tree, where `cmake --install` puts the
// launchers relative to ferrule (so a tree moved elsewhere, or unpacked from the Debian
// package into any root, still finds its own).
fs::path default_launcher(bool static_perl) {
    // /proc/self/exe resolves to the running ferrule binary, and its directory anchors both
    // candidate locations.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw PackError("cannot find the launcher; give --launcher FILE");
    const char* name = static_perl ? "ferrule-launcher-static" : "ferrule-launcher";
    const fs::path beside = self.parent_path() / name;
    // FERRULE_LAUNCHER_FROM_BINDIR is the build-configured path from the binary's directory to the
    // installed launchers.
    const fs::path installed = self.parent_path() / FERRULE_LAUNCHER_FROM_BINDIR / name;
    // The launcher beside ferrule is tried first, so a build tree wins over an installed copy. An
    // error from is_regular_file just makes the candidate fail.
    for (const fs::path& candidate : {beside, installed}) {
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // The static launcher gets its own message, because --launcher is not offered as the way out
    // there.
    if (static_perl) {
        throw PackError("no static launcher beside ferrule or in " +
                        installed.parent_path().lexically_normal().string() +
                        " (it is built where libperl.a is installed: Debian's libperl-dev)");
    }
    throw PackError("no launcher beside ferrule or in " +
                    installed.parent_path().lexically_normal().string() + "; give --launcher FILE");
}

// Only the file name is kept, so the output lands in the current directory: "tools/app.pl" gives
// "app". A bare ".pl" stays as it is, because more than three characters are required.
std::string default_output(const std::string& script) {
    std::string name = fs::path(script).filename().string();
    if (name.ends_with(".pl") && name.size() > 3) name.resize(name.size() - 3);
    return name;
}

// Through the tools' one writer: a unique temporary file beside OUT, renamed into place.
// The mode is what a newly created file gets under the umask.
// A missing directory of OUT is created.
void write_output(const fs::path& output, std::span<const std::span<const std::uint8_t>> pieces,
                  bool executable) {
    // The umask can only be read by setting it, so it is set to 0 and restored at once. With 022
    // an executable gets 0755 and a shared bundle gets 0644.
    const mode_t mask = umask(0);
    umask(mask);
    // A bare file name has an empty parent, and then no directory is created.
    if (const fs::path dir = output.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw PackError("cannot create the directory " + dir.string() + " for " + output.string() + ": " + ec.message());
    }
    cli::replace_file(output.string(), pieces, (executable ? 0777 : 0666) & ~mask);
}

// With --shared there is no script, so the static scan and the run are switched off. The shared
// modules come first and the -M modules are appended after them.
DiscoveryRequest discovery_request(const PackOptions& options, bool taint) {
    DiscoveryRequest request;
    request.perl = options.perl;
    request.script = options.script;
    request.modules = options.shared ? options.shared_modules : options.modules;
    if (options.shared) request.modules.insert(request.modules.end(), options.modules.begin(), options.modules.end());
    request.include_dirs = options.include_dirs;
    request.taint = taint;
    request.static_scan = options.static_scan && !options.shared;
    request.companions = options.companions;
    request.own_library = options.own_library;
    request.encodings = options.encodings;
    request.all_timezones = options.all_timezones;
    request.compile = options.compile;
    request.run_script = options.run_script && !options.shared;
    request.run_arguments = options.run_arguments;
    request.run_output = options.run_output;
    request.run_may_fail = options.run_may_fail;
    request.debugger = options.debug.has_value();
    request.allow_missing = options.allow_missing;
    return request;
}

// What a --use bundle carries, found where the launcher will look for it, is left out of
// the program's own bundle (the launcher serves it from the shared bundle).
void leave_out_shared(const PackOptions& options, const fs::path& output, Dependencies& deps) {
    // A relative --runlib, or none, is resolved against the output's location by
    // use_file_location.
    for (const std::string& name : options.use) {
        const fs::path location = use_file_location(output, options.runlib.value_or(""), name);
        const std::optional<std::set<std::string>> provided = shared_bundle_files(location);
        // A shared bundle that does not exist yet is only noted, and everything stays in the
        // program's own bundle.
        if (!provided) {
            deps.notes.push_back("no shared bundle at " + location.string() + " yet: nothing left out for it");
            continue;
        }
        // Files and shared objects are matched by their bundle entry name against the set that the
        // shared bundle lists.
        std::erase_if(deps.files, [&](const auto& file) { return provided->contains(file.first); });
        std::erase_if(deps.shared_objects, [&](const SharedObject& so) { return provided->contains(so.entry); });
        deps.notes.push_back("left out what " + location.string() + " carries");
    }
}

// -X: the modules named go, and what only they pulled in (modules, their shared objects and
// the files beside them); what -v says about it goes to the notes.
void exclude(const PackOptions& options, Dependencies& deps) {
    // Without -X nothing changes, not even the graph's excluded map.
    if (options.excluded.empty()) return;
    std::set<std::string> entries;
    // exclude_modules needs the names of the entries present in the bundle, not their paths on
    // disk.
    for (const auto& [name, path] : deps.files) entries.insert(name);
    const Exclusion exclusion = exclude_modules(deps.graph, entries, options.excluded);
    for (const std::string& pattern : exclusion.unmatched) {
        deps.notes.push_back("-X " + pattern + ": the program does not load it; nothing left out");
    }
    std::erase_if(deps.files,
                  [&](const auto& file) { return exclusion.dropped.contains(file.first); });
    std::erase_if(deps.shared_objects,
                  [&](const SharedObject& so) { return exclusion.dropped.contains(so.entry); });
    // Whole data lists of dropped modules go first. Then dropped entries are removed from the
    // lists of the modules that remain.
    std::erase_if(deps.module_data,
                  [&](const auto& data) { return exclusion.dropped.contains(data.first); });
    for (auto& [module, data] : deps.module_data) {
        std::erase_if(data,
                      [&](const std::string& entry) { return exclusion.dropped.contains(entry); });
    }
    deps.graph.excluded = exclusion.excluded;
    std::map<std::string, std::size_t> left_out;  // pattern -> how many entries
    // Counts per pattern, but every note reports the same total of dropped entries: with -X A
    // matching 1 module, -X B matching 2 and 10 entries dropped, both notes say 10.
    for (const auto& [entry, pattern] : exclusion.excluded) ++left_out[pattern];
    for (const auto& [pattern, count] : left_out) {
        deps.notes.push_back("-X " + pattern + ": left out " + std::to_string(count) +
                             (count == 1 ? " module" : " modules") +
                             " and what only it pulled in (" +
                             std::to_string(exclusion.dropped.size()) + " entries in all for -X)");
    }
    deps.notes.insert(deps.notes.end(), exclusion.reasons.begin(), exclusion.reasons.end());
}

// The scripts of a multi-script executable: each must exist and have no #! switch the
// set-up code cannot give it (it runs a chosen script with -w and -T only).
void check_several_scripts(const std::vector<std::string>& scripts) {
    // The first bad script throws, so later scripts are not checked.
    for (const std::string& script : scripts) {
        if (!fs::is_regular_file(script)) throw PackError("no script " + script);
        for (const std::string& word : shebang_switches(read_bytes(script))) {
            // The first character (the dash) is skipped: "-wT" and "-w" pass, while "-l" or "-wl"
            // fail.
            if (word.find_first_not_of("wT", 1) != std::string::npos) {
                throw PackError(
                    script + ": its #! line has the switch " + word +
                    "; a script packed with others may have only -w and -T there (pack it alone)");
            }
        }
    }
}

// Adds what one more script loads: every module once.
void merge_dependencies(Dependencies& into, Dependencies&& from) {
    // Map merge leaves keys that are already present in `into`, so the path found for the first
    // script wins.
    into.files.merge(from.files);
    // Shared objects are de-duplicated by module and then sorted by module, so the result does not
    // depend on the order of the scripts.
    for (SharedObject& so : from.shared_objects) {
        const bool known =
            std::any_of(into.shared_objects.begin(), into.shared_objects.end(),
                        [&](const SharedObject& have) { return have.module == so.module; });
        if (!known) into.shared_objects.push_back(std::move(so));
    }
    std::sort(into.shared_objects.begin(), into.shared_objects.end(),
              [](const SharedObject& a, const SharedObject& b) { return a.module < b.module; });
    into.missing.merge(from.missing);
    into.notes.insert(into.notes.end(), from.notes.begin(), from.notes.end());
    // libperl and builtin_inc take the first non-empty value, since every script is traced with
    // the same perl.
    if (into.libperl.empty()) into.libperl = from.libperl;
    into.module_data.merge(from.module_data);
    if (into.builtin_inc.empty()) into.builtin_inc = from.builtin_inc;
    // Each parent-to-child edge of the script's graph is replayed into the union graph with its
    // reason.
    for (const auto& [child, parents] : from.graph.parents()) {
        for (const auto& [parent, how] : parents) into.graph.add(parent, child, how);
    }
}

}  // namespace

int run_pack(std::span<const std::string_view> command_line, std::ostream& out) {
    // The environment words come first, so an option repeated on the command line overrides them.
    const std::vector<std::string> words = with_default_options(std::getenv("FERRULE_PACK_OPTS"), command_line);
    const std::vector<std::string_view> args(words.begin(), words.end());
    PackOptions options = parse_pack_options(args);
    // --help and --version return before any file is looked at.
    if (options.help) {
        out << pack_help();
        return 0;
    }
    if (options.version) {
        out << "ferrule pack " << FERRULE_PACK_VERSION << "\n";
        return 0;
    }

    // Inputs first, so that a typo fails before perl runs.
    std::string script_text;
    // In --shared mode script_text stays empty, so the #! taint check and the data-section search
    // below find nothing.
    if (!options.shared) {
        if (!fs::is_regular_file(options.script)) throw PackError("no script " + options.script);
        script_text = read_bytes(options.script);
    }
    const bool several = options.scripts.size() > 1;
    if (several) check_several_scripts(options.scripts);
    options.data_files = expand_data_files(options.data_files);
    // With several scripts, options.script is the first one, so the default output is named after
    // it.
    const fs::path output = options.output.empty() ? fs::path(default_output(options.script)) : fs::path(options.output);
    std::error_code ec;
    // fs::equivalent reports an error, and so false, when the output does not exist yet. This
    // refuses an -o that names one of the scripts.
    for (const std::string& script :
         several ? options.scripts : std::vector<std::string>{options.script}) {
        if (!options.shared && fs::equivalent(output, script, ec)) {
            throw PackError("the executable would overwrite the script " + script +
                            "; name it with -o");
        }
    }
    // The stub is the shared-bundle preamble unless an executable is being made, in which case the
    // launcher's bytes replace it.
    std::vector<std::uint8_t> stub(shared_bundle_preamble.begin(), shared_bundle_preamble.end());
    if (!options.shared) {
        const fs::path launcher = options.launcher.empty() ? default_launcher(options.static_perl) : fs::path(options.launcher);
        if (!fs::is_regular_file(launcher)) {
            throw PackError("no launcher at " + launcher.string() + "; give --launcher FILE");
        }
        const std::string bytes = read_bytes(launcher);
        stub.assign(bytes.begin(), bytes.end());
    }

    // This notice goes out even without -v, since it changes what gets found.
    if (!options.compile && !options.shared) {
        std::cerr << "ferrule pack: --no-compile: " << options.script << " is not compiled here; "
                  << (options.static_scan ? "the static scan alone finds its modules (add others with -M)\n"
                                          : "with --no-scan only the -M modules travel\n");
    }
    Progress progress(std::cerr, options.verbose, isatty(STDERR_FILENO) != 0);
    // Lives until run_pack returns or throws, so the tracer files never outlast the pack.
    WorkDir work;
    bool taint = options.taint || shebang_wants_taint(script_text);
    DiscoveryRequest request = discovery_request(options, taint);
    // The callback captures `progress` by reference. That holds because `request` is used only
    // inside this function.
    request.progress = [&](const std::string& text) { progress.phase(text); };
    if (const std::optional<DataSection> data = find_data_section(script_text)) request.data_package = data->package;
    Dependencies deps;
    // Remembers the last tracer directory used, which add_modules needs for modules added later.
    fs::path discovery_dir = work.path();  // where the tracer is, for adding modules later
    if (!several) {
        deps = discover_dependencies(request, work.path());
    } else {
        // Each script is found out as if it were packed alone; the bundle carries the union,
        // every module once.
        for (std::size_t i = 0; i < options.scripts.size(); ++i) {
            // Each script is traced in its own numbered subdirectory (0, 1, ...), and `request` is
            // reused with the per-script fields overwritten.
            const std::string text = read_bytes(options.scripts[i]);
            request.script = options.scripts[i];
            request.taint = options.taint || shebang_wants_taint(text);
            // The taint flag accumulates: one -T script makes the executable run every script with
            // taint checks.
            taint = taint || request.taint;
            const std::optional<DataSection> data = find_data_section(text);
            // Reset to empty for a script without a data section, so a previous script's package
            // does not carry over.
            request.data_package = data ? data->package : std::string();
            discovery_dir = work.path() / std::to_string(i);
            fs::create_directory(discovery_dir);
            progress.phase("script " + options.scripts[i]);
            Dependencies found = discover_dependencies(request, discovery_dir);
            if (found.data_utf8) deps.scripts_data_utf8.insert(options.scripts[i]);
            merge_dependencies(deps, std::move(found));
        }
        // The combined taint flag is restored for the add_modules call below.
        request.taint = taint;
    }
    for (const std::string& module : options.shared_modules) {
        // Shared modules become roots with an empty parent, so pruning and exclusion treat them as
        // loaded by the command line.
        deps.graph.add("", module_file(module), "--shared", true);
    }
    // The modules are added only when at least one of the two is missing from the files.
    if (needs_in_memory_files(options, deps) &&
        !(deps.files.contains("PerlIO.pm") && deps.files.contains("PerlIO/scalar.pm"))) {
        // What perl loads for open(FH, "<", \$text).
        add_modules(deps, request, {"PerlIO", "PerlIO::scalar"}, discovery_dir,
                    "the packer (a data section read in memory)");
    }
    add_share_files(deps);
    add_autoload_files(deps);
    add_module_data(deps, options.module_data);
    // Shared bundles have no script entry, so the graph gets an empty root name.
    complete_graph(deps, options.shared ? std::string() : script_entry_name(options.script));
    // Exclusion runs after the share, autoload and module-data additions, so -X also removes what
    // those steps brought in.
    exclude(options, deps);
    const std::string libperl = options.libperl.empty() ? deps.libperl : options.libperl;
    // --static-perl turns carry_libperl off during parsing, so it never reaches this error.
    if (options.carry_libperl && !options.shared && libperl.empty()) {
        throw PackError("cannot find the Perl library of " + options.perl + "; give --libperl FILE or --no-libperl");
    }

    leave_out_shared(options, output, deps);
    // The graph is cut down to what is actually carried (the remaining files and the script
    // entries) after both exclusion and --use have removed entries.
    std::set<std::string> kept;
    for (const auto& [name, path] : deps.files) kept.insert(name);
    if (!options.shared) {
        for (const std::string& script :
             several ? options.scripts : std::vector<std::string>{options.script})
            kept.insert(script_entry_name(script));
    }
    deps.graph = deps.graph.only(kept);
    // -a files are not in deps.files, so they join the graph only after it has been cut down to
    // `kept`.
    for (const DataFile& file : options.data_files) deps.graph.add("", file.name, "-a");
    progress.phase("assembling " + std::to_string(deps.files.size()) + " files and " +
                   std::to_string(deps.shared_objects.size()) + " shared objects");
    std::vector<std::string> assembly_notes;
    // The view has zero length in --shared mode, so the assembly receives no launcher bytes there.
    const std::string_view launcher(reinterpret_cast<const char*>(stub.data()), options.shared ? 0 : stub.size());
    std::vector<BundleEntry> entries =
        assemble_bundle(options, deps, libperl, launcher, assembly_notes);
    // The entries' contents move to the writer (their names stay) and are freed once the
    // archive is built, so that a pack holds the files it read and the archive, not several
    // copies of both.
    std::vector<std::size_t> entry_sizes;
    // The sizes are saved now because the writer drains the entries' contents, and the -v listing
    // and the bytes-in total need them afterwards.
    for (const BundleEntry& e : entries) entry_sizes.push_back(e.data.size());
    std::vector<bfs::WriterEntry> writer = writer_entries(entries, options);
    std::vector<std::uint8_t> archive;
    try {
        const bfs::WriterOptions writer_settings = writer_options(options, writer.size());
        // Any exception from the archive writer becomes a one-line PackError.
        archive = bfs::write_archive_draining(writer, writer_settings);
    } catch (const std::exception& e) {
        throw PackError(std::string("cannot write the archive: ") + e.what());
    }
    // Frees the drained writer entries before the envelope or trailer is built.
    writer = {};
    // The launcher, then the archive and its trailer (or the envelope, trailer included),
    // written in pieces rather than joined in memory.
    std::vector<std::uint8_t> trailer;
    if (options.envelope) {
        // The envelope carries its own trailer, so the trailer piece stays empty.
        archive = bfs::envelope_archive(archive);
    } else {
        trailer = bfs::plain_trailer(static_cast<std::uint32_t>(archive.size()), false);
    }
    // The order of the pieces is the layout of the file: stub, archive, trailer.
    const std::span<const std::uint8_t> pieces[] = {stub, archive, trailer};
    const std::size_t image_size = stub.size() + archive.size() + trailer.size();
    progress.phase("writing " + output.string() + " (" + std::to_string(image_size) + " bytes)");
    // Only an executable gets the execute bits; a shared bundle is written as a plain file.
    write_output(output, pieces, !options.shared);
    // The progress line is cleared before any note or summary is printed over it.
    progress.clear();

    // Everything goes to standard error, so that standard output stays the program's own
    // (for --help and --version only). Without -v, only what may make the program fail.
    std::ostream& err = std::cerr;
    std::uint64_t bytes_in = 0;
    for (const std::size_t size : entry_sizes) bytes_in += size;
    if (options.verbose) {
        for (const std::string& note : deps.notes) err << "note: " << note << "\n";
        for (const std::string& note : assembly_notes) err << "note: " << note << "\n";
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const BundleEntry& e = entries[k];
            err << "  " << entry_sizes[k] << "\t" << e.name;
            if (!e.origin.empty() && e.origin != e.name) err << "\t" << e.origin;
            err << "\n";
        }
    } else {
        // Without -v, a note is shown only if it matches one of these fixed prefixes and suffixes,
        // so the wording of those notes (such as the unmatched -X note from exclude) must stay in
        // step with these tests.
        for (const std::string& note : deps.notes) {
            if (note.starts_with("not bundled: ") ||
                note.starts_with("Module::ScanDeps is not installed") ||
                (note.starts_with("-X ") &&
                 note.ends_with(": the program does not load it; nothing left out"))) {
                err << "warning: " << note << "\n";
            }
        }
    }
    // Modules left out under --allow-missing are warned about whether or not -v is given.
    for (const std::string& module : deps.missing) {
        err << "warning: packed without " << module << " (--allow-missing): the program fails if it loads it\n";
    }
    // The summary line is always printed. "bytes in" is the sum of the entry contents before
    // archiving.
    err << "ferrule pack: " << output.string() << ": " << entries.size() << " entries, " << bytes_in
        << " bytes in, " << image_size << " bytes\n";
    return 0;
}

}  // namespace ferrule::pack
