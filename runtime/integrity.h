// Checking an archive's checksums before its bytes are used (integrity.cpp).
#ifndef FERRULE_RUNTIME_INTEGRITY_H
#define FERRULE_RUNTIME_INTEGRITY_H

#include "bfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Archive integrity (integrity.cpp): each prints one line saying that the executable (or
 * bundle) is damaged and ends the process with status 1, after removing the per-process
 * temporary directories, when the archive's checksums say so; archives without checksums
 * pass. check_archive_or_exit checks the directory (and remembers the file's name and `kind`
 * for the entries' messages); check_entry_or_exit the stored bytes of
 * the entry `entry` stands on, before they are unpacked. */
void check_archive_or_exit(const bfs_handle *handle, const char *kind /* "executable" */);
void check_entry_or_exit(const bfs_iter *entry);

#ifdef __cplusplus
}
#endif

#endif
