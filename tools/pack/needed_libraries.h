// Libraries an XS module's shared object needs beyond the base system: the packer carries
// them, and the set-up code loads them before the module.
#ifndef FERRULE_PACK_NEEDED_LIBRARIES_H
#define FERRULE_PACK_NEEDED_LIBRARIES_H

#include <optional>
#include <string>
#include <vector>

namespace ferrule::pack {

// The DT_NEEDED names of an ELF64 shared object, in order; nullopt when the file is not one.
// A file that cannot be read is an error (CommandError).
std::optional<std::vector<std::string>> needed_names(const std::string& path);

// True for libraries every Debian system has (the C library and its companions, libgcc,
// libstdc++, zlib, libcrypt) and for libperl, which the launcher provides.
bool is_base_library(const std::string& soname);

struct NeededLibrary {
    std::string soname;
    std::string path;
};

// Every library outside the base system that `shared_object` needs, directly or through
// another such library, dependencies before the libraries that need them. A name that
// cannot be found in the system's library directories is returned with an empty path.
std::vector<NeededLibrary> libraries_to_carry(const std::string& shared_object);

}  // namespace ferrule::pack

#endif
