// A packaged program started from the command line: the user's arguments, $0, the exit
// status, "--err2out", the script's file and line, the switches chosen by configuration
// entries, the temporary directories and where the Perl library comes from.
#include <unistd.h>

#include "e2e_support.h"

namespace e2e {
namespace {

using Entries = std::vector<bfs::WriterEntry>;

// Prints each argument in angle brackets on its own line, so empty arguments and embedded spaces
// stay visible.
const char *const print_arguments = "print map { \"<$_>\\n\" } @ARGV;\n";

// name becomes the test name; arguments are what the user passes after the program's path.
struct ArgumentsCase {
    const char *name;
    std::vector<std::string> arguments;
};

class UserArguments : public PackagedProgram,
                      public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(UserArguments, ReachArgvUnchangedAndInOrder) {
    const Result result = run_script(print_arguments, GetParam().arguments);
    std::string expected;
    // The expectation is built from the same list, so any dropped, reordered or consumed argument,
    // including Perl-like switches and "--err2out", shows as a mismatch.
    for (const std::string &argument : GetParam().arguments) expected += "<" + argument + ">\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserArguments,
    ::testing::Values(ArgumentsCase{"none", {}},
                      ArgumentsCase{"perl_switches_are_data", {"-e", "print 666", "-d", "-T", "-c"}},
                      ArgumentsCase{"double_dash_and_empty", {"--", "", "a b", "--", ""}},
                      ArgumentsCase{"err2out_is_kept", {"a", "--err2out", "b"}},
                      ArgumentsCase{"near_misses", {"--ERR2OUT", "--err2out=yes", "-"}}),
    [](const auto &info) { return std::string(info.param.name); });

class ProgramName : public PackagedProgram {};

TEST_F(ProgramName, IsArgv0AsTyped) {
    // $0 must match each typed form exactly, while Ferrule::exe() must give the canonical path
    // every time.
    const fs::path app = package("app", app_entries("print \"$0|\", Ferrule::exe(), \"\\n\";"));
    fs::create_directory(dir / "sub");
    // The link under sub lets "./sub/link" reach the program through a symlink, for which exe()
    // must still name the real file.
    fs::create_symlink(app, dir / "sub" / "link");
    const std::string real = fs::canonical(app).string();
    for (const std::string &typed : {app.string(), std::string("./app"), std::string("sub/../app"),
                                    std::string("./sub/link")}) {
        // The working directory is dir, so every relative form resolves to the packaged app.
        const Result result = run(typed, {}, environment, dir);
        EXPECT_EQ(result.out, typed + "|" + real + "\n") << result.err;
        EXPECT_EQ(result.status, 0);
    }
}

TEST_F(ProgramName, RunsFromPathsOfAnyLength) {
    const fs::path app = package("app", app_entries("print qq{ran\\n};"));
    // Full paths around the old 260-byte limit and near the system's (PATH_MAX, 4096).
    for (const size_t length : {size_t{259}, size_t{260}, size_t{261}, size_t{1000}, size_t{4000}}) {
        // Adds the length to every failure message from this iteration.
        SCOPED_TRACE(length);
        // dir/d, then "/xxx..." components (at most 100 bytes each), then "/app".
        std::string deep = (dir / "d").string();
        // Leaves a budget of more than 16 bytes between "dir/d" and "/app", so at least one
        // component is built.
        ASSERT_LT(deep.size() + 20, length);
        // The budget is filled by steps of "/" plus up to 100 x's, each taking at most 101 bytes;
        // a budget of 202 gives two 101-byte steps.
        for (size_t left = length - deep.size() - 4; left > 0;) {
            size_t take = std::min<size_t>(left, 101);
            // A remainder of one byte would become a bare "/" and so a "//" in the path, so the
            // step takes one byte less and the next step is "/x"; a budget of 102 becomes 100 + 2.
            if (left - take == 1) --take;  // never leave a lone separator
            deep += "/" + std::string(take - 1, 'x');
            left -= take;
        }
        fs::create_directories(deep);
        const std::string path = deep + "/app";
        fs::copy_file(app, path, fs::copy_options::overwrite_existing);
        // Confirms the construction reached exactly the wanted length before the program is run
        // from it.
        ASSERT_EQ(path.size(), length);
        const Result result = run(path, {}, environment, dir);
        EXPECT_EQ(result.out, "ran\n") << result.err;
        EXPECT_EQ(result.status, 0);
    }
}

// script is the whole entry script; status and error are the exact expected exit status and
// standard error.
struct ExitCase {
    const char *name;
    const char *script;
    int status;
    const char *error;  // the whole of standard error
};

class ExitStatus : public PackagedProgram, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatus, IsTheScriptsStatus) {
    const Result result = run_script(GetParam().script);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.err, GetParam().error);
}

