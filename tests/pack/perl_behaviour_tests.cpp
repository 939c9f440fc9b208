// Classes of Perl behaviour that real programs rely on, each packed with default options
// (and again with --native-inc, the runtime's @INC hook) and compared with the same program
// under the system perl (plainly and with the system's Perl hidden): %INC tricks, code that
// walks the @INC directories, AutoLoader, $^X, modules the bundle lacks, the script's own
// name, and a set-up code that makes no sound.
#include "pack_test_support.h"


namespace {

constexpr const char* hide_system_perl = HIDE_SYSTEM_PERL;

// `text` with the list after every "(@INC contains: " cut out: it differs between perl and
// a packed program by design.
std::string without_inc_list(std::string text) {
    constexpr std::string_view marker = "(@INC contains: ";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t close = text.find(')', at);
        if (close == std::string::npos) break;
        text.replace(at, close + 1 - at, "(@INC)");
    }
    return text;
}

class PerlBehaviour : public BothIncHooks {
protected:
    void SetUp() override {
        BothIncHooks::SetUp();
        fs::copy(fs::path(FIXTURES) / "perl_classes", dir_, fs::copy_options::recursive);
    }

    // Runs perl (with `perl_switches`) and the packed executable (as `argv0`, so that
    // $0 is what perl's is) from the test directory; the packed run also with the system's
    // Perl hidden, bounded in time so that a program that restarts itself cannot hang.
    struct Runs {
        ProcessResult perl, packed, hidden;
    };
    Runs run_both(const fs::path& exe, const std::vector<std::string>& perl_switches,
                  const std::string& script, const std::vector<std::string>& args = {}) {
        const Environment environment = {{"TMPDIR", tmp().string()}};
        const ProcessOptions here{.program = {}, .input = {}, .cwd = dir_.string()};
        std::vector<std::string> perl{"perl"};
        perl.insert(perl.end(), perl_switches.begin(), perl_switches.end());
        perl.push_back(script);
        perl.insert(perl.end(), args.begin(), args.end());
        std::vector<std::string> packed{"timeout", "60", exe.string()};
        packed.insert(packed.end(), args.begin(), args.end());
        std::vector<std::string> hidden{"timeout", "60", hide_system_perl, exe.string(), exe.filename().string()};
        hidden.insert(hidden.end(), args.begin(), args.end());
        return {run_process(perl, environment, here), run_process(packed, environment, here),
                run_process(hidden, environment, here)};
    }

    void expect_same(const Runs& runs, const std::string& what) {
        ASSERT_EQ(runs.perl.exit_status, 0) << what << "\n" << describe(runs.perl);
        for (const auto& [name, got] : {std::pair{"packed", &runs.packed}, std::pair{"system Perl hidden", &runs.hidden}}) {
            EXPECT_EQ(got->out, runs.perl.out) << what << " (" << name << ")\n" << describe(*got);
            EXPECT_EQ(got->err, runs.perl.err) << what << " (" << name << ")";
            EXPECT_EQ(got->exit_status, runs.perl.exit_status) << what << " (" << name << ")";
        }
    }
};

// Modules that put into %INC the file that declared them, a label, or a path that does not
// exist; the packer bundles real files under their names and nothing for the rest.
TEST_P(PerlBehaviour, InIncValuesThatAreNoModuleFile) {
    const fs::path exe = pack({"-I", "lib", "inc_values.pl"});
    expect_same(run_both(exe, {"-Ilib"}, "inc_values.pl"), "inc_values.pl");
    const ProcessResult list = ferrule(dir_, {"list", exe.string()});
    for (const std::string name : {"Declared/ByFile.pm", "Declared/ByLabel.pm", "Fake/Mod.pm", "mixin.pm"}) {
        EXPECT_EQ(("\n" + list.out).find("\n" + name + "\n"), std::string::npos) << name << " is no file";
    }
    EXPECT_NE(list.out.find("Declarer.pm\n"), std::string::npos) << list.out;
}

