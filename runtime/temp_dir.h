// The temporary directories: where they are, the rules a directory we reuse must meet, and
// their removal at exit, on signals and when their process is gone (temp_dir.cpp).
#ifndef FERRULE_RUNTIME_TEMP_DIR_H
#define FERRULE_RUNTIME_TEMP_DIR_H

#include "runtime_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The instance's per-process (per_process != 0) or per-user base temporary directory, ending
 * in '/', created if needed; null on failure. Owned by the instance. */
char *get_temp_dir(RuntimeInstance *instance, int per_process);
/* Refuses a file or directory that sits in a place other users can write to and is not
 * safely this user's own: a symbolic link, the wrong kind of file, owned by another user, or
 * writable by group or others. Returns 1 when `path` is acceptable; otherwise prints one line
 * naming the path and returns 0. A trailing '/' is ignored. */
int check_private_path(const char *path, int want_directory);

/* Removes the directories registered for removal at exit (vessel_cleanup's second half). */
void remove_cleanup_directories(void);

/* Removes a directory tree without following symbolic links. 0 when the directory itself
 * was removed, -1 otherwise. */
int rmtree(const char *path);
/* Why no temporary directory could be used: one line naming each place tried, the error
 * and its path; empty when a directory was found (or none was looked for yet). */
const char *temp_dir_problem(void);
/* Whether the file system holding `path` is mounted noexec: libraries written there cannot
 * be mapped executable. */
int is_noexec(const char *path);
/* Removes the per-process directories that earlier processes of this user left in the
 * temporary root (killed, or ended by a signal): only directories named like ours, owned by
 * us, no symbolic link, writable by nobody else, whose process is gone and whose lock no
 * live process holds. */
void sweep_stale_directories(RuntimeInstance *instance);
/* Installs handlers for SIGINT, SIGTERM and SIGHUP (where they have their default action)
 * that remove the per-process directories and then end the process by the same signal with
 * the default action. The script's own %SIG assignments replace them. */
void install_signal_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
