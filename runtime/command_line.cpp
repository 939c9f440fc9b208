// The interpreter's command line: switches chosen by configuration entries, program text
// that sets $0 and $Ferrule::RUNLIB, binds the interpreter to its instance and runs the
// bundle's set-up code, then the main script or a check text, then the caller's arguments.
// Every fixed buffer is filled with bounded formatting; a value that does not fit fails the
// composition instead of overrunning.
#include "command_line.h"
#include "bundle_open.h"
#include "debug_setup_code.h"
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>

namespace {

// Environment strings handed to putenv must stay writable and alive.
char rl_use_trk_off[] = "PERL_RL_USE_TRK=0";

const char *const setup_format = "-eBEGIN { Ferrule::_init(%ld); eval %s('%s'); die $@ if $@ }";
const char *const perl5db_format =
    "PERL5DB=BEGIN { $Ferrule::P=$^P; $^P=0; delete %s; Ferrule::_init(%ld); eval %s('%s'); "
    "die $@ if $@; $^P=$Ferrule::P;}BEGIN { require 'perl5db.pl' }";

// Run as perl: the set-up code of the bundle runs before the caller's own switches, -e
// texts or script, which perl then reads as its command line (-M texts are compiled before
// the program, whatever it is).
const char *const perl_setup_format =
    "-M5;BEGIN { Ferrule::_init(%ld); $Ferrule::as_perl++; eval %s('%s'); die $@ if $@ }";
constexpr size_t perl_setup_size = 128;

// With FERRULE_DEBUG, after the set-up code: the launcher's own part of it, which says what
// the set-up code serves and loads (debug_setup.pl, in debug_setup_code.h as debug_setup and,
// for a program run as perl, where an -e would end perl's own switches, debug_perl_setup).

// A packed program's $^X is "/proc/<its pid>/exe" (the set-up code sets it), so a program
// that starts $^X starts this executable under that name, which nobody types to run the
// packed script itself. Started so, the executable behaves as perl.
bool started_as_perl(std::string_view argv0) {
    if (!argv0.starts_with("/proc/") || !argv0.ends_with("/exe")) return false;
    const std::string_view pid = argv0.substr(6, argv0.size() - 10);
    return !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `path` is this executable: `exec $^X, $0, @ARGV` restarts the packed script.
bool is_this_executable(const char *path) {
    struct stat self, other;
    return stat("/proc/self/exe", &self) == 0 && stat(path, &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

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
    // Past the "--" the launcher puts before the user's arguments.
    int first = argc > 1 && std::strcmp(argv[1], "--") == 0 ? 2 : 1;
    const char *program_name = argv[0];
    bool as_perl = check == nullptr && started_as_perl(argv[0]);
    if (as_perl && first < argc && is_this_executable(argv[first])) {
        as_perl = false;
        program_name = argv[first++];
    }
    const size_t setup_size = as_perl ? perl_setup_size : VESSEL_SETUP_SIZE;
    run->setup = static_cast<char *>(malloc_or_warn(setup_size, "setup"));
    if (run->setup == nullptr ||
        !format_bounded(run->setup, setup_size, "setup", as_perl ? perl_setup_format : setup_format,
                        instance_number(run), "INC", "*SETUP")) {
        return 1;
    }
    const int debugger = as_perl ? 0 : prepare_debugger(run, flags);
    if (debugger < 0) return 1;

    const int capacity = argc + VESSEL_ARGV_SPARE;
    run->new_argv = static_cast<char **>(
        malloc_or_warn(static_cast<uint64_t>(capacity) * sizeof(char *), "argv"));
    if (run->new_argv == nullptr) return 1;
    ArgumentVector arguments{run->new_argv, capacity};

    arguments.add(program_name);
    if (!archive_holds(run, "*DEPENDENT")) arguments.add("-f");
    if (as_perl) {
        // perl's own command line follows: switches, -e texts or a script, its arguments.
        arguments.add(run->setup);
        if (debug_steps) arguments.add(debug_perl_setup);
        for (int i = first; i < argc; ++i) arguments.add(argv[i]);
        run->new_argv[arguments.count] = nullptr;
        *count = arguments.count;
        *debugging = 0;
        return 0;
    }
    if (archive_holds(run, "*TAINT")) arguments.add("-T");
    // $0 is the program's name exactly: a here-document, chopped of its final newline.
    for (const char *argument : {"-e", "BEGIN {chop($0 = <<'DOLLaR_NULL');", "-e", program_name,
                                 "-e", "DOLLaR_NULL\n}\n"}) {
        arguments.add(argument);
    }
    if (run->runlib_dir != nullptr) {
        for (const char *argument :
             {"-e", "BEGIN {chop($Ferrule::RUNLIB = <<'RuNlIb');", "-e",
              static_cast<const char *>(run->runlib_dir), "-e", "RuNlIb\n}\n"}) {
            arguments.add(argument);
        }
    }
    arguments.add(run->setup);
    if (debug_steps && debugger == 0) arguments.add(debug_setup);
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
    if (first > 1) arguments.add("--");
    for (int i = first; i < argc; ++i) arguments.add(argv[i]);
    run->new_argv[arguments.count] = nullptr;

    *count = arguments.count;
    *debugging = debugger;
    return 0;
}
