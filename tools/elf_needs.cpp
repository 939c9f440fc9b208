/*
 * Reads an in-memory x86-64 ELF image with libelf and reports what it asks of the dynamic linker:
 * needed libraries, soname, the versions it needs from each library, the versions it defines, and
 * whether it defines perl_alloc. read_elf_needs walks the section headers once and hands each
 * relevant section to a reader that appends to the shared ElfNeeds. An unreadable record throws
 * ElfError. glibc_version and version_text parse and print "GLIBC_" version names.
 */
#include "elf_needs.h"

#include <gelf.h>
#include <libelf.h>

#include <charconv>
#include <memory>

namespace ferrule::cli {
namespace {

// More than any real object has; a damaged chain of records stops here instead of looping.
constexpr std::size_t max_records = 1u << 16;

// Lets unique_ptr call elf_end on every way out, throws included.
struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};

std::string string_at(Elf* elf, std::size_t section, std::size_t offset) {
    const char* text = elf_strptr(elf, section, offset);
    // sh_link names the section's string table; an offset outside it gives null, which becomes an
    // error here.
    if (text == nullptr) throw ElfError("a name lies outside its string table");
    return text;
}

void read_dynamic(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, ElfNeeds& needs) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || shdr.sh_entsize == 0) throw ElfError("unreadable dynamic section");
    needs.dynamic = true;
    // For example, a 0x1f0-byte section of 16-byte entries holds 31, though DT_NULL may end the
    // walk sooner.
    const std::size_t count = shdr.sh_size / shdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Dyn dyn;
        if (gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr)
            throw ElfError("unreadable dynamic section");
        if (dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_NEEDED)
            needs.needed.push_back(string_at(elf, shdr.sh_link, dyn.d_un.d_val));
        if (dyn.d_tag == DT_SONAME) needs.soname = string_at(elf, shdr.sh_link, dyn.d_un.d_val);
    }
}

void read_version_needs(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, ElfNeeds& needs) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) throw ElfError("unreadable version needs");
    std::size_t offset = 0;
    // sh_info counts the Verneed records, which are chained by byte offsets (vn_next); the walk
    // stops at a zero link or after max_records.
    for (std::size_t i = 0; i < shdr.sh_info && i < max_records; ++i) {
        GElf_Verneed need;
        if (gelf_getverneed(data, static_cast<int>(offset), &need) == nullptr)
            throw ElfError("unreadable version needs");
        const std::string file = string_at(elf, shdr.sh_link, need.vn_file);
        // vn_aux is relative to its Verneed record, and each vna_next is relative to the previous
        // auxiliary record.
        std::size_t aux_offset = offset + need.vn_aux;
        for (std::size_t j = 0; j < need.vn_cnt && j < max_records; ++j) {
            GElf_Vernaux aux;
            if (gelf_getvernaux(data, static_cast<int>(aux_offset), &aux) == nullptr)
                throw ElfError("unreadable version needs");
            // One pair per needed version, so a library needed at three versions adds three pairs.
            needs.version_needs.push_back({file, string_at(elf, shdr.sh_link, aux.vna_name)});
            if (aux.vna_next == 0) break;
            aux_offset += aux.vna_next;
        }
        if (need.vn_next == 0) break;
        offset += need.vn_next;
    }
}

void read_version_defs(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, ElfNeeds& needs) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) throw ElfError("unreadable version definitions");
    std::size_t offset = 0;
    for (std::size_t i = 0; i < shdr.sh_info && i < max_records; ++i) {
        GElf_Verdef def;
        if (gelf_getverdef(data, static_cast<int>(offset), &def) == nullptr)
            throw ElfError("unreadable version definitions");
        GElf_Verdaux aux;
        // Only a definition's first auxiliary record is read; any later ones are skipped.
        if (def.vd_cnt > 0) {
            if (gelf_getverdaux(data, static_cast<int>(offset + def.vd_aux), &aux) == nullptr)
                throw ElfError("unreadable version definitions");
            needs.version_defs.push_back(string_at(elf, shdr.sh_link, aux.vda_name));
        }
        if (def.vd_next == 0) break;
        offset += def.vd_next;
    }
}

