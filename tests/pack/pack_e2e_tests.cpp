// End-to-end tests of `ferrule pack`: real programs packed with the real launcher and libperl,
// run as processes, compared with the same programs under the system perl, also with the
// system's Perl hidden. Each test has its own directory, which is also the TMPDIR of every
// program it runs.
#include "pack_test_support.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "libperl_prebind.h"
#include "md5.h"

namespace {

// ---------------------------------------------------------------------------------------
// Real programs against the system perl.

struct Program {
    std::string script;   // what perl runs, and the argv[0] the executable gets
    std::string cwd;      // where both run
};

// Packed once for the whole suite; each case runs in its own directory.
class RealPrograms : public PackTest {
protected:
    static void SetUpTestSuite() {
        suite_dir_ = make_temp_dir();
        fs::create_directory(suite_dir_ / "tmp");
    }
    static void TearDownTestSuite() { fs::remove_all(suite_dir_); }

    // Packed from where perl runs it, under the name perl is given, which is what the
    // script's __FILE__ then says.
    static fs::path packed(const Program& program) {
        const std::string script = fs::path(program.cwd) / program.script;
        auto it = packed_.find(script);
        if (it != packed_.end()) return it->second;
        const fs::path out = suite_dir_ / ("prog" + std::to_string(packed_.size()));
        const ProcessResult r = run_process(
            {FERRULE_BIN, "pack", program.script, "-o", out.string()}, {{"TMPDIR", (suite_dir_ / "tmp").string()}},
            {.program = {}, .input = {}, .cwd = program.cwd.empty() ? suite_dir_.string() : program.cwd});
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        return packed_[script] = out;
    }

    // Runs the program under perl and packed (plainly, and with the system's Perl hidden)
    // and expects the same output, messages and status.
    void expect_same(const Program& program, const std::vector<std::string>& args, const std::string& input = {}) {
        const fs::path exe = packed(program);
        const std::string cwd = program.cwd.empty() ? dir_.string() : program.cwd;
        const Environment environment = {{"TMPDIR", tmp().string()}};
        std::vector<std::string> perl_argv{"perl", program.script};
        perl_argv.insert(perl_argv.end(), args.begin(), args.end());
        const ProcessResult expected = run_process(perl_argv, environment, {.program = {}, .input = input, .cwd = cwd});

        std::vector<std::string> exe_argv{program.script};
        exe_argv.insert(exe_argv.end(), args.begin(), args.end());
        const ProcessResult plain = run_process(exe_argv, environment, {.program = exe.string(), .input = input, .cwd = cwd});
        std::vector<std::string> hidden_argv{HIDE_SYSTEM_PERL, exe.string()};
        hidden_argv.insert(hidden_argv.end(), exe_argv.begin(), exe_argv.end());
        const ProcessResult hidden = run_process(hidden_argv, environment, {.program = HIDE_SYSTEM_PERL, .input = input, .cwd = cwd});

        std::string what = program.script;
        for (const std::string& a : args) what += " " + a;
        for (const auto& [name, got] : {std::pair{"packed", &plain}, std::pair{"packed, system Perl hidden", &hidden}}) {
            EXPECT_EQ(got->out, expected.out) << what << " (" << name << ")\n" << describe(*got);
            EXPECT_EQ(got->err, expected.err) << what << " (" << name << ")";
            EXPECT_EQ(got->exit_status, expected.exit_status) << what << " (" << name << ")";
        }
    }

    static inline fs::path suite_dir_;
    static inline std::map<std::string, fs::path> packed_;
};

TEST_F(RealPrograms, XsModulesScript) {
    const Program program{"xs_modules.pl", EXAMPLES};
    expect_same(program, {}, R"({"words":["pear","apple","fig"],"numbers":[3,8,5,10]})");
    expect_same(program, {}, "{}");
    expect_same(program, {}, "not json");
}

TEST_F(RealPrograms, Perltidy) {
    write_file(dir_ / "messy.pl", "use strict;\nmy %h=(a=>1,b=>[1,2,3]);\nfor my $k(sort keys %h){print \"$k\\n\" if $h{$k}}\nsub f{my($x)=@_;return $x*2}\n");
    const Program program{"/usr/bin/perltidy", {}};
    expect_same(program, {"-st", "-se", "messy.pl"});
    expect_same(program, {"-st", "-se", "-i=2", "-ce", "-"}, read_file(dir_ / "messy.pl"));
    expect_same(program, {"-st", "-se", "missing-file.pl"});
    expect_same(program, {"--no-such-option"});
}

TEST_F(RealPrograms, Ack) {
    write_file(dir_ / "tree/a.pl", "my $needle = 1;\nprint 'hay';\n");
    write_file(dir_ / "tree/sub/b.pm", "package B;\n# Needle here too\n1;\n");
    write_file(dir_ / "tree/c.txt", "needle in text\n");
    const Program program{"/usr/bin/ack", {}};
    expect_same(program, {"--noenv", "--sort-files", "needle", "tree"});
    expect_same(program, {"--noenv", "--sort-files", "-i", "-c", "needle", "tree"});
    expect_same(program, {"--noenv", "--sort-files", "-f", "--perl", "tree"});
    expect_same(program, {"--noenv", "--no-such-option"});
    expect_same(program, {"--noenv", "needle", "no-such-dir"});
}

// The control for the comparisons above: where the system's Perl is hidden, an executable
// without its own libperl finds none (FERRULE_LIBPERL names the hidden file), while the same
// with one runs.
TEST_F(PackTest, HidingTheSystemPerlIsEffective) {
    write_file(dir_ / "hello.pl", "print qq{hello\\n};\n");
    for (const auto& [option, works] : {std::pair{"--no-libperl", false}, std::pair{"--no-scan", true}}) {
        const fs::path exe = pack({option, (dir_ / "hello.pl").string()});
        const Environment environment = {{"TMPDIR", tmp().string()}, {"FERRULE_LIBPERL", SYSTEM_LIBPERL}};
        EXPECT_EQ(run(exe, {}, environment).out, "hello\n") << option;
        const ProcessResult hidden = run_process({HIDE_SYSTEM_PERL, exe.string(), "hello"}, environment,
                                                 {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = dir_.string()});
        EXPECT_EQ(hidden.exit_status == 0, works) << option << "\n" << describe(hidden);
        EXPECT_EQ(hidden.out, works ? "hello\n" : "") << option;
    }
}

// Pod::Usage reads the POD of the file $0 names; in a packed program no such file exists
// (the executable runs elsewhere), so the set-up code gives pod2usage a copy of the script.
TEST_P(BothIncHooks, PodUsageFindsTheScriptsDocumentation) {
    fs::create_directory(dir_ / "src");
    fs::copy_file(fs::path(FIXTURES) / "pod_usage.pl", dir_ / "src/pod_usage.pl");
    const fs::path exe = pack({(dir_ / "src/pod_usage.pl").string()});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--bogus"}, {"--man"}, {}, {"a", "b"}}) {
        std::vector<std::string> argv{"pod_usage.pl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> perl_argv = argv;
        perl_argv.insert(perl_argv.begin(), "perl");
        const ProcessResult expected = run_process(perl_argv, {}, {.program = {}, .input = {}, .cwd = (dir_ / "src").string()});
        const ProcessResult got = run_process(argv, {{"TMPDIR", tmp().string()}},
                                              {.program = exe.string(), .input = {}, .cwd = dir_.string()});
        EXPECT_EQ(got.out, expected.out) << describe(got);
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.exit_status, expected.exit_status);
    }
}

