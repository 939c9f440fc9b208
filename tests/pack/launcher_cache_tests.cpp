// The packed executable's per-user cache and temporary directories, end to end: cached
// copies damaged on disk heal, temporary directories that cannot be used give way to others
// or to memory, and per-process directories do not outlive their process (signals, kills).
// Each case runs a program packed with the real `ferrule pack`, with the system's Perl
// hidden where the bundle must be the only source of the Perl library.
#include "pack_test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>

#include "md5.h"

namespace {

std::string user() { return getpwuid(geteuid())->pw_name; }

constexpr const char* kInput = R"({"numbers":[1,2]})";
constexpr const char* kOutput = "sum=3 max=2 first_even=2\n";

// Packed once for the suite: examples/xs_modules.pl with the Perl library (default) and with
// "*CLEAN".
class LauncherCache : public PackTest {
protected:
    static void SetUpTestSuite() {
        suite_dir_ = make_temp_dir();
        for (const char* name : {"xs", "xs-clean"}) {
            std::vector<std::string> args{FERRULE_BIN, "pack", "-o", (suite_dir_ / name).string()};
            if (std::string(name) == "xs-clean") args.push_back("--clean");
            args.push_back(std::string(EXAMPLES) + "/xs_modules.pl");
            const ProcessResult r = run_process(args, {{"TMPDIR", "/tmp"}}, {.program = {}, .input = {}, .cwd = suite_dir_.string()});
            ASSERT_EQ(r.exit_status, 0) << describe(r);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(suite_dir_); }

    void SetUp() override {
        PackTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace (unshare -m) that hides the system's Perl";
    }

    static fs::path exe(const char* name = "xs") { return suite_dir_ / name; }

    // Runs the program with the system's Perl hidden and `extra` options of the helper.
    ProcessResult run_hidden(const fs::path& program, const std::string& tmpdir,
                             std::vector<std::string> extra = {}, Environment environment = {}) {
        std::vector<std::string> argv{HIDE_SYSTEM_PERL};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {program.string(), "xs_modules.pl"});
        environment.insert(environment.begin(), {"TMPDIR", tmpdir});
        return run_process(argv, environment,
                           {.program = HIDE_SYSTEM_PERL, .input = kInput, .cwd = dir_.string()});
    }

    void expect_runs(const ProcessResult& r, bool debug_lines = false) {
        EXPECT_EQ(r.exit_status, 3) << describe(r);
        EXPECT_TRUE(r.out.starts_with(kOutput)) << describe(r);
        if (!debug_lines) {
            EXPECT_EQ(r.err, "done with 0 words\n") << describe(r);
        } else {
            EXPECT_TRUE(r.err.ends_with("done with 0 words\n")) << describe(r);
        }
    }

    std::string entry(const std::string& name) { return ferrule(dir_, {"cat", exe().string(), name}).out; }
    fs::path base() const { return tmp() / ("kvt-" + user()); }

    static fs::path suite_dir_;
};
fs::path LauncherCache::suite_dir_;

// ---------------------------------------------------------------------------------------
// Copies in the cache that were cut short on disk are written again, not loaded: loading
// them would end the program with SIGBUS or SIGSEGV.

TEST_F(LauncherCache, DamagedCachedFilesAreWrittenAgain) {
    const std::string util = entry("auto/List/Util/Util.so");
    const std::string library = entry("libperl.so");
    ASSERT_FALSE(util.empty());
    ASSERT_FALSE(library.empty());
    const fs::path util_copy = base() / ferrule::pack::md5_hex(util) / "Util.so";
    const fs::path library_copy = base() / entry("perl.md5") / "libperl.so";
    struct Case {
        const char* what;
        fs::path file;
        std::uintmax_t size;  // cut to
        const std::string* whole;
    } cases[] = {
        {"shared object cut to one page", util_copy, 4096, &util},
        {"shared object emptied", util_copy, 0, &util},
        {"Perl library cut to half", library_copy, library.size() / 2, &library},
        {"Perl library emptied", library_copy, 0, &library},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp());
        fs::create_directory(tmp());
        expect_runs(run_hidden(exe(), tmp().string()));
        ASSERT_TRUE(fs::is_regular_file(c.file));
        fs::resize_file(c.file, c.size);
        expect_runs(run_hidden(exe(), tmp().string()));
        EXPECT_TRUE(read_file(c.file) == *c.whole) << "the copy is the bundle's again";
        for (const fs::path& p : files_below(tmp())) EXPECT_EQ(p.string().find(".tmp"), std::string::npos) << p;
    }
}