// Whether the dynamic symbol table defines perl_alloc (the launcher with libperl linked in).
void read_dynamic_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, ElfNeeds& needs) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || shdr.sh_entsize == 0) throw ElfError("unreadable dynamic symbol table");
    const std::size_t count = shdr.sh_size / shdr.sh_entsize;
    for (std::size_t i = 0; i < count && !needs.has_perl; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr)
            throw ElfError("unreadable dynamic symbol table");
        // An undefined perl_alloc is only a reference, not a definition.
        if (sym.st_shndx == SHN_UNDEF) continue;
        const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
        needs.has_perl = name != nullptr && std::string_view(name) == "perl_alloc";
    }
}

}  // namespace

ElfNeeds read_elf_needs(std::span<char> image) {
    // libelf needs elf_version called before its other functions.
    if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError("libelf is out of date");
    const std::unique_ptr<Elf, ElfCloser> elf(elf_memory(image.data(), image.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw ElfError("not an ELF file");
    GElf_Ehdr ehdr;
    // 32-bit objects and other machines are refused before any section is read.
    if (gelf_getclass(elf.get()) != ELFCLASS64 || gelf_getehdr(elf.get(), &ehdr) == nullptr ||
        ehdr.e_machine != EM_X86_64)
        throw ElfError("not an x86-64 ELF file");
    ElfNeeds needs;
    Elf_Scn* scn = nullptr;
    // Each reader fills its own fields of needs, so section order does not change the result.
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr shdr;
        if (gelf_getshdr(scn, &shdr) == nullptr) throw ElfError("unreadable section header");
        switch (shdr.sh_type) {
            case SHT_DYNAMIC: read_dynamic(elf.get(), scn, shdr, needs); break;
            case SHT_GNU_verneed: read_version_needs(elf.get(), scn, shdr, needs); break;
            case SHT_DYNSYM: read_dynamic_symbols(elf.get(), scn, shdr, needs); break;
            case SHT_GNU_verdef: read_version_defs(elf.get(), scn, shdr, needs); break;
            default: break;
        }
    }
    if (!needs.dynamic) {
        // Section headers may be stripped; the program headers still say whether it is dynamic.
        std::size_t phnum = 0;
        // elf_getphdrnum returns 0 on success; if it fails, the image passes as static.
        if (elf_getphdrnum(elf.get(), &phnum) == 0) {
            for (std::size_t i = 0; i < phnum; ++i) {
                GElf_Phdr phdr;
                if (gelf_getphdr(elf.get(), static_cast<int>(i), &phdr) != nullptr &&
                    phdr.p_type == PT_DYNAMIC)
                    throw ElfError("a dynamic object without section headers");
            }
        }
    }
    return needs;
}

std::optional<std::vector<unsigned>> glibc_version(std::string_view name) {
    constexpr std::string_view prefix = "GLIBC_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::vector<unsigned> parts;
    while (true) {
        unsigned part = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), part);
        // Refuses an empty part, as in "GLIBC_2.", and a part too large for unsigned.
        if (ec != std::errc{} || end == name.data()) return std::nullopt;
        parts.push_back(part);
        name.remove_prefix(static_cast<std::size_t>(end - name.data()));
        if (name.empty()) return parts;
        // "GLIBC_2.34" gives {2, 34}; "GLIBC_PRIVATE" fails above, and "GLIBC_2.34x" fails here.
        if (name.front() != '.') return std::nullopt;
        name.remove_prefix(1);
    }
}

// {2, 3, 4} prints "2.3.4"; an empty vector prints "".
std::string version_text(const std::vector<unsigned>& version) {
    std::string text;
    for (const unsigned part : version) {
        if (!text.empty()) text += '.';
        text += std::to_string(part);
    }
    return text;
}

}  // namespace ferrule::cli
