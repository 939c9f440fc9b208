#include "libperl_prebind.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ferrule::pack {
namespace {

// Why the library is carried unchanged; thrown inside, caught at the top.
struct Unexpected {
    std::string reason;
};

[[noreturn]] void unexpected(std::string reason) { throw Unexpected{std::move(reason)}; }

[[noreturn]] void libelf_failed(const char* what) {
    unexpected(std::string("libelf: ") + what + ": " + elf_errmsg(-1));
}

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// An anonymous file holding `bytes`, which libelf opens for reading and writing.
OwnedFd memory_file(std::string_view bytes) {
    OwnedFd fd(memfd_create("ferrule-libperl", MFD_CLOEXEC));
    if (fd.get() < 0) unexpected(std::string("memfd_create: ") + std::strerror(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) unexpected(std::string("writing a memory file: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

std::string file_bytes(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) unexpected(std::string("fstat: ") + std::strerror(errno));
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) unexpected(std::string("reading a memory file back: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The relocation kinds the dynamic loader handles in a shared library, and whether a kind
// names a symbol whose address (plus the addend, for R_X86_64_64) it stores: only those are
// rewritten. The others are left as they are.
enum class Kind { rebindable, kept, unknown };

Kind relocation_kind(std::uint32_t type) {
    switch (type) {
        case R_X86_64_64:
        case R_X86_64_GLOB_DAT:
        case R_X86_64_JUMP_SLOT:
            return Kind::rebindable;
        case R_X86_64_NONE:
        case R_X86_64_RELATIVE:
        case R_X86_64_RELATIVE64:
        case R_X86_64_IRELATIVE:
        case R_X86_64_DTPMOD64:
        case R_X86_64_DTPOFF64:
        case R_X86_64_TPOFF64:
        case R_X86_64_TLSDESC:
            return Kind::kept;
        default:
            return Kind::unknown;
    }
}

// A symbol the library defines and that every reference from the library may bind to at
// once: global or weak, default visibility (hidden and protected ones bind locally already),
// in one of its own sections (not absolute, not common), a function, object or untyped
// symbol; thread-local variables and indirect functions (STT_GNU_IFUNC, whose address a
// resolver picks at load time) keep their relocations, and so do unique symbols
// (STB_GNU_UNIQUE), which must have one definition in the whole process.
bool binds_to_itself(const GElf_Sym& symbol) {
    const unsigned binding = GELF_ST_BIND(symbol.st_info);
    const unsigned type = GELF_ST_TYPE(symbol.st_info);
    return symbol.st_shndx != SHN_UNDEF && symbol.st_shndx < SHN_LORESERVE &&
           (binding == STB_GLOBAL || binding == STB_WEAK) &&
           GELF_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT &&
           (type == STT_FUNC || type == STT_OBJECT || type == STT_NOTYPE);
}

struct DynamicFacts {
    std::optional<GElf_Addr> rela, rela_size, jmprel, pltrel_size, pltrel;
    std::optional<int> relacount_index;  // the DT_RELACOUNT entry's place
};

DynamicFacts read_dynamic(Elf_Scn* section, const GElf_Shdr& header) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) libelf_failed("the dynamic section");
    if (header.sh_entsize != sizeof(Elf64_Dyn)) unexpected("the dynamic section's entries are not Elf64_Dyn");
    DynamicFacts facts;
    for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
        GElf_Dyn entry;
        if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) libelf_failed("a dynamic entry");
        switch (entry.d_tag) {
            case DT_NULL: return facts;
            case DT_TEXTREL: unexpected("it has text relocations");
            case DT_SYMBOLIC: unexpected("it binds its own symbols already (DT_SYMBOLIC)");
            case DT_REL:
            case DT_RELSZ: unexpected("it has REL relocations (without addends)");
            case DT_FLAGS:
                if (entry.d_un.d_val & DF_TEXTREL) unexpected("it has text relocations");
                if (entry.d_un.d_val & DF_SYMBOLIC) unexpected("it binds its own symbols already (DF_SYMBOLIC)");
                break;
            case DT_RELAENT:
                if (entry.d_un.d_val != sizeof(Elf64_Rela)) unexpected("DT_RELAENT is not the size of Elf64_Rela");
                break;
            case DT_RELA: facts.rela = entry.d_un.d_ptr; break;
            case DT_RELASZ: facts.rela_size = entry.d_un.d_val; break;
            case DT_JMPREL: facts.jmprel = entry.d_un.d_ptr; break;
            case DT_PLTRELSZ: facts.pltrel_size = entry.d_un.d_val; break;
            case DT_PLTREL: facts.pltrel = entry.d_un.d_val; break;
            case DT_RELACOUNT: facts.relacount_index = static_cast<int>(i); break;
            default: break;
        }
    }
    return facts;
}

// The relative relocations of the DT_RELA table moved in front of the others, in their order,
// and DT_RELACOUNT made their number: glibc applies that many leading entries in a loop of a
// few instructions each, and every other entry through its general routine. (The linker sorts
// them so; the relocations rewritten here would otherwise take the slow way.) The order
// between any two entries that are not both relative stays, and a relative relocation
// depends on nothing, so applying them first changes no result.
void put_relative_first(Elf_Scn* table, Elf_Scn* dynamic, int relacount_index) {
    Elf_Data* data = elf_getdata(table, nullptr);
    if (data == nullptr) libelf_failed("a relocation table");
    const std::size_t count = data->d_size / sizeof(Elf64_Rela);
    std::vector<GElf_Rela> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (gelf_getrela(data, static_cast<int>(i), &entries[i]) == nullptr)
            libelf_failed("a relocation");
    }
    const auto relative_end = std::stable_partition(
        entries.begin(), entries.end(),
        [](const GElf_Rela& rela) { return GELF_R_TYPE(rela.r_info) == R_X86_64_RELATIVE; });
    for (std::size_t i = 0; i < count; ++i) {
        if (gelf_update_rela(data, static_cast<int>(i), &entries[i]) == 0)
            libelf_failed("writing a relocation");
    }
    elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);