// ---------------------------------------------------------------------------------------
// Temporary directories that cannot be used: the program still runs, from /tmp or from
// memory, and says nothing about it.

TEST_F(LauncherCache, UnusableTemporaryDirectoriesDoNotStopTheProgram) {
    const fs::path readonly = dir_ / "readonly";
    const fs::path noexec = dir_ / "noexec";
    fs::create_directories(readonly);
    fs::create_directories(noexec);
    std::string long_root = dir_.string();
    while (long_root.size() < 328) long_root += "/" + std::string(std::min<size_t>(100, 328 - long_root.size() - 1), 'l');
    fs::create_directories(long_root);
    struct Case {
        const char* what;
        std::string tmpdir;
        std::vector<std::string> helper;
        std::optional<fs::path> cache;  // where the shared objects go, when on disk
    } cases[] = {
        {"nonexistent", "/nonexistent-ferrule-tmp", {}, fs::path("/tmp") / ("kvt-" + user())},
        {"read-only", readonly.string(), {"--readonly", readonly.string()}, fs::path("/tmp") / ("kvt-" + user())},
        {"328 bytes long", long_root, {}, fs::path(long_root) / ("kvt-" + user())},
        {"mounted noexec", noexec.string(), {"--noexec", noexec.string()}, std::nullopt},
        {"nothing writable: all from memory", "/nonexistent-ferrule-tmp",
         {"--readonly", "/tmp", "--readonly", "/var/tmp"}, std::nullopt},
    };
    const std::string util_digest = ferrule::pack::md5_hex(entry("auto/List/Util/Util.so"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_runs(run_hidden(exe(), c.tmpdir, c.helper));
        if (c.cache) {
            EXPECT_TRUE(fs::is_regular_file(*c.cache / util_digest / "Util.so"));
        }
        EXPECT_TRUE(fs::is_empty(readonly));
    }
    // Where a script asks for a directory and none can be had, the error names the causes.
    write_file(dir_ / "ask.pl", "print eval { Ferrule::get_temp_dir(1) } // $@;\n");
    const fs::path ask = pack({"ask.pl"}, "ask");
    const ProcessResult r = run_process(
        {HIDE_SYSTEM_PERL, "--readonly", "/tmp", "--readonly", "/var/tmp", ask.string(), "ask"},
        {{"TMPDIR", "/nonexistent-ferrule-tmp"}}, {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = dir_.string()});
    EXPECT_EQ(r.out,
              "Can't find temp directory (no usable temporary directory: '/nonexistent-ferrule-tmp': No such file "
              "or directory; '/tmp': Read-only file system; '/var/tmp': Read-only file system) at ask.pl line 1.\n")
        << describe(r);
    EXPECT_EQ(r.exit_status, 0);
}

// ---------------------------------------------------------------------------------------
// Signals: the per-process directory (with --clean it holds the Perl library) goes, and the
// status is the signal's, as under perl; a script's own handler is left alone.

struct Started {
    pid_t pid = -1;
    int out = -1;
};

// Starts `program` with TMPDIR and waits for its first line ("ready PID").
Started start(const fs::path& program, const fs::path& tmpdir, std::string& line) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        // Signals as a shell's foreground job has them, whatever the test runner ignores.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    return {pid, pipe_fds[0]};
}

int finish(const Started& started) {
    int status = 0;
    waitpid(started.pid, &status, 0);
    close(started.out);
    return status;
}

