#include "dependency_discovery.h"
#include "module_patterns.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <optional>
#include <regex>
#include <sstream>

#include "embedded_texts.h"
#include "file_io.h"
#include "needed_libraries.h"
#include "pack_options.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace ferrule::pack {
namespace {

// What one traced compile or run of the program reported.
struct Trace {
    bool completed = false;                  // the tracer wrote its file
    std::string error;                       // perl's standard error when it did not
    std::map<std::string, std::string> inc;  // %INC: file name -> path
    std::vector<std::pair<std::string, std::string>> xs;  // module, shared object path
    std::set<std::string> failed;            // required modules that did not load
    std::set<std::string> optional_failed;
    bool data_utf8 = false;                  // the script's DATA handle reads UTF-8
    std::vector<std::string> dirs;           // the directories in @INC
    // Who required what: parent entry ("" the script, "-" the packer's request), entry.
    std::vector<std::pair<std::string, std::string>> required;
    std::vector<std::string> left;  // optional modules not tried: the process grew past its budget
    long peak_kb = 0;               // the process's largest resident memory
};

// Adds what another process of the same program found (the modules the static scan found,
// loaded apart from the compile) to `into`.
void absorb(Trace& into, Trace&& from) {
    into.inc.merge(from.inc);
    for (auto& xs : from.xs) {
        if (std::find(into.xs.begin(), into.xs.end(), xs) == into.xs.end())
            into.xs.push_back(std::move(xs));
    }
    into.failed.merge(from.failed);
    into.optional_failed.merge(from.optional_failed);
    for (auto& dir : from.dirs) {
        if (std::find(into.dirs.begin(), into.dirs.end(), dir) == into.dirs.end())
            into.dirs.push_back(std::move(dir));
    }
    into.required.insert(into.required.end(), std::make_move_iterator(from.required.begin()),
                         std::make_move_iterator(from.required.end()));
    into.peak_kb = std::max(into.peak_kb, from.peak_kb);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find(separator, at);
        parts.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

void write_file(const fs::path& path, std::string_view text) {
    cli::replace_file(path.string(), text, 0600);
}

std::string first_line(std::string_view text) {
    std::string line(text.substr(0, text.find('\n')));
    return line.empty() ? "no message" : line;
}

// The last line of a helper's standard error: what it died of, after any warnings.
std::string last_line(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t newline = text.rfind('\n');
    std::string line(newline == std::string_view::npos ? text : text.substr(newline + 1));
    return line.empty() ? "no message" : line;
}

// "Can't locate Foo/Bar.pm in @INC" lines of a failed compile.
std::set<std::string> missing_files(const std::string& error) {
    static const std::regex cant_locate("Can't locate (\\S+) in @INC");
    std::set<std::string> files;
    for (auto it = std::sregex_iterator(error.begin(), error.end(), cant_locate);
         it != std::sregex_iterator(); ++it) {
        files.insert((*it)[1].str());
    }
    return files;
}

// The run of -x: standard input is the packer's, the output goes to standard error or the
// --xout file; a run that exits non-zero or dies fails the pack unless --xallow-fail.
void run_program(const DiscoveryRequest& request, const std::vector<std::string>& argv,
                 const Environment& environment) {
    int fd = 2;
    if (!request.run_output.empty()) {
        fd = open(request.run_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw PackError("cannot write " + request.run_output + ": " + std::strerror(errno));
    }
    Ending ending;
    try {
        ending = run_attached(argv, environment, fd);
    } catch (...) {
        if (fd != 2) close(fd);
        throw;
    }
    if (fd != 2) close(fd);
    if ((ending.exit_status == 0 && ending.signal == 0) || request.run_may_fail) return;
    const std::string how = ending.signal != 0
        ? "was ended by signal " + std::to_string(ending.signal) + " (" + strsignal(ending.signal) + ")"
        : "exited with status " + std::to_string(ending.exit_status);
    const std::string where = request.run_output.empty() ? "above" : "in " + request.run_output;
    throw PackError("the run of " + request.script + " (-x) " + how + "; its output is " + where +
                    " (--xallow-fail packs anyway)");
}

Trace run_trace(const DiscoveryRequest& request, const fs::path& work_dir,
                const std::vector<std::string>& required, const std::vector<std::string>& optional,
                bool run, const std::set<std::string>& stubs, long budget_kb = 0) {
    const fs::path out = work_dir / (run ? "run.trace" : "compile.trace");
    fs::remove(out);
    std::vector<std::string> argv{request.perl};
    if (request.taint) argv.emplace_back("-T");
    argv.push_back("-I" + work_dir.string());
    for (const std::string& dir : request.include_dirs) argv.push_back("-I" + dir);
    argv.emplace_back("-MFerrulePackTrace");
    if (!run) {
        if (request.debugger) argv.emplace_back("-d");
        argv.emplace_back("-c");
    }
    if (request.script.empty()) {
        argv.emplace_back("-e");
        argv.emplace_back("1");
    } else {
        argv.push_back(request.script);
        if (run) argv.insert(argv.end(), request.run_arguments.begin(), request.run_arguments.end());
    }
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"FERRULE_TRACE_OUT", out.string()},
        {"FERRULE_TRACE_REQUIRE", join_lines(required)},
        {"FERRULE_TRACE_OPTIONAL", join_lines(optional)},
        {"FERRULE_TRACE_STUB", join_lines({stubs.begin(), stubs.end()})},
        {"FERRULE_TRACE_DATA", request.data_package},
        {"FERRULE_TRACE_BUDGET", budget_kb > 0 ? std::to_string(budget_kb) : std::string()},
        {"PERLDB_OPTS", "NonStop=1 noTTY=1"},
    };
    Trace trace;
    if (run) {
        run_program(request, argv, environment);
        if (!fs::exists(out)) return trace;
    } else {
        const ProcessResult result = run_process(argv, environment);
        if (!fs::exists(out) || result.exit_status != 0) {
            trace.error = result.err;
            return trace;
        }
    }
    trace.completed = true;
    std::istringstream lines(cli::read_whole_file(out.string()));
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields[0] == "INC" && fields.size() == 3) {
            trace.inc[fields[1]] = fs::absolute(fields[2]).lexically_normal().string();
        } else if (fields[0] == "XS" && fields.size() == 3) {
            trace.xs.emplace_back(fields[1], fs::absolute(fields[2]).lexically_normal().string());
        } else if (fields[0] == "FAILED" && fields.size() == 3) {
            if (!fields[2].starts_with("Can't locate ")) {
                throw PackError("module " + fields[1] + " does not load: " + fields[2]);
            }
            trace.failed.insert(fields[1]);
        } else if (fields[0] == "DIR" && fields.size() == 2) {
            trace.dirs.push_back(fs::absolute(fields[1]).lexically_normal().string());
        } else if (fields[0] == "DATAUTF8" && fields.size() == 2) {
            trace.data_utf8 = fields[1] == "1";
        } else if (fields[0] == "REQ" && fields.size() == 3) {
            trace.required.emplace_back(fields[1], fields[2]);
        } else if (fields[0] == "OPTIONAL" && fields.size() == 2) {
            trace.optional_failed.insert(fields[1]);
        } else if (fields[0] == "LEFT" && fields.size() == 2) {
            trace.left.push_back(fields[1]);
        } else if (fields[0] == "PEAK" && fields.size() == 2) {
            trace.peak_kb = std::strtol(fields[1].c_str(), nullptr, 10);
        }
    }
    return trace;
}

