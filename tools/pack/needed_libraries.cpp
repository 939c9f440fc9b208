#include "needed_libraries.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>

#include "file_io.h"

namespace ferrule::pack {
namespace {

template <typename T>
bool read_at(const std::string& bytes, std::uint64_t offset, T& out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

std::string find_library(const std::string& soname) {
    for (const char* dir : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                            "/lib", "/usr/lib", "/usr/local/lib"}) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / soname;
        if (std::filesystem::is_regular_file(candidate)) return candidate.string();
    }
    return {};
}

}  // namespace

std::optional<std::vector<std::string>> needed_names(const std::string& path) {
    const std::string bytes = cli::read_whole_file(path);
    Elf64_Ehdr header;
    if (!read_at(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return std::nullopt;
    }
    // The dynamic section and, through its link, the string table it names libraries in.
    for (std::uint16_t s = 0; s < header.e_shnum; ++s) {
        Elf64_Shdr section;
        if (!read_at(bytes, header.e_shoff + std::uint64_t{s} * header.e_shentsize, section)) return std::nullopt;
        if (section.sh_type != SHT_DYNAMIC) continue;
        Elf64_Shdr strings;
        if (!read_at(bytes, header.e_shoff + std::uint64_t{section.sh_link} * header.e_shentsize, strings)) {
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            if (!read_at(bytes, section.sh_offset + at, entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED) continue;
            const std::uint64_t name_at = strings.sh_offset + entry.d_un.d_val;
            if (entry.d_un.d_val >= strings.sh_size || name_at >= bytes.size()) return std::nullopt;
            names.emplace_back(bytes.c_str() + name_at);
        }
        return names;
    }
    return std::vector<std::string>{};
}

bool is_base_library(const std::string& soname) {
    static const char* const base[] = {
        "libc.so", "libm.so", "libdl.so", "libpthread.so", "librt.so", "libresolv.so",
        "libanl.so", "libutil.so", "libnsl.so", "libmvec.so", "ld-linux-x86-64.so",
        "libcrypt.so", "libgcc_s.so", "libstdc++.so", "libz.so", "libperl.so"};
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
            if (is_base_library(soname) || !seen.insert(soname).second) continue;
            const std::string found = find_library(soname);
            if (!found.empty()) visit(found);
            order.push_back({soname, found});
        }
    };
    visit(shared_object);
    return order;
}

}  // namespace ferrule::pack