    Elf_Data* dynamic_data = elf_getdata(dynamic, nullptr);
    GElf_Dyn relacount;
    if (dynamic_data == nullptr ||
        gelf_getdyn(dynamic_data, relacount_index, &relacount) == nullptr) {
        libelf_failed("the dynamic section");
    }
    relacount.d_un.d_val = static_cast<GElf_Xword>(relative_end - entries.begin());
    if (gelf_update_dyn(dynamic_data, relacount_index, &relacount) == 0)
        libelf_failed("writing DT_RELACOUNT");
    elf_flagdata(dynamic_data, ELF_C_SET, ELF_F_DIRTY);
}

PrebindResult prebind(std::string_view library, const std::set<std::string>& defined_elsewhere) {
    if (elf_version(EV_CURRENT) == EV_NONE) unexpected("libelf is too old");
    if (library.size() < SELFMAG || std::memcmp(library.data(), ELFMAG, SELFMAG) != 0) unexpected("it is not an ELF file");
    if (library.size() < sizeof(Elf64_Ehdr)) unexpected("it is cut short");
    const OwnedFd fd = memory_file(library);
    const std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_begin(fd.get(), ELF_C_RDWR, nullptr), &elf_end);
    if (!elf) libelf_failed("opening it");
    if (elf_kind(elf.get()) != ELF_K_ELF) unexpected("it is not an ELF file");
    if (gelf_getclass(elf.get()) != ELFCLASS64) unexpected("it is not a 64-bit ELF file");
    const char* ident = elf_getident(elf.get(), nullptr);
    if (ident == nullptr || ident[EI_DATA] != ELFDATA2LSB) unexpected("it is not little-endian");
    GElf_Ehdr file_header;
    if (gelf_getehdr(elf.get(), &file_header) == nullptr) libelf_failed("the file header");
    if (file_header.e_machine != EM_X86_64) unexpected("it is not for x86-64");
    if (file_header.e_type != ET_DYN) unexpected("it is not a shared library");

    // libelf reads a file cut short as one without sections: the header says how many.
    std::size_t section_count = 0;
    if (elf_getshdrnum(elf.get(), &section_count) != 0) libelf_failed("the section headers");
    section_count = std::max<std::size_t>(section_count, file_header.e_shnum);
    if (file_header.e_shoff == 0 || file_header.e_shoff > library.size() ||
        section_count * sizeof(Elf64_Shdr) > library.size() - file_header.e_shoff) {
        unexpected("it is cut short: its section headers are not all there");
    }
    Elf_Scn* dynamic = nullptr;
    Elf_Scn* symbols = nullptr;
    GElf_Shdr dynamic_header{};
    GElf_Shdr symbols_header{};
    std::vector<std::pair<Elf_Scn*, GElf_Shdr>> relocation_sections;
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) libelf_failed("a section header");
        if (header.sh_type != SHT_NOBITS &&
            (header.sh_offset > library.size() || header.sh_size > library.size() - header.sh_offset)) {
            unexpected("it is cut short: a section lies beyond its end");
        }
        if (header.sh_type == SHT_DYNAMIC) {
            if (dynamic != nullptr) unexpected("it has two dynamic sections");
            dynamic = section;
            dynamic_header = header;
        } else if (header.sh_type == SHT_DYNSYM) {
            if (symbols != nullptr) unexpected("it has two dynamic symbol tables");
            symbols = section;
            symbols_header = header;
        } else if (header.sh_type == SHT_RELA && (header.sh_flags & SHF_ALLOC)) {
            relocation_sections.emplace_back(section, header);
        } else if (header.sh_type == SHT_REL && (header.sh_flags & SHF_ALLOC)) {
            unexpected("it has REL relocations (without addends)");
        }
    }
    if (dynamic == nullptr) unexpected("it has no dynamic section");
    if (symbols == nullptr) unexpected("it has no dynamic symbol table");
    if (symbols_header.sh_entsize != sizeof(Elf64_Sym)) unexpected("its symbols are not Elf64_Sym");
    const DynamicFacts facts = read_dynamic(dynamic, dynamic_header);
    if (facts.pltrel && *facts.pltrel != DT_RELA) unexpected("its PLT relocations are not RELA");

    // The loader reads the tables the dynamic section points to; the section headers must
    // describe exactly those, or rewriting the sections would miss what the loader reads.
    std::vector<Elf_Scn*> tables;
    Elf_Scn* dynamic_table = nullptr;  // the table of DT_RELA
    const std::size_t symbols_index = elf_ndxscn(symbols);
    bool found_rela = !facts.rela_size || *facts.rela_size == 0;
    bool found_plt = !facts.pltrel_size || *facts.pltrel_size == 0;
    for (const auto& [section, header] : relocation_sections) {
        if (header.sh_link != symbols_index) unexpected("a relocation table refers to another symbol table");
        if (header.sh_entsize != sizeof(Elf64_Rela)) unexpected("a relocation table's entries are not Elf64_Rela");
        if (header.sh_size == 0) continue;
        if (facts.rela && facts.rela_size && header.sh_addr == *facts.rela && header.sh_size == *facts.rela_size) {
            found_rela = true;
            dynamic_table = section;
            tables.push_back(section);
        } else if (facts.jmprel && facts.pltrel_size && header.sh_addr == *facts.jmprel &&
                   header.sh_size == *facts.pltrel_size) {
            found_plt = true;
            tables.push_back(section);
        } else {
            unexpected("a relocation section is not the table the dynamic section names");
        }
    }
    if (!found_rela || !found_plt) unexpected("a relocation table of the dynamic section has no section header");

    Elf_Data* symbol_data = elf_getdata(symbols, nullptr);
    if (symbol_data == nullptr) libelf_failed("the dynamic symbol table");
    const std::size_t symbol_count = symbols_header.sh_size / sizeof(Elf64_Sym);

    PrebindResult result;
    // Decide every relocation first: an unknown kind anywhere leaves the whole library as
    // it is, before anything is written.
    struct Change {
        Elf_Data* data;
        int index;
        GElf_Rela rela;
    };
    std::vector<Change> changes;
    for (Elf_Scn* table : tables) {
        Elf_Data* data = elf_getdata(table, nullptr);
        if (data == nullptr) libelf_failed("a relocation table");
        const std::size_t count = data->d_size / sizeof(Elf64_Rela);
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Rela rela;
            if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) libelf_failed("a relocation");
            const std::uint32_t type = GELF_R_TYPE(rela.r_info);
            const std::size_t symbol_index = GELF_R_SYM(rela.r_info);
            const Kind kind = relocation_kind(type);
            if (kind == Kind::unknown) unexpected("it has relocations of type " + std::to_string(type));
            if (kind == Kind::kept || symbol_index == 0) continue;
            if (symbol_index >= symbol_count) unexpected("a relocation names a symbol beyond the table");
            GElf_Sym symbol;
            if (gelf_getsym(symbol_data, static_cast<int>(symbol_index), &symbol) == nullptr) libelf_failed("a symbol");
            if (!binds_to_itself(symbol)) continue;
            if (!defined_elsewhere.empty()) {
                const char* name = elf_strptr(elf.get(), symbols_header.sh_link, symbol.st_name);
                if (name == nullptr) libelf_failed("a symbol's name");
                if (defined_elsewhere.contains(name)) continue;
            }
            // R_X86_64_64 stores S + A, R_X86_64_GLOB_DAT and R_X86_64_JUMP_SLOT store S
            // (glibc ignores their addend); a relative relocation stores B + A.
            const GElf_Sxword addend = type == R_X86_64_64 ? rela.r_addend : 0;
            rela.r_info = GELF_R_INFO(0, R_X86_64_RELATIVE);
            rela.r_addend = static_cast<GElf_Sxword>(symbol.st_value) + addend;
            changes.push_back({data, static_cast<int>(i), rela});
        }
    }
    if (changes.empty()) unexpected("none of its relocations names a symbol of its own");

    // Keep the file's layout: only the relocation entries change.
    elf_flagelf(elf.get(), ELF_C_SET, ELF_F_LAYOUT);
    for (Change& change : changes) {
        if (gelf_update_rela(change.data, change.index, &change.rela) == 0) {
            libelf_failed("writing a relocation");
        }
        elf_flagdata(change.data, ELF_C_SET, ELF_F_DIRTY);
    }
    if (dynamic_table != nullptr && facts.relacount_index) {
        put_relative_first(dynamic_table, dynamic, *facts.relacount_index);
    }
    if (elf_update(elf.get(), ELF_C_WRITE) < 0) libelf_failed("writing the library");
    result.bytes = file_bytes(fd.get());
    if (result.bytes.size() != library.size()) unexpected("libelf changed the library's size");
    result.rebound = changes.size();
    return result;
}

}  // namespace

PrebindResult prebind_library(std::string_view library, const std::set<std::string>& defined_elsewhere) {
    try {
        return prebind(library, defined_elsewhere);
    } catch (const Unexpected& e) {
        return {std::string(library), e.reason, 0};
    }
}

std::set<std::string> defined_symbols(std::string_view elf_file) {
    std::set<std::string> names;
    if (elf_version(EV_CURRENT) == EV_NONE) return names;
    // libelf reads the bytes in place and does not write them.
    std::string copy(elf_file);
    const std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(copy.data(), copy.size()), &elf_end);
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return names;
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNSYM || header.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (data == nullptr) return names;
        for (std::size_t i = 1; i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) break;
            if (symbol.st_shndx == SHN_UNDEF) continue;
            if (const char* name = elf_strptr(elf.get(), header.sh_link, symbol.st_name)) names.insert(name);
        }
    }
    return names;
}

}  // namespace ferrule::pack