// Compiles the program, stubbing missing modules one round at a time so that every missing
// module is found by name, not only the first.
// `stubs` gets the files of the missing modules.
Trace compile_trace(const DiscoveryRequest& request, const fs::path& work_dir,
                    const std::vector<std::string>& required,
                    const std::vector<std::string>& optional, std::set<std::string>& missing,
                    std::set<std::string>& stubs) {
    while (true) {
        Trace trace = run_trace(request, work_dir, required, optional, false, stubs);
        if (trace.completed) return trace;
        const std::set<std::string> found = missing_files(trace.error);
        const std::size_t before = stubs.size();
        stubs.insert(found.begin(), found.end());
        if (stubs.size() == before) {
            const std::string what = request.script.empty() ? "the modules" : request.script;
            throw PackError(what + " does not compile: " + first_line(trace.error));
        }
        for (const std::string& file : found) missing.insert(file_module(file));
    }
}

// The modules the static scan found that the compile did not load are loaded apart from
// it, in processes of their own that start with the compile's @INC and its stubs, sorted so
// that a family of modules shares a process; a process stops loading once it has grown past
// `budget_kb` and the next one goes on. So no process holds the program and every module it
// might load at once: the compile stays the largest (it alone is what `perl -c` holds), and
// a later round loads only what is new instead of compiling everything again.
void load_found(const DiscoveryRequest& request, const fs::path& work_dir,
                std::vector<std::string> modules, const std::set<std::string>& stubs,
                long budget_kb, Trace& into) {
    DiscoveryRequest alone = request;
    alone.script.clear();
    alone.debugger = false;
    alone.data_package.clear();
    while (!modules.empty()) {
        Trace trace = run_trace(alone, work_dir, {}, modules, false, stubs, budget_kb);
        if (!trace.completed) {
            throw PackError("the modules the static scan found do not load: " +
                            first_line(trace.error));
        }
        if (trace.left.size() >= modules.size())
            throw PackError("the tracer loaded none of the modules asked for");
        modules = std::move(trace.left);
        trace.left.clear();
        absorb(into, std::move(trace));
    }
}

