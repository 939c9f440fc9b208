// Teardown: destroying one instance, and undoing vessel_init.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>


#include "runtime_state.h"
#include "messages.h"
#include "teardown.h"
#include "perl_api.h"

namespace {

// Takes `name` ("NAME=") out of the environment; the environment may still point into the
// text the caller frees next, so the variable goes first.
void remove_variable(const char *name) {
    if (char *entry = strdup(name)) {
        remove_env_entry(entry);
        return;
    }
    char plain[32];  // without the copy: the names are short constants
    snprintf(plain, sizeof plain, "%.*s", static_cast<int>(strlen(name) - 1), name);
    unsetenv(plain);
}

}  // namespace

extern "C" int vessel_destruct(RuntimeInstance *instance) {
    destroy_instance(instance);
    return 1;
}

extern "C" int destroy_instance(RuntimeInstance *instance) {
    if (instance == nullptr) return -1;
    int status = -1;
    if (instance->perl != nullptr) {
        PerlInterpreter *perl = instance->perl;
        void *saved = psym_Perl_get_context();
        psym_Perl_set_context(perl);
        // Keeps the environment as it is now (including the script's %ENV changes) instead of
        // letting perl_destruct restore the one the interpreter started with.
        perl->Iorigenviron = environ;
        status = psym_perl_destruct(perl);
        psym_perl_free(perl);
        instance->perl = nullptr;
        psym_Perl_set_context(saved);
    }
    if (instance->perl5db_env != nullptr) {
        remove_variable("PERL5DB=");
        free(instance->perl5db_env);
    }
    if (instance->perldb_opts_env != nullptr) {
        remove_variable("PERLDB_OPTS=");
        free(instance->perldb_opts_env);
    }
    free(instance->setup);
    free(instance->new_argv);
    free(instance->hashline);
    free(instance->script);
    bfs_release(instance->current_bfs);
    bfs_release(instance->home_bfs);
    while (SharedBundle *node = instance->shared_list) {
        instance->shared_list = node->next;
        bfs_release(node->handle);
        free(node->provides);
        free(node);
    }
    free(instance->product);
    free(instance->temp_base_dir);
    free(instance->temp_process_dir);
    free(instance->runlib_dir);
    const int count = instance->dl_count < 0 ? 0
                      : instance->dl_count > VESSEL_DL_HANDLES ? VESSEL_DL_HANDLES
                                                               : instance->dl_count;
    for (int i = 0; i < count; ++i) {
        if (instance->dl_handles[i] != nullptr) dlclose(instance->dl_handles[i]);
    }
    free(instance);
    return status;
}

extern "C" void vessel_unload(void) {
    if (!vessel_initialized) return;
    vessel_destruct(main_instance);
    main_instance = nullptr;
    if (spare_interpreter != nullptr) {
        void *saved = psym_Perl_get_context();
        psym_Perl_set_context(spare_interpreter);
        psym_perl_free(spare_interpreter);  // allocated only, never constructed
        spare_interpreter = nullptr;
        psym_Perl_set_context(saved);
    }
    if (libperl_handle != nullptr) dlclose(libperl_handle);
    libperl_handle = nullptr;
    const int error = pthread_mutex_destroy(&vessel_mutex);
    if (error != 0) vessel_mutex_panic("MUTEX_DESTROY", error, VESSEL_LINE_UNLOAD_DESTROY);
    vessel_initialized = 0;
}
