// The runtime's messages to standard error, its reporting allocation and an environment
// helper (messages.cpp). Depends on nothing else of the runtime.
#ifndef FERRULE_RUNTIME_MESSAGES_H
#define FERRULE_RUNTIME_MESSAGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one formatted line and a newline to standard error and flushes it. */
void print_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* FERRULE_DEBUG: nonzero when each start-up step is to be written to standard error. Read
 * once, by vessel_init. */
extern int debug_steps;
/* With debug_steps, writes "ferrule: ", one formatted line and a newline to standard error;
 * otherwise nothing. */
void debug_step(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* malloc that reports "Panic: Can't alloc %lu bytes for %s" and returns null on failure. */
void *malloc_or_warn(uint64_t size, const char *label);

/* Takes an allocated "NAME=" text, removes NAME from the environment and frees the text. */
void remove_env_entry(char *entry);

#ifdef __cplusplus
}
#endif

#endif
