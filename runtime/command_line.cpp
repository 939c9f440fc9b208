// The interpreter's command line: switches chosen by configuration entries, program text
// that sets $0 and $Ferrule::RUNLIB, binds the interpreter to its instance and runs the
// bundle's set-up code, then the main script or a check text, then the caller's arguments.
// Every fixed buffer is filled with bounded formatting; a value that does not fit fails the
// composition instead of overrunning.
#include "command_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Environment strings handed to putenv must stay writable and alive.
char rl_use_trk_off[] = "PERL_RL_USE_TRK=0";

const char *const setup_format = "-eBEGIN { Ferrule::_init(%ld); eval %s('%s'); die $@ if $@ }";
const char *const perl5db_format =
    "PERL5DB=BEGIN { $Ferrule::P=$^P; $^P=0; delete %s; Ferrule::_init(%ld); eval %s('%s'); "
    "die $@ if $@; $^P=$Ferrule::P;}BEGIN { require 'perl5db.pl' }";

long instance_number(const RuntimeInstance *run) {
    return static_cast<long>(reinterpret_cast<intptr_t>(run));
}

bool archive_holds(const RuntimeInstance *run, const char *name) {
    return bfs_find_file(run->current_bfs->archive, name, static_cast<int>(std::strlen(name)),
                         nullptr) != 0;
}

// The debugger decision. Returns 1 when on, 0 when off, -1 on failure. With the debugger
// the set-up argument becomes "-d" and the set-up work moves into PERL5DB.
int prepare_debugger(RuntimeInstance *run, int flags) {
    if (flags & VESSEL_NO_DEBUG) return 0;
    char *options = extract_entry(run->current_bfs->archive, "*DEBUG", "debugger options");
    if (options == nullptr) return 0;
    std::strcpy(run->setup, "-d");
    if (options[0] != '-') {
        const size_t size = std::strlen(options) + 16;
        run->perldb_opts_env = static_cast<char *>(malloc_or_warn(size, "PERLDB_OPTS"));
        if (run->perldb_opts_env == nullptr ||
            !format_bounded(run->perldb_opts_env, size, "PERLDB_OPTS", "PERLDB_OPTS=%s", options)) {
            std::free(options);
            return -1;
        }
        putenv(run->perldb_opts_env);
        putenv(rl_use_trk_off);
    }
    std::free(options);
    run->perl5db_env = static_cast<char *>(malloc_or_warn(VESSEL_PERL5DB_SIZE, "PERL5DB"));
    if (run->perl5db_env == nullptr ||
        !format_bounded(run->perl5db_env, VESSEL_PERL5DB_SIZE, "PERL5DB", perl5db_format,
                        "$ENV{PERL5DB}", instance_number(run), "INC", "*SETUP")) {
        return -1;
    }
    putenv(run->perl5db_env);
    return 1;
}

// Reads the main script named by "*SCRIPTNAME" into run->script and its #line directive
// into run->hashline. Returns the script argument (past a UTF-8 byte-order mark), null when
// the bundle names no script, or `failed` on failure.
const char *prepare_script(RuntimeInstance *run, const char *failed) {
    char *name = extract_entry(run->current_bfs->archive, "*SCRIPTNAME", "scriptname");
    if (name == nullptr) return nullptr;
    run->script = extract_entry(run->current_bfs->archive, name, "script");
    if (run->script == nullptr) {
        std::free(name);
        return failed;
    }
    const size_t size = std::strlen(name) + 14;
    run->hashline = static_cast<char *>(malloc_or_warn(size, "hashline"));
    const bool ok = run->hashline != nullptr &&
                    format_bounded(run->hashline, size, "hashline", "-e#line 1 \"%s\"", name);
    std::free(name);
    if (!ok) return failed;
    const char *text = run->script;
    if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
    return text;
}

// Appends to new_argv, never past its capacity (one slot stays for the terminator).
struct ArgumentVector {
    char **slots;
    int capacity;
    int count = 0;

    void add(const char *argument) {
        if (count + 1 >= capacity) {
            print_message("Panic: new_argv overflow");
            std::abort();
        }
        slots[count++] = const_cast<char *>(argument);
    }
};

}  // namespace

extern "C" int format_bounded(char *buffer, size_t size, const char *label, const char *format,
                              ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    if (written >= 0 && static_cast<size_t>(written) < size) return 1;
    print_message("Panic: %s overflow", label);
    return 0;
}

extern "C" int compose_command_line(RuntimeInstance *run, const char *check, int argc, char **argv,
                                    int flags, int *count, int *debugging) {
    run->setup = static_cast<char *>(malloc_or_warn(VESSEL_SETUP_SIZE, "setup"));
    if (run->setup == nullptr ||
        !format_bounded(run->setup, VESSEL_SETUP_SIZE, "setup", setup_format, instance_number(run),
                        "INC", "*SETUP")) {
        return 1;
    }
    const int debugger = prepare_debugger(run, flags);
    if (debugger < 0) return 1;

    const int capacity = argc + VESSEL_ARGV_SPARE;
    run->new_argv = static_cast<char **>(
        malloc_or_warn(static_cast<uint64_t>(capacity) * sizeof(char *), "argv"));
    if (run->new_argv == nullptr) return 1;
    ArgumentVector arguments{run->new_argv, capacity};

    arguments.add(argv[0]);
    if (!archive_holds(run, "*DEPENDENT")) arguments.add("-f");
    if (archive_holds(run, "*TAINT")) arguments.add("-T");
    // $0 is argv[0] exactly: a here-document, chopped of its final newline.
    for (const char *argument : {"-e", "BEGIN {chop($0 = <<'DOLLaR_NULL');", "-e",
                                 static_cast<const char *>(argv[0]), "-e", "DOLLaR_NULL\n}\n"}) {
        arguments.add(argument);
    }
    if (run->runlib_dir[0] != '\0') {
        for (const char *argument :
             {"-e", "BEGIN {chop($Ferrule::RUNLIB = <<'RuNlIb');", "-e",
              static_cast<const char *>(run->runlib_dir), "-e", "RuNlIb\n}\n"}) {
            arguments.add(argument);
        }
    }
    arguments.add(run->setup);
    if (check != nullptr) {
        arguments.add("-c");
        arguments.add("-e");
        arguments.add(check);
    } else {
        static const char failed = '\0';
        const char *script = prepare_script(run, &failed);
        if (script == &failed) return 1;
        if (script != nullptr) {
            arguments.add(run->hashline);
            arguments.add("-e");
            arguments.add(script);
        } else {
            arguments.add("-e BEGIN {}");
        }
    }
    for (int i = 1; i < argc; ++i) arguments.add(argv[i]);
    run->new_argv[arguments.count] = nullptr;

    *count = arguments.count;
    *debugging = debugger;
    return 0;
}
