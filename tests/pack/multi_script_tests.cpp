// End-to-end tests of several scripts packed into one executable: the script run is chosen
// by the name the executable is called by (a symbolic link) or by its first argument, and
// then behaves as under perl (and as packed alone): its messages, line numbers, data
// section, exit status, #! switches and top-level caller; modules used by several scripts
// travel once.
#include "pack_test_support.h"

#include <algorithm>

namespace {

constexpr std::string_view shared_module = R"(package Shared;
use strict;
sub hello { return "shared says $_[0]" }
1;
)";

// -w on its #! line, use strict, an __END__ section read through DATA, exit and die on request.
constexpr std::string_view greet_script = R"(#!/usr/bin/perl -w
use strict;
use Shared;
my $undefined;
print Shared::hello("greet"), " to @ARGV\n";
print "top-level caller: ", (defined caller() ? "some" : "none"), "\n";
print "file ", __FILE__, " line ", __LINE__, " package ", __PACKAGE__, "\n";
my $joined = "value: " . $undefined;
print "data: ", scalar(<DATA>);
exit $ARGV[1] if @ARGV && $ARGV[0] eq 'exit';
print "0=$0\n" if @ARGV && $ARGV[0] eq 'name';
__END__
greet's data
)";

// No strict and no -w (neither may leak from the other script or the set-up code), a BEGIN
// block, a __DATA__ section, a stack trace through Carp, a die that sets $! and an END
// block that asks caller.
constexpr std::string_view count_script = R"(BEGIN { print "count: BEGIN\n" }
use Shared;
use Carp;
$counted = 3;
my $undefined; my $quiet = "x" . $undefined;
print Shared::hello("count"), " to @ARGV, counted $counted\n";
print "read: $_" while <DATA>;
sub deep { Carp::confess("deep trouble") }
deep(1, 'two') if @ARGV && $ARGV[0] eq 'confess';
if (@ARGV && $ARGV[0] eq 'die') { $! = 7; die "count failed" }
warn "count warns\n";
sub whoami { return join ' ', (caller(0))[3], defined caller(1) ? 'called' : 'top' }
END { print "END: ", whoami(), "\n" }
__DATA__
line one
line two
)";

class MultiScript : public PackTest {
protected:
    void SetUp() override {
        PackTest::SetUp();
        write_file(dir_ / "lib/Shared.pm", shared_module);
        write_file(dir_ / "greet.pl", greet_script);
        write_file(dir_ / "count.pl", count_script);
    }

    // A symbolic link of that name to the executable (beside it, in a directory of links).
    fs::path link(const fs::path& exe, const std::string& name) {
        const fs::path path = dir_ / "links" / name;
        fs::create_directories(path.parent_path());
        if (!fs::is_symlink(path)) fs::create_symlink(exe, path);
        return path;
    }

    std::vector<std::string> listing(const fs::path& exe) {
        const ProcessResult r = ferrule(dir_, {"list", exe.string()});
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        std::vector<std::string> names;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        return names;
    }
};