TEST_F(PackTest, SignalsRemoveThePerProcessDirectoryAndEndTheProgramAsPerlWould) {
    write_file(dir_ / "wait.pl", "$| = 1; print \"ready\\n\"; sleep 60; print \"not reached\\n\";\n");
    write_file(dir_ / "own.pl",
               "$SIG{INT} = sub { print \"handled\\n\"; exit 7 }; $| = 1; print \"ready\\n\"; sleep 60;\n");
    const fs::path wait = pack({"--clean", "wait.pl"}, "wait");
    const fs::path own = pack({"--clean", "own.pl"}, "own");
    const fs::path own_dir_prefix = tmp() / ("kvt-" + user() + "-");
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::string line;
        const Started started = start(wait, tmp(), line);
        ASSERT_EQ(line, "ready");
        const fs::path own_dir = own_dir_prefix.string() + std::to_string(started.pid);
        EXPECT_TRUE(fs::is_regular_file(own_dir / "libperl.so")) << "the --clean copy of the library";
        kill(started.pid, signal_number);
        const int status = finish(started);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_FALSE(fs::exists(own_dir));
    }
    // The script's handler runs instead; the directory goes at its exit.
    std::string line;
    const Started started = start(own, tmp(), line);
    ASSERT_EQ(line, "ready");
    kill(started.pid, SIGINT);
    std::string rest;
    char buffer[256];
    for (ssize_t n; (n = read(started.out, buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
    const int status = finish(started);
    EXPECT_EQ(rest, "handled\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_FALSE(fs::exists(own_dir_prefix.string() + std::to_string(started.pid)));
}

// A process killed outright (SIGKILL) cannot clean up: the next start of any packed program
// removes its directory, and only such directories: ours, no link, writable by nobody else,
// whose process is gone.
TEST_F(PackTest, StaleDirectoriesOfGoneProcessesAreRemovedAtStart) {
    write_file(dir_ / "wait.pl", "$| = 1; print \"ready\\n\"; sleep 60;\n");
    write_file(dir_ / "hello.pl", "print \"hello\\n\";\n");
    const fs::path wait = pack({"--clean", "wait.pl"}, "wait");
    const fs::path hello = pack({"hello.pl"}, "hello");
    std::string line;
    const Started killed = start(wait, tmp(), line);
    ASSERT_EQ(line, "ready");
    kill(killed.pid, SIGKILL);
    finish(killed);
    const std::string prefix = (tmp() / ("kvt-" + user() + "-")).string();
    const fs::path killed_dir = prefix + std::to_string(killed.pid);
    ASSERT_TRUE(fs::is_directory(killed_dir));

    // Process ids that are not in use now: children that have been waited for.
    std::vector<pid_t> gone;
    for (int i = 0; i < 4; ++i) {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        gone.push_back(child);
    }
    const fs::path decoy = dir_ / "decoy";
    fs::create_directories(decoy);
    write_file(decoy / "keep", "x");
    const fs::path link = prefix + std::to_string(gone[0]);
    fs::create_directory_symlink(decoy, link);
    const fs::path writable = prefix + std::to_string(gone[1]);
    fs::create_directory(writable);
    chmod(writable.c_str(), 0777);
    const fs::path foreign = prefix + std::to_string(gone[2]);
    if (geteuid() == 0) {
        fs::create_directory(foreign);
        chown(foreign.c_str(), 65534, 65534);
    }
    const fs::path alive = prefix + std::to_string(getpid());  // this test's own process
    fs::create_directory(alive);
    const fs::path other_name = tmp() / ("kvt-" + user() + "-" + std::to_string(gone[3]) + "x");
    fs::create_directory(other_name);

    const ProcessResult r = run(hello);
    EXPECT_EQ(r.out, "hello\n") << describe(r);
    EXPECT_FALSE(fs::exists(killed_dir));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(decoy / "keep"), "x");
    EXPECT_TRUE(fs::is_directory(writable));
    if (geteuid() == 0) {
        EXPECT_TRUE(fs::is_directory(foreign));
    }
    EXPECT_TRUE(fs::is_directory(alive));
    EXPECT_TRUE(fs::is_directory(other_name));

    // The whole root is read only when it changed since the last start read it: a directory
    // that appears without changing it (its time set back here) stays; any change brings
    // the sweep back. A time under two seconds old is never trusted.
    const auto set_root_time = [&](std::time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, tmp().c_str(), times, 0), 0);
    };
    const std::time_t past = std::time(nullptr) - 100;
    const fs::path second_killed = prefix + std::to_string(gone[3]);
    struct Case {
        const char* what;
        std::time_t root_time;  // before the start, after the directory appeared
        bool removed;
    } cases[] = {
        {"unchanged since the last sweep", past, false},
        {"changed since", past + 1, true},
        {"changed a second ago", 0, true},
    };
    set_root_time(past);
    ASSERT_EQ(run(hello).out, "hello\n");  // sweeps and notes the root's time
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directory(second_killed);
        chmod(second_killed.c_str(), 0700);
        set_root_time(c.root_time != 0 ? c.root_time : std::time(nullptr) - 1);
        ASSERT_EQ(run(hello).out, "hello\n");
        EXPECT_EQ(fs::exists(second_killed), !c.removed);
        if (c.root_time == 0) {  // not noted: the next start, with the same time, sweeps too
            fs::create_directory(second_killed);
            chmod(second_killed.c_str(), 0700);
            set_root_time(std::time(nullptr) - 1);
            ASSERT_EQ(run(hello).out, "hello\n");
            EXPECT_FALSE(fs::exists(second_killed));
        }
    }
}

