/*
 * Reads what a --use bundle already holds, and works out where the launcher will look for that
 * bundle. shared_bundle_files walks the archive found in the file and keeps every entry name that
 * does not begin with '*'. use_file_location resolves the run-library directory against the
 * output's absolute directory.
 */
#include "shared_bundles.h"

#include "bfs.h"

namespace ferrule::pack {

std::optional<std::set<std::string>> shared_bundle_files(const std::filesystem::path& path) {
    bfs_handle* handle = bfs_locate_in_file(path.c_str());
    if (handle == nullptr) return std::nullopt;
    std::set<std::string> names;
    bfs_iter it;
    for (bfs_iter_init(&it, handle->archive); bfs_iter_more(&it); bfs_iter_next(&it)) {
        std::string name(bfs_iter_get_name_length(&it), '\0');
        bfs_iter_get_name(&it, name.data());
        if (!name.starts_with('*')) names.insert(std::move(name));
    }
    bfs_release(handle);
    return names;
}

std::filesystem::path use_file_location(const std::filesystem::path& output,
                                        const std::string& runlib, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::absolute(output).parent_path();
    if (runlib.empty()) return std::filesystem::path("/") / name;
    // With output /a/b/prog and name x: runlib "lib" gives /a/b/lib/x, "." gives /a/b/x, and
    // "/opt/l" is used as is, giving /opt/l/x.
    const std::filesystem::path lib = runlib.starts_with('/') ? std::filesystem::path(runlib)
                                      : runlib == "."         ? dir
                                                              : dir / runlib;
    return lib / name;
}

}  // namespace ferrule::pack
