// Shared bundles as the packer sees them: what a bundle named by --use already carries, so
// that the program's own bundle leaves it out.
#ifndef FERRULE_PACK_SHARED_BUNDLES_H
#define FERRULE_PACK_SHARED_BUNDLES_H

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace ferrule::pack {

// Bytes before the archive of a shared bundle: an archive never starts a file.
inline constexpr std::string_view shared_bundle_preamble = "Ferrule shared bundle\n";

// The names of every entry that is not a configuration entry, or nullopt when `path`
// holds no archive.
std::optional<std::set<std::string>> shared_bundle_files(const std::filesystem::path& path);

// Where the launcher will look for a --use FILE: beside the executable in the run-library
// directory (absolute, or relative to the executable's directory).
std::filesystem::path use_file_location(const std::filesystem::path& output,
                                        const std::string& runlib, const std::string& name);

}  // namespace ferrule::pack

#endif