// The first part of a module's or library file's name: "Mojo" of Mojo::Server, of
// Mojo/Server.pm and of Mojo.pm, "unicore" of unicore/lib/Nv/3.pl.
std::string family(std::string name) {
    if (name.ends_with(".pm")) name.resize(name.size() - 3);
    return name.substr(0, std::min(name.find("::"), name.find('/')));
}

// The found modules in the order they are loaded in: first those of the families the program
// has loaded modules of (they load much of what is loaded already, the framework a program is
// built on: in a process of their own they start large and grow little each), the families
// with the most loaded modules first; apart, those of other families (they start small, and
// some grow a process much on their own). Each group sorted by name, so that a family shares
// a process.
std::pair<std::vector<std::string>, std::vector<std::string>> by_family(
    std::vector<std::string> modules, const std::map<std::string, std::string>& loaded) {
    std::map<std::string, std::size_t> weight;
    for (const auto& [name, path] : loaded) ++weight[family(name)];
    std::vector<std::string> near;
    std::vector<std::string> apart;
    for (std::string& module : modules) {
        const auto it = weight.find(family(module));
        (it != weight.end() ? near : apart).push_back(std::move(module));
    }
    std::sort(near.begin(), near.end(), [&](const std::string& a, const std::string& b) {
        const std::size_t wa = weight[family(a)];
        const std::size_t wb = weight[family(b)];
        return wa != wb ? wa > wb : a < b;
    });
    std::sort(apart.begin(), apart.end());
    return {std::move(near), std::move(apart)};
}

// The directories of the compile's @INC that a process loading the found modules needs
// beside `include_dirs`: those the program added (use lib), in their order.
std::vector<std::string> added_dirs(const std::vector<std::string>& traced,
                                    const std::vector<std::string>& include_dirs,
                                    const std::vector<std::string>& builtin) {
    std::set<std::string> known;
    for (const std::string& dir : include_dirs)
        known.insert(fs::absolute(dir).lexically_normal().string());
    for (const std::string& dir : builtin)
        known.insert(fs::absolute(dir).lexically_normal().string());
    std::vector<std::string> added;
    for (const std::string& dir : traced) {
        if (known.insert(dir).second) added.push_back(dir);
    }
    return added;
}

