// What an ELF shared object or executable asks of the machine it is loaded on, read with
// elfutils' libelf from bytes in memory: its DT_NEEDED libraries, the symbol versions it
// needs from each (.gnu.version_r) and the versions it defines itself (.gnu.version_d).
// `ferrule check` reads the launcher, the Perl library and every carried shared object so.
#ifndef FERRULE_TOOLS_ELF_NEEDS_H
#define FERRULE_TOOLS_ELF_NEEDS_H

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::cli {

struct VersionNeed {
    std::string file;     // the DT_NEEDED name the version is asked of (libc.so.6)
    std::string version;  // GLIBC_2.34
};

struct ElfNeeds {
    bool dynamic = false;  // has a dynamic section (a statically linked program has none)
    std::string soname;    // DT_SONAME, or empty
    std::vector<std::string> needed;         // DT_NEEDED, in order
    std::vector<VersionNeed> version_needs;  // in the order the file lists them
    std::vector<std::string> version_defs;   // versions it defines (its own name included)
    bool has_perl = false;  // exports perl_alloc: the Perl interpreter is linked in
};

// The bytes are not an x86-64 ELF64 file, or their dynamic tables are damaged.
struct ElfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads `image` in place (libelf's elf_memory; nothing is written to disk). libelf takes a
// writable buffer, though it only reads it here.
ElfNeeds read_elf_needs(std::span<char> image);

// "GLIBC_2.2.5" as {2, 2, 5}; nullopt for any other name (GLIBC_PRIVATE, GLIBCXX_3.4).
std::optional<std::vector<unsigned>> glibc_version(std::string_view version_name);
// {2, 34} -> "2.34".
std::string version_text(const std::vector<unsigned>& version);

}  // namespace ferrule::cli

#endif
