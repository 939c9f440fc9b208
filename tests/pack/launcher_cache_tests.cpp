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
                             std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{HIDE_SYSTEM_PERL};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {program.string(), "xs_modules.pl"});
        return run_process(argv, {{"TMPDIR", tmpdir}}, {.program = HIDE_SYSTEM_PERL, .input = kInput, .cwd = dir_.string()});
    }

    void expect_runs(const ProcessResult& r) {
        EXPECT_EQ(r.exit_status, 3) << describe(r);
        EXPECT_TRUE(r.out.starts_with(kOutput)) << describe(r);
        EXPECT_EQ(r.err, "done with 0 words\n") << describe(r);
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
}

}  // namespace