// `how`: what the graph says found the files (the compile trace, the run of -x); `script`
// the script's entry, the parent of what the script required.
void merge(Dependencies& deps, const Trace& trace, const std::string& how,
           const std::string& script) {
    for (const auto& [parent, entry] : trace.required) {
        if (parent == "-" || (parent.empty() && script.empty())) continue;  // a root, or scan-found
        deps.graph.add(parent.empty() ? script : parent, entry, how, true);
    }
    for (const auto& [name, path] : trace.inc) {
        if (name.starts_with('/') || name.starts_with("./") || name.starts_with("../")) {
            deps.notes.push_back("not bundled: " + name + " is loaded by its path");
            continue;
        }
        // (The tracer reports only %INC values that are files; see trace_deps.pl.)
        deps.files.emplace(name, path);
    }
    for (const auto& [module, path] : trace.xs) {
        const bool known = std::any_of(deps.shared_objects.begin(), deps.shared_objects.end(),
                                       [&](const SharedObject& so) { return so.module == module; });
        if (known) continue;
        std::string dir = "auto/";
        const std::vector<std::string> parts = split(module, ':');
        std::string last;
        for (const std::string& part : parts) {
            if (part.empty()) continue;
            dir += part + "/";
            last = part;
        }
        SharedObject so{module, dir + last + ".so", path, {}, {}};
        fs::path bootstrap = fs::path(path).replace_extension(".bs");
        deps.files.emplace(so.entry, path);
        deps.graph.add(module_file(module), so.entry, "shared object");
        if (fs::exists(bootstrap)) {
            so.bootstrap_entry = dir + last + ".bs";
            deps.files.emplace(so.bootstrap_entry, bootstrap.string());
            deps.graph.add(module_file(module), so.bootstrap_entry, "shared object");
        }
        for (const NeededLibrary& library : libraries_to_carry(path)) {
            if (library.path.empty()) {
                deps.notes.push_back(module + " needs " + library.soname + ", which is not in the system's library directories; not carried");
                continue;
            }
            so.libraries.push_back(library_entry(library.soname));
            deps.files.emplace(so.libraries.back(), library.path);
            deps.graph.add(so.entry, so.libraries.back(), "library it needs");
        }
        deps.shared_objects.push_back(std::move(so));
    }
    std::sort(deps.shared_objects.begin(), deps.shared_objects.end(),
              [](const SharedObject& a, const SharedObject& b) { return a.module < b.module; });
}

// A file for probe.pl to read: a module the compile loaded (entry "Foo/Bar.pm"), or the
// script (no entry).
struct ProbeFile {
    std::string entry;
    std::string path;
};

// Runs probe.pl: the library's path; the modules a static scan of `files` names, and what
// the companion rules of the modules loaded so far add. The probe keeps what it saw in
// earlier rounds in a state file in `work_dir`.
void probe(const DiscoveryRequest& request, const fs::path& work_dir,
           const std::vector<ProbeFile>& files, Dependencies& deps, std::vector<std::string>& scanned) {
    std::vector<std::string> argv{request.perl};
    for (const std::string& dir : request.include_dirs) argv.push_back("-I" + dir);
    argv.push_back((work_dir / "probe.pl").string());
    argv.insert(argv.end(), {"--state", (work_dir / "probe.state").string(), "--encodings", request.encodings});
    if (request.companions) argv.insert(argv.end(), {"--rules", (work_dir / "companions.txt").string()});
    if (request.all_timezones) argv.insert(argv.end(), {"--option", "all-timezones"});
    for (const ProbeFile& file : files) {
        if (file.entry.empty()) argv.insert(argv.end(), {"--script", file.path});
        else argv.push_back(file.entry + "=" + file.path);
    }
    const ProcessResult probed = run_process(argv, {{"FERRULE_PROBE_SCAN", request.static_scan ? "1" : "0"}});
    if (probed.exit_status != 0) throw PackError("cannot run " + request.perl + ": " + last_line(probed.err));
    std::istringstream lines(probed.out);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields[0] == "FAIL" && fields.size() == 2) throw PackError(fields[1]);
        if ((fields[0] == "FILE" || fields[0] == "DISK") && fields.size() == 3) deps.files.emplace(fields[1], fields[2]);
        // (A file opened through the @INC directories is found in the module tree, which
        // every entry but the program's own files is part of.)
        if (fields[0] == "EDGE" && fields.size() == 4) {
            const std::string& from = fields[1].empty() ? request.script : fields[1];
            if (!from.empty()) deps.graph.add(from, fields[2], fields[3]);
        }
        if (fields[0] == "MODDATA" && fields.size() == 4) {
            deps.files.emplace(fields[2], fields[3]);
            std::vector<std::string>& data = deps.module_data[fields[1]];
            if (std::find(data.begin(), data.end(), fields[2]) == data.end()) data.push_back(fields[2]);
        }
        if (fields.size() != 2) continue;
        if (fields[0] == "LIBPERL") deps.libperl = fields[1];
        if (fields[0] == "SCAN") scanned.push_back(fields[1]);
        if (fields[0] == "NOTE" && std::find(deps.notes.begin(), deps.notes.end(), fields[1]) == deps.notes.end()) {
            deps.notes.push_back(fields[1]);
        }
    }
}