// ---------------------------------------------------------------------------------------
// The run-time knobs: FERRULE_TMPDIR, FERRULE_CLEAN, FERRULE_DEBUG, and $Ferrule::VERSION.

// Whether `text` matches `pattern` whole, where '*' in the pattern stands for any run of
// characters. (No std::regex: g++ 12 warns inside it under the sanitizers.)
bool glob_match(std::string_view text, std::string_view pattern) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    if (!text.starts_with(pattern.substr(0, star))) return false;
    text.remove_prefix(star);
    pattern.remove_prefix(star + 1);
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (glob_match(text.substr(at), pattern)) return true;
    }
    return false;
}

// The lines of `text` that one of `patterns` matches whole.
std::vector<std::string> matching_lines(const std::string& text,
                                        std::initializer_list<std::string> patterns) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const std::string& pattern : patterns) {
            if (glob_match(line, pattern)) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> matching_lines(const std::string& text, const std::string& pattern) {
    return matching_lines(text, {pattern});
}

// FERRULE_TMPDIR names the root over TMPDIR and over the bundle's --tmpdir, with the checks
// every root gets: one that cannot be used gives way to /tmp.
TEST_F(PackTest, FerruleTmpdirNamesTheTemporaryRootOverTmpdirAndPackTimeTmpdir) {
    write_file(
        dir_ / "where.pl",
        "use List::Util;\nprint Ferrule::get_temp_dir(0), ' ', $Ferrule::VERSION // 'undef', \"\\n\";\n");
    const fs::path env_root = dir_ / "root-env";
    const fs::path fixed_root = dir_ / "root-fixed";
    const fs::path forced_root = dir_ / "root-forced";
    std::string too_long = (dir_ / "long").string();
    while (too_long.size() < 3700) too_long += "/" + std::string(200, 'l');
    for (const fs::path& p : {env_root, fixed_root, forced_root, fs::path(too_long)})
        fs::create_directories(p);
    const fs::path plain = pack({"where.pl"}, "plain");
    const fs::path fixed = pack({"--tmpdir", fixed_root.string(), "where.pl"}, "fixed");
    const std::string version = ferrule(dir_, {"--version"}).out;  // "ferrule X.Y.Z\n"
    struct Case {
        const char* what;
        fs::path program;
        std::optional<std::string> forced;  // FERRULE_TMPDIR, unset when absent
        fs::path root;                      // expected
    } cases[] = {
        {"TMPDIR", plain, std::nullopt, env_root},
        {"FERRULE_TMPDIR over TMPDIR", plain, forced_root.string(), forced_root},
        {"--tmpdir over TMPDIR", fixed, std::nullopt, fixed_root},
        {"FERRULE_TMPDIR over --tmpdir", fixed, forced_root.string(), forced_root},
        {"empty FERRULE_TMPDIR counts as unset", plain, "", env_root},
        {"missing FERRULE_TMPDIR: /tmp", fixed, (dir_ / "missing").string(), "/tmp"},
        {"too long FERRULE_TMPDIR: /tmp", plain, too_long, "/tmp"},
    };
    const std::string kvt = "kvt-" + user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& p : {env_root, fixed_root, forced_root}) fs::remove_all(p / kvt);
        Environment environment{{"TMPDIR", env_root.string()}};
        environment.emplace_back(c.forced ? "FERRULE_TMPDIR" : "-FERRULE_TMPDIR",
                                 c.forced.value_or(""));
        const ProcessResult r = run(c.program, {}, environment);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(r.out,
                  (c.root / kvt).string() + "/ " + version.substr(8, version.size() - 9) + "\n")
            << describe(r);
        EXPECT_EQ(r.err, "");
        // The Perl library and the shared object went there, and nowhere else.
        for (const fs::path& p : {env_root, fixed_root, forced_root}) {
            EXPECT_EQ(fs::exists(p / kvt), p == c.root) << p;
        }
        if (c.root != "/tmp") {
            EXPECT_GE(files_below(c.root / kvt).size(), 4u) << "two digest directories, two files";
        }
    }
}

