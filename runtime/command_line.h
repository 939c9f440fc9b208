// Composing a run instance's interpreter command line: the set-up argument, the debugger's
// start-up variables and the argument vector handed to perl_parse.
#ifndef FERRULE_COMMAND_LINE_H
#define FERRULE_COMMAND_LINE_H

#include <stddef.h>

#include "runtime_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VESSEL_SETUP_SIZE 89    /* the set-up argument's buffer */
#define VESSEL_PERL5DB_SIZE 197 /* the "PERL5DB=" variable's buffer */
#define VESSEL_ARGV_SPARE 24    /* new_argv slots beyond the caller's argc */

/* snprintf into a fixed buffer that reports whether the whole text fitted. When it did not,
 * prints "Panic: <label> overflow" and returns 0; the buffer holds a truncated, terminated
 * text and nothing beyond `size` is written. */
int format_bounded(char *buffer, size_t size, const char *label, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Composes the command line of `run` (a freshly opened run instance): fills its setup,
 * hashline, script, new_argv and, when the debugger is to be used, perl5db_env and
 * perldb_opts_env (already handed to putenv). `flags` may hold VESSEL_NO_DEBUG. On success
 * returns 0 and stores the argument count and whether the debugger is on; on failure
 * prints why and returns 1, leaving whatever was allocated owned by `run` (the caller
 * destroys it). */
int compose_command_line(RuntimeInstance *run, const char *check, int argc, char **argv, int flags,
                         int *count, int *debugging);

#ifdef __cplusplus
}
#endif

#endif
