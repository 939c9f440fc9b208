// What an archive entry is, from its name, as the packer names entries: `size` and `check`
// go by these.
#ifndef FERRULE_TOOLS_ENTRY_KINDS_H
#define FERRULE_TOOLS_ENTRY_KINDS_H

#include <string_view>

namespace ferrule::cli {

inline constexpr std::string_view libperl_entry = "libperl.so";

// Configuration entries ("*SETUP", "*DLMAP", "*", ...) start with '*'.
inline bool is_configuration(std::string_view name) { return name.starts_with('*'); }

// XS modules' shared objects and the libraries carried for them ("shlib/libfoo.so.1").
inline bool is_shared_object(std::string_view name) {
    return name != libperl_entry &&
           (name.ends_with(".so") || name.find(".so.") != std::string_view::npos);
}

}  // namespace ferrule::cli

#endif