// ---------------------------------------------------------------------------------------
// How a packed script sees itself and its modules.

TEST_P(BothIncHooks, FileNamesDataSectionsAndMessagesMatchPerl) {
    // Script and modules side by side, so that perl -I. names them as the bundle does.
    fs::copy_file(fs::path(FIXTURES) / "behaviour.pl", dir_ / "behaviour.pl");
    fs::copy(fs::path(FIXTURES) / "lib", dir_, fs::copy_options::recursive);
    const fs::path exe = pack({"-x", "-I", dir_.string(), "behaviour.pl"});
    const ProcessResult expected = run_process({"perl", "-I.", "behaviour.pl"}, {}, {.program = {}, .input = {}, .cwd = dir_.string()});
    ASSERT_EQ(expected.exit_status, 0) << describe(expected);

    // Run from a directory without the modules: everything comes from the bundle.
    const std::vector<std::string> argv{"behaviour.pl"};
    const ProcessResult got = run_process(argv, {{"TMPDIR", tmp().string()}}, {.program = exe.string(), .input = {}, .cwd = tmp().string()});
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, expected.err);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_NE(got.out.find("module in INC: a file\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("script data: script data one|script data two\n"), std::string::npos) << got.out;
}

TEST_P(BothIncHooks, ProgramSeesOnlyTheBundleUnlessToldOtherwise) {
    const std::string script = std::string(FIXTURES) + "/runtime_require.pl";
    // Text::Wrap is loaded under a name computed at run time: no compile or scan finds it.
    const ProcessResult alone = run(pack({script}, "alone"), {"Text::Wrap"});
    EXPECT_NE(alone.exit_status, 0);
    EXPECT_NE(alone.err.find("Can't locate Text/Wrap.pm in @INC"), std::string::npos) << alone.err;

    const ProcessResult system_inc = run(pack({"--system-inc", script}, "system_inc"), {"Text::Wrap"});
    EXPECT_EQ(system_inc.exit_status, 0) << describe(system_inc);
    EXPECT_NE(system_inc.out.find("loaded Text::Wrap from /"), std::string::npos) << system_inc.out;

    for (const auto& [name, option] : {std::pair{"run", std::vector<std::string>{"-x", "--xargs=Text::Wrap"}},
                                       std::pair{"module", std::vector<std::string>{"-M", "Text::Wrap"}}}) {
        std::vector<std::string> args = option;
        args.push_back(script);
        const ProcessResult bundled = run(pack(args, name), {"Text::Wrap"});
        // %INC names the module's copy in the bundle's module tree.
        EXPECT_TRUE(bundled.out.starts_with("loaded Text::Wrap from " + tmp().string() + "/kvt-"))
            << name << "\n" << describe(bundled);
        EXPECT_TRUE(bundled.out.ends_with("/Text/Wrap.pm\n")) << bundled.out;
    }
}

// A module the static scan finds but the compile does not load is loaded apart from the
// compile, with the directories the script added to @INC: here it lies in the script's
// `use lib` directory, and loading it is what finds the module it requires under a computed
// name (the scan cannot), which the packed program then has.
TEST_F(PackTest, FoundModulesLoadWithTheDirectoriesTheScriptAdded) {
    write_file(
        dir_ / "app.pl",
        "use FindBin;\nuse lib \"$FindBin::Bin/mylib\";\n"
        "require Found::Later if @ARGV;\nprint Text::Abbrev::abbrev('ab')->{a}, qq{\\n} if @ARGV;\n");
    write_file(
        dir_ / "mylib/Found/Later.pm",
        "package Found::Later;\nmy $name = join '::', 'Text', 'Abbrev';\neval \"require $name; 1\" or die $@;\n1;\n");
    const fs::path exe = pack({"app.pl"});
    const ProcessResult r = run(exe, {"go"});
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.out, "ab\n");
}

// Loading bundled modules writes nothing to disk: perl's own reading of a module's %INC
// value, as the require ends, gives the module's name. Code that reads the value later
// gets the module's file in the module tree, written then (and found, by later starts).
TEST_P(BothIncHooks, LoadingModulesWritesNoTreeUntilTheirPathIsAskedFor) {
    write_file(
        dir_ / "loads.pl",
        "use Text::Wrap; use File::Spec;\n"
        "print Text::Wrap::wrap('', '', 'a b'), \"\\n\";\n"
        "print \"at $INC{'Text/Wrap.pm'}\\n\" if @ARGV;\n"
        "print defined &Ferrule::Setup::write_tree ? \"written now\\n\" : \"found\\n\" if @ARGV;\n");
    const fs::path exe = pack({(dir_ / "loads.pl").string()});
    const auto files_named = [&](const std::string& name) {
        std::size_t found = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tmp()))
            if (entry.path().filename() == name) ++found;
        return found;
    };
    const ProcessResult quiet = run(exe);
    EXPECT_EQ(quiet.out, "a b\n") << describe(quiet);
    EXPECT_EQ(files_named("Wrap.pm"), 0u) << "a module tree was written";

    const ProcessResult asked = run(exe, {"where"});
    EXPECT_EQ(asked.exit_status, 0) << describe(asked);
    ASSERT_TRUE(asked.out.starts_with("a b\nat " + tmp().string() + "/")) << describe(asked);
    ASSERT_TRUE(asked.out.ends_with("\nwritten now\n")) << describe(asked);
    const std::size_t at = asked.out.find("at ") + 3;
    const std::string path = asked.out.substr(at, asked.out.find('\n', at) - at);
    EXPECT_TRUE(path.ends_with("/Text/Wrap.pm")) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;

    // Once written, the module's file there is found without compiling the code that writes.
    const ProcessResult again = run(exe, {"where"});
    EXPECT_EQ(again.out, "a b\nat " + path + "\nfound\n") << describe(again);
}

