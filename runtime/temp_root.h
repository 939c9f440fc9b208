// Where a packed program keeps its temporary and cached files: the rule that picks the
// temporary root and names the per-user and per-process directories below it. Shared by the
// runtime (temp_dir.cpp) and by `ferrule cache`, so that both name the same directories.
// Plain C++: no Perl, no runtime state.
#ifndef FERRULE_RUNTIME_TEMP_ROOT_H
#define FERRULE_RUNTIME_TEMP_ROOT_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace ferrule::temp {

// The effective user's name; a user id without an entry in the password database
// (containers run so) is "uid1234", so that no two such users share a directory.
std::string user_name();

// The root a program asks for first: FERRULE_TMPDIR (`forced`, null when unset) when it is
// not empty, else the bundle's "*TMPDIR" entry (`bundle_tmpdir`, null when it has none), else
// TMPDIR, else /tmp.
std::string configured_root(const char *forced, const char *bundle_tmpdir);

// The per-user base directory, "ROOT/kvt-USER/": ROOT is the first usable of the configured
// root (above), /tmp and /var/tmp, an existing directory this process can write to, short
// enough for the longest path made inside it. Nothing when none is; then `problems` names
// each place tried with its error ("no usable temporary directory: '/x': ...; ...").
std::optional<std::string> pick_base(const char *forced, const char *bundle_tmpdir,
                                     std::string &problems);

// Whether `name` is "PREFIX" followed by a process id (the per-process directory
// "kvt-USER-PID" for the prefix "kvt-USER-"); the id in *pid.
bool names_process_directory(const char *name, const std::string &prefix, pid_t *pid);

}  // namespace ferrule::temp

#endif