// Plugin finders (Module::Pluggable, Module::Find), File::Find over @INC and `-f "$dir/..."`
// find the bundled modules; a module finds the files beside it with -d, opendir, glob, open.
TEST_P(PerlBehaviour, CodeThatWalksTheIncDirectoriesFindsTheBundle) {
    const fs::path exe = pack({"-I", "lib", "finders.pl"});
    const Runs runs = run_both(exe, {"-Ilib"}, "finders.pl");
    expect_same(runs, "finders.pl");
    EXPECT_NE(runs.packed.out.find("Module::Find: My::Plugin::Alpha My::Plugin::Beta My::Plugin::Deep::Gamma\n"),
              std::string::npos) << runs.packed.out;
}

// A script's __DATA__ section is there to be read even when only a module reads it (main::DATA,
// as Test::Base does).
TEST_P(PerlBehaviour, MainsDataSectionReadByAModule) {
    const fs::path exe = pack({"-I", "lib", "main_data.pl"});
    const Runs runs = run_both(exe, {"-Ilib"}, "main_data.pl");
    expect_same(runs, "main_data.pl");
    EXPECT_EQ(runs.packed.out, "DATA at 280\nblock: first\none\nblock: second\ntwo\nno handle named at main_data.pl line 5.\n");
    // Under `use utf8` perl reads the script's DATA as UTF-8.
    const Runs utf8 = run_both(pack({"utf8_data.pl"}), {}, "utf8_data.pl");
    expect_same(utf8, "utf8_data.pl");
    EXPECT_EQ(utf8.packed.out, "12 I \xe2\x99\xa5 Unicode\n");
}

// A module that uses AutoLoader carries its autosplit.ix and .al files.
TEST_P(PerlBehaviour, AutoLoaderFilesComeFromTheBundle) {
    const fs::path exe = pack({"-I", "lib", "autoload.pl"});
    fs::remove_all(dir_ / "lib");
    const Runs runs = run_both(exe, {"-I" + (fs::path(FIXTURES) / "perl_classes/lib").string()}, "autoload.pl");
    expect_same(runs, "autoload.pl");
    EXPECT_EQ(runs.packed.out, "AUTOLOADED GREET(X)\n");
}

// Modules named only at run time: every module of the program's own library directory
// travels (--only-loaded keeps just those it loads); a namespace of the installed modules
// that the code names for a plugin finder brings its modules; pod2usage on a module's own
// file reads the module's copy.
TEST_P(PerlBehaviour, ModulesNamedAtRunTime) {
    const fs::path exe = pack({"-I", "lib", "run_time_names.pl"});
    const fs::path only_loaded = pack({"-I", "lib", "--only-loaded", "run_time_names.pl"}, "only_loaded");
    fs::remove_all(dir_ / "lib");
    const std::string lib = "-I" + (fs::path(FIXTURES) / "perl_classes/lib").string();
    const Runs runs = run_both(exe, {lib}, "run_time_names.pl", {"greet", "help"});
    expect_same(runs, "run_time_names.pl greet help");
    EXPECT_NE(runs.packed.out.find("greet: hello\nhelp: see usage\nfindsubmod: File::Spec::AmigaOS File::Spec::Cygwin"),
              std::string::npos) << runs.packed.out;
    EXPECT_NE(runs.packed.out.find("Usage:\n      run_time_names greet help\n"), std::string::npos) << runs.packed.out;

    const ProcessResult without = run_process({only_loaded.string(), "greet"}, {{"TMPDIR", tmp().string()}});
    EXPECT_EQ(without.exit_status, 2) << describe(without);
    EXPECT_NE(without.err.find("Can't locate My/Command/Greet.pm in @INC"), std::string::npos) << without.err;
}