// FERRULE_CLEAN=1: the Perl library, the shared objects and the module tree are written into
// the per-process directory, which goes at exit; the per-user cache is left as it was.
TEST_F(PackTest, FerruleCleanWritesOnlyThePerProcessDirectoryAndRemovesIt) {
    write_file(
        dir_ / "places.pl",
        "use List::Util;\n"
        "my $tree = \"$INC[0]\";\n"
        "open my $maps, '<', '/proc/self/maps' or die;\n"
        "my ($library) = map { m{(/\\S*libperl\\.so)$} ? $1 : () } <$maps>;\n"
        "print \"pid $$\\n\", map { \"$_\\n\" } $library, @DynaLoader::dl_shared_objects, $tree;\n");
    const fs::path program = pack({"places.pl"}, "places");
    struct Case {
        const char* what;
        std::optional<std::string> value;
        bool clean;
    } cases[] = {
        {"unset: the per-user cache", std::nullopt, false},
        {"FERRULE_CLEAN=1", "1", true},
        {"FERRULE_CLEAN=yes", "yes", true},
        {"FERRULE_CLEAN=0", "0", false},
        {"FERRULE_CLEAN empty", "", false},
    };
    const std::string cache = (tmp() / ("kvt-" + user())).string() + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<fs::path> before = files_below(tmp());
        const ProcessResult r = run(
            program, {}, {{c.value ? "FERRULE_CLEAN" : "-FERRULE_CLEAN", c.value.value_or("")}});
        ASSERT_EQ(r.exit_status, 0) << describe(r);
        std::istringstream lines(r.out);
        std::string first;
        std::getline(lines, first);
        ASSERT_TRUE(first.starts_with("pid ")) << r.out;
        const std::string own = (tmp() / ("kvt-" + user() + "-" + first.substr(4))).string() + "/";
        int paths = 0;
        for (std::string line; std::getline(lines, line); ++paths) {
            EXPECT_TRUE(line.starts_with(c.clean ? own : cache)) << line;
        }
        EXPECT_EQ(paths, 3) << "the Perl library, List::Util's object, the module tree:\n" << r.out;
        EXPECT_FALSE(fs::exists(own)) << "the per-process directory is gone";
        if (c.clean) {
            EXPECT_EQ(files_below(tmp()), before) << "nothing left behind, the cache untouched";
        } else {
            EXPECT_TRUE(fs::is_directory(cache));
        }
    }
}

