#include "bundle_assembly.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "file_io.h"
#include "libperl_prebind.h"
#include "pack_options.h"
#include "md5.h"
#include "perl_source.h"
#include "product_record.h"
#include "setup_text.h"

namespace fs = std::filesystem;

namespace ferrule::pack {
namespace {

std::string read_bytes(const std::string& path) { return cli::read_whole_file(path); }

bool is_perl_source(const std::string& name) {
    return name.ends_with(".pm") || name.ends_with(".pl") || name.ends_with(".al");
}

bool is_shared_object(std::string_view name) {
    return name.ends_with(".so") || name.find(".so.") != std::string_view::npos;
}

// Entries whose __DATA__ section the program may read.
std::set<std::string> entries_with_data(const Dependencies& deps) {
    std::set<std::string> names;
    for (const auto& [name, path] : deps.files) {
        if (is_perl_source(name) && has_module_data_section(read_bytes(path))) names.insert(name);
    }
    return names;
}

// The scripts of the bundle: one, or several (each run by its own name).
std::vector<std::string> script_paths(const PackOptions& options) {
    if (options.shared) return {};
    if (options.scripts.size() > 1) return options.scripts;
    return {options.script};
}

std::optional<DataSection> script_data_section(const std::string& script) {
    std::optional<DataSection> section = find_data_section(read_bytes(script));
    // A __DATA__ section is there to be read, by the script or by a module reading main's
    // DATA (Test::Base); after __END__ usually only documentation follows.
    if (!section || !(section->handle_used || section->marked_data)) return std::nullopt;
    return section;
}

// The entries of the module tree: modules and the files that travel with them, not the
// script, the program's data files, shared objects and libraries, or configuration.
std::vector<std::string> tree_entries(const std::vector<BundleEntry>& entries,
                                      const std::set<std::string>& script_names) {
    std::vector<std::string> names;
    for (const BundleEntry& e : entries) {
        if (script_names.contains(e.name) || e.name.starts_with('*') ||
            e.name.starts_with("data/") || e.name.starts_with("shlib/") ||
            is_shared_object(e.name)) {
            continue;
        }
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string list_entry(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + '\0';
    return text + '\0';
}

std::vector<BundleEntry> configuration_entries(const PackOptions& options, bool taint) {
    std::vector<BundleEntry> entries;
    auto add = [&](std::string name, std::string data) { entries.push_back({std::move(name), std::move(data), {}}); };
    if (options.clean) add("*CLEAN", "");
    if (taint) add("*TAINT", "");
    if (options.dependent) add("*DEPENDENT", "");
    if (options.debug) add("*DEBUG", *options.debug);
    if (options.tmpdir) add("*TMPDIR", *options.tmpdir);
    if (options.runlib) add("*RUNLIB", *options.runlib);
    if (!options.use.empty()) add("*USE", list_entry(options.use));
    if (options.product) add("*", product_record(*options.product, false));
    return entries;
}

std::string script_entry_name(const std::string& script_path) { return script_path; }

bool needs_in_memory_files(const PackOptions& options, const Dependencies& deps) {
    for (const std::string& script : script_paths(options)) {
        if (script_data_section(script)) return true;
    }
    return !entries_with_data(deps).empty();
}

std::vector<BundleEntry> assemble_bundle(const PackOptions& options, const Dependencies& deps,
                                         const std::string& libperl_path, std::string_view launcher,
                                         std::vector<std::string>& notes) {
    std::vector<BundleEntry> entries;
    for (const auto& [name, path] : deps.files) entries.push_back({name, read_bytes(path), path});

    std::vector<DlmapEntry> dlmap;
    auto digest_of = [&](const std::string& name) {
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const BundleEntry& e) { return e.name == name; });
        return md5_hex(it->data);
    };
    for (const SharedObject& so : deps.shared_objects) {
        DlmapEntry entry{so.module, so.entry, digest_of(so.entry), so.bootstrap_entry, {}};
        for (const std::string& library : so.libraries) entry.libraries.emplace_back(library, digest_of(library));
        dlmap.push_back(std::move(entry));
    }
    if (!dlmap.empty()) entries.push_back({"*DLMAP", dlmap_text(dlmap), {}});

    if (options.shared) {
        // A shared bundle with shared objects leaves out "*PROVIDE": the launcher runs the
        // "*DLMAP" of searchable shared bundles only when they have no such list.
        if (dlmap.empty()) {
            std::vector<std::string> names;
            for (const BundleEntry& e : entries) names.push_back(e.name);
            entries.push_back({"*PROVIDE", list_entry(names), {}});
        }
    } else {
        const std::vector<std::string> scripts = script_paths(options);
        const bool several = scripts.size() > 1;
        std::set<std::string> script_names;
        bool taint = options.taint;
        SetupSettings settings;
        for (const std::string& path : scripts) {
            const std::string script_text = read_bytes(path);
            const std::string script_name = script_entry_name(path);
            if (deps.files.contains(script_name)) {
                throw PackError("the script's name " + script_name +
                                " is also the name of a module it loads");
            }
            entries.push_back({script_name, script_text, path});
            script_names.insert(script_name);
            taint = taint || shebang_wants_taint(script_text);
            if (several) {
                SetupSettings::Script script{script_name,
                                             script_short_name(path),
                                             script_name.substr(script_name.find_last_of('/') + 1),
                                             false,
                                             {}};
                for (const std::string& word : shebang_switches(script_text)) {
                    if (word.find('w') != std::string::npos) script.warnings = true;
                }
                // The set-up code gives the script its DATA handle on the script's own text, as
                // for a single script (perl gives __END__ one in the main script only).
                if (const std::optional<DataSection> data = script_data_section(path)) {
                    script.data = SetupSettings::ScriptData{
                        data->package, script_name, data->offset,
                        data->utf8 || deps.scripts_data_utf8.contains(path)};
                }
                settings.scripts.push_back(std::move(script));
            }
        }
        const std::string& script_name = *script_names.begin();
        if (!several) entries.push_back({"*SCRIPTNAME", script_name, {}});

        settings.system_inc = options.system_inc;
        settings.native_inc = options.native_inc;
        settings.pod_usage = deps.files.contains("Pod/Usage.pm");
        for (const BundleEntry& e : entries) {
            if (is_perl_source(e.name) && has_module_data_section(e.data)) settings.with_data.insert(e.name);
        }
        if (const std::optional<DataSection> data =
                several ? std::nullopt : script_data_section(options.script)) {
            settings.script_data =
                SetupSettings::ScriptData{data->package, script_name, data->offset, data->utf8 || deps.data_utf8};
        }
        const std::vector<std::string> tree = tree_entries(entries, script_names);
        std::string tree_identity;
        for (const BundleEntry& e : entries) {
            if (std::binary_search(tree.begin(), tree.end(), e.name)) {
                tree_identity += e.name + '\0' + md5_hex(e.data) + '\0';
            }
            // File::ShareDir passes over objects in @INC; Module::Find asks them for all their
            // files at once, which loses the difference between findsubmod and findallmod.
            if (e.name.starts_with("auto/share/") || e.name == "Module/Find.pm") settings.tree_in_inc = true;
        }
        for (const auto& [name, files] : deps.module_data) settings.in_tree.insert(name);
        settings.builtin_inc = deps.builtin_inc;
        settings.excluded = deps.graph.excluded;
        std::vector<std::string> tree_list{md5_hex(tree_identity)};
        tree_list.insert(tree_list.end(), tree.begin(), tree.end());
        entries.push_back({"*TREE", list_entry(tree_list), {}});
        entries.push_back({"*SETUP", setup_text(settings), {}});

        for (BundleEntry& e : configuration_entries(options, taint)) entries.push_back(std::move(e));
        if (options.carry_libperl) {
            std::string library = read_bytes(libperl_path);
            if (options.prebind) {
                // What the launcher defines comes first in the lookup order, and keeps
                // doing so for the library's references to it.
                PrebindResult prebound = prebind_library(library, defined_symbols(launcher));
                if (prebound.problem.empty()) {
                    notes.push_back("pre-bound " + libperl_path + ": " + std::to_string(prebound.rebound) +
                                    " references to its own symbols");
                    library = std::move(prebound.bytes);
                } else {
                    notes.push_back("carrying " + libperl_path + " unchanged, not pre-bound: " + prebound.problem);
                }
            }
            // The digest of the bytes carried: a pre-bound and an unchanged copy of the same
            // library have their own directories in the launcher's cache.
            entries.push_back({"perl.md5", md5_hex(library), {}});
            entries.push_back({"libperl.so", std::move(library), libperl_path});
        }
    }
    // Which file brought in which, for `ferrule why`; the launcher never reads it.
    entries.push_back({std::string(graph_entry_name), deps.graph.text(), {}});
    // Data files come last, outside the module tree: each is the entry of the name the
    // program reads it by, which `ferrule list` shows and `ferrule cat` takes.
    std::set<std::string> taken{"libperl.so", "perl.md5"};
    for (const BundleEntry& e : entries) taken.insert(e.name);
    for (const DataFile& file : options.data_files) {
        if (taken.contains(file.name)) {
            throw PackError("the data file " + file.path + " would be named " + file.name +
                            ", the name of the script, a module or the Perl library; name it with -a FILE=NAME");
        }
        entries.push_back({file.name, read_bytes(file.path), file.path});
    }
    std::sort(entries.begin(), entries.end(),
              [](const BundleEntry& a, const BundleEntry& b) { return a.name < b.name; });
    return entries;
}

std::vector<bfs::WriterEntry> writer_entries(std::vector<BundleEntry>& entries,
                                             const PackOptions& options) {
    std::vector<bfs::WriterEntry> out;
    out.reserve(entries.size());
    for (BundleEntry& e : entries) {
        bfs::WriterEntry w{e.name, std::move(e.data), false, options.scramble};
        e.data = {};
        switch (options.compression) {
            case Compression::all: w.compress = true; break;
            case Compression::none: break;
            case Compression::shared_objects: w.compress = is_shared_object(e.name); break;
        }
        // Read only by `ferrule why`, never at start: compressed unless nothing is.
        if (e.name == graph_entry_name && options.compression != Compression::none)
            w.compress = true;
        out.push_back(std::move(w));
    }
    return out;
}

bfs::WriterOptions writer_options(const PackOptions& options, std::size_t entry_count) {
    bfs::WriterOptions w;
    std::uint32_t buckets = 1;
    while (buckets < entry_count) buckets *= 2;
    w.hash_buckets = buckets;
    w.scramble_names = options.scramble;
    w.align_mask = 3;
    w.compress_level = options.compress_level;
    w.checksums = true;  // the launcher checks every entry it reads
    return w;
}

}  // namespace ferrule::pack
