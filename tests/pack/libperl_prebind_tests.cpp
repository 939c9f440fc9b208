// Pre-binding the carried Perl library: the real system library (and a small fixture library
// with the cases it lacks) is rewritten and checked with libelf against the original (which
// relocations changed, into what, and that nothing else did); both copies are loaded and
// must relocate alike; damaged or foreign inputs come back unchanged with a reason.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "libperl_prebind.h"

namespace ferrule::pack {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What the test reads of a library through libelf: its dynamic symbols and its allocated
// relocation tables, with their place in the file.
struct RelocationTable {
    std::string name;
    GElf_Off offset = 0;
    GElf_Xword size = 0;
    std::vector<GElf_Rela> entries;
};

struct LibraryView {
    std::vector<GElf_Sym> symbols;
    std::vector<RelocationTable> tables;
    GElf_Off dynamic_offset = 0;
    std::size_t dynamic_count = 0;
    GElf_Off relacount_at = 0;  // the file offset of DT_RELACOUNT's value, 0 without one
    GElf_Xword relacount = 0;
};

// A table's entries by the place each relocates (every place once).
std::map<GElf_Addr, GElf_Rela> by_place(const RelocationTable& table) {
    std::map<GElf_Addr, GElf_Rela> places;
    for (const GElf_Rela& rela : table.entries) {
        EXPECT_TRUE(places.emplace(rela.r_offset, rela).second)
            << "two relocations of " << rela.r_offset;
    }
    return places;
}

LibraryView view(std::string bytes) {
    EXPECT_NE(elf_version(EV_CURRENT), EV_NONE);
    LibraryView result;
    std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(bytes.data(), bytes.size()), &elf_end);
    if (!elf) {
        ADD_FAILURE() << elf_errmsg(-1);
        return result;
    }
    std::size_t strings = 0;
    elf_getshdrstrndx(elf.get(), &strings);
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        gelf_getshdr(section, &header);
        Elf_Data* data = elf_getdata(section, nullptr);
        if (header.sh_type == SHT_DYNSYM) {
            for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
                GElf_Sym symbol;
                gelf_getsym(data, static_cast<int>(i), &symbol);
                result.symbols.push_back(symbol);
            }
        } else if (header.sh_type == SHT_DYNAMIC) {
            result.dynamic_offset = header.sh_offset;
            result.dynamic_count = header.sh_size / header.sh_entsize;
            for (std::size_t i = 0; i < result.dynamic_count; ++i) {
                GElf_Dyn entry;
                gelf_getdyn(data, static_cast<int>(i), &entry);
                if (entry.d_tag != DT_RELACOUNT) continue;
                result.relacount_at =
                    header.sh_offset + i * sizeof(Elf64_Dyn) + offsetof(Elf64_Dyn, d_un);
                result.relacount = entry.d_un.d_val;
            }
        } else if (header.sh_type == SHT_RELA && (header.sh_flags & SHF_ALLOC)) {
            RelocationTable table{elf_strptr(elf.get(), strings, header.sh_name), header.sh_offset, header.sh_size, {}};
            for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
                GElf_Rela rela;
                gelf_getrela(data, static_cast<int>(i), &rela);
                table.entries.push_back(rela);
            }
            result.tables.push_back(std::move(table));
        }
    }
    return result;
}

// A symbol of the library's own that a reference may bind to when packing.
bool own_symbol(const GElf_Sym& symbol) {
    const unsigned type = GELF_ST_TYPE(symbol.st_info);
    return symbol.st_shndx != SHN_UNDEF && symbol.st_shndx < SHN_LORESERVE &&
           GELF_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT && type != STT_TLS && type != STT_GNU_IFUNC;
}

// The libraries pre-bound: Perl's own, and a small one built with every kind of reference
// that must stay as it is (an indirect function, a thread-local variable, a weak undefined
// symbol) beside those that are rewritten, one with an addend.
struct Library {
    const char* what;
    const char* path;
    bool has_check;  // fixture_check() returns 188 when every reference is bound right
};
constexpr Library kLibraries[] = {
    {"the system's Perl library", SYSTEM_LIBPERL, false},
    {"the fixture library", PREBIND_FIXTURE, true},
};

