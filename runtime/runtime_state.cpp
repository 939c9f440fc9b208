// Process-wide state of the runtime and its one mutex.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime_state.h"
#include "messages.h"
#include "perl_api.h"

extern "C" {
RuntimeInstance *main_instance;
int vessel_initialized;
struct interpreter *spare_interpreter;
void *libperl_handle;
char *saved_perl5lib;
// Statically initialised as well, so that the clean-up list can be used (by the tests and by
// extension code) even when vessel_init has not run; vessel_init initialises it again.
pthread_mutex_t vessel_mutex = PTHREAD_MUTEX_INITIALIZER;
CleanupEntry *cleanup_list;
int forced_clean;
char *forced_tmpdir;
}

extern "C" void vessel_mutex_panic(const char *what, int error, int line) {
    // A Perl error needs the library and an interpreter of the calling thread; before the
    // library is loaded (or after it is closed) the message goes to standard error.
    if (libperl_handle != nullptr && psym_Perl_croak_nocontext != nullptr &&
        psym_Perl_get_context != nullptr && psym_Perl_get_context() != nullptr) {
        psym_Perl_croak_nocontext("panic: %s (%d) [%s:%d]", what, error, VESSEL_SOURCE_NAME,
                                  line);
    }
    print_message("panic: %s (%d) [%s:%d]", what, error, VESSEL_SOURCE_NAME, line);
    abort();
}

extern "C" void vessel_mutex_lock(int line) {
    int error = pthread_mutex_lock(&vessel_mutex);
    if (error != 0) vessel_mutex_panic("MUTEX_LOCK", error, line);
}

extern "C" void vessel_mutex_unlock(int line) {
    int error = pthread_mutex_unlock(&vessel_mutex);
    if (error != 0) vessel_mutex_panic("MUTEX_UNLOCK", error, line);
}