// The directories the target perl puts in @INC by itself, without PERL5LIB.
std::vector<std::string> builtin_inc(const std::string& perl) {
    const ProcessResult r = run_process({perl, "-e", "print qq{$_\\n} for @INC"},
                                        {{"-PERL5LIB", ""}, {"-PERLLIB", ""}, {"-PERL5OPT", ""}});
    if (r.exit_status != 0) throw PackError("cannot run " + perl + ": " + last_line(r.err));
    std::vector<std::string> dirs = split(r.out, '\n');
    std::erase(dirs, std::string());
    return dirs;
}

void prepare_work_dir(const fs::path& work_dir) {
    write_file(work_dir / "FerrulePackTrace.pm", text::trace_module);
    write_file(work_dir / "probe.pl", text::probe_script);
    write_file(work_dir / "FerrulePackScan.pm", text::scanner_module);
    write_file(work_dir / "companions.txt", text::companion_rules);
}

}  // namespace

std::string library_entry(const std::string& soname) { return "shlib/" + soname; }

void add_share_files(Dependencies& deps) {
    std::map<fs::path, std::set<std::string>> share_dirs;  // directory -> the modules it may be of
    for (const auto& [name, path] : deps.files) {
        if (!name.ends_with(".pm") || !path.ends_with(name)) continue;
        const fs::path root = path.substr(0, path.size() - name.size());
        // Foo/Bar/Baz.pm: dists Foo, Foo-Bar, Foo-Bar-Baz; module Foo-Bar-Baz.
        std::string dashed = name.substr(0, name.size() - 3);
        std::replace(dashed.begin(), dashed.end(), '/', '-');
        share_dirs[root / "auto/share/module" / dashed].insert(name);
        for (std::size_t dash = dashed.find('-');; dash = dashed.find('-', dash + 1)) {
            share_dirs[root / "auto/share/dist" / dashed.substr(0, dash)].insert(name);
            if (dash == std::string::npos) break;
        }
    }
    for (const auto& [dir, owners] : share_dirs) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        // The entry name starts at "auto/share/", as File::ShareDir looks for it under @INC.
        const fs::path root = dir.parent_path().parent_path().parent_path().parent_path();
        for (const auto& file : fs::recursive_directory_iterator(dir, ec)) {
            if (!file.is_regular_file()) continue;
            const std::string entry = file.path().lexically_relative(root).string();
            deps.files.emplace(entry, file.path().string());
            for (const std::string& owner : owners) deps.graph.add(owner, entry, "share directory");
        }
    }
}

namespace {

// Files that perl or the loader read as code, or documentation: never a module's data.
bool is_data_file(const fs::path& file) {
    static const std::set<std::string> code = {".pm", ".pl", ".pod", ".al", ".ix", ".so", ".bs", ".packlist"};
    return !code.contains(file.extension().string());
}

// Where a bundled module's file lies: the @INC directory and the name below it.
std::optional<fs::path> module_root(const std::string& name, const std::string& path) {
    if (!name.ends_with(".pm") || !path.ends_with("/" + name)) return std::nullopt;
    return fs::path(path.substr(0, path.size() - name.size()));
}

}  // namespace