// Many modules run `pop @INC if $INC[-1] eq '.'` as they load: comparing the @INC object with
// a string that cannot be a path needs no module tree. Compared with its own path, it is
// equal. Once the tree is on disk, its path (here in perl's message for a module it cannot
// find) comes without compiling the code that writes it, and the tree is not written again;
// all this makes no sound under -w.
TEST_P(BothIncHooks, ComparingTheIncObjectNeedsNoTree) {
    write_file(
        dir_ / "compares.pl",
        "#!/usr/bin/perl -w\n"
        "use Text::Wrap;\n"
        "BEGIN {  # as modules do it, while the program compiles\n"
        "my $mode = shift // '';\n"
        "print join(' ', $INC[-1] eq '.' ? 'eq' : 'ne', '.' ne $INC[0] ? 'ne' : 'eq',\n"
        "    scalar(grep { $_ ne '.' } @INC), $INC[0] eq 7 ? 'eq' : 'ne'), \"\\n\";\n"
        "if ($mode eq 'path') {\n"
        "    my $path = \"$INC[0]\";\n"
        "    print join(' ', map { $_ ? 1 : 0 } $INC[0] eq $path, $path eq $INC[0], $INC[0] ne $path,\n"
        "        $INC[0] eq \"$path/x\", $INC[0] eq $INC[0]), \"\\n\";\n"
        "}\n"
        "if ($mode eq 'missing') {\n"
        "    eval { require Not::Bundled::Here };\n"
        "    print $@ =~ /\\(\\@INC contains: (\\S+)\\)/ ? \"listed $1\\n\" : \"unexpected: $@\";\n"
        "    print defined &Ferrule::Setup::write_tree ? \"tree code compiled\\n\" : \"tree code not compiled\\n\";\n"
        "}\n"
        "}\n");
    const fs::path exe = pack({(dir_ / "compares.pl").string()});
    const auto markers = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(tmp()))
            if (entry.path().filename() == ".complete") found.push_back(entry.path());
        return found;
    };
    const ProcessResult compared = run(exe);
    EXPECT_EQ(compared.out, "ne ne 1 ne\n") << describe(compared);
    EXPECT_TRUE(markers().empty()) << "a module tree was written";

    const ProcessResult path = run(exe, {"path"});
    EXPECT_EQ(path.out, "ne ne 1 ne\n1 1 0 0 1\n") << describe(path);
    const std::vector<fs::path> written = markers();
    ASSERT_EQ(written.size(), 1u);
    const auto when = fs::last_write_time(written[0]);

    const ProcessResult missing = run(exe, {"missing"});
    EXPECT_EQ(missing.out, "ne ne 1 ne\nlisted " + written[0].parent_path().string() +
                               "\ntree code not compiled\n")
        << describe(missing);
    EXPECT_EQ(missing.err, "") << "under -w";
    EXPECT_EQ(markers(), written);
    EXPECT_EQ(fs::last_write_time(written[0]), when);
}

// --static-perl: the launcher has the Perl library linked in. The program carries none,
// writes none to disk and loads none; XS modules bind to the launcher's own; the output is
// perl's.
TEST_P(BothIncHooks, StaticPerlLauncherCarriesAndWritesNoPerlLibrary) {
    const fs::path static_launcher = fs::path(FERRULE_BIN).parent_path() / "ferrule-launcher-static";
    if (!fs::exists(static_launcher)) GTEST_SKIP() << "no " << static_launcher << " (built only where libperl.a is installed)";
    const std::pair<std::string, std::string> programs[] = {
        {"hello.pl", "print qq{hello\\n};\n"},
        {"xs.pl", "use POSIX (); use List::Util qw(sum); use Data::Dumper;\n"
                  "$Data::Dumper::Indent = 0; $Data::Dumper::Useperl = 0;\n"
                  "print POSIX::floor(2.5), ' ', sum(1, 2), ' ', Dumper([1, {a => 2}]), qq{\\n};\n"},
    };
    for (const auto& [name, text] : programs) {
        write_file(dir_ / name, text);
        const ProcessResult expected = run_process({"perl", name}, {}, {.program = {}, .input = {}, .cwd = dir_.string()});
        const fs::path exe = pack({"--static-perl", name}, name + ".exe");
        fs::remove_all(tmp());
        fs::create_directory(tmp());
        // With the system's libperl and Perl directories hidden: no library to fall back to.
        const ProcessResult r = run_process({HIDE_SYSTEM_PERL, exe.string(), exe.filename().string()},
                                            {{"TMPDIR", tmp().string()}},
                                            {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = dir_.string()});
        EXPECT_EQ(r.out, expected.out) << name << "\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        const ProcessResult list = ferrule(dir_, {"list", exe.string()});
        EXPECT_EQ(list.out.find("libperl.so"), std::string::npos) << list.out;
        std::size_t libraries_on_disk = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tmp()))
            if (entry.path().filename().string().starts_with("libperl")) ++libraries_on_disk;
        EXPECT_EQ(libraries_on_disk, 0u) << name;
        if (name == "hello.pl") {
            EXPECT_TRUE(fs::is_empty(tmp())) << "a pure-Perl program wrote to disk";
        }
    }
    const ProcessResult both = ferrule(dir_, {"pack", "--static-perl", "--libperl", "x.so", "hello.pl", "-o", "x"});
    EXPECT_EQ(both.exit_status, 2) << describe(both);
}

// ---------------------------------------------------------------------------------------
// Options and configuration entries.

TEST_F(PackTest, ConfigurationOptionsReachTheProgram) {
    const std::string facts = std::string(FIXTURES) + "/facts.pl";
    write_file(dir_ / "readme.txt", "bundled notes\n");
    const fs::path exe = pack({"--product-version", "1.2.3.4", "--copyright", "(c) Us", "--caption", "Tool",
                               "--suffix", "rc1", "--info", "company=Acme", "--taint", "-a",
                               (dir_ / "readme.txt").string() + "=notes/readme.txt", facts});
    const ProcessResult r = run(exe, {"data"});
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.out, "build=4,caption=Tool,company=Acme,copyright=(c) Us,major=1,minor=2,release=3,suffix=rc1\n"
                     "taint=1\ndata=bundled notes\ninc=hook\n") << describe(r);
    const ProcessResult path = run(exe, {"path"});
    EXPECT_NE(path.out.find("path ok: bundled notes\n"), std::string::npos) << describe(path);

    const ProcessResult plain = run(pack({facts}, "plain"));
    EXPECT_EQ(plain.out, "taint=0\ninc=hook\n") << describe(plain);
    const ProcessResult shebang = run(pack({std::string(FIXTURES) + "/taint.pl"}, "shebang"));
    EXPECT_EQ(shebang.out, "taint=1\n") << describe(shebang);
}

// --debug carries perl5db.pl and what it loads: the debugger starts from the bundle alone.
TEST_F(PackTest, DebuggerComesFromTheBundle) {
    write_file(dir_ / "dbg.pl", "print defined &DB::DB ? qq{under the debugger\\n} : qq{plain\\n};\n");
    const fs::path exe = pack({"--debug=NonStop=1 noTTY=1", (dir_ / "dbg.pl").string()});
    const ProcessResult r = run_process({HIDE_SYSTEM_PERL, exe.string(), "dbg"}, {{"TMPDIR", tmp().string()}},
                                        {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = dir_.string()});
    EXPECT_EQ(r.out, "under the debugger\n") << describe(r);
    EXPECT_EQ(r.err.find("Retrying without debugging"), std::string::npos) << r.err;
}