// Under perl, die exits with $! when it is nonzero, so the die cases clear $! first to get 255;
// die and syntax errors name main.pl with lines counted from the script, and exit inside BEGIN
// still sets the status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        ExitCase{"exit_zero", "exit 0;", 0, ""},
        ExitCase{"exit_n", "exit 7;", 7, ""},
        ExitCase{"falls_off_the_end", "my $x = 1;", 0, ""},
        ExitCase{"die", "$! = 0; die \"fatal\\n\";", 255, "fatal\n"},
        ExitCase{"die_names_the_script_entry", "$! = 0;\ndie 'boom';", 255,
                 "boom at main.pl line 2.\n"},
        ExitCase{"parse_error", "print 1;\nmy $x = ;\n", 255,
                 "syntax error at main.pl line 2, near \"= ;\"\n"
                 "Execution of -e aborted due to compilation errors.\n"},
        ExitCase{"exit_in_begin", "BEGIN { exit 5 }", 5, ""}),
    [](const auto &info) { return std::string(info.param.name); });

class Err2Out : public PackagedProgram {};

TEST_F(Err2Out, SendsStandardErrorToStandardOutputOnlyForTheExactOption) {
    // $| = 1 unbuffers STDOUT, so once the streams are merged "err" and "out" arrive in print
    // order.
    const fs::path app = package(
        "app", app_entries("$| = 1; print STDERR \"err\\n\"; print \"out:@ARGV\\n\";"));
    // The exact option is honoured even after "--" and still reaches @ARGV; each near miss below
    // is only an argument and leaves the two streams apart.
    const Result exact = run_program(app, {"x", "--", "--err2out"});
    EXPECT_EQ(exact.out, "err\nout:x -- --err2out\n");
    EXPECT_EQ(exact.err, "");
    for (const char *near : {"--ERR2OUT", "--err2out=yes", "-err2out"}) {
        const Result other = run_program(app, {near});
        EXPECT_EQ(other.out, std::string("out:") + near + "\n");
        EXPECT_EQ(other.err, "err\n");
    }
}

