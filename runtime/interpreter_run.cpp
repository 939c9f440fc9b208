// Turning a bundle into a running Perl program: vessel_create opens a run instance, composes
// its command line, builds the interpreter, parses and runs it inside catch frames and hands
// the instance back; vessel_main does that once for the process's template instance.
// Every path that changes the calling thread's Perl context restores it before returning,
// so vessel_create can run nested inside a running interpreter (Ferrule::_check).
#include <cstring>

#include "command_line.h"
#include "bundle_open.h"
#include "messages.h"
#include "teardown.h"
#include "script_interface.h"

namespace {

// Takes the interpreter pre-allocated at initialisation (made current), or allocates one
// (perl_alloc makes it current).
PerlInterpreter *take_interpreter() {
    vessel_mutex_lock(VESSEL_LINE_CREATE_LOCK);
    PerlInterpreter *perl = spare_interpreter;
    if (perl != nullptr) {
        spare_interpreter = nullptr;
        psym_Perl_set_context(perl);
    } else {
        perl = psym_perl_alloc();
    }
    vessel_mutex_unlock(VESSEL_LINE_CREATE_UNLOCK);
    return perl;
}

// perl_parse inside a frame of the interpreter's own chain of jump environments: a long
// jump that escapes perl_parse lands here and its value becomes the status.
int parse_in_catch_frame(PerlInterpreter *my_perl, XSINIT_t xsinit, int count, char **argv) {
    int status;
    dJMPENV;
    JMPENV_PUSH(status);
    if (status == 0) status = psym_perl_parse(my_perl, xsinit, count, argv, nullptr);
    JMPENV_POP;
    return status;
}

int run_in_catch_frame(PerlInterpreter *my_perl) {
    int status;
    dJMPENV;
    JMPENV_PUSH(status);
    if (status == 0) status = psym_perl_run(my_perl);
    JMPENV_POP;
    return status;
}

// The interpreter has copied its program text; the instance's copies are wiped.
void wipe(char *text) {
    if (text != nullptr) std::memset(text, 0, std::strlen(text));
}

}  // namespace

extern "C" int vessel_create(RuntimeInstance **instance, const char *path, const char *check,
                             int argc, char **argv, vessel_xsinit_t xsinit, int flags) {
    if (!vessel_initialized) {
        print_message("Panic: vessel not initialized");
        *instance = nullptr;
        return 1;
    }
    RuntimeInstance *const parent = *instance;
    for (;;) {
        RuntimeInstance *run = open_instance(path, parent);
        if (run == nullptr) {
            *instance = nullptr;
            return 1;
        }
        vessel_xsinit_t callback = xsinit;
        if (callback == nullptr && parent != nullptr) callback = parent->xsinit;

        int count = 0;
        int debugging = 0;
        if (compose_command_line(run, check, argc, argv, flags, &count, &debugging) != 0) {
            vessel_destruct(run);
            *instance = nullptr;
            return 1;
        }

        void *const saved_context = *psym_PL_curinterp ? psym_Perl_get_context() : nullptr;
        PerlInterpreter *const my_perl = take_interpreter();
        run->perl = my_perl;
        psym_perl_construct(my_perl);
        *psym_PL_use_safe_putenv = false;
        run->xsinit = callback != nullptr ? callback : vessel_xsinit;
        run->blank_text = &PL_sv_no;

        int status = parse_in_catch_frame(my_perl, run->xsinit, count, run->new_argv);
        wipe(run->setup);
        wipe(run->hashline);
        wipe(run->script);
        if (status != 0) {
            // perl runs the END blocks compiled before a failed compile when it is destroyed,
            // as its own main does; perl_run, which would have run them, never runs.
            if (flags & VESSEL_END_IN_RUN) PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
            psym_Perl_set_context(saved_context);
            if (debugging) {
                // The debugger could not be started: once more, without it.
                vessel_destruct(run);
                print_message("Retrying without debugging...");
                flags |= VESSEL_NO_DEBUG;
                continue;
            }
            *instance = run;
            return status;
        }

        if (!(flags & VESSEL_END_IN_RUN)) PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
        status = run_in_catch_frame(my_perl);
        if (!(flags & VESSEL_END_IN_RUN) && debugging && status == 0) {
            // Stop the debugger again at the first statement of the END blocks.
            SV *single = psym_Perl_get_sv(aTHX_ "DB::single", 0);
            if (single != nullptr) psym_Perl_sv_setiv(aTHX_ single, 1);
        }
        psym_Perl_set_context(saved_context);
        *instance = run;
        return status;
    }
}

extern "C" int vessel_main(const char *path, const char *check, int argc, char **argv,
                           vessel_xsinit_t xsinit) {
    RuntimeInstance *instance = main_instance;
    const int status = vessel_create(&instance, path, check, argc, argv, xsinit, VESSEL_END_IN_RUN);
    // The process ends soon after this run, so its interpreter is torn down the way perl's own
    // main does it: perl_destruct still runs the END blocks, the destructors of the remaining
    // objects and the closing of every file handle, but leaves the freeing of each value and
    // arena to the end of the process. Every other interpreter keeps the full destruction
    // perl_construct asked for, so that a long-lived caller does not accumulate them.
    if (instance != nullptr && instance->perl != nullptr) instance->perl->Iperl_destruct_level = 0;
    // Like perl's own main, the process exits with what perl_destruct returns: the run's
    // status, or a failure when flushing standard output at the end failed.
    const int destructed = destroy_instance(instance);
    return destructed >= 0 ? destructed : status;
}
