// The Perl texts the packer writes into a bundle: "*SETUP" (the settings of this bundle in
// front of setup.pl) and "*DLMAP" (a table with a line per shared object, read by the set-up code).
#ifndef FERRULE_PACK_SETUP_TEXT_H
#define FERRULE_PACK_SETUP_TEXT_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrule::pack {

// A Perl single-quoted string literal holding `text` exactly.
std::string perl_quote(std::string_view text);

struct SetupSettings {
    bool system_inc = false;
    bool pod_usage = false;  // Pod::Usage is bundled
    std::set<std::string> with_data;  // entries whose __DATA__ the program reads
    struct ScriptData {
        std::string package;
        std::string script_entry;
        std::size_t offset;
        bool utf8 = false;  // read as UTF-8, as perl does under `use utf8`
    };
    std::optional<ScriptData> script_data;
    // The module tree ("*TREE": its digest, then its entries): every module and data file of
    // the bundle, written to disk on first use for code that looks for files in the @INC
    // directories or beside a module.
    std::set<std::string> in_tree;  // modules that run from the tree (files beside them)
    bool tree_in_inc = false;       // its path also stands in @INC as a plain directory
    bool native_inc = false;        // --native-inc: the runtime's @INC hook, the Perl one on demand
    std::vector<std::string> builtin_inc;  // the directories perl puts in @INC by itself
    std::map<std::string, std::string> excluded;  // module entry -> the -X that left it out
    // Several scripts in one executable: the set-up code runs the one named by the name the
    // executable is called by (or its first argument). Empty for a single script.
    struct Script {
        std::string entry;               // its entry (the path it was packed under)
        std::string name;                // its file name without .pl
        std::string file_name;           // its file name
        bool warnings = false;           // its #! line has -w
        std::optional<ScriptData> data;  // its data section, when its code reads DATA
    };
    std::vector<Script> scripts;
};

std::string setup_text(const SetupSettings& settings);

struct DlmapEntry {
    std::string module;
    std::string entry;            // the shared object's entry name
    std::string digest;           // MD5 of its contents: the directory it is written to
    std::string bootstrap_entry;  // its .bs entry, or empty
    std::vector<std::pair<std::string, std::string>> libraries;  // entry and digest of each
                                                                 // library to load first
};

std::string dlmap_text(const std::vector<DlmapEntry>& entries);

}  // namespace ferrule::pack

#endif
