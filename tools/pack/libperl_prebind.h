// Pre-binding the carried Perl library: its references to its own functions and data are
// resolved when packing, so that loading it at run time looks up only the symbols other
// libraries define.
#ifndef FERRULE_PACK_LIBPERL_PREBIND_H
#define FERRULE_PACK_LIBPERL_PREBIND_H

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace ferrule::pack {

struct PrebindResult {
    std::string bytes;    // the library to carry: pre-bound, or the input unchanged
    std::string problem;  // empty when pre-bound; otherwise why the input is carried unchanged
    std::size_t rebound = 0;  // relocations rewritten
};

// The library with every dynamic relocation that names a symbol the library itself defines
// (a default-visibility function or object of its own, not thread-local, not an indirect
// function) rewritten into a relative one (R_X86_64_RELATIVE), the same binding
// `-Bsymbolic` gives at link time. References to symbols of other libraries stay as they
// are, and so does every byte outside the relocation tables.
//
// The PLT's entries (R_X86_64_JUMP_SLOT) are rewritten too, in place in the PLT's table:
// glibc relocates that table like the others when it binds at once, as the launcher opens
// the library (RTLD_NOW). Under lazy binding, which glibc forces for every dlopen when
// LD_PROFILE is set, it rejects a relative relocation there ("unexpected PLT reloc type")
// and the library does not load.
//
// Anything unexpected (not a little-endian x86-64 ELF64 shared library, no dynamic section
// or symbol table, text relocations, relocations of other kinds than the loader's usual
// ones, a libelf error) leaves the library unchanged, with the reason in `problem`.
//
// `defined_elsewhere` names symbols that an object ahead of the library in the lookup order
// defines (the launcher's exports): references to those stay, so those definitions still win.
PrebindResult prebind_library(std::string_view library, const std::set<std::string>& defined_elsewhere = {});

// The names of the dynamic symbols an ELF file defines; empty when it is no ELF file libelf
// can read.
std::set<std::string> defined_symbols(std::string_view elf_file);

}  // namespace ferrule::pack

#endif
