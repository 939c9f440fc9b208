// Opening an archive file from C++, with a choice of where the archive may start. Internal to
// the archive library and the tools built on it: nothing here is exported from the launcher,
// whose own opener is bfs_locate_in_file.
#ifndef FERRULE_BFS_OPEN_H
#define FERRULE_BFS_OPEN_H

#include "bfs.h"

namespace bfs {

enum class OpenRule {
    // The archive must follow at least one byte of launcher: t_size is smaller than the
    // trailer's position. This is bfs_locate_in_file's rule.
    after_launcher,
    // The archive may also start at the file's first byte (t_size equal to the trailer's
    // position), as in a bare archive followed only by its trailer.
    from_first_byte,
};

// Opens the archive that the file at `path` ends with, under `rule`. Every other check is
// the same as bfs_locate_in_file's: null on any failure, leaving nothing open, mapped or
// allocated. The handle holds one reference; give it back with bfs_release. Never throws.
__attribute__((visibility("hidden"))) bfs_handle* open_file(const char* path,
                                                            OpenRule rule) noexcept;

}  // namespace bfs

#endif