// --tmpdir fixes where the executable writes, whatever TMPDIR says.
TEST_F(PackTest, TmpdirOptionDecidesWhereFilesGo) {
    const fs::path custom = dir_ / "custom";
    fs::create_directory(custom);
    const fs::path exe = pack({"--tmpdir", custom.string(), std::string(EXAMPLES) + "/xs_modules.pl"});
    const ProcessResult r = run(exe, {}, {}, "{}");
    EXPECT_EQ(r.exit_status, 3) << describe(r);
    EXPECT_TRUE(files_below(tmp()).empty());
    const fs::path base = custom / ("kvt-" + std::string(getpwuid(geteuid())->pw_name));
    const std::string carried = ferrule::pack::prebind_library(read_file(SYSTEM_LIBPERL)).bytes;
    EXPECT_TRUE(fs::is_regular_file(base / ferrule::pack::md5_hex(carried) / "libperl.so"));
}

TEST_F(PackTest, EntriesFollowTheOptions) {
    fs::copy_file(std::string(FIXTURES) + "/facts.pl", dir_ / "facts.pl");
    const std::string facts = "facts.pl";
    const fs::path exe = pack({"--clean", "--dependent", "--debug=NonStop", "--tmpdir", "/var/tmp",
                               "--runlib", "lib", "--use", "one.bundle", "--no-libperl", facts});
    const ProcessResult list = ferrule(dir_, {"list", exe.string()});
    ASSERT_EQ(list.exit_status, 0) << describe(list);
    for (const std::string name : {"*CLEAN", "*DEPENDENT", "*DEBUG", "*TMPDIR", "*RUNLIB", "*USE",
                                   "*SETUP", "*SCRIPTNAME", "facts.pl", "perl5db.pl"}) {
        EXPECT_NE(list.out.find(name + "\n"), std::string::npos) << name << "\n" << list.out;
    }
    for (const std::string name : {"libperl.so", "perl.md5", "*TAINT", "*"}) {
        EXPECT_EQ(("\n" + list.out).find("\n" + name + "\n"), std::string::npos) << name;
    }
    const std::pair<std::string, std::string> contents[] = {
        {"*SCRIPTNAME", "facts.pl"}, {"*DEBUG", "NonStop"}, {"*TMPDIR", "/var/tmp"},
        {"*RUNLIB", "lib"}, {"*USE", std::string("one.bundle\0\0", 12)}};
    for (const auto& [name, data] : contents) {
        EXPECT_EQ(ferrule(dir_, {"cat", exe.string(), name}).out, data) << name;
    }
}

// The Perl library is carried pre-bound, or with --no-prebind as it is: the two run a
// program with XS modules alike, each from its own copy in the cache, named by the MD5 of
// the bytes carried ("perl.md5"), so that the two copies never share a file.
TEST_F(PackTest, CarriedLibraryPreBoundOrUnchanged) {
    write_file(dir_ / "xs.pl", R"(use strict;
use POSIX ();
use List::Util qw(sum first);
use Data::Dumper;
$Data::Dumper::Sortkeys = 1;
$Data::Dumper::Indent = 1;
print sum(1 .. 10), ' ', (first { $_ > 3 } 1 .. 9), ' ', POSIX::floor(2.7), ' ',
    POSIX::strftime('%Y-%m-%d', gmtime(86400)), "\n";
print Data::Dumper->new([{list => [1, 'two'], text => "x\ty"}])->Dumpxs;
open my $maps, '<', '/proc/self/maps' or die "maps: $!";
my ($library) = grep { m{/libperl[^/]*$} } map { (split ' ', $_, 6)[5] // '' } <$maps>;
print $library =~ m{/([0-9a-f]{32})/libperl\.so\n$} ? "libperl from $1\n" : "libperl from $library";
)");
    const std::string common = "55 4 2 1970-01-02\n"
                               "$VAR1 = {\n"
                               "  'list' => [\n"
                               "    1,\n"
                               "    'two'\n"
                               "  ],\n"
                               "  'text' => 'x\ty'\n"
                               "};\n";
    const std::string system_library = read_file(SYSTEM_LIBPERL);
    const ferrule::pack::PrebindResult prebound = ferrule::pack::prebind_library(system_library);
    ASSERT_EQ(prebound.problem, "");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const std::string* carried;
        const char* note;  // what -v says about the library
    } cases[] = {
        {"pre-bound", {}, &prebound.bytes, "note: pre-bound "},
        {"--no-prebind", {"--no-prebind"}, &system_library, nullptr},
    };
    std::set<std::string> digests;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"pack", "-v", "-o", (dir_ / "xs").string(), "xs.pl"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult packed = ferrule(dir_, args);
        ASSERT_EQ(packed.exit_status, 0) << describe(packed);
        if (c.note != nullptr) {
            EXPECT_NE(packed.err.find(c.note), std::string::npos) << packed.err;
        } else {
            EXPECT_EQ(packed.err.find("pre-bound"), std::string::npos) << packed.err;
        }
        const std::string library = ferrule(dir_, {"cat", (dir_ / "xs").string(), "libperl.so"}).out;
        const std::string digest = ferrule(dir_, {"cat", (dir_ / "xs").string(), "perl.md5"}).out;
        EXPECT_TRUE(library == *c.carried);
        EXPECT_EQ(digest, ferrule::pack::md5_hex(library));
        digests.insert(digest);
        const ProcessResult r = run(dir_ / "xs");
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(r.out, common + "libperl from " + digest + "\n") << describe(r);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(digests.size(), 2u);
    EXPECT_FALSE(prebound.bytes == system_library);
    // Both copies stay in the cache, side by side.
    const fs::path base = tmp() / ("kvt-" + std::string(getpwuid(geteuid())->pw_name));
    for (const std::string& digest : digests) EXPECT_TRUE(fs::is_regular_file(base / digest / "libperl.so")) << digest;
}

// The launcher comes first in the lookup order: a symbol of the Perl library that it
// defined too would win over the library's own for the references pre-binding leaves, and
// lose for those it rewrites. It defines none.
TEST(PrebindAndLauncher, TheLauncherDefinesNoSymbolOfThePerlLibrary) {
    const std::set<std::string> launcher =
        ferrule::pack::defined_symbols(read_file(fs::path(FERRULE_BIN).parent_path() / "ferrule-launcher"));
    const std::set<std::string> library = ferrule::pack::defined_symbols(read_file(SYSTEM_LIBPERL));
    ASSERT_TRUE(launcher.contains("main") && launcher.contains("load_libperl"));
    ASSERT_TRUE(library.contains("Perl_newSV") && library.contains("PL_revision"));
    for (const std::string& name : launcher) EXPECT_FALSE(library.contains(name)) << name;
}