TEST(LibperlPrebind, BindsTheLibrarysReferencesToItselfAndNothingElse) {
    for (const Library& library : kLibraries) {
        SCOPED_TRACE(library.what);
        const std::string original = read_bytes(library.path);
        ASSERT_GT(original.size(), 4096u) << library.path;
        const PrebindResult result = prebind_library(original);
        ASSERT_EQ(result.problem, "");
        ASSERT_EQ(result.bytes.size(), original.size());

        const LibraryView before = view(original);
        const LibraryView after = view(result.bytes);
        ASSERT_EQ(before.tables.size(), 2u) << ".rela.dyn and .rela.plt";
        ASSERT_EQ(after.tables.size(), before.tables.size());
        std::size_t rewritten = 0;
        std::map<std::uint32_t, std::size_t> rewritten_by_type;
        for (std::size_t t = 0; t < before.tables.size(); ++t) {
            const RelocationTable& old_table = before.tables[t];
            const RelocationTable& new_table = after.tables[t];
            SCOPED_TRACE(old_table.name);
            // (b) The same places relocated, each once.
            ASSERT_EQ(new_table.entries.size(), old_table.entries.size());
            const std::map<GElf_Addr, GElf_Rela> old_places = by_place(old_table);
            const std::map<GElf_Addr, GElf_Rela> new_places = by_place(new_table);
            ASSERT_EQ(new_places.size(), old_places.size());
            for (const auto& [place, was] : old_places) {
                SCOPED_TRACE(place);
                ASSERT_TRUE(new_places.contains(place));
                const GElf_Rela& is = new_places.at(place);
                const std::uint32_t type = GELF_R_TYPE(was.r_info);
                const GElf_Sym& symbol = before.symbols.at(GELF_R_SYM(was.r_info));
                const bool rebindable =
                    (type == R_X86_64_64 || type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT) &&
                    GELF_R_SYM(was.r_info) != 0 && own_symbol(symbol);
                if (!rebindable) {
                    EXPECT_EQ(is.r_info, was.r_info);
                    EXPECT_EQ(is.r_addend, was.r_addend);
                    continue;
                }
                // What the loader would have stored, now as base + addend.
                ++rewritten;
                ++rewritten_by_type[type];
                EXPECT_EQ(is.r_info, GELF_R_INFO(0, R_X86_64_RELATIVE));
                const GElf_Sxword expected =
                    static_cast<GElf_Sxword>(symbol.st_value) + (type == R_X86_64_64 ? was.r_addend : 0);
                EXPECT_EQ(is.r_addend, expected) << "type " << type;
            }
            // (a) No relocation left names a symbol of the library's own, except thread-local
            // variables and indirect functions, which keep theirs, and protected or hidden
            // symbols, which the loader binds to the library without a look-up anyway (the
            // sanitizer's build of the fixture refers to protected ones).
            for (const GElf_Rela& rela : new_table.entries) {
                const std::size_t index = GELF_R_SYM(rela.r_info);
                if (index == 0) continue;
                const GElf_Sym& symbol = after.symbols.at(index);
                if (symbol.st_shndx == SHN_UNDEF) continue;
                EXPECT_TRUE(GELF_ST_TYPE(symbol.st_info) == STT_TLS || GELF_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC ||
                            GELF_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT)
                    << "relocation type " << GELF_R_TYPE(rela.r_info) << " to a symbol of type "
                    << GELF_ST_TYPE(symbol.st_info);
            }
        }
        EXPECT_EQ(result.rebound, rewritten);
        // Both libraries refer to their own functions and data in all three ways.
        for (const std::uint32_t type : {R_X86_64_64, R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT}) {
            EXPECT_GT(rewritten_by_type[type], 0u) << "type " << type;
        }

        // (d) In the first table (DT_RELA) the relative relocations come first, as many as
        // DT_RELACOUNT says, so that the loader takes its quick way for all of them; the
        // others keep their order.
        const std::vector<GElf_Rela>& first = after.tables.front().entries;
        ASSERT_NE(after.relacount_at, 0u) << "the linker wrote DT_RELACOUNT";
        ASSERT_EQ(before.relacount_at, after.relacount_at);
        const auto is_relative = [](const GElf_Rela& r) {
            return GELF_R_TYPE(r.r_info) == R_X86_64_RELATIVE;
        };
        EXPECT_EQ(after.relacount,
                  static_cast<GElf_Xword>(std::count_if(first.begin(), first.end(), is_relative)));
        EXPECT_GT(after.relacount, before.relacount);
        EXPECT_TRUE(std::is_partitioned(first.begin(), first.end(), is_relative));
        std::vector<GElf_Addr> others_before;
        std::vector<GElf_Addr> others_after;
        for (const GElf_Rela& r : before.tables.front().entries) {
            if (!is_relative(r)) others_before.push_back(r.r_offset);
        }
        for (const GElf_Rela& r : first) {
            if (!is_relative(r)) others_after.push_back(r.r_offset);
        }
        std::erase_if(others_before, [&](GElf_Addr place) {
            return std::find(others_after.begin(), others_after.end(), place) == others_after.end();
        });
        EXPECT_EQ(others_after, others_before);

        // (c) Every byte outside the relocation tables and DT_RELACOUNT is the original's.
        std::string masked_before = original;
        std::string masked_after = result.bytes;
        for (const RelocationTable& table : before.tables) {
            std::memset(masked_before.data() + table.offset, 0, table.size);
            std::memset(masked_after.data() + table.offset, 0, table.size);
        }
        std::memset(masked_before.data() + before.relacount_at, 0, sizeof(GElf_Xword));
        std::memset(masked_after.data() + after.relacount_at, 0, sizeof(GElf_Xword));
        EXPECT_TRUE(masked_before == masked_after);
        EXPECT_FALSE(original == result.bytes);
    }
}