TEST_F(Err2Out, AppliesToTheLaunchersOwnMessages) {
    const fs::path copy = dir / "bare";
    fs::copy_file(launcher_path(), copy);
    // Even the launcher's panic, before any archive is read, goes to standard output under
    // --err2out.
    const Result result = run_program(copy, {"--err2out"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Panic: Can't find bfs section in '" + copy.string() + "'\n");
    EXPECT_EQ(result.err, "");
}

class ScriptText : public PackagedProgram {};

TEST_F(ScriptText, ByteOrderMarkIsSkippedAndLinesCountFromTheScriptEntry) {
    // Runs with and without a UTF-8 byte order mark; either way __LINE__ is 1 on the first script
    // line and warn and die count lines from the entry, so the mark is dropped without adding a
    // line.
    for (const std::string &mark : {std::string("\xEF\xBB\xBF"), std::string()}) {
        const Result result = run_script(
            mark + "print __FILE__, ' ', __LINE__, \"\\n\";\nwarn \"careful\";\n$! = 0; die 'boom';");
        EXPECT_EQ(result.out, "main.pl 1\n");
        EXPECT_EQ(result.err, "careful at main.pl line 2.\nboom at main.pl line 3.\n");
        EXPECT_EQ(result.status, 255);
    }
}

TEST_F(ScriptText, WithoutScriptNameTheSetupCodeDoesAllTheWork) {
    // With *SETUP and no *SCRIPTNAME, the setup code sees the user's arguments in @ARGV and its
    // exit status, 4, becomes the program's.
    const Result result = run_program(
        package("app", {{"*SETUP", "print qq{setup only: @ARGV\\n}; exit 4;"}}), {"a"});
    EXPECT_EQ(result.out, "setup only: a\n");
    EXPECT_EQ(result.status, 4);
}

TEST_F(ScriptText, SetupCodeThatDiesFailsTheStart) {
    const Result result = run_program(package(
        "app", {{"*SETUP", "die qq{no setup\\n};"}, {"*SCRIPTNAME", "main.pl"},
                {"main.pl", "print qq{never\\n};"}}));
    // Only the message text and a nonzero status are required, not an exact status or the whole of
    // standard error.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("no setup"), std::string::npos) << result.err;
    EXPECT_NE(result.status, 0);
}

TEST_F(ScriptText, MissingScriptEntryFailsWithStatusOne) {
    const Result result = run_program(
        package("app", {{"*SETUP", setup_code()}, {"*SCRIPTNAME", "absent.pl"}}));
    // A *SCRIPTNAME that names no entry ends the start with status 1 and no output.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

// extra holds the configuration entries added to the archive; output is the expected standard
// output line.
struct SwitchCase {
    const char *name;
    Entries extra;
    const char *output;
};

class ConfigurationSwitches : public PackagedProgram,
                              public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ConfigurationSwitches, ShapeTheInterpreter) {
    // A user's "-T" stays in @ARGV and never turns on taint; only a *TAINT entry, empty or "1",
    // sets ${^TAINT} to 1, and *DEPENDENT alone leaves it 0.
    const Result result = run_script("print \"taint=${^TAINT} args=@ARGV\\n\";", {"x", "-T"},
                                     GetParam().extra);
    EXPECT_EQ(result.out, GetParam().output) << result.err;
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationSwitches,
    ::testing::Values(SwitchCase{"plain", {}, "taint=0 args=x -T\n"},
                      SwitchCase{"taint", {{"*TAINT", ""}}, "taint=1 args=x -T\n"},
                      SwitchCase{"dependent", {{"*DEPENDENT", ""}}, "taint=0 args=x -T\n"},
                      SwitchCase{"dependent_and_taint", {{"*DEPENDENT", "1"}, {"*TAINT", "1"}},
                                 "taint=1 args=x -T\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigurationSwitches, RunLibraryDirectoryReachesTheScript) {
    const Result result = run_script("print \"$Ferrule::RUNLIB\\n\";", {}, {{"*RUNLIB", "lib"}});
    // The relative *RUNLIB "lib" reaches the script as dir + "/lib".
    EXPECT_EQ(result.out, dir.string() + "/lib\n");
}

class TemporaryDirectories : public PackagedProgram {};

TEST_F(TemporaryDirectories, PerProcessDirectoryIsRemovedAtExitAndTheBaseKept) {
    // get_temp_dir(0) gives the shared base directory and get_temp_dir(1) the per-process one,
    // both ending in '/'; a file and a subdirectory left in the latter must not keep it from being
    // removed at exit.
    const Result result = run_script(
        "my $base = Ferrule::get_temp_dir(0); my $own = Ferrule::get_temp_dir(1);\n"
        "open my $fh, '>', \"${own}file\" or die; print $fh 'x'; close $fh;\n"
        "mkdir \"${own}sub\" or die; print \"$$\\n$base\\n$own\\n\";");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string pid = result.out.substr(0, result.out.find('\n'));
    // The expected names are tmpdir/kvt-<user>/ and tmpdir/kvt-<user>-<pid>/, with the pid taken
    // from the script's first output line.
    const std::string base = (tmpdir / ("kvt-" + user_name())).string() + "/";
    const std::string own = (tmpdir / ("kvt-" + user_name() + "-" + pid)).string() + "/";
    EXPECT_EQ(result.out, pid + "\n" + base + "\n" + own + "\n");
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_FALSE(fs::exists(own));
}

class BundledPerlLibrary : public PackagedProgram {};

TEST_F(BundledPerlLibrary, RunsWithoutAnyOtherSourceOfTheLibrary) {
    // Removing FERRULE_LIBPERL and pointing PATH at a missing directory leaves the archive's
    // libperl.so entry as the library the program runs with.
    environment.erase("FERRULE_LIBPERL");
    environment["PATH"] = "/nonexistent";
    const std::string library = read_file(SYSTEM_LIBPERL);
    // 32 characters, used only as the name of the directory the library is kept under.
    const std::string checksum(32, 'c');  // a directory name; the contents are not compared
    for (const bool clean : {false, true}) {
        // Each pass gets its own TMPDIR, so the kept-library check of one pass never sees files
        // left by the other.
        environment["TMPDIR"] = (dir / (clean ? "tmp-clean" : "tmp-kept")).string();
        fs::create_directories(environment["TMPDIR"]);
        Entries extra{{"libperl.so", library, true}, {"perl.md5", checksum}};
        if (clean) extra.push_back({"*CLEAN", ""});
        const Result result =
            run_program(package("app", app_entries("print qq{${^TAINT}:ok\\n}; print $$;", extra)));
        ASSERT_EQ(result.status, 0) << result.err;
        // $$ is printed without a newline, so everything after the first newline is the pid.
        const std::string pid = result.out.substr(result.out.find('\n') + 1);
        EXPECT_EQ(result.out, "0:ok\n" + pid);
        const fs::path base = fs::path(environment["TMPDIR"]) / ("kvt-" + user_name());
        // Without "*CLEAN" the library stays for later runs under its checksum; with it, it
        // lived in the per-process directory, which is gone.
        EXPECT_EQ(fs::exists(base / checksum / "libperl.so"), !clean);
        EXPECT_FALSE(fs::exists(fs::path(environment["TMPDIR"]) /
                                ("kvt-" + user_name() + "-" + pid)));
    }
}

class CommandLinePacker : public PackagedProgram {};

TEST_F(CommandLinePacker, BundleVerbMakesARunnableProgram) {
    // Skipped when the ferrule command-line tool was not built.
    if (!fs::exists(FERRULE_CLI)) GTEST_SKIP() << "no ferrule command line in this build";
    write_file(dir / "setup.pl", setup_code());
    write_file(dir / "hello.pl", "use Greeting; print Greeting::hello(@ARGV), \"\\n\";");
    write_file(dir / "Greeting.pm", "package Greeting; sub hello { \"hello, @_\" } 1;");
    // Packs a compressed program named hello from the launcher stub, the setup code, a *SCRIPTNAME
    // entry and the two script files, then runs it like any packaged program.
    const Result packed = run(FERRULE_CLI,
                              {"bundle", "--stub", launcher_path(), "-o", "hello", "--compress",
                               "*SETUP=setup.pl", "--entry", "*SCRIPTNAME", "hello.pl",
                               "hello.pl=hello.pl", "Greeting.pm=Greeting.pm"},
                              environment, dir);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Result result = run_program(dir / "hello", {"world"});
    EXPECT_EQ(result.out, "hello, world\n");
    EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace e2e
