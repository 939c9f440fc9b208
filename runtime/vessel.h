/* The runtime's exported operations: what the launcher's main and extension libraries loaded
 * into a packaged program call. Plain C interface; every name is exported unmangled. */
#ifndef FERRULE_VESSEL_H
#define FERRULE_VESSEL_H

/* bfs.h declares the object MAGIC, a name the Perl headers use for a type; the declaration
 * is renamed here so that this header can be used together with the Perl headers. */
#define MAGIC bfs_MAGIC_object_hidden_by_vessel_h
#include "bfs.h"
#undef MAGIC

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of vessel_create. */
#define VESSEL_END_IN_RUN 1 /* END blocks run at the end of perl_run, not in perl_destruct */
#define VESSEL_NO_DEBUG 2   /* ignore the bundle's "*DEBUG" entry */
/* Flag bit of vessel_init: standard error becomes a duplicate of standard output. */
#define VESSEL_ERR2OUT 4
/* Flag bit of vessel_init: INT, TERM and HUP remove the per-process temporary directories
 * before they end the process (unless the script handles them), and stale directories of
 * earlier processes are removed. For the launcher's own process; embedders leave it out. */
#define VESSEL_SIGNAL_CLEANUP 8

/* One opening of a bundle; opaque outside the runtime. */
typedef struct RuntimeInstance RuntimeInstance;

/* The Perl library's interpreter (PerlInterpreter in its headers). */
struct interpreter;
/* Extension-initialisation callback handed to perl_parse (XSINIT_t in the Perl headers). */
typedef void (*vessel_xsinit_t)(struct interpreter *perl);

/* Prepares the process once: mutex, template instance from `path`, environment scrub, Perl
 * library, spare interpreter. 0 on success (or when already initialised), 1 on failure. */
int vessel_init(const char *path, int flags);

/* Runs the template's bundle once: vessel_create with main_instance as parent and
 * VESSEL_END_IN_RUN, then vessel_destruct. Like perl's own main, it leaves the freeing of the
 * interpreter's values to the end of the process (END blocks and destructors still run).
 * Returns the Perl status. */
int vessel_main(const char *path, const char *check, int argc, char **argv,
                vessel_xsinit_t xsinit);

/* Opens a run instance from *instance (the parent, or null), builds, parses and runs an
 * interpreter; hands the run instance back through *instance. Returns the Perl status. */
int vessel_create(RuntimeInstance **instance, const char *path, const char *check, int argc,
                  char **argv, vessel_xsinit_t xsinit, int flags);

/* Destroys an instance, its interpreter and everything it owns. Null is allowed. Returns 1. */
int vessel_destruct(RuntimeInstance *instance);

/* Undoes vessel_init: template, spare interpreter, Perl library, mutex. */
void vessel_unload(void);

/* vessel_unload, then removal of every per-process temporary directory. */
void vessel_cleanup(void);

/* Registers the script-facing functions in an interpreter being built. */
void vessel_xsinit(struct interpreter *perl);

/* The archive of an instance's current bundle (null instance: main_instance), or null. */
bfs_header *vessel_get_bfs(RuntimeInstance *instance);

/* The interpreter of an instance. */
struct interpreter *vessel_get_perl(RuntimeInstance *instance);

/* Finds, opens and checks libperl.so and fills the Perl API table. Returns the loader handle,
 * or null after one message on standard error. */
void *load_libperl(RuntimeInstance *instance, const char *perl_version);

#ifdef __cplusplus
}
#endif

#endif