// A word of a loaded library, read without AddressSanitizer's checks: built with the
// sanitizer, the fixture has relocated words in what it counts as red zones of its globals.
__attribute__((no_sanitize("address"))) std::uint64_t load_word(std::uintptr_t address) {
    return *reinterpret_cast<const volatile std::uint64_t*>(address);
}

// Loaded side by side (each in its own scope, where the original binds to itself as well),
// the two copies hold the same values, relative to their base, at every place a rewritten
// relocation fills: the pointers to the library's functions and data in its global offset
// table and in its data. The fixture's copy also runs right.
TEST(LibperlPrebind, LoadsAndRelocatesAsTheOriginal) {
    for (const Library& library : kLibraries) {
        SCOPED_TRACE(library.what);
        const std::string original = read_bytes(library.path);
        const PrebindResult result = prebind_library(original);
        ASSERT_EQ(result.problem, "");
        char directory[] = "/tmp/ferrule-prebind-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        const fs::path copy = fs::path(directory) / fs::path(library.path).filename();
        std::ofstream(copy, std::ios::binary) << result.bytes;

        void* bound = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* plain = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
        fs::remove_all(directory);
        ASSERT_NE(bound, nullptr) << dlerror();
        ASSERT_NE(plain, nullptr) << dlerror();
        link_map* bound_map = nullptr;
        link_map* plain_map = nullptr;
        ASSERT_EQ(dlinfo(bound, RTLD_DI_LINKMAP, &bound_map), 0);
        ASSERT_EQ(dlinfo(plain, RTLD_DI_LINKMAP, &plain_map), 0);
        ASSERT_NE(bound_map->l_addr, plain_map->l_addr) << "two copies, not one loaded twice";

        const LibraryView before = view(original);
        const LibraryView after = view(result.bytes);
        std::size_t compared = 0;
        for (std::size_t t = 0; t < after.tables.size(); ++t) {
            const std::map<GElf_Addr, GElf_Rela> old_places = by_place(before.tables[t]);
            for (const auto& [place, is] : by_place(after.tables[t])) {
                if (is.r_info == old_places.at(place).r_info) continue;
                const std::uint64_t bound_value = load_word(bound_map->l_addr + place);
                const std::uint64_t plain_value = load_word(plain_map->l_addr + place);
                EXPECT_EQ(bound_value - bound_map->l_addr, plain_value - plain_map->l_addr)
                    << after.tables[t].name << " at " << place;
                ++compared;
            }
        }
        EXPECT_EQ(compared, result.rebound);
        if (library.has_check) {
            auto* check = reinterpret_cast<int (*)()>(dlsym(bound, "fixture_check"));
            ASSERT_NE(check, nullptr);
            EXPECT_EQ(check(), 188);
        }
        dlclose(bound);
        dlclose(plain);
    }
}