void add_module_data(Dependencies& deps, const std::vector<std::string>& named) {
    std::set<std::string> wanted;
    for (const std::string& module : named) {
        const std::string name = module_file(module);
        if (!deps.files.contains(name)) throw PackError("--module-data " + module + ": the program does not load it");
        wanted.insert(name);
    }
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> found;  // entry, file
    for (const auto& [name, path] : deps.files) {
        const std::optional<fs::path> root = module_root(name, path);
        if (!root) continue;
        std::vector<std::pair<std::string, std::string>> files;
        std::error_code ec;
        auto take = [&](const fs::path& file) {
            if (fs::is_regular_file(file, ec) && is_data_file(file)) {
                files.emplace_back(file.lexically_relative(*root).string(), file.string());
            }
        };
        auto take_tree = [&](const fs::path& dir) {
            if (!fs::is_directory(dir, ec)) return;
            for (const auto& file : fs::recursive_directory_iterator(dir, ec)) take(file.path());
        };
        const fs::path own = *root / name.substr(0, name.size() - 3);
        take_tree(own);
        const fs::path dir = fs::path(path).parent_path();
        const bool top_level = name.find('/') == std::string::npos;
        if (!top_level || wanted.contains(name)) {
            for (const auto& item : fs::directory_iterator(dir, ec)) {
                const fs::path p = item.path();
                if (!item.is_directory(ec)) {
                    take(p);
                } else if (p != own && !top_level &&
                           !fs::exists(fs::path(p.string() + ".pm"), ec)) {
                    take_tree(p);
                }
            }
        }
        if (files.empty()) continue;
        std::sort(files.begin(), files.end());
        found[name] = std::move(files);
    }
    for (auto& [name, files] : found) {
        std::vector<std::string>& data = deps.module_data[name];
        for (auto& [entry, file] : files) {
            if (std::find(data.begin(), data.end(), entry) != data.end()) continue;  // a companion rule's
            data.push_back(entry);
            deps.graph.add(name, entry, "file beside the module");
            deps.files.emplace(entry, std::move(file));
        }
    }
}

void add_autoload_files(Dependencies& deps) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [name, path] : deps.files) {
        const std::optional<fs::path> root = module_root(name, path);
        if (!root) continue;
        const std::size_t before = found.size();
        const std::string auto_dir = "auto/" + name.substr(0, name.size() - 3);
        std::error_code ec;
        if (!fs::is_regular_file(*root / auto_dir / "autosplit.ix", ec)) continue;
        for (const auto& file : fs::directory_iterator(*root / auto_dir, ec)) {
            const std::string ext = file.path().extension().string();
            if (file.is_regular_file(ec) && (ext == ".al" || ext == ".ix")) {
                found.emplace_back(file.path().lexically_relative(*root).string(), file.path().string());
            }
        }
        for (std::size_t i = before; i < found.size(); ++i)
            deps.graph.add(name, found[i].first, "AutoLoader file");
    }
    for (auto& [entry, file] : found) deps.files.emplace(std::move(entry), std::move(file));
}

std::string module_file(std::string_view module) {
    if (module.ends_with(".pl")) return std::string(module);  // already a file name
    std::string file;
    for (std::size_t i = 0; i < module.size(); ++i) {
        if (module.substr(i, 2) == "::") {
            file += '/';
            ++i;
        } else {
            file += module[i];
        }
    }
    return file + ".pm";
}

std::string file_module(std::string_view file) {
    if (!file.ends_with(".pm")) return std::string(file);
    file.remove_suffix(3);
    std::string module;
    for (char c : file) {
        if (c == '/') module += "::";
        else module += c;
    }
    return module;
}

