// The forms -M accepts besides a module name: the file form (Foo/Bar.pm) and the wildcards
// Foo::* (the modules directly under Foo::) and Foo::** (every module under Foo::).
#ifndef FERRULE_PACK_MODULE_PATTERNS_H
#define FERRULE_PACK_MODULE_PATTERNS_H

#include <string>
#include <string_view>
#include <vector>

namespace ferrule::pack {

// Whether `name` is a plain module name (Foo::Bar).
bool is_module_name(std::string_view name);

// Whether `pattern` is a module name, a file form or a wildcard that -M accepts.
bool is_module_pattern(std::string_view pattern);

// The module names `patterns` stand for, in order and each once: a wildcard gives the
// modules found below the directories `dirs` (in their order, sorted within each); a
// wildcard that matches nothing throws PackError.
std::vector<std::string> expand_module_patterns(const std::vector<std::string>& patterns,
                                                const std::vector<std::string>& dirs);

// Whether module `name` (Foo::Bar) is one that `pattern` (a form is_module_pattern accepts)
// names: itself, Foo/Bar.pm, or a wildcard it falls under (Foo::* directly, Foo::** at any depth).
bool module_matches(std::string_view pattern, std::string_view name);

}  // namespace ferrule::pack

#endif