TEST_F(PackTest, CarriedLibraryAndItsChecksum) {
    const fs::path exe = pack({std::string(FIXTURES) + "/taint.pl"});
    const std::string library = ferrule::pack::prebind_library(read_file(SYSTEM_LIBPERL)).bytes;
    EXPECT_TRUE(ferrule(dir_, {"cat", exe.string(), "libperl.so"}).out == library);
    EXPECT_EQ(ferrule(dir_, {"cat", exe.string(), "perl.md5"}).out, ferrule::pack::md5_hex(library));

    // Without the library the launcher finds one through FERRULE_LIBPERL.
    const fs::path bare = pack({"--no-libperl", std::string(FIXTURES) + "/taint.pl"}, "bare");
    // The compressed library is over a megabyte.
    EXPECT_LT(fs::file_size(bare) + 1000000, fs::file_size(exe));
    const ProcessResult r = run(bare, {}, {{"FERRULE_LIBPERL", SYSTEM_LIBPERL}});
    EXPECT_EQ(r.out, "taint=1\n") << describe(r);
    // And without it, the system's library by its name, wherever the machine keeps it.
    const ProcessResult found = run(bare, {}, {{"-FERRULE_LIBPERL", ""}, {"PATH", "/nonexistent"}});
    EXPECT_EQ(found.out, "taint=1\n") << describe(found);
}

TEST_F(PackTest, SameInputsGiveTheSameBytes) {
    const std::string script = std::string(EXAMPLES) + "/xs_modules.pl";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--compress=9", "--scramble"}, {"--no-compress"}}) {
        std::vector<std::string> args = options;
        args.push_back(script);
        const fs::path first = pack(args, "first");
        const fs::path second = pack(args, "second");
        EXPECT_TRUE(read_file(first) == read_file(second));
        const ProcessResult r = run(second, {}, {}, "{}");
        EXPECT_NE(r.out.find("sum=0 max=none"), std::string::npos) << describe(r);
    }
    // An envelope is random by design, and the program still runs.
    std::vector<std::string> args = {"--envelope", script};
    const fs::path first = pack(args, "first");
    const fs::path second = pack(args, "second");
    EXPECT_FALSE(read_file(first) == read_file(second));
    EXPECT_NE(run(second, {}, {}, "{}").out.find("sum=0 max=none"), std::string::npos);
}

// A shared bundle built with --shared serves its modules to programs packed with --use:
// pure-Perl ones through its "*PROVIDE" list, XS ones through its "*DLMAP".
TEST_P(BothIncHooks, SharedBundlesServeTheirModules) {
    for (const std::string module : {"Text::Abbrev", "List::Util"}) {
        const fs::path bundle = pack({"--shared", module}, "lib.bundle");
        const ProcessResult list = ferrule(dir_, {"list", bundle.string()});
        const bool xs = module == "List::Util";
        EXPECT_EQ(list.out.find("*PROVIDE\n") != std::string::npos, !xs) << list.out;
        EXPECT_EQ(list.out.find("*DLMAP\n") != std::string::npos, xs) << list.out;

        const fs::path exe = pack({"-M", module, "--use", "lib.bundle", "--runlib", ".",
                                   std::string(FIXTURES) + "/runtime_require.pl"});
        const std::string file = module == "Text::Abbrev" ? "Text/Abbrev.pm" : "List/Util.pm";
        const ProcessResult own = ferrule(dir_, {"cat", exe.string(), file});
        EXPECT_EQ(own.exit_status, 1) << module << " is left to the shared bundle";
        const ProcessResult r = run(exe, {module});
        // Not in the program's own module tree: %INC keeps the module's name.
        EXPECT_EQ(r.out, "loaded " + module + " from " + file + "\n") << describe(r);

        fs::remove(bundle);
        EXPECT_NE(run(exe, {module}).exit_status, 0) << "runs only with its shared bundle";
    }
}

// ---------------------------------------------------------------------------------------
// Shared objects on disk, and nothing left behind.

TEST_F(PackTest, CleanRunLeavesNothingBehind) {
    const fs::path exe = pack({"--clean", std::string(EXAMPLES) + "/xs_modules.pl"});
    const ProcessResult r = run(exe, {}, {}, R"({"words":["a"]})");
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("md5=0cc175b9c0f1b6a831c399e269772661"), std::string::npos) << r.out;
    EXPECT_TRUE(files_below(tmp()).empty());
}