TEST_F(MultiScript, TheCalledNameOrFirstArgumentChoosesAndTheScriptRunsAsUnderPerl) {
    const fs::path tools = pack({"-I", "lib", "greet.pl", "count.pl"}, "tools");
    struct Case {
        std::string called;  // the name the executable is run by
        std::vector<std::string> args;
        std::string script;  // what perl runs for the same output
        std::vector<std::string> perl_args;
    };
    const Case cases[] = {
        {"greet", {"a", "b"}, "greet.pl", {"a", "b"}},
        {"greet.pl", {}, "greet.pl", {}},              // the full file name too
        {"greet", {"count"}, "greet.pl", {"count"}},   // the called name wins
        {"tools", {"count", "x"}, "count.pl", {"x"}},  // first argument, taken off @ARGV
        {"other-name", {"count.pl"}, "count.pl", {}},
        {"tools", {"greet", "exit", "3"}, "greet.pl", {"exit", "3"}},
        {"count", {"die"}, "count.pl", {"die"}},          // status 7 from $!
        {"count", {"confess"}, "count.pl", {"confess"}},  // Carp's frames end at the script
    };
    for (const Case& c : cases) {
        const fs::path exe = c.called == "tools" ? tools : link(tools, c.called);
        const ProcessResult got = run(exe, c.args);
        std::vector<std::string> perl_argv{"perl", "-Ilib", c.script};
        perl_argv.insert(perl_argv.end(), c.perl_args.begin(), c.perl_args.end());
        const ProcessResult expected =
            run_process(perl_argv, {{"TMPDIR", tmp().string()}},
                        {.program = {}, .input = {}, .cwd = dir_.string()});
        std::string what = c.called;
        for (const std::string& a : c.args) what += " " + a;
        EXPECT_EQ(got.out, expected.out) << what << "\n" << describe(got);
        EXPECT_EQ(got.err, expected.err) << what;
        EXPECT_EQ(got.exit_status, expected.exit_status) << what;
    }
    // The fixtures show what they are meant to: otherwise the comparisons above prove little.
    const ProcessResult warned = run(link(tools, "greet"));
    EXPECT_NE(
        warned.err.find(
            "Use of uninitialized value $undefined in concatenation (.) or string at greet.pl line 8.\n"),
        std::string::npos)
        << warned.err;
    EXPECT_NE(
        warned.out.find(
            "top-level caller: none\nfile greet.pl line 7 package main\ndata: greet's data\n"),
        std::string::npos)
        << warned.out;
    const ProcessResult died = run(link(tools, "count"), {"die"});
    EXPECT_EQ(died.exit_status, 7);
    EXPECT_EQ(died.err, "count failed at count.pl line 10, <DATA> line 2.\n");
    EXPECT_EQ(
        run(tools, {"count", "confess"}).err,
        "deep trouble at count.pl line 8, <DATA> line 2.\n\tmain::deep(1, \"two\") called at count.pl line 9\n");

    // $0 is the name typed, whichever way the script was chosen.
    EXPECT_NE(run(link(tools, "greet"), {"name"}).out.find("\n0=greet\n"), std::string::npos);
    EXPECT_NE(run(tools, {"greet", "name"}).out.find("\n0=tools\n"), std::string::npos);
}

// The programs of the Perl behaviour tests, packed together, each run through a link of its
// name (also with the system's Perl hidden), against perl.
TEST_F(MultiScript, BehaviourProgramsPackedTogetherRunAsUnderPerl) {
    fs::copy(fs::path(FIXTURES) / "perl_classes", dir_ / "classes", fs::copy_options::recursive);
    const fs::path here = dir_ / "classes";
    const std::vector<std::pair<std::string, std::vector<std::string>>> scripts = {
        {"inc_values.pl", {}}, {"finders.pl", {}},
        {"main_data.pl", {}},  {"utf8_data.pl", {}},
        {"autoload.pl", {}},   {"run_perl.pl", {}},
        {"quiet.pl", {}},      {"run_time_names.pl", {"greet", "help"}},
    };
    std::vector<std::string> args{"pack", "-o",      (dir_ / "together").string(), "-I", "lib",
                                  "-a",   "note.txt"};
    for (const auto& [script, script_args] : scripts) args.push_back(script);
    const ProcessResult packed = run_process(
        [&] {
            args.insert(args.begin(), FERRULE_BIN);
            return args;
        }(),
        {{"TMPDIR", tmp().string()}, {"XDG_CACHE_HOME", (dir_ / "cache").string()}},
        {.program = {}, .input = {}, .cwd = here.string()});
    ASSERT_EQ(packed.exit_status, 0) << describe(packed);
    const Environment environment = {{"TMPDIR", tmp().string()}};
    const ProcessOptions in_here{.program = {}, .input = {}, .cwd = here.string()};
    for (const auto& [script, script_args] : scripts) {
        const std::string name = script.substr(0, script.size() - 3);
        const fs::path exe = link(dir_ / "together", name);
        std::vector<std::string> perl{"perl", "-Ilib", script};
        perl.insert(perl.end(), script_args.begin(), script_args.end());
        const ProcessResult expected = run_process(perl, environment, in_here);
        // Started by the link's path, which a restart through `$^X $0` finds again.
        std::vector<std::string> plain{exe.string()};
        plain.insert(plain.end(), script_args.begin(), script_args.end());
        std::vector<std::string> hidden{HIDE_SYSTEM_PERL, exe.string(), exe.string()};
        hidden.insert(hidden.end(), script_args.begin(), script_args.end());
        const ProcessResult got[] = {
            run_process(plain, environment,
                        {.program = exe.string(), .input = {}, .cwd = here.string()}),
            run_process(hidden, environment,
                        {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = here.string()})};
        for (const ProcessResult& r : got) {
            EXPECT_EQ(r.out, expected.out) << script << "\n" << describe(r);
            EXPECT_EQ(r.err, expected.err) << script;
            EXPECT_EQ(r.exit_status, expected.exit_status) << script;
        }
    }
}