// Symbols an object ahead of the library defines (the launcher's exports) keep the
// references to them, so that those definitions still win; the rest is rewritten.
TEST(LibperlPrebind, LeavesTheReferencesToSymbolsDefinedElsewhere) {
    const std::string original = read_bytes(PREBIND_FIXTURE);
    const std::set<std::string> defined = defined_symbols(original);
    for (const char* name : {"fixture_check", "fixture_table", "fixture_twice", "fixture_choice", "fixture_counter"}) {
        EXPECT_TRUE(defined.contains(name)) << name;
    }
    EXPECT_FALSE(defined.contains("fixture_absent")) << "weak and undefined";
    EXPECT_FALSE(defined.contains("__cxa_finalize")) << "undefined";
    EXPECT_TRUE(defined_symbols("not an ELF file").empty());

    const std::set<std::string> elsewhere{"fixture_twice", "fixture_table"};
    const PrebindResult all = prebind_library(original);
    const PrebindResult some = prebind_library(original, elsewhere);
    ASSERT_EQ(some.problem, "");
    EXPECT_GT(some.rebound, 0u);
    EXPECT_LT(some.rebound, all.rebound);
    // Symbol indices of the two names, from the original's table order.
    std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(const_cast<char*>(original.data()), original.size()), &elf_end);
    ASSERT_TRUE(elf);
    std::set<std::size_t> kept_indices;
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr; section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        gelf_getshdr(section, &header);
        if (header.sh_type != SHT_DYNSYM) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Sym symbol;
            gelf_getsym(data, static_cast<int>(i), &symbol);
            if (elsewhere.contains(elf_strptr(elf.get(), header.sh_link, symbol.st_name))) kept_indices.insert(i);
        }
    }
    ASSERT_EQ(kept_indices.size(), 2u);
    const LibraryView before = view(original);
    const LibraryView after = view(some.bytes);
    std::size_t kept = 0;
    for (std::size_t t = 0; t < before.tables.size(); ++t) {
        const std::map<GElf_Addr, GElf_Rela> new_places = by_place(after.tables[t]);
        for (const GElf_Rela& was : before.tables[t].entries) {
            if (!kept_indices.contains(GELF_R_SYM(was.r_info))) continue;
            EXPECT_EQ(new_places.at(was.r_offset).r_info, was.r_info);
            ++kept;
        }
    }
    // GLOB_DAT and R_X86_64_64 to the table, JUMP_SLOT and R_X86_64_64 to the function.
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(some.rebound + kept, all.rebound);
}

// Inputs that are not what the packer expects come back unchanged, with the reason.
TEST(LibperlPrebind, UnexpectedInputsAreCarriedUnchanged) {
    const std::string library = read_bytes(SYSTEM_LIBPERL);
    const LibraryView parts = view(library);
    ASSERT_FALSE(parts.tables.empty());
    ASSERT_GT(parts.dynamic_count, 0u);

    const auto changed = [&](std::size_t at, std::string_view bytes) {
        std::string copy = library;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    // The first empty slot of the dynamic section, which ends its list.
    std::size_t first_null = 0;
    for (std::size_t i = 0; i < parts.dynamic_count; ++i) {
        std::uint64_t tag = 0;
        std::memcpy(&tag, library.data() + parts.dynamic_offset + 16 * i, 8);
        if (tag == DT_NULL) {
            first_null = i;
            break;
        }
    }
    ASSERT_GT(first_null, 0u);
    const std::size_t null_slot = parts.dynamic_offset + 16 * first_null;
    // The first relocation past the relative ones: its r_info, with a type no shared library
    // uses (R_X86_64_PC32, a text relocation) but the same symbol.
    const RelocationTable& dyn = parts.tables.front();
    std::size_t first_symbolic = 0;
    while (GELF_R_TYPE(dyn.entries.at(first_symbolic).r_info) == R_X86_64_RELATIVE) ++first_symbolic;
    const std::size_t info_at = dyn.offset + first_symbolic * sizeof(Elf64_Rela) + 8;
    const std::uint64_t pc32 = GELF_R_INFO(GELF_R_SYM(dyn.entries[first_symbolic].r_info), R_X86_64_PC32);

    struct Case {
        const char* what;
        std::string input;
        const char* reason;
    } cases[] = {
        {"empty", "", "not an ELF file"},
        {"text", "#!/bin/sh\necho not a library\n", "not an ELF file"},
        {"cut inside the file header", library.substr(0, 20), "cut short"},
        {"cut in half", library.substr(0, library.size() / 2), "cut short"},
        {"cut by one byte", library.substr(0, library.size() - 1), "cut short"},
        {"32-bit", changed(EI_CLASS, std::string(1, ELFCLASS32)), "not a 64-bit ELF file"},
        {"big-endian", changed(EI_DATA, std::string(1, ELFDATA2MSB)), "not little-endian"},
        {"another machine", changed(offsetof(Elf64_Ehdr, e_machine), u16(EM_AARCH64)), "not for x86-64"},
        {"an executable", changed(offsetof(Elf64_Ehdr, e_type), u16(ET_EXEC)), "not a shared library"},
        {"text relocations", changed(null_slot, u64(DT_TEXTREL) + u64(0)), "text relocations"},
        {"bound by the linker", changed(null_slot, u64(DT_FLAGS) + u64(DF_SYMBOLIC)), "binds its own symbols already"},
        {"a relocation of another kind", changed(info_at, u64(pc32)), "relocations of type 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PrebindResult result = prebind_library(c.input);
        EXPECT_TRUE(result.bytes == c.input);
        EXPECT_NE(result.problem.find(c.reason), std::string::npos) << result.problem;
        EXPECT_EQ(result.rebound, 0u);
    }
}

}  // namespace
}  // namespace ferrule::pack