// $^X started with perl's command line runs perl with the bundle's modules: -e, a script
// file, -M, -I, through a shell, as a pipe; `$^X $0` restarts the packed script. Started by
// a person with any arguments, the executable runs its script.
TEST_P(PerlBehaviour, DollarXRunsPerlWithTheBundle) {
    const fs::path exe = pack({"run_perl.pl"}, "run_perl");
    expect_same(run_both(exe, {}, "run_perl.pl"), "run_perl.pl");
    const Runs person = run_both(exe, {}, "run_perl.pl", {"-e", "print 1"});
    expect_same(person, "run_perl.pl -e 'print 1'");
    EXPECT_EQ(person.packed.out, "args: -e print 1\n");
}

// A module the bundle lacks: evals cope as under perl; a require that ends the program
// gives perl's message and status, and one more line on how to pack the module.
TEST_P(PerlBehaviour, MissingModulesFailAsUnderPerlWithAHint) {
    const fs::path exe = pack({"missing.pl"});
    const Runs runs = run_both(exe, {}, "missing.pl", {"Not::Installed::Anywhere"});
    ASSERT_EQ(runs.perl.exit_status, 2) << describe(runs.perl);
    const std::string hint = "This executable was packed without Not::Installed::Anywhere: pack it again with "
                             "-M Not::Installed::Anywhere (or with -x, which runs the program once to see what it loads).\n";
    for (const ProcessResult* got : {&runs.packed, &runs.hidden}) {
        EXPECT_EQ(got->out, runs.perl.out);
        EXPECT_EQ(got->exit_status, 2) << describe(*got);
        EXPECT_EQ(without_inc_list(got->err), without_inc_list(runs.perl.err) + hint);
    }
}

// Which failures of a missing module end the program, and so get the hint at exit: those no
// eval waits for. A `use` runs in a BEGIN block's own eval frame, which does not count; a
// module required by a bundled module fails in that module's require frame, which does not
// either. The programs end with status 3 whether or not the failure ended them, so that a
// hint noted wrongly shows.
TEST_P(PerlBehaviour, TheHintComesOnlyWhenTheMissingModuleEndsTheProgram) {
    write_file(dir_ / "lib/Needs/Missing.pm",
               "package Needs::Missing;\nuse Not::Bundled::Anywhere;\n1;\n");
    struct Case {
        const char* what;
        std::string code;
        bool hint;
    } cases[] = {
        {"use at the top", "use Not::Bundled::Anywhere;\n", true},
        {"require at run time", "require Not::Bundled::Anywhere;\n", true},
        {"by a bundled module", "require Needs::Missing;\n", true},
        {"in a BEGIN block", "BEGIN { require Not::Bundled::Anywhere }\n", true},
        {"eval block", "eval { require Not::Bundled::Anywhere }; exit 3;\n", false},
        {"eval string of a use", "eval 'use Not::Bundled::Anywhere; 1'; exit 3;\n", false},
        {"eval in a BEGIN block", "BEGIN { eval { require Not::Bundled::Anywhere } } exit 3;\n",
         false},
        {"bundled module in an eval", "eval { require Needs::Missing }; exit 3;\n", false},
        {"eval in a sub",
         "sub probe { eval { require Not::Bundled::Anywhere }; 0 } probe(); exit 3;\n", false},
    };
    const std::string hint =
        "This executable was packed without Not::Bundled::Anywhere: pack it again with "
        "-M Not::Bundled::Anywhere (or with -x, which runs the program once to see what it loads).\n";
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = "hint" + std::to_string(++number) + ".pl";
        write_file(dir_ / script, c.code);
        const fs::path exe =
            pack({"-I", "lib", "--allow-missing", script}, "hint" + std::to_string(number));
        const Runs runs = run_both(exe, {"-Ilib"}, script);
        EXPECT_NE(runs.perl.exit_status, 0) << describe(runs.perl);
        // A bundled module's name is its name in the bundle, not its path under perl's -I.
        std::string perl_err = without_inc_list(runs.perl.err);
        for (std::size_t at; (at = perl_err.find(" lib/Needs/")) != std::string::npos;)
            perl_err.erase(at + 1, 4);
        for (const ProcessResult* got : {&runs.packed, &runs.hidden}) {
            EXPECT_EQ(got->exit_status, runs.perl.exit_status) << describe(*got);
            EXPECT_EQ(without_inc_list(got->err), perl_err + (c.hint ? hint : ""));
        }
    }
}

