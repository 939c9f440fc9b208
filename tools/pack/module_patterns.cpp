/*
 * Checks and expands the module patterns -M takes, in three forms: plain names, file forms and
 * wildcards. expand_module_patterns turns a pattern list into module names, converting file forms
 * with from_file_form and searching the given directories through modules_below for wildcards.
 * module_matches tests one name against one pattern without touching the file system. A wildcard's
 * prefix becomes a path by turning each "::" into "/", so Foo::Bar::* looks in directory Foo/Bar.
 */
#include "module_patterns.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "pack_options.h"

namespace fs = std::filesystem;

namespace ferrule::pack {

bool is_module_name(std::string_view name) {
    if (name.empty() || name.starts_with(':') || name.ends_with(':')) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
    }
    // Runs of three or more colons are refused, as in Foo:::Bar; a colon at either end was refused
    // above.
    return name.find(":::") == std::string_view::npos;
}

namespace {

// Foo/Bar.pm -> Foo::Bar; anything else unchanged.
std::string from_file_form(std::string_view pattern) {
    if (!pattern.ends_with(".pm")) return std::string(pattern);
    std::string name(pattern.substr(0, pattern.size() - 3));
    std::string converted;
    for (char c : name) {
        if (c == '/') converted += "::";
        else converted += c;
    }
    return converted;
}

// The modules below `dir`/`base` (Foo/Bar for Foo::Bar::*), directly or at any depth.
std::vector<std::string> modules_below(const fs::path& dir, const std::string& prefix, bool deep) {
    std::string relative = prefix;
    // Foo::Bar becomes Foo/Bar, the directory under `dir` that holds the Foo::Bar::* modules.
    for (std::size_t at = 0; (at = relative.find("::", at)) != std::string::npos;) relative.replace(at, 2, "/");
    const fs::path top = dir / relative;
    std::error_code error;
    if (!fs::is_directory(top, error)) return {};
    std::vector<std::string> found;
    const auto consider = [&](const fs::directory_entry& entry) {
        const fs::path& path = entry.path();
        // Only regular .pm files count; directories themselves never name a module.
        if (path.extension() != ".pm" || !entry.is_regular_file(error)) return;
        std::string name = prefix;
        fs::path below = path.lexically_relative(top);
        below.replace_extension();
        // Each path part below `top` adds a name part: top/Baz/Qux.pm under prefix Foo::Bar gives
        // Foo::Bar::Baz::Qux.
        for (const fs::path& part : below) {
            name += "::" + part.string();
        }
        if (is_module_name(name)) found.push_back(name);
    };
    if (deep) {
        for (auto walk = fs::recursive_directory_iterator(top, error); !error && walk != fs::recursive_directory_iterator();
             walk.increment(error)) {
            consider(*walk);
        }
    } else {
        for (const auto& entry : fs::directory_iterator(top, error)) consider(entry);
    }
    // Sorted, so the result does not follow the order in which the directory is listed.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

bool is_module_pattern(std::string_view pattern) {
    if (pattern.ends_with("::**")) return is_module_name(pattern.substr(0, pattern.size() - 4));
    if (pattern.ends_with("::*")) return is_module_name(pattern.substr(0, pattern.size() - 3));
    if (pattern.ends_with(".pm") && !pattern.starts_with('/') && pattern.find("..") == std::string_view::npos) {
        const std::string name = from_file_form(pattern);
        return name.find('/') == std::string::npos && is_module_name(name);
    }
    return is_module_name(pattern);
}

bool module_matches(std::string_view pattern, std::string_view name) {
    const bool deep = pattern.ends_with("::**");
    if (!deep && !pattern.ends_with("::*")) return from_file_form(pattern) == name;
    // For Foo::* the prefix is "Foo::". Foo itself, and "Foo::" with nothing after it, do not
    // match.
    const std::string prefix = std::string(pattern.substr(0, pattern.rfind("::"))) + "::";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    // Foo::* matches Foo::Bar but not Foo::Bar::Baz; Foo::** matches both.
    return deep || name.substr(prefix.size()).find("::") == std::string_view::npos;
}

std::vector<std::string> expand_module_patterns(const std::vector<std::string>& patterns,
                                                const std::vector<std::string>& dirs) {
    std::vector<std::string> modules;
    std::set<std::string> seen;
    const auto add = [&](const std::string& name) {
        if (seen.insert(name).second) modules.push_back(name);
    };
    for (const std::string& pattern : patterns) {
        const bool deep = pattern.ends_with("::**");
        if (!deep && !pattern.ends_with("::*")) {
            add(from_file_form(pattern));
            continue;
        }
        // Unlike module_matches, the prefix keeps no trailing "::", because modules_below adds one
        // before each name part.
        const std::string prefix = pattern.substr(0, pattern.rfind("::"));
        std::size_t matched = 0;
        for (const std::string& dir : dirs) {
            for (const std::string& name : modules_below(dir, prefix, deep)) {
                add(name);
                ++matched;
            }
        }
        // Modules already added by an earlier pattern still count, so only a wildcard that finds
        // nothing in any directory throws.
        if (matched == 0) {
            throw PackError("no module matches -M '" + pattern + "' in the -I directories or @INC");
        }
    }
    return modules;
}

}  // namespace ferrule::pack