TEST_F(PackTest, SharedObjectsAreWrittenOnceUnderTheirDigest) {
    const fs::path exe = pack({std::string(EXAMPLES) + "/xs_modules.pl"});
    ASSERT_EQ(run(exe, {}, {}, "{}").exit_status, 3);
    const std::string util = ferrule(dir_, {"cat", exe.string(), "auto/List/Util/Util.so"}).out;
    ASSERT_FALSE(util.empty());
    const fs::path base = tmp() / ("kvt-" + std::string(getpwuid(geteuid())->pw_name));
    const fs::path placed = base / ferrule::pack::md5_hex(util) / "Util.so";
    ASSERT_TRUE(fs::is_regular_file(placed));
    EXPECT_TRUE(read_file(placed) == util);
    struct stat st {};
    ASSERT_EQ(stat(placed.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    for (const fs::path& p : files_below(base)) EXPECT_EQ(p.string().find(".tmp"), std::string::npos) << p;

    // A second run reuses the file (a changed time would show a rewrite).
    const auto written = fs::last_write_time(placed);
    ASSERT_EQ(run(exe, {}, {}, "{}").exit_status, 3);
    EXPECT_EQ(fs::last_write_time(placed), written);
}

// A module that finds its data in a File::ShareDir-style share directory through @INC: the
// directory travels in the bundle and is written once, under its digest, at the end of @INC.
TEST_F(PackTest, ShareDirectoriesTravelWithTheirModules) {
    const fs::path share = fs::path(FIXTURES) / "share";
    const fs::path exe = pack({"-I", (share / "lib").string(), (share / "greet.pl").string()});
    for (int run_number = 1; run_number <= 2; ++run_number) {
        const ProcessResult r = run(exe);
        EXPECT_EQ(r.out, "hello from the share directory\n") << describe(r);
    }
    std::vector<fs::path> markers;
    for (const fs::path& p : files_below(tmp())) {
        EXPECT_EQ(p.string().find(".tmp"), std::string::npos) << p;
        if (p.filename() == ".complete") markers.push_back(p);
    }
    EXPECT_EQ(markers.size(), 1u);

    const fs::path clean = pack({"--clean", "-I", (share / "lib").string(), (share / "greet.pl").string()}, "clean");
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    EXPECT_EQ(run(clean).out, "hello from the share directory\n");
    EXPECT_TRUE(files_below(tmp()).empty());
}

// Modules that find their files through __FILE__: My::Phrases reads My/Phrases/words.txt
// (its own directory), My::Beside a file beside it in My/. Both travel by default; the
// modules with such files run from the bundle's module tree, written once to disk under its
// digest; the sources are gone when the programs run, and the system's Perl is hidden too.
TEST_P(BothIncHooks, ModulesFindTheFilesBesideThemThroughFile) {
    const fs::path src = dir_ / "src";
    fs::copy(fs::path(FIXTURES) / "module_data", src, fs::copy_options::recursive);
    const std::string lib = (src / "lib").string();
    const std::string script = (src / "phrases.pl").string();
    const ProcessResult expected = run_process({"perl", "-I", lib, script}, {}, {.program = {}, .input = {}, .cwd = dir_.string()});
    ASSERT_EQ(expected.exit_status, 0) << describe(expected);
    ASSERT_EQ(expected.out, "words from the module tree\na file beside the module\n");

    const fs::path exe = pack({"-I", lib, script}, "with");
    const fs::path clean = pack({"--clean", "-I", lib, script}, "clean");
    fs::remove_all(src);

    fs::file_time_type written{};
    for (int run_number = 1; run_number <= 2; ++run_number) {
        const ProcessResult plain = run(exe);
        const ProcessResult hidden = run_process({HIDE_SYSTEM_PERL, exe.string(), "with"}, {{"TMPDIR", tmp().string()}},
                                                 {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = dir_.string()});
        for (const ProcessResult* got : {&plain, &hidden}) {
            EXPECT_EQ(got->out, expected.out) << "run " << run_number << "\n" << describe(*got);
            EXPECT_EQ(got->err, expected.err) << "run " << run_number;
            EXPECT_EQ(got->exit_status, 0) << "run " << run_number;
        }
        std::vector<fs::path> copies;
        for (const fs::path& p : files_below(tmp())) {
            EXPECT_EQ(p.string().find(".tmp"), std::string::npos) << p;
            if (p.filename() == "Phrases.pm" || p.filename() == "Beside.pm") copies.push_back(p);
        }
        ASSERT_EQ(copies.size(), 2u) << "one tree, holding both modules";
        EXPECT_EQ(copies[0].parent_path(), copies[1].parent_path());
        // The second run reuses the tree (a changed time would show a rewrite).
        if (run_number == 1) written = fs::last_write_time(copies[0]);
        else EXPECT_EQ(fs::last_write_time(copies[0]), written);
    }
    // Only the modules with files beside them have an absolute __FILE__; every %INC value
    // reads as the module's copy in the tree.
    EXPECT_EQ(run(exe, {"names"}).out,
              expected.out + "Text::Abbrev: a copy on disk\nMy::Phrases: My/Phrases/words.txt beside it\n");

    fs::remove_all(tmp());
    fs::create_directory(tmp());
    EXPECT_EQ(run(clean).out, expected.out);
    EXPECT_TRUE(files_below(tmp()).empty());
}

// A digest directory that another user could have planted (writable by others) is never
// used, nor is a file in it that is not ours: the program still runs, from an in-memory file
// or from a fresh copy that replaces the foreign one.
TEST_F(PackTest, PlantedSharedObjectsAreRefused) {
    const fs::path exe = pack({std::string(EXAMPLES) + "/xs_modules.pl"});
    const std::string util = ferrule(dir_, {"cat", exe.string(), "auto/List/Util/Util.so"}).out;
    const fs::path base = tmp() / ("kvt-" + std::string(getpwuid(geteuid())->pw_name));
    const fs::path digest_dir = base / ferrule::pack::md5_hex(util);
    // Not an ELF file at all: loading it would fail loudly.
    write_file(digest_dir / "Util.so", "planted");
    auto expect_runs = [&](const std::string& what) {
        const ProcessResult r = run(exe, {}, {}, R"({"numbers":[1,2]})");
        EXPECT_EQ(r.exit_status, 3) << what << "\n" << describe(r);
        EXPECT_NE(r.out.find("sum=3 max=2"), std::string::npos) << what << "\n" << describe(r);
    };

    ASSERT_EQ(chmod(digest_dir.c_str(), 0777), 0);
    expect_runs("world-writable directory");
    EXPECT_EQ(read_file(digest_dir / "Util.so"), "planted");

    ASSERT_EQ(chmod(digest_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown((digest_dir / "Util.so").c_str(), 65534, 65534), 0);
    expect_runs("file of another user");
    struct stat st {};
    ASSERT_EQ(stat((digest_dir / "Util.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(read_file(digest_dir / "Util.so") == util) << "the foreign file is replaced by the bundle's";
}

// YAML::XS needs libyaml, which is not part of the base system: it travels in the bundle
// and is loaded before the module, also where the system's copy is hidden.
TEST_F(PackTest, LibrariesAnXsModuleNeedsTravelWithIt) {
    const std::string script = std::string(FIXTURES) + "/yaml_xs.pl";
    const fs::path exe = pack({script});
    const ProcessResult list = ferrule(dir_, {"list", exe.string()});
    EXPECT_NE(list.out.find("shlib/libyaml-0.so.2\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("shlib/libc.so"), std::string::npos) << list.out;

    const ProcessResult expected = run_process({"perl", script}, {});
    ASSERT_EQ(expected.exit_status, 0) << describe(expected);
    const ProcessResult hidden = run_process(
        {HIDE_SYSTEM_PERL, "--hide", "/usr/lib/x86_64-linux-gnu/libyaml-0.so.2", exe.string(), "yaml_xs.pl"},
        {{"TMPDIR", tmp().string()}}, {.program = HIDE_SYSTEM_PERL, .input = {}, .cwd = dir_.string()});
    EXPECT_EQ(hidden.out, expected.out) << describe(hidden);
    EXPECT_EQ(hidden.err, expected.err);
    EXPECT_EQ(hidden.exit_status, 0);
}

TEST_F(PackTest, UnusableTemporaryDirectoryFallsBackToMemory) {
    const fs::path exe = pack({"--no-libperl", std::string(EXAMPLES) + "/xs_modules.pl"});
    // TMPDIR under a regular file: no directory can be made there.
    write_file(dir_ / "not-a-dir", "");
    const ProcessResult r = run(exe, {}, {{"FERRULE_LIBPERL", SYSTEM_LIBPERL}, {"TMPDIR", (dir_ / "not-a-dir/tmp").string()}}, R"({"numbers":[4]})");
    EXPECT_EQ(r.exit_status, 3) << describe(r);
    EXPECT_NE(r.out.find("sum=4 max=4"), std::string::npos) << describe(r);
    // The launcher says once that it cannot make the directory; the program says the rest.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_TRUE(r.err.ends_with("done with 0 words\n")) << r.err;
}

// A temporary directory mounted noexec takes the files but cannot run them: the shared
// objects are loaded from in-memory files instead.
TEST_F(PackTest, NoexecTemporaryDirectoryFallsBackToMemory) {
    const fs::path exe = pack({"--no-libperl", std::string(EXAMPLES) + "/xs_modules.pl"});
    // The library comes from outside the noexec directory (the system's copy is hidden).
    fs::create_directories(dir_ / "lib");
    fs::copy_file(SYSTEM_LIBPERL, dir_ / "lib/libperl.so");
    const fs::path noexec = dir_ / "noexec";
    fs::create_directory(noexec);
    const ProcessResult r = run_process(
        {HIDE_SYSTEM_PERL, "--noexec", noexec.string(), exe.string(), "xs_modules.pl"},
        {{"TMPDIR", noexec.string()}, {"FERRULE_LIBPERL", (dir_ / "lib/libperl.so").string()}},
        {.program = HIDE_SYSTEM_PERL, .input = R"({"numbers":[5,6]})", .cwd = dir_.string()});
    EXPECT_EQ(r.exit_status, 3) << describe(r);
    EXPECT_NE(r.out.find("sum=11 max=6"), std::string::npos) << describe(r);
}

// ---------------------------------------------------------------------------------------
// Modules that neither the compile nor Module::ScanDeps finds: found by the packer's own
// scan (fixtures/scan/scan_forms.pl, literal_names.pl) and by the companion rules of the
// modules that pick them at run time (the others). Each fixture is packed with the default
// options and runs, also with the system's Perl hidden, as under perl, in the fixture's
// directory (scan_forms.pl reads ./t/helper.pl from the disk there).

struct ScanCase {
    std::string name;
    std::string script;
    std::vector<std::string> args;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.script; }

class FoundAtRunTime : public RealPrograms, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(FoundAtRunTime, RunsAsUnderPerl) {
    const ScanCase& c = GetParam();
    expect_same({c.script, std::string(FIXTURES) + "/scan"}, c.args);
}

INSTANTIATE_TEST_SUITE_P(
    ScanAndCompanions, FoundAtRunTime,
    ::testing::Values(ScanCase{"LoadForms", "scan_forms.pl", {}},
                      ScanCase{"EncodingsAndDigests", "literal_names.pl", {}},
                      ScanCase{"TypesStandard", "types.pl", {}},
                      ScanCase{"DateTimeZonesAndLocales", "datetime.pl", {}},
                      ScanCase{"DbiDriver", "dbi_sqlite.pl", {}},
                      ScanCase{"UnicodeTables", "unicode_names.pl", {}},
                      ScanCase{"MojoliciousGet", "mojo_lite.pl", {"get", "/"}},
                      ScanCase{"MojoliciousTemplate", "mojo_lite.pl", {"get", "/page"}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// --encodings decides which of Encode's encoding modules a program has whose encodings are
// named only at run time: by default the single-byte code pages and UTF-16/32, not the CJK
// tables.
TEST_F(PackTest, EncodingsOptionDecidesWhichEncodingsTheProgramHas) {
    write_file(dir_ / "decode.pl", R"(use Encode ();
for my $name (@ARGV) {
    my $s = eval { Encode::decode($name, "\xa4\xa2") };
    print defined $s ? sprintf("%s %vX\n", $name, $s) : "$name unknown\n";
}
)");
    // iso-8859-1 and cp1252 are built into Encode itself; koi8-r is in Encode::Byte,
    // UTF-16LE in Encode::Unicode, euc-jp in Encode::JP, big5-eten in Encode::TW.
    const std::vector<std::string> names = {"iso-8859-1", "koi8-r", "UTF-16LE", "euc-jp", "big5-eten"};
    std::vector<std::string> perl_argv{"perl", (dir_ / "decode.pl").string()};
    perl_argv.insert(perl_argv.end(), names.begin(), names.end());
    std::map<std::string, std::string> decoded;  // what perl prints for each name
    {
        const ProcessResult r = run_process(perl_argv, {});
        ASSERT_EQ(r.exit_status, 0) << describe(r);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) decoded[line.substr(0, line.find(' '))] = line + "\n";
        ASSERT_EQ(decoded.size(), names.size()) << r.out;
        ASSERT_EQ(decoded["euc-jp"], "euc-jp 3042\n");
    }
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"default", {"iso-8859-1", "koi8-r", "UTF-16LE"}},
        {"none", {"iso-8859-1"}},
        {"all", {"iso-8859-1", "koi8-r", "UTF-16LE", "euc-jp", "big5-eten"}},
        {"euc-jp", {"iso-8859-1", "euc-jp"}},
        {"default,big5-eten", {"iso-8859-1", "koi8-r", "UTF-16LE", "big5-eten"}},
    };
    int number = 0;
    for (const auto& [option, known] : cases) {
        const fs::path exe = pack({"--encodings=" + option, (dir_ / "decode.pl").string()}, "decode" + std::to_string(++number));
        std::string expected;
        for (const std::string& name : names) expected += known.contains(name) ? decoded[name] : name + " unknown\n";
        const ProcessResult r = run(exe, names);
        EXPECT_EQ(r.out, expected) << "--encodings=" << option << "\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0);
    }
    const ProcessResult bad = ferrule(dir_, {"pack", "--encodings=klingon", (dir_ / "decode.pl").string(), "-o", "x"});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.err.find("--encodings: no encoding or Encode module 'klingon' here"), std::string::npos) << describe(bad);
}

// ---------------------------------------------------------------------------------------
// Failures of the packer: one line, exit status 1.

// What the static scan found in a file is kept per user, keyed by the file's bytes: a second
// pack gives the same executable, a changed module is read again, and a cache that is not
// safely this user's own, or is damaged, is never used.
TEST_F(PackTest, TheScanCacheIsReusedAndNeverTrustedBlindly) {
    write_file(dir_ / "app.pl", "use Scanned::Loader;\nprint Scanned::Loader::load(), qq{\\n};\n");
    // The program's modules; Scanned::Loader loads `module` in a way only the scan sees.
    const auto write_lib = [&](const std::string& module) {
        for (const char* name : {"First", "Second"}) {
            write_file(dir_ / "lib/Scanned" / (std::string(name) + ".pm"), "package Scanned::" + std::string(name) + ";\n1;\n");
        }
        write_file(dir_ / "lib/Scanned/Loader.pm", "package Scanned::Loader;\nsub load { my $ok = eval { require " +
                                                       module + "; 1 }; $ok ? '" + module + "' : 'none' }\n1;\n");
    };
    // Packs, takes the library away (what the program needs must come from the bundle) and
    // runs; returns the executable's bytes.
    const auto pack_and_run = [&](const std::string& module) {
        write_lib(module);
        const ProcessResult packed = ferrule(dir_, {"pack", "--only-loaded", "-I", "lib", "app.pl", "-o", "app"});
        EXPECT_EQ(packed.exit_status, 0) << describe(packed);
        fs::remove_all(dir_ / "lib");
        const ProcessResult r = run(dir_ / "app");
        EXPECT_EQ(r.out, module + "\n") << module << "\n" << describe(r);
        return read_file(dir_ / "app");
    };
    const fs::path cache = dir_ / "cache/ferrule/scan";
    const auto entries = [&] {
        std::vector<fs::path> found;
        if (fs::is_directory(cache))
            for (const auto& entry : fs::directory_iterator(cache)) found.push_back(entry.path());
        return found;
    };
    // A cache of the earlier single-file form is removed.
    write_file(dir_ / "cache/ferrule/scan.cache", "old");
    fs::permissions(dir_ / "cache", fs::perms::owner_all);
    fs::permissions(dir_ / "cache/ferrule", fs::perms::owner_all);

    const std::string first = pack_and_run("Scanned::First");
    ASSERT_FALSE(entries().empty());
    EXPECT_FALSE(fs::exists(dir_ / "cache/ferrule/scan.cache"));
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(pack_and_run("Scanned::First"), first) << "a pack from the cache differs";
    pack_and_run("Scanned::Second");  // the module changed: read again

    // Damaged entries are replaced; a directory others can write to is not used.
    fs::remove_all(cache);
    pack_and_run("Scanned::Second");
    const std::vector<fs::path> written = entries();
    ASSERT_FALSE(written.empty());
    for (const fs::path& entry : written) write_file(entry, "not a cache");
    pack_and_run("Scanned::Second");
    for (const fs::path& entry : written) EXPECT_NE(read_file(entry), "not a cache") << entry;
    fs::remove_all(cache);
    fs::permissions(cache.parent_path(), fs::perms::all);
    pack_and_run("Scanned::Second");
    EXPECT_TRUE(entries().empty()) << "written into a directory others can write to";
}

TEST_F(PackTest, FailuresAreOneLineAndExitOne) {
    write_file(dir_ / "script", "print 1;\n");
    write_file(dir_ / "broken.pl", "sub {\n");
    write_file(dir_ / "lib/Exits.pm", "print qq{side effect\\n};\nexit 3;\n");
    const std::string missing = std::string(FIXTURES) + "/missing_module.pl";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"pack", missing, "-o", "x"},
         "missing modules Also::Not::There, Not::Installed::Anywhere (add its directory with -I, or pack anyway with --allow-missing)"},
        {{"pack", "no-such.pl"}, "no script no-such.pl"},
        {{"pack", "-M", "No::Such", "script", "-o", "x"}, "missing module No::Such"},
        {{"pack", "-I", "lib", "-M", "Exits", "script", "-o", "x"}, "module Exits does not load: exit while loading"},
        {{"pack", "broken.pl", "-o", "x"}, "broken.pl does not compile: Missing right curly"},
        {{"pack", "script"}, "would overwrite the script script"},
        {{"pack", "-a", "no-such-file", "script", "-o", "x"}, "no data file no-such-file"},
        {{"pack", "--launcher", "no-such-launcher", "script", "-o", "x"}, "no launcher at no-such-launcher"},
        {{"pack", "--perl", "/no/such/perl", "script", "-o", "x"}, "cannot run /no/such/perl"},
    };
    for (const auto& [args, message] : cases) {
        const ProcessResult r = ferrule(dir_, args);
        EXPECT_EQ(r.exit_status, 1) << args[1] << "\n" << describe(r);
        EXPECT_NE(r.err.find(message), std::string::npos) << describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(r);
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// Usage errors: as for every verb, one line with the hint, exit status 2.
TEST_F(PackTest, UsageErrorsExitTwoAsForEveryVerb) {
    write_file(dir_ / "script", "print 1;\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"pack", "--bogus", "script"}, "ferrule pack: unknown option '--bogus' (see 'ferrule pack --help')\n"},
        {{"pack", "--verbos", "script"},
         "ferrule pack: unknown option '--verbos' (did you mean --verbose?) (see 'ferrule pack --help')\n"},
        {{"pack"}, "ferrule pack: no script given (see 'ferrule pack --help')\n"},
        {{"pack", "script", "-o"}, "ferrule pack: option -o needs a value (see 'ferrule pack --help')\n"},
    };
    for (const auto& [args, message] : cases) {
        const ProcessResult r = ferrule(dir_, args);
        EXPECT_EQ(r.exit_status, 2) << describe(r);
        EXPECT_EQ(r.err, message);
    }
}

TEST_P(BothIncHooks, AllowMissingPacksAndTheProgramFailsAsPerlWould) {
    const fs::path exe = pack({"--allow-missing", std::string(FIXTURES) + "/missing_module.pl"});
    const ProcessResult r = run(exe);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_TRUE(r.err.starts_with("Can't locate Not/Installed/Anywhere.pm in @INC")) << r.err;
}

// With --native-inc the runtime's hook serves the bundle's modules, a file the bundle lacks
// goes straight to the set-up code's missing-file path, and the Perl hook is compiled only
// when the runtime's hands it a file (here Pod/Usage.pm); without the option the Perl hook
// serves everything (compiled at the first require). Either way a
// require leaves $_ as it was, $! and $@ as perl's require leaves them, and %INC alike.
TEST_P(BothIncHooks, TheNativeHookLeavesOnlyTheRareCasesToPerl) {
    write_file(
        dir_ / "hook.pl",
        "use B; use File::Spec;\n"
        "sub perl_inc { defined &Ferrule::Setup::serve ? 'compiled' : 'not compiled' }\n"
        "print B::svref_2object(\\&Ferrule::Bundle::INC)->XSUB ? 'runtime' : 'perl', \" hook\\n\";\n"
        "($!, $@, $_) = (5, 'error', 'topic');\n"
        "require Text::Abbrev;\n"
        "print 0 + $!, \" $@ $_ \", ref $INC{'Text/Abbrev.pm'}, ' ', perl_inc(), \"\\n\";\n"
        "print eval { require Not::There; 1 } ? 'found' : 'missing', ' ', 0 + $!, ' ', perl_inc(), \"\\n\";\n"
        "require Pod::Usage; print 'Pod::Usage ', $INC{'Pod/Usage.pm'} =~ s{.*/(?=Pod/)}{}r, ' ', perl_inc(), \"\\n\";\n");
    const fs::path exe = pack({"-M", "Text::Abbrev", "-M", "Pod::Usage", "hook.pl"});
    const ProcessResult r = run(exe);
    const bool native = !GetParam().pack_options.empty();
    const std::string before_pod_usage = native ? "not compiled" : "compiled";
    EXPECT_EQ(r.out, std::string(native ? "runtime" : "perl") + " hook\n" +
                         "0  topic Ferrule::Module " + before_pod_usage + "\nmissing 2 " +
                         before_pod_usage + "\nPod::Usage Pod/Usage.pm compiled\n")
        << describe(r);
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hooks, BothIncHooks, ::testing::ValuesIn(inc_hooks), inc_hook_name);

TEST_F(PackTest, HelpAndVersion) {
    const ProcessResult help = ferrule(dir_, {"pack", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: ferrule pack [options] SCRIPT [-o OUT]")) << help.out;
    const ProcessResult version = ferrule(dir_, {"pack", "--version"});
    EXPECT_TRUE(version.out.starts_with("ferrule pack ")) << version.out;
}

}  // namespace