// The exit status is what perl's own main gives: the interpreter's destruction status, which a
// failure to flush standard output at the end turns into 1; END blocks changing $? count.
TEST_P(PerlBehaviour, ExitStatusComesFromTheInterpretersDestruction) {
    write_file(dir_ / "exit.pl", "END { $? = 7 if @ARGV } print qq{out\n};\n");
    const fs::path exe = pack({"exit.pl"});
    struct Case {
        const char* what;
        std::string shell;  // $0 is the program, perl or the executable
    };
    const Case cases[] = {
        {"stdout full", R"(exec "$0" "$@" > /dev/full)"},
        {"stdout closed", R"(exec "$0" "$@" >&-)"},
        {"END sets $?", R"(exec "$0" "$@" x)"},
    };
    for (const Case& c : cases) {
        const ProcessResult perl = run_process({"sh", "-c", c.shell, "perl", "exit.pl"}, {}, {.program = {}, .input = {}, .cwd = dir_.string()});
        const ProcessResult packed = run_process({"sh", "-c", c.shell, exe.string()}, {{"TMPDIR", tmp().string()}},
                                                 {.program = {}, .input = {}, .cwd = dir_.string()});
        EXPECT_NE(perl.exit_status, 0) << c.what;
        EXPECT_EQ(packed.exit_status, perl.exit_status) << c.what << "\n" << describe(packed);
        EXPECT_EQ(packed.err, perl.err) << c.what;
    }
}

// Packed from t/, the script's __FILE__, caller and messages say t/script_name.t, as
// `perl t/script_name.t` does, so that it finds the files beside it.
TEST_P(PerlBehaviour, TheScriptKeepsTheNameItWasPackedUnder) {
    const fs::path exe = pack({"t/script_name.t"}, "script_name");
    const Runs runs = run_both(exe, {}, "t/script_name.t");
    ASSERT_EQ(runs.perl.exit_status, 255);
    for (const ProcessResult* got : {&runs.packed, &runs.hidden}) {
        EXPECT_EQ(got->out, runs.perl.out) << describe(*got);
        EXPECT_EQ(got->err, runs.perl.err);
        EXPECT_EQ(got->exit_status, 255);
    }
    EXPECT_EQ(runs.packed.out, "file: t/script_name.t\nexists: yes\nsibling: yes\ncaller: t/script_name.t\n");
}

// The set-up code adds no output, no warning and no changed global under every switch and
// handler a script may use, on each of its paths: XS boot, the module tree, a missing
// module, a bundled data file.
TEST_P(PerlBehaviour, TheSetUpCodeMakesNoSound) {
    const std::string body = read_file(dir_ / "quiet.pl");
    struct Variant {
        const char* name;
        std::string first_line;
        std::vector<std::string> perl_switches;
    };
    const Variant variants[] = {
        {"plain", "", {}},
        {"-w", "#!/usr/bin/perl -w\n", {}},
        {"-W", "#!/usr/bin/perl -W\n", {}},
        {"-T", "#!/usr/bin/perl -T\n", {"-T"}},
        {"FATAL warnings", "use warnings FATAL => 'all';\n", {}},
        // The set-up code compiles parts of itself while the program runs: none of the
        // program's pragmas may reach them.
        {"pragmas", "use utf8; use feature ':all'; use integer; use bytes;\n", {}},
    };
    int number = 0;
    for (const Variant& v : variants) {
        const std::string script = "quiet" + std::to_string(number++) + ".pl";
        write_file(dir_ / script, v.first_line + body);
        const fs::path exe = pack({"-I", "lib", "-a", "note.txt", script}, script + ".exe");
        std::vector<std::string> perl_switches = v.perl_switches;
        perl_switches.push_back("-Ilib");
        expect_same(run_both(exe, perl_switches, script), v.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Hooks, PerlBehaviour, ::testing::ValuesIn(inc_hooks), inc_hook_name);

}  // namespace
