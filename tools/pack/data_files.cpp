/*
 * Turns -a arguments into data files, each with a plain name inside the bundle, and expands
 * directories into the files below them. parse_data_file splits the argument into path and name,
 * and plain_name normalizes the name. Names that climb above the top, are empty, or start with '*'
 * are rejected. expand_data_files then checks each listed path on disk and gathers every file,
 * refusing two different files under one name.
 */
#include "data_files.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "../cli_error.h"

namespace fs = std::filesystem;

namespace ferrule::pack {
namespace {

// The name without "." and empty parts, a ".." taking away the part before it; nullopt
// when a ".." would go above the top.
std::optional<std::string> plain_name(std::string_view name) {
    std::string plain;
    std::size_t at = 0;
    // `<=` lets the part after the last '/' be handled too. Example: "a/./b/../c" gives "a", then
    // "a/b", then "a" after the "..", then "a/c".
    while (at <= name.size()) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, end - at);
        if (part == "..") {
            if (plain.empty()) return std::nullopt;  // above the top
            // Cuts back to the last '/', or to nothing when only one part is kept.
            plain.resize(plain.find_last_of('/') == std::string::npos ? 0 : plain.find_last_of('/'));
        } else if (!part.empty() && part != ".") {
            plain += (plain.empty() ? "" : "/") + std::string(part);
        }
        at = end + 1;
    }
    return plain;
}

}  // namespace

DataFile parse_data_file(std::string_view spec) {
    std::size_t split = spec.find('=');
    // '=' wins wherever it stands: "x;y=z" gives path "x;y" and name "z".
    if (split == std::string_view::npos) split = spec.find(';');
    const std::string_view path = spec.substr(0, split);
    const bool named = split != std::string_view::npos;
    std::string_view name = named ? spec.substr(split + 1) : path;
    const std::string quoted = "'" + std::string(spec) + "'";
    if (path.empty()) throw cli::UsageError("invalid data file " + quoted + " (FILE[=NAME])");
    if (named && name.starts_with('/')) {
        throw cli::UsageError("invalid data file " + quoted + ": NAME must be relative");
    }
    while (!named && name.starts_with('/')) name.remove_prefix(1);  // pp's habit: /etc/x is etc/x
    const std::optional<std::string> plain = plain_name(name);
    if (!plain) {
        throw cli::UsageError("invalid data file " + quoted + ": the name '" + std::string(name) +
                              "' leaves the bundle (..); name it with -a FILE=NAME");
    }
    if (plain->empty() || plain->starts_with('*')) {
        throw cli::UsageError("invalid data file " + quoted + ": give it a name, -a FILE=NAME" +
                              (plain->empty() ? "" : " (names beginning with '*' are the bundle's own)"));
    }
    return DataFile{std::string(path), *plain};
}

std::vector<DataFile> expand_data_files(const std::vector<DataFile>& listed) {
    std::map<std::string, std::string> by_name;  // name -> file
    std::vector<DataFile> files;
    const auto add = [&](const std::string& path, const std::string& name) {
        // The first path given for a name is kept; a later path that is the same file is skipped
        // silently.
        const auto [it, added] = by_name.emplace(name, path);
        if (added) {
            files.push_back({path, name});
        } else if (!fs::equivalent(it->second, path)) {
            throw PackError("two data files are named " + name + ": " + it->second + " and " + path);
        }
    };
    for (const DataFile& file : listed) {
        std::error_code ec;
        // The error_code forms keep a missing path from throwing here, so it falls through to the
        // "no data file" error.
        if (fs::is_regular_file(file.path, ec)) {
            add(file.path, file.name);
            continue;
        }
        if (!fs::is_directory(file.path, ec)) throw PackError("no data file " + file.path);
        std::vector<std::string> below;
        for (auto walk = fs::recursive_directory_iterator(file.path, ec);
             !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
            // is_regular_file follows symbolic links, so links to files are taken; generic_string
            // gives '/'-separated names.
            if (walk->is_regular_file(ec)) below.push_back(walk->path().lexically_relative(file.path).generic_string());
        }
        if (ec) throw PackError("cannot read the data directory " + file.path + ": " + ec.message());
        if (below.empty()) throw PackError("the data directory " + file.path + " holds no files");
        // Sorting fixes the order, whatever order the directory walk returns.
        std::sort(below.begin(), below.end());
        for (const std::string& relative : below) {
            // -a share=assets holding share/img/a.png adds the entry "assets/img/a.png".
            add((fs::path(file.path) / relative).string(), file.name + "/" + relative);
        }
    }
    return files;
}

}  // namespace ferrule::pack
