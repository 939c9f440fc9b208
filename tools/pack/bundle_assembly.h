// Puts together the entries of a packed program or a shared bundle: the script, the files
// discovery found, data files, configuration entries, the set-up code, the Perl library.
#ifndef FERRULE_PACK_BUNDLE_ASSEMBLY_H
#define FERRULE_PACK_BUNDLE_ASSEMBLY_H

#include <string>
#include <vector>

#include "bfs_writer.h"
#include "dependency_discovery.h"
#include "pack_options.h"

namespace ferrule::pack {

struct BundleEntry {
    std::string name;
    std::string data;
    std::string origin;  // the file it came from, or empty for generated entries
};

// A list entry ("*USE", "*PROVIDE"): each name followed by a zero byte, then an empty name.
std::string list_entry(const std::vector<std::string>& names);

// The configuration entries the options ask for ("*CLEAN", "*TAINT", "*", ...), without
// "*SCRIPTNAME", "*SETUP" and "*DLMAP". `taint` includes a -T found on the #! line.
std::vector<BundleEntry> configuration_entries(const PackOptions& options, bool taint);

// The entry name of the main script: its path as given to the packer, which is what
// __FILE__, caller and die show, as `perl t/script.t` would show it; run from where it was
// packed, a script finds the files beside it through that name.
std::string script_entry_name(const std::string& script_path);

// Every entry of a packed program (or, with options.shared, of a shared bundle), sorted by
// name. Reads the files that `deps` names and, unless --no-libperl, `libperl_path`, which
// it carries pre-bound unless --no-prebind, except for the references to symbols the
// `launcher` (its bytes) defines; what -v should say about that goes to `notes`.
std::vector<BundleEntry> assemble_bundle(const PackOptions& options, const Dependencies& deps,
                                         const std::string& libperl_path, std::string_view launcher,
                                         std::vector<std::string>& notes);

// True when the program reads a data section through an in-memory file handle, which
// needs PerlIO::scalar in the bundle.
bool needs_in_memory_files(const PackOptions& options, const Dependencies& deps);

// The writer's view: compression and scrambling as the options say. The contents move to the
// writer; `entries` keeps the names and origins.
std::vector<bfs::WriterEntry> writer_entries(std::vector<BundleEntry>& entries,
                                             const PackOptions& options);

bfs::WriterOptions writer_options(const PackOptions& options, std::size_t entry_count);

}  // namespace ferrule::pack

#endif