// The program's own library directories: those in its @INC that perl does not put there by
// itself and that PERL5LIB or PERLLIB (the user's environment, such as a local::lib) do not
// name: -I directories and those the program adds with `use lib`, often through FindBin.
std::vector<std::string> own_library_dirs(const std::vector<std::string>& traced,
                                          const std::vector<std::string>& builtin) {
    const auto normal = [](std::string dir) {
        while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
        return dir;
    };
    std::set<std::string> not_own;
    for (const std::string& dir : builtin) not_own.insert(normal(fs::absolute(dir).lexically_normal().string()));
    for (const char* variable : {"PERL5LIB", "PERLLIB"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        for (const std::string& dir : split(value, ':')) {
            if (!dir.empty()) not_own.insert(normal(fs::absolute(dir).lexically_normal().string()));
        }
    }
    std::vector<std::string> own;
    for (const std::string& traced_dir : traced) {
        const std::string dir = normal(traced_dir);
        if (!not_own.contains(dir) && std::find(own.begin(), own.end(), dir) == own.end()) own.push_back(dir);
    }
    return own;
}

// Every module of the program's own library directories travels, not only those the traced
// compile loaded: programs name their own plugins, commands and handlers at run time (a plugin
// finder, a class name built from input, a walk over lib/). A directory that turns out to be
// a large tree (a home directory added with `use lib '.'`) keeps only what was loaded.
void add_own_library(Dependencies& deps, const std::vector<std::string>& dirs,
                     const std::string& script) {
    constexpr std::size_t max_modules = 1000;
    constexpr std::size_t max_visited = 20000;
    for (const std::string& dir : dirs) {
        std::vector<std::string> modules;
        std::size_t visited = 0;
        bool too_large = false;
        std::error_code error;
        fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            const fs::path& path = walk->path();
            if (++visited > max_visited || modules.size() > max_modules) {
                too_large = true;
                break;
            }
            const std::string name = path.filename().string();
            if (walk->is_directory(error) && !walk->is_symlink(error)) {
                if (name.starts_with('.')) walk.disable_recursion_pending();
                continue;
            }
            if (name.ends_with(".pm") && walk->is_regular_file(error)) {
                modules.push_back(path.lexically_relative(dir).string());
            }
        }
        if (too_large) {
            deps.notes.push_back("own library " + dir + " is too large to carry whole; only the modules the program loads travel (add others with -M)");
            continue;
        }
        std::size_t added = 0;
        for (const std::string& module : modules) {
            added += deps.files.emplace(module, (fs::path(dir) / module).string()).second ? 1 : 0;
            deps.graph.add(script, module, "own library");
        }
        if (added > 0) deps.notes.push_back("own library " + dir + ": " + std::to_string(added) + " more modules travel");
    }
}

