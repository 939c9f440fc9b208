// Finds what a Perl program loads: the target perl compiles the script (and, with -x, runs
// it) under a tracer that records every file required and every shared object loaded; the
// modules of -M are loaded in the same interpreter, those a static scan finds in others.
#ifndef FERRULE_PACK_DEPENDENCY_DISCOVERY_H
#define FERRULE_PACK_DEPENDENCY_DISCOVERY_H

#include <filesystem>
#include <map>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "dependency_graph.h"

namespace ferrule::pack {

struct DiscoveryRequest {
    std::string perl = "perl";
    std::string script;                      // empty: load only `modules`
    std::vector<std::string> modules;        // must load
    std::vector<std::string> include_dirs;
    bool taint = false;                      // the script needs -T
    bool static_scan = true;                 // Module::ScanDeps and the packer's own scan
    bool companions = true;                  // apply the companion rules
    bool own_library = true;                 // every module of the program's own -I/use lib dirs
    std::string encodings = "default";       // --encodings
    bool all_timezones = false;              // --all-timezones
    bool compile = true;                     // false: the script is scanned, not compiled
    bool run_script = false;
    std::vector<std::string> run_arguments;
    std::string run_output;                  // the run's output goes there (empty: stderr)
    bool run_may_fail = false;               // a run that exits non-zero or dies is no error
    bool debugger = false;                   // carry the debugger too
    std::string data_package;                // whose DATA handle the script's data section is
    bool allow_missing = false;
    std::function<void(const std::string&)> progress;  // told as each phase starts, if set
};

struct SharedObject {
    std::string module;  // Foo::Bar
    std::string entry;   // auto/Foo/Bar/Bar.so
    std::string path;    // file on this machine
    std::string bootstrap_entry;  // auto/Foo/Bar/Bar.bs, or empty when there is none
    std::vector<std::string> libraries;  // entries of the libraries it needs, loaded first
};

// Entry name of a library that a shared object needs: "shlib/" and its soname.
std::string library_entry(const std::string& soname);

struct Dependencies {
    std::map<std::string, std::string> files;  // entry name -> file on this machine
    std::vector<SharedObject> shared_objects;  // by module name
    std::set<std::string> missing;             // modules that could not be found
    std::vector<std::string> notes;            // what -v tells besides the entries
    std::string libperl;                       // the target perl's library
    // Modules with files beside them (read through __FILE__ or %INC): module entry -> the
    // entries of those files.
    std::map<std::string, std::vector<std::string>> module_data;
    std::vector<std::string> builtin_inc;      // the directories perl puts in @INC by itself
    bool data_utf8 = false;                    // perl reads the script's DATA as UTF-8
    // Which file brought in which entry, and how; the script and the -M modules are roots.
    DependencyGraph graph;
    std::set<std::string> scripts_data_utf8;  // of several scripts, those whose DATA it reads so
};

// `work_dir` is an empty private directory for the tracer's files. Throws PackError when
// the script does not compile for another reason than a missing module, a missing module
// is found and `allow_missing` is not set, or the run (-x) exits non-zero or dies and
// `run_may_fail` is not set.
Dependencies discover_dependencies(const DiscoveryRequest& request,
                                   const std::filesystem::path& work_dir);

// Adds modules to an existing result by tracing them alone (for modules the packer itself
// decides the program needs); the graph records them as roots, added for `why`.
void add_modules(Dependencies& deps, const DiscoveryRequest& request,
                 const std::vector<std::string>& modules, const std::filesystem::path& work_dir,
                 const std::string& why);

// Gives every file that the graph has no parent for one: the script (or, without a script,
// a root), so that every entry has a chain (files whose requirer nothing recorded, such as
// modules found in a directory put before the tracer in @INC).
void complete_graph(Dependencies& deps, const std::string& script);

// Files in File::ShareDir-style share directories (auto/share/dist/DIST/...,
// auto/share/module/MODULE-NAME/...) that belong to the bundled modules, added to
// `deps.files` under their names relative to the module directory they were found in.
void add_share_files(Dependencies& deps);

// The files that travel with the bundled modules, added to `deps.files` and
// `deps.module_data`: the non-Perl files below a module's own directory (Foo/Bar/ for
// Foo/Bar.pm), and those in the directory it stands in (Foo/) and its subdirectories that
// are no other module's own (Foo/resources/, not Foo/Baz/ when Foo/Baz.pm exists); for a
// module of `named` (--module-data) also those beside a top-level module. Throws PackError
// when a module of `named` is not in the bundle.
void add_module_data(Dependencies& deps, const std::vector<std::string>& named);

// The AutoLoader files of the bundled modules: auto/Foo/Bar/autosplit.ix and the *.al
// files beside it, for every module Foo/Bar.pm that has them.
void add_autoload_files(Dependencies& deps);

// "Foo::Bar" -> "Foo/Bar.pm", and back ("lib/x.pl" stays as it is).
std::string module_file(std::string_view module);
std::string file_module(std::string_view file);

}  // namespace ferrule::pack

#endif
