// The runtime's internal state and helpers, shared by every runtime source file: the
// per-application record, the process-wide variables, the one mutex, the message and
// allocation helpers, bundle opening and the temporary directories. Does not include the
// Perl headers (perl_api.h does), so it can be included anywhere.
#ifndef FERRULE_RUNTIME_STATE_H
#define FERRULE_RUNTIME_STATE_H

#include <pthread.h>
#include <stdint.h>

#include "vessel.h" /* includes bfs.h without its MAGIC declaration */

#ifdef __cplusplus
extern "C" {
#endif

struct sv; /* the Perl library's scalar (SV) */

#define VESSEL_DL_HANDLES 128   /* capacity of dl_handles */
#define VESSEL_SOURCE_NAME "vessel" /* source name reported by the mutex panics */

/* Line numbers the mutex panics report, one per call site. */
#define VESSEL_LINE_EXTRACT_LOCK 443
#define VESSEL_LINE_EXTRACT_UNLOCK_FAILED 445
#define VESSEL_LINE_EXTRACT_UNLOCK 450
#define VESSEL_LINE_TEMP_LOCK 650
#define VESSEL_LINE_TEMP_UNLOCK 667
#define VESSEL_LINE_INIT 1063
#define VESSEL_LINE_UNLOAD_DESTROY 1220
#define VESSEL_LINE_CREATE_LOCK 1525
#define VESSEL_LINE_CREATE_UNLOCK 1533
#define VESSEL_LINE_INC_LOCK 2083
#define VESSEL_LINE_INC_UNLOCK 2090

/* Product record ("*" entry): byte offsets of its 32-bit fields. open_instance converts the
 * four numbers to native order in the instance's own copy; the text offsets are resolved
 * into version_pairs, copyright, suffix and caption. */
#define PRODUCT_VERSION_PAIRS_OFFSET 16
#define PRODUCT_MAJOR_OFFSET 20
#define PRODUCT_MINOR_OFFSET 24
#define PRODUCT_RELEASE_OFFSET 28
#define PRODUCT_BUILD_OFFSET 32
#define PRODUCT_COPYRIGHT_OFFSET 36
#define PRODUCT_SUFFIX_OFFSET 40
#define PRODUCT_CAPTION_OFFSET 44
#define PRODUCT_MIN_SIZE 48

/* One attached shared bundle; the instance's shared_list owns its nodes. */
typedef struct SharedBundle {
    struct SharedBundle *next;
    bfs_handle *handle; /* one counted reference, owned */
    int searchable;     /* searched by INC for modules */
    char *provides;     /* owned "*PROVIDE" list, or null: names each ended by a zero byte,
                           always closed by an empty name however the entry itself ends */
} SharedBundle;

/* The per-application record. Field order is fixed. */
struct RuntimeInstance {
    bfs_handle *current_bfs;   /* counted reference: archive entries are looked up in */
    bfs_handle *home_bfs;      /* counted reference: the archive the instance was opened from */
    SharedBundle *shared_list; /* newest first */
    struct interpreter *perl;  /* owned interpreter; null in the template */
    vessel_xsinit_t xsinit;
    char **new_argv;           /* owned array; the texts are owned elsewhere */
    char *setup;               /* owned, 89 bytes */
    char *hashline;            /* owned or null */
    char *script;              /* owned or null */
    char *perl5db_env;         /* owned "PERL5DB=..." given to putenv, or null */
    char *perldb_opts_env;     /* owned "PERLDB_OPTS=..." given to putenv, or null */
    struct sv *blank_text;     /* &PL_sv_no of the interpreter */
    char *product;             /* owned copy of the "*" entry, or null */
    char *copyright;           /* the next four point into product */
    char *suffix;
    char *version_pairs;
    char *caption;
    void *dl_handles[VESSEL_DL_HANDLES];
    int dl_count;
    int clean;                 /* the bundle holds "*CLEAN" */
    int temp_base_ready;
    int temp_process_ready;
    /* Owned paths of any length up to PATH_MAX, or null: the per-user base temporary
     * directory and the per-process one (both ending in '/'), and the run-library
     * directory (null when unset). */
    char *temp_base_dir;
    char *temp_process_dir;
    char *runlib_dir;
};

/* One per-process directory to remove at the end of the run. */
typedef struct CleanupEntry {
    struct CleanupEntry *next; /* next older entry */
    char *path;                /* owned, or null */
    int owner;                 /* the process that made it: only that one removes it */
} CleanupEntry;

/* Process-wide state: set by vessel_init, released by vessel_unload / vessel_cleanup. */
extern RuntimeInstance *main_instance;
extern int vessel_initialized;
extern struct interpreter *spare_interpreter;
extern void *libperl_handle;
extern char *saved_perl5lib;
extern pthread_mutex_t vessel_mutex;
extern CleanupEntry *cleanup_list;

/* Writes one formatted line and a newline to standard error and flushes it. */
void print_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* malloc that reports "Panic: Can't alloc %lu bytes for %s" and returns null on failure. */
void *malloc_or_warn(uint64_t size, const char *label);

/* Takes an allocated "NAME=" text, removes NAME from the environment and frees the text. */
void remove_env_entry(char *entry);

/* Lock / unlock vessel_mutex; a failure is fatal. It is raised as a Perl error once the Perl
 * library is loaded, and otherwise written to standard error before the process aborts.
 * `line` is the call site's VESSEL_LINE_ constant. */
/* vessel_destruct's work; returns what perl_destruct returned (the interpreter's exit status,
 * as perl's own main exits with it), or -1 when the instance had no interpreter. */
int destroy_instance(RuntimeInstance *instance);

void vessel_mutex_lock(int line);
void vessel_mutex_unlock(int line);
/* Reports a failed mutex operation `what` ("MUTEX_LOCK", ...) with its error number and never
 * returns. */
void vessel_mutex_panic(const char *what, int error, int line) __attribute__((noreturn));

/* Opens a bundle (from `path`, or from the parent's current archive) into a new instance. */
RuntimeInstance *open_instance(const char *path, RuntimeInstance *parent);
/* Opens a shared bundle file and pushes it on the instance's shared_list. */
SharedBundle *attach_shared_bundle(RuntimeInstance *instance, const char *path, int searchable);
/* New zero-terminated copy of the named entry (caller frees), or null. Unpacks under the
 * mutex; reports "Panic: Can't extract %s" with `label` when unpacking fails. */
char *extract_entry(const bfs_header *archive, const char *name, const char *label);

/* The instance's per-process (per_process != 0) or per-user base temporary directory, ending
 * in '/', created if needed; null on failure. Owned by the instance. */
char *get_temp_dir(RuntimeInstance *instance, int per_process);
/* Refuses a file or directory that sits in a place other users can write to and is not
 * safely this user's own: a symbolic link, the wrong kind of file, owned by another user, or
 * writable by group or others. Returns 1 when `path` is acceptable; otherwise prints one line
 * naming the path and returns 0. A trailing '/' is ignored. */
int check_private_path(const char *path, int want_directory);
/* Archive integrity (integrity.cpp): each prints one line saying that the executable (or
 * bundle) is damaged and ends the process with status 1, after removing the per-process
 * temporary directories, when the archive's checksums say so; archives without checksums
 * pass. check_archive_or_exit checks the directory (and remembers the file's name and `kind`
 * for the entries' messages); check_entry_or_exit the stored bytes of
 * the entry `entry` stands on, before they are unpacked. */
void check_archive_or_exit(const bfs_handle *handle, const char *kind /* "executable" */);
void check_entry_or_exit(const bfs_iter *entry);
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