Dependencies discover_dependencies(const DiscoveryRequest& request, const fs::path& work_dir) {
    prepare_work_dir(work_dir);
    Dependencies deps;
    deps.builtin_inc = builtin_inc(request.perl);
    // -M's file forms and wildcards, as module names: in the -I directories, PERL5LIB's and
    // perl's own.
    std::vector<std::string> search = request.include_dirs;
    if (const char* perl5lib = std::getenv("PERL5LIB")) {
        for (const std::string& dir : split(perl5lib, ':')) {
            if (!dir.empty()) search.push_back(dir);
        }
    }
    search.insert(search.end(), deps.builtin_inc.begin(), deps.builtin_inc.end());
    const std::vector<std::string> modules = expand_module_patterns(request.modules, search);
    if (!request.script.empty()) deps.graph.add("", request.script, "the script");
    for (const std::string& module : modules) deps.graph.add("", module_file(module), "-M");

    // Where the library is, and what a static reading of the script names.
    std::vector<std::string> optional;
    std::vector<ProbeFile> to_scan;
    const auto tell = [&](const std::string& text) {
        if (request.progress) request.progress(text);
    };
    if (!request.script.empty()) to_scan.push_back({"", request.script});
    tell("static scan of " + (request.script.empty() ? std::string("the modules") : request.script));
    probe(request, work_dir, to_scan, deps, optional);
    if (request.debugger) optional.emplace_back("Term::ReadLine");

    // Compile, with the -M modules; then load what the scan found apart from the compile, and
    // scan what was loaded, for modules they require at run time, until a round finds nothing
    // new.
    // Without the compile, the -M modules are loaded without the script.
    DiscoveryRequest compile_request = request;
    if (!request.compile) compile_request.script.clear();
    tell(request.compile && !request.script.empty() ? "compile trace of " + request.script
                                                    : std::string("loading the -M modules"));
    std::set<std::string> stubs;
    Trace compiled = compile_trace(compile_request, work_dir, modules, {}, deps.missing, stubs);
    // The processes that load the found modules stop growing a module past the compile's size
    // less 2 MB (at least 32 MB), so that the compile stays about the largest process.
    constexpr long margin_kb = 2 * 1024;
    constexpr long least_budget_kb = 32 * 1024;
    const long budget_kb = std::max(compiled.peak_kb - margin_kb, least_budget_kb);
    DiscoveryRequest found_request = request;
    for (std::string& dir : added_dirs(compiled.dirs, request.include_dirs, deps.builtin_inc))
        found_request.include_dirs.push_back(std::move(dir));
    std::set<std::string> scanned;
    std::set<std::string> asked;  // found modules loaded (or tried) already
    std::vector<std::string> found = std::move(optional);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> to_load;
        for (const std::string& module : found) {
            if (!compiled.inc.contains(module_file(module)) && asked.insert(module).second)
                to_load.push_back(module);
        }
        if (!to_load.empty()) {
            tell("loading " + std::to_string(to_load.size()) +
                 " modules the static scan found, round " + std::to_string(round + 1));
            auto [near, apart] = by_family(std::move(to_load), compiled.inc);
            load_found(found_request, work_dir, std::move(near), stubs, budget_kb, compiled);
            load_found(found_request, work_dir, std::move(apart), stubs, budget_kb, compiled);
        }
        to_scan.clear();
        for (const auto& [name, path] : compiled.inc) {
            if ((name.ends_with(".pm") || name.ends_with(".pl")) && scanned.insert(name).second) {
                to_scan.push_back({name, path});
            }
        }
        if (!request.static_scan || to_scan.empty()) break;
        tell("static scan of " + std::to_string(to_scan.size()) + " files (" +
             std::to_string(compiled.inc.size()) + " loaded)");
        found.clear();
        probe(request, work_dir, to_scan, deps, found);
    }
    merge(deps, compiled, "compile trace", request.script);
    deps.data_utf8 = compiled.data_utf8;
    for (const std::string& module : compiled.failed) deps.missing.insert(module);
    for (const std::string& module : compiled.optional_failed) {
        if (compiled.inc.contains(module_file(module))) continue;  // another process loaded it
        deps.notes.push_back("static scan: " + module + " does not load here; left out");
    }
    std::vector<std::string> dirs = compiled.dirs;
    if (request.run_script) {
        tell("run trace (-x)");
        const Trace ran = run_trace(request, work_dir, {}, {}, true, {});
        if (ran.completed) {
            merge(deps, ran, "-x run", request.script);
            dirs.insert(dirs.end(), ran.dirs.begin(), ran.dirs.end());
        } else {
            deps.notes.push_back("the run with -x ended without running END blocks; nothing recorded");
        }
    }
    if (request.own_library)
        add_own_library(deps, own_library_dirs(dirs, deps.builtin_inc), request.script);
    if (!deps.missing.empty() && !request.allow_missing) {
        std::string names;
        for (const std::string& module : deps.missing) names += (names.empty() ? "" : ", ") + module;
        throw PackError("missing module" + std::string(deps.missing.size() > 1 ? "s " : " ") + names +
                        " (add its directory with -I, or pack anyway with --allow-missing)");
    }
    return deps;
}

void add_modules(Dependencies& deps, const DiscoveryRequest& request,
                 const std::vector<std::string>& modules, const fs::path& work_dir,
                 const std::string& why) {
    for (const std::string& module : modules) deps.graph.add("", module_file(module), why);
    DiscoveryRequest alone = request;
    alone.script.clear();
    alone.debugger = false;
    std::set<std::string> missing;
    std::set<std::string> stubs;
    const Trace trace = compile_trace(alone, work_dir, modules, {}, missing, stubs);
    merge(deps, trace, "compile trace", {});
    for (const std::string& module : trace.failed) {
        throw PackError("the bundle needs " + module + ", which does not load here");
    }
}

void complete_graph(Dependencies& deps, const std::string& script) {
    for (const auto& [name, path] : deps.files) {
        if (!deps.graph.has_parents(name))
            deps.graph.add(script, name, "loaded; the requiring file was not recorded");
    }
}

}  // namespace ferrule::pack