TEST_F(MultiScript, NoChoiceListsTheScriptsAndExitsTwo) {
    const fs::path tools = pack({"-I", "lib", "greet.pl", "count.pl"}, "tools");
    const std::string usage =
        "Usage: tools SCRIPT [ARGUMENTS...], or run a link named SCRIPT to tools\n"
        "Scripts: greet count\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage},
        {{"nosuch", "greet"}, "tools: no script named 'nosuch' here\n" + usage},
        {{"Greet"}, "tools: no script named 'Greet' here\n" + usage},
    };
    for (const auto& [args, message] : cases) {
        const ProcessResult r = run(tools, args);
        EXPECT_EQ(r.exit_status, 2) << describe(r);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(MultiScript, ModulesOfSeveralScriptsTravelOnce) {
    const fs::path tools = pack({"-I", "lib", "greet.pl", "count.pl"}, "tools");
    const fs::path greet = pack({"-I", "lib", "greet.pl"}, "greet-alone");
    const fs::path count = pack({"-I", "lib", "count.pl"}, "count-alone");
    const std::vector<std::string> names = listing(tools);
    for (const std::string name :
         {"Shared.pm", "greet.pl", "count.pl", "strict.pm", "Carp.pm", "libperl.so"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    // The executable runs its scripts by name: it has no main script of its own.
    EXPECT_EQ(std::count(names.begin(), names.end(), "*SCRIPTNAME"), 0);
    const std::vector<std::string> alone = listing(greet);
    EXPECT_EQ(std::count(alone.begin(), alone.end(), "*SCRIPTNAME"), 1);
    // The code that chooses and runs a script of several is in their set-up code only: a
    // single script's start compiles none of it.
    const auto setup_of = [&](const fs::path& exe) {
        return ferrule(dir_, {"cat", exe.string(), "*SETUP"}).out;
    };
    EXPECT_NE(setup_of(tools).find("sub run_script"), std::string::npos);
    EXPECT_EQ(setup_of(greet).find("run_script"), std::string::npos);
    EXPECT_EQ(setup_of(greet).find("CORE::GLOBAL"), std::string::npos);
    // `ferrule why` follows each script's own loads: Carp only count.pl uses.
    const ProcessResult why = ferrule(dir_, {"why", tools.string(), "Carp"});
    EXPECT_EQ(why.exit_status, 0) << why.err;
    EXPECT_NE(why.out.find("required by count.pl"), std::string::npos) << why.out;
    // The launcher and the Perl library once, not twice.
    const auto launcher_size =
        fs::file_size(fs::path(FERRULE_BIN).parent_path() / "ferrule-launcher");
    EXPECT_LT(fs::file_size(tools) + launcher_size, fs::file_size(greet) + fs::file_size(count));
}

TEST_F(MultiScript, PackTimeRefusals) {
    write_file(dir_ / "one/tool.pl", "print 1;\n");
    write_file(dir_ / "two/tool.PL", "print 2;\n");
    write_file(dir_ / "lined.pl", "#!/usr/bin/perl -wl\nprint 1;\n");
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{"pack", "-o", "x", "one/tool.pl", "two/tool.PL"},
         2,
         "ferrule pack: the scripts one/tool.pl and two/tool.PL have the same name tool (see 'ferrule pack --help')\n"},
        {{"pack", "-o", "x", "count.pl", "lined.pl"},
         1,
         "ferrule: pack: lined.pl: its #! line has the switch -wl; a script packed with others may have only -w and "
         "-T there (pack it alone)\n"},
        {{"pack", "-o", "x", "count.pl", "missing.pl"}, 1, "ferrule: pack: no script missing.pl\n"},
        {{"pack", "--debug", "-o", "x", "count.pl", "greet.pl"},
         2,
         "ferrule pack: --debug takes one script (see 'ferrule pack --help')\n"},
    };
    for (const auto& [args, status, message] : cases) {
        const ProcessResult r = ferrule(dir_, args);
        EXPECT_EQ(r.exit_status, status) << describe(r);
        EXPECT_EQ(r.err, message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    // Alone, the same script keeps every switch of its #! line, as perl gives them.
    EXPECT_EQ(run(pack({"lined.pl"}, "lined")).out, "1\n");
}

}  // namespace
