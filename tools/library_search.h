// Finds a library by its DT_NEEDED name the way the dynamic loader of this machine would for
// a library the launcher loads: the LD_LIBRARY_PATH directories, then the loader's cache
// (/etc/ld.so.cache, read directly), then the default directories. Like the loader, it
// passes over files that are not x86-64 ELF64 objects.
#ifndef FERRULE_TOOLS_LIBRARY_SEARCH_H
#define FERRULE_TOOLS_LIBRARY_SEARCH_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrule::cli {

class LibrarySearch {
public:
    // Reads the cache at `cache_path` (a missing or foreign cache counts as empty) and takes
    // the directories of `ld_library_path` (the variable's value; colons or semicolons).
    LibrarySearch(const std::string& cache_path, const std::string& ld_library_path);

    // The path the loader would open for `name`, or nullopt when it finds none.
    std::optional<std::string> find(const std::string& name) const;

private:
    std::vector<std::string> env_dirs_;
    std::multimap<std::string, std::string> cache_;  // name -> path, in the cache's order
};

}  // namespace ferrule::cli

#endif
