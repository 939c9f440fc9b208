/*
 * Finds the shared libraries that a shared object pulls in and that must be carried with it.
 * needed_names reads the DT_NEEDED names from the dynamic section of a little-endian ELF64 file.
 * find_library looks each name up in a fixed list of system directories. libraries_to_carry walks
 * these dependencies depth first, skipping base libraries and names already seen.
 */
#include "needed_libraries.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include "cli_error.h"
#include "unique_fd.h"

namespace ferrule::pack {
namespace {

std::string find_library(const std::string& soname) {
    // The first directory holding a regular file of that name wins; an empty string means it was
    // not found.
    for (const char* dir : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                            "/lib", "/usr/lib", "/usr/local/lib"}) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / soname;
        if (std::filesystem::is_regular_file(candidate)) return candidate.string();
    }
    return {};
}

}  // namespace

std::optional<std::vector<std::string>> needed_names(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) return std::nullopt;
    // A file that cannot be opened throws, while a file libelf cannot read as little-endian ELF64
    // gives nullopt.
    const bfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // closed after elf_end
    if (!fd.valid()) throw cli::CommandError(path + ": " + std::strerror(errno));
    const std::unique_ptr<Elf, decltype(&elf_end)> elf(
        elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr), &elf_end);
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getclass(elf.get()) != ELFCLASS64)
        return std::nullopt;
    const char* ident = elf_getident(elf.get(), nullptr);
    if (ident == nullptr || ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
    // The dynamic section names the libraries in the string table it links to.
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) return std::nullopt;
        if (header.sh_type != SHT_DYNAMIC) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (data == nullptr || header.sh_entsize == 0) return std::nullopt;
        std::vector<std::string> names;
        // Reading stops at the first DT_NULL, and entries after it are not looked at.
        for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Dyn entry;
            if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr || entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag != DT_NEEDED) continue;
            const char* name = elf_strptr(elf.get(), header.sh_link, entry.d_un.d_val);
            if (name == nullptr) return std::nullopt;
            names.emplace_back(name);
        }
        return names;
    }
    // A file without a dynamic section needs nothing: it gives an empty list, not nullopt.
    return std::vector<std::string>{};
}

bool is_base_library(const std::string& soname) {
    static const char* const base[] = {
        "libc.so", "libm.so", "libdl.so", "libpthread.so", "librt.so", "libresolv.so",
        "libanl.so", "libutil.so", "libnsl.so", "libmvec.so", "ld-linux-x86-64.so",
        "libcrypt.so", "libgcc_s.so", "libstdc++.so", "libz.so", "libperl.so"};
    // Names are matched by prefix, so libc.so.6 counts as a base library; libraries_to_carry
    // neither carries these nor walks their dependencies.
    return std::any_of(std::begin(base), std::end(base),
                       [&](const char* prefix) { return soname.starts_with(prefix); });
}

std::vector<NeededLibrary> libraries_to_carry(const std::string& shared_object) {
    std::vector<NeededLibrary> order;
    std::set<std::string> seen;
    std::function<void(const std::string&)> visit = [&](const std::string& path) {
        const std::optional<std::vector<std::string>> names = needed_names(path);
        if (!names) return;
        for (const std::string& soname : *names) {
            // `seen` holds sonames, so a library needed by several objects is visited and listed
            // once.
            if (is_base_library(soname) || !seen.insert(soname).second) continue;
            const std::string found = find_library(soname);
            if (!found.empty()) visit(found);
            // The library is pushed after its own dependencies are visited, so each one comes
            // after what it needs: if A needs B, B is listed first. A library that was not found
            // is still listed, with an empty path.
            order.push_back({soname, found});
        }
    };
    visit(shared_object);
    return order;
}

}  // namespace ferrule::pack
