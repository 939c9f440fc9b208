// vessel_init: prepares the process once before anything else of the runtime runs.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "runtime_state.h"
#include "bundle_open.h"
#include "messages.h"
#include "temp_dir.h"
#include "perl_api.h"

namespace {

// Whether a knob's value turns it on: not empty and not "0".
bool is_on(const char *value) { return value[0] != '\0' && strcmp(value, "0") != 0; }

// The run-time knobs FERRULE_DEBUG, FERRULE_CLEAN and FERRULE_TMPDIR, in one walk of the
// environment (the first of each, as getenv finds it). They stay in the environment, so
// programs the script starts (packed ones, $^X) follow them too.
void read_knobs() {
    if (environ == nullptr) return;
    bool debug_seen = false, clean_seen = false, tmpdir_seen = false;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const char *text = *entry;
        if (text[0] != 'F' || strncmp(text, "FERRULE_", 8) != 0) continue;
        const std::string_view rest(text + 8);
        if (rest.starts_with("DEBUG=") && !debug_seen) {
            debug_seen = true;
            debug_steps = is_on(text + 14);
        } else if (rest.starts_with("CLEAN=") && !clean_seen) {
            clean_seen = true;
            forced_clean = is_on(text + 14);
        } else if (rest.starts_with("TMPDIR=") && !tmpdir_seen) {
            tmpdir_seen = true;
            free(forced_tmpdir);
            forced_tmpdir = strdup(text + 15);  // a failed copy leaves it unset
        }
    }
}

// Removes PERL5LIB, PERLLIB, PERL5OPT, PERL5DB and PERL5SHELL from the environment, keeping
// the library path (PERL5LIB, else PERLLIB) in saved_perl5lib. Matches are recorded during
// the walk and removed afterwards, so the walk never sees the environment change. False
// after an allocation failure, with nothing removed.
bool scrub_environment() {
    if (environ == nullptr) return true;
    size_t count = 0;
    while (environ[count] != nullptr) ++count;
    auto **recorded = static_cast<char **>(malloc_or_warn((count + 1) * sizeof(char *),
                                                          "env_kill"));
    if (recorded == nullptr) return false;
    size_t recorded_count = 0;
    char *perl5lib = nullptr;
    char *perllib = nullptr;
    bool have_perl5lib = false;
    bool failed = false;

    static constexpr std::string_view kRemoved[] = {"PERL5LIB=", "PERLLIB=", "PERL5OPT=",
                                                    "PERL5DB=", "PERL5SHELL="};
    for (size_t i = 0; i < count && !failed; ++i) {
        const std::string_view entry(environ[i]);
        if (!entry.starts_with("PERL")) continue;
        for (std::string_view prefix : kRemoved) {
            if (!entry.starts_with(prefix)) continue;
            if (prefix == "PERL5LIB=" || prefix == "PERLLIB=") {
                const std::string_view value = entry.substr(prefix.size());
                auto *copy = static_cast<char *>(malloc_or_warn(value.size() + 1, "PERL5LIB"));
                if (copy == nullptr) {
                    failed = true;
                    break;
                }
                memcpy(copy, value.data(), value.size());
                copy[value.size()] = '\0';
                char *&slot = prefix == "PERL5LIB=" ? perl5lib : perllib;
                free(slot);  // a later entry replaces an earlier one
                slot = copy;
                if (prefix == "PERL5LIB=") have_perl5lib = true;
            }
            auto *name = static_cast<char *>(malloc_or_warn(prefix.size() + 1, "env_kill entry"));
            if (name == nullptr) {
                failed = true;
                break;
            }
            memcpy(name, prefix.data(), prefix.size());
            name[prefix.size()] = '\0';
            recorded[recorded_count++] = name;
            break;
        }
    }
    if (failed) {
        for (size_t i = 0; i < recorded_count; ++i) free(recorded[i]);
        free(recorded);
        free(perl5lib);
        free(perllib);
        return false;
    }
    if (have_perl5lib) {
        free(perllib);
        saved_perl5lib = perl5lib;
    } else {
        saved_perl5lib = perllib;
    }
    while (recorded_count > 0) remove_env_entry(recorded[--recorded_count]);
    free(recorded);
    return true;
}

// A failing vessel_init releases the template it opened. The mutex stays usable: the
// runtime's helpers (extract_entry, get_temp_dir) may still be called afterwards.
int fail_init() {
    vessel_destruct(main_instance);
    main_instance = nullptr;
    return 1;
}

}  // namespace

extern "C" int vessel_init(const char *path, int flags) {
    if (vessel_initialized) return 0;
    if (path == nullptr) return 1;
    const int error = pthread_mutex_init(&vessel_mutex, nullptr);
    if (error != 0) vessel_mutex_panic("MUTEX_INIT", error, VESSEL_LINE_INIT);
    if (flags & VESSEL_ERR2OUT) dup2(fileno(stdout), fileno(stderr));
    read_knobs();

    main_instance = open_instance(path, nullptr);
    if (main_instance == nullptr) return fail_init();
    if (flags & VESSEL_SIGNAL_CLEANUP) {
        install_signal_cleanup();
        sweep_stale_directories(main_instance);
    }
    if (!scrub_environment()) return fail_init();

    char *perl_version = extract_entry(main_instance->current_bfs->archive, "*PERLVERSION",
                                       "perlversion");
    libperl_handle = load_libperl(main_instance, perl_version);
    free(perl_version);
    if (libperl_handle == nullptr) return fail_init();

    psym_Perl_sys_init3(nullptr, nullptr, &environ);

    // Allocating makes the new interpreter current; the caller's context is put back.
    void *saved = *psym_PL_curinterp != nullptr ? psym_Perl_get_context() : nullptr;
    spare_interpreter = psym_perl_alloc();
    psym_Perl_set_context(saved);

    vessel_initialized = 1;
    return 0;
}