// FERRULE_DEBUG=1: a line for the Perl library and where it came from, the cache directory,
// each module served and each shared object loaded. Nothing without it.
TEST_F(LauncherCache, FerruleDebugSaysEachStartUpStep) {
    const std::string util_digest = ferrule::pack::md5_hex(entry("auto/List/Util/Util.so"));
    const std::string cache = base().string();
    const std::string library_dir = cache + "/" + entry("perl.md5");
    const std::string own = cache + "-*";
    const std::string module = "ferrule: module List/Util.pm from the bundle";
    const std::string util = "ferrule: shared object auto/List/Util/Util.so loaded from ";
    struct Case {
        const char* what;
        Environment environment;
        std::vector<std::string> helper;
        std::vector<std::string> lines;  // patterns each matching one line of standard error
    } cases[] = {
        {"first start",
         {{"FERRULE_DEBUG", "1"}},
         {},
         {"ferrule: cache directory " + cache + "/ (made now)",
          "ferrule: Perl library: " + library_dir +
              "/libperl.so (carried in the executable, written to the cache now)",
          module, util + cache + "/" + util_digest + "/Util.so (written now)"}},
        {"second start",
         {{"FERRULE_DEBUG", "1"}},
         {},
         {"ferrule: cache directory " + cache + "/",
          "ferrule: Perl library: " + library_dir +
              "/libperl.so (carried in the executable, its cached copy)",
          module, util + cache + "/" + util_digest + "/Util.so (cached copy)"}},
        {"with FERRULE_CLEAN=1",
         {{"FERRULE_DEBUG", "yes"}, {"FERRULE_CLEAN", "1"}},
         {},
         {"ferrule: per-process directory " + own + "/ (removed at exit)",
          "ferrule: Perl library: " + own +
              "/libperl.so (carried in the executable, written to the per-process directory)",
          module, util + own + "/" + util_digest + "/Util.so (written now)"}},
        {"nothing writable: from memory",
         {{"FERRULE_DEBUG", "1"}},
         {"--readonly", "/tmp", "--readonly", "/var/tmp", "--readonly", tmp().string()},
         {"ferrule: no usable temporary directory: *",
          "ferrule: Perl library: /proc/self/fd/* (carried in the executable, loaded from memory)",
          module, "ferrule: shared object auto/List/Util/Util.so loaded from memory"}},
        {"FERRULE_DEBUG=0", {{"FERRULE_DEBUG", "0"}}, {}, {}},
        {"unset", {{"-FERRULE_DEBUG", ""}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = run_hidden(exe(), tmp().string(), c.helper, c.environment);
        expect_runs(r, !c.lines.empty());
        for (const std::string& pattern : c.lines) {
            EXPECT_EQ(matching_lines(r.err, pattern).size(), 1u) << pattern << "\n" << r.err;
        }
        // Every line the launcher adds has the prefix; the program's own line is the last.
        const std::vector<std::string> added = matching_lines(r.err, "ferrule: *");
        EXPECT_EQ(added.size() + 1, matching_lines(r.err, "*").size()) << r.err;
        if (!c.lines.empty()) {
            EXPECT_GE(added.size(), 8u) << "a line per module: strict, warnings, POSIX, ...\n"
                                        << r.err;
        }
    }
    for (const fs::path& p : fs::directory_iterator(tmp())) {
        EXPECT_EQ(p.filename(), "kvt-" + user()) << "only the per-user cache is left";
    }
}

// Where the Perl library came from, for each source the launcher tries; and a program run as
// perl through $^X says what it serves too.
TEST_F(PackTest, FerruleDebugNamesTheSourceOfThePerlLibrary) {
    write_file(dir_ / "hello.pl", "print \"hello\\n\";\n");
    write_file(dir_ / "child.pl",
               "system($^X, '-MList::Util=sum', '-e', 'print sum(1, 2), qq{\\n}') == 0 or die;\n");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* script;
        Environment environment;
        std::vector<std::string> lines;  // patterns: exactly one line of standard error matches one
        const char* out;
    };
    std::vector<Case> cases = {
        {"FERRULE_LIBPERL",
         {"--no-libperl"},
         "hello.pl",
         {{"FERRULE_LIBPERL", SYSTEM_LIBPERL}},
         {"ferrule: Perl library: " + std::string(SYSTEM_LIBPERL) + " (FERRULE_LIBPERL)"},
         "hello\n"},
        {"the perl on PATH or the system's",
         {"--no-libperl"},
         "hello.pl",
         {},
         {"ferrule: Perl library: * (the perl on PATH)",
          "ferrule: Perl library: * (the system's, by its name)"},
         "hello\n"},
        {"run as perl through $^X",
         {"-M", "List::Util"},
         "child.pl",
         {},
         {"ferrule: module List/Util.pm from the bundle"},
         "3\n"},
    };
    if (fs::exists(fs::path(FERRULE_BIN).parent_path() / "ferrule-launcher-static")) {
        cases.push_back(
            {"static launcher",
             {"--static-perl"},
             "hello.pl",
             {},
             {"ferrule: Perl library: the launcher's own Perl library (static launcher)"},
             "hello\n"});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.options;
        options.push_back(c.script);
        const fs::path program = pack(options, "p" + std::to_string(n++));
        Environment environment = c.environment;
        environment.emplace_back("FERRULE_DEBUG", "1");
        const ProcessResult r = run(program, {}, environment);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out);
        std::size_t matched = 0;
        for (const std::string& pattern : c.lines) matched += matching_lines(r.err, pattern).size();
        EXPECT_EQ(matched, 1u) << c.lines.front() << "\n" << r.err;
    }
}

}  // namespace
