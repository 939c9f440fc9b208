// The runtime's internal state, shared by every runtime source file: the per-application
// record, the process-wide variables and the one mutex. Each file's own functions are
// declared in a header of its name (messages.h, bundle_open.h, temp_dir.h, integrity.h,
// teardown.h). Does not include the Perl headers (perl_api.h does), so it can be included
// anywhere.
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
/* FERRULE_CLEAN: every instance runs as with "*CLEAN"; FERRULE_TMPDIR (owned, null when
 * unset): the temporary root. Read once, by vessel_init. */
extern int forced_clean;
extern char *forced_tmpdir;

/* Lock / unlock vessel_mutex; a failure is fatal. It is raised as a Perl error once the Perl
 * library is loaded, and otherwise written to standard error before the process aborts.
 * `line` is the call site's VESSEL_LINE_ constant. */
void vessel_mutex_lock(int line);
void vessel_mutex_unlock(int line);
/* Reports a failed mutex operation `what` ("MUTEX_LOCK", ...) with its error number and never
 * returns. */
void vessel_mutex_panic(const char *what, int error, int line) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
