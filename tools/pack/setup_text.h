// The Perl texts the packer writes into a bundle: "*SETUP" (the settings of this bundle in
// front of setup.pl) and "*DLMAP" (one line per shared object, read by the set-up code).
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
    };
    std::optional<ScriptData> script_data;
    std::string share_digest;          // of the share-directory files, when there are any
    std::vector<std::string> share_files;  // their entries (auto/share/..., and files opened
                                           // through @INC directories such as unicore/version)
    struct ModuleData {
        std::string digest;                // of the module and its data files
        std::vector<std::string> files;    // the data files' entries
    };
    std::map<std::string, ModuleData> module_data;  // by module entry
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
