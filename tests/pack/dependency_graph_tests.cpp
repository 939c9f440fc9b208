// The dependency graph the packer records: -X leaves a module out with what only it pulls
// in, and `ferrule why` prints the chain that brought an entry in. Each case packs a small
// program of its own modules (and one XS module) and reads the executable back.
#include <algorithm>
#include <set>

#include "pack_test_support.h"

namespace {

// Splits on newlines; a last line without a newline is still kept, and an empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class DependencyGraphTest : public PackTest {
protected:
    void SetUp() override {
        PackTest::SetUp();
        // Foo pulls in FooPriv (only it) and Shared (Baz too) and the XS module Digest::MD5;
        // the script loads Foo and the P:: modules at run time only, when asked.
        write_file(dir_ / "lib/Foo.pm",
                   "package Foo; use FooPriv; use Shared; use Digest::MD5 (); 1;\n");
        write_file(dir_ / "lib/FooPriv.pm", "package FooPriv; 1;\n");
        write_file(dir_ / "lib/Shared.pm", "package Shared; 1;\n");
        write_file(dir_ / "lib/Baz.pm", "package Baz; use Shared; 1;\n");
        write_file(dir_ / "lib/P/A.pm", "package P::A; 1;\n");
        write_file(dir_ / "lib/P/Q/B.pm", "package P::Q::B; 1;\n");
        // Dyn is reached only through a string eval whose module name is built at run time, so
        // only a -x run can record it; it also brings in FooPriv without Foo.
        write_file(dir_ / "lib/Dyn.pm", "package Dyn; use FooPriv; 1;\n");
        // Only Baz, and through it Shared, load on every run; Foo, the P:: modules and Dyn load
        // only when the first argument is foo, p or dyn.
        write_file(dir_ / "app.pl",
                   "use Baz;\n"
                   "my $what = shift @ARGV || '';\n"
                   "if ($what eq 'foo') { require Foo; print \"Foo\\n\" }\n"
                   "if ($what eq 'p') { require P::A; require P::Q::B; print \"P\\n\" }\n"
                   "if ($what eq 'dyn') { my $m = 'D' . 'yn'; eval \"require $m; 1\" or die $@ }\n"
                   "print \"ok\\n\";\n");
    }

    // `ferrule pack -v --only-loaded -I lib ... app.pl` (the library's other modules would
    // otherwise all travel as the program's own); the packer's standard error.
    std::string pack_app(const std::vector<std::string>& options, const std::string& name) {
        // A case's options go between the fixed ones and the script, so its -X or -M applies to
        // app.pl.
        std::vector<std::string> args{"pack", "-v", "--only-loaded", "-I", "lib", "-o", name};
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("app.pl");
        const ProcessResult r = ferrule(dir_, args);
        // EXPECT rather than ASSERT, so the standard error is still returned for the caller's own
        // checks.
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        return r.err;
    }

    // The entry names that `ferrule list` prints, one per line, collected as a set.
    std::set<std::string> entries(const std::string& exe) {
        const ProcessResult r = ferrule(dir_, {"list", exe});
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        const std::vector<std::string> lines = lines_of(r.out);
        return {lines.begin(), lines.end()};
    }
};

TEST_F(DependencyGraphTest, ExcludeLeavesOutAModuleAndWhatOnlyItPullsIn) {
    // What -X Foo must drop: Foo, FooPriv which only Foo uses, and the XS module with its shared
    // object; Shared stays because Baz uses it too.
    const std::vector<std::string> foo_private = {"Foo.pm", "FooPriv.pm", "Digest/MD5.pm",
                                                  "auto/Digest/MD5/MD5.so"};
    // For each case: the entries that must be absent or present, the -v lines that must appear,
    // and whether the packed program still runs.
    struct Case {
        std::string label;
        std::vector<std::string> options;
        std::vector<std::string> absent;
        std::vector<std::string> present;
        std::vector<std::string> said;  // lines -v must have
        bool runs = true;               // false: the program needs what is left out
    };
    // P::* matches only modules directly under P and leaves P::Q::B, while P::** matches at any
    // depth. "needed module" drops Shared although Baz requires it, so the program fails at start.
    const std::vector<Case> cases = {
        {"module name",
         {"-X", "Foo"},
         foo_private,
         {"Shared.pm", "Baz.pm", "P/A.pm", "P/Q/B.pm"},
         {"note: -X Foo: kept Shared, also required by Baz ("}},
        {"file form",
         {"--exclude", "Foo.pm"},
         foo_private,
         {"Shared.pm", "Baz.pm"},
         {"note: -X Foo.pm: kept Shared, also required by Baz ("}},
        {"directly under",
         {"-X", "P::*"},
         {"P/A.pm"},
         {"P/Q/B.pm", "Foo.pm", "FooPriv.pm"},
         {"note: -X P::*: left out 1 module"}},
        {"everything under",
         {"-X", "P::**"},
         {"P/A.pm", "P/Q/B.pm"},
         {"Foo.pm"},
         {"note: -X P::**: left out 2 modules"}},
        // What is named goes even when others need it: Baz then fails to load.
        {"needed module",
         {"-X", "Shared"},
         {"Shared.pm"},
         {"Foo.pm", "Baz.pm", "FooPriv.pm"},
         {},
         false},
        {"several",
         {"-X", "Foo", "-X", "P::Q::B"},
         {"Foo.pm", "FooPriv.pm", "P/Q/B.pm"},
         {"P/A.pm", "Shared.pm"},
         {}},
        {"nothing matches",
         {"-X", "No::Such"},
         {},
         {"Foo.pm", "FooPriv.pm", "Shared.pm"},
         {"-X No::Such: the program does not load it; nothing left out"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case packs to its own name, x0, x1 and so on, so no case reads another's
        // executable.
        const std::string exe = "x" + std::to_string(n++);
        const std::string said = pack_app(c.options, exe);
        const std::set<std::string> names = entries(exe);
        for (const std::string& name : c.absent)
            EXPECT_FALSE(names.contains(name)) << name << "\n" << said;
        for (const std::string& name : c.present)
            EXPECT_TRUE(names.contains(name)) << name << "\n" << said;
        for (const std::string& line : c.said)
            EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
        // Run without arguments, so only the path through Baz and Shared is loaded.
        const ProcessResult ran = run(dir_ / exe);
        if (c.runs) {
            EXPECT_EQ(ran.exit_status, 0) << describe(ran);
            EXPECT_EQ(ran.out, "ok\n");
        } else {
            // A left-out module the program needs ends it with status 2 and Perl's message for the
            // first absent entry, Shared.pm in the one such case.
            EXPECT_EQ(ran.exit_status, 2) << describe(ran);
            EXPECT_NE(ran.err.find("Can't locate " + c.absent.front() + " in @INC"),
                      std::string::npos)
                << ran.err;
        }
    }
    // Without -X every one of them travels (the cases above do not pass by accident).
    pack_app({}, "all");
    const std::set<std::string> all = entries("all");
    for (const std::string& name : foo_private) EXPECT_TRUE(all.contains(name)) << name;
}

TEST_F(DependencyGraphTest, AnExcludedModuleFailsAsPerlDoesWhenLoaded) {
    // Packed without Foo, so a run with the argument foo must fail.
    pack_app({"-X", "Foo"}, "without-foo");
    const ProcessResult r = run(dir_ / "without-foo", {"foo"});
    EXPECT_EQ(r.exit_status, 2) << describe(r);
    EXPECT_NE(r.err.find("Can't locate Foo.pm in @INC"), std::string::npos) << r.err;
    // Besides Perl's own message, the error names the -X option that left the module out.
    EXPECT_NE(r.err.find("packed with -X Foo, which leaves Foo out"), std::string::npos) << r.err;
    // What it does not need still runs, and Baz still finds Shared.
    const ProcessResult p = run(dir_ / "without-foo", {"p"});
    EXPECT_EQ(p.out, "P\nok\n") << describe(p);
}

TEST_F(DependencyGraphTest, ExcludeRefusesWhatIsNoModuleName) {
    // A name with a space, an absolute path, a pattern with no name before "::*", and three stars
    // are each refused with status 2.
    for (const char* bad : {"Foo Bar", "/abs/Foo.pm", "::*", "Foo::***"}) {
        const ProcessResult r = ferrule(dir_, {"pack", "-X", bad, "app.pl"});
        EXPECT_EQ(r.exit_status, 2) << bad << "\n" << describe(r);
        EXPECT_NE(r.err.find("invalid module name"), std::string::npos) << r.err;
    }
}

TEST_F(DependencyGraphTest, WhySaysWhatBroughtEachEntryIn) {
    write_file(dir_ / "notes.txt", "notes");
    // app gets a -M root and a data file added with -a, without-foo is packed with -X Foo, and ran
    // is packed with -x and --xargs=dyn so that the run loads Dyn.
    pack_app({"-M", "P::A", "-a", "notes.txt=doc/notes.txt"}, "app");
    pack_app({"-X", "Foo"}, "without-foo");
    pack_app({"-x", "--xargs=dyn"}, "ran");
    // An executable with no graph: the launcher and the script alone.
    const ProcessResult bundled =
        ferrule(dir_, {"bundle", "-o", "bare", "--stub",
                       (fs::path(FERRULE_BIN).parent_path() / "ferrule-launcher").string(),
                       "app.pl=app.pl", "--entry", "*SCRIPTNAME", "app.pl"});
    // ASSERT, since the "no graph" case below needs this executable.
    ASSERT_EQ(bundled.exit_status, 0) << describe(bundled);
    struct Case {
        std::string label;
        std::vector<std::string> args;
        int status;
        std::string out;    // exactly, when the status is 0
        std::string error;  // part of standard error otherwise
    };
    // Each answer starts with the entry and gives one "required by" line per requirer up to a
    // root: the script, a -M name or an -a file. Each line says how that edge was found: compile
    // trace, static scan, shared object or -x run. FooPriv's chain shows Foo found by static scan,
    // though the script loads it only when asked.
    const std::vector<Case> cases = {
        {"module name",
         {"app", "Shared"},
         0,
         "Shared.pm\n  required by Baz.pm (compile trace)\n  required by app.pl (compile trace)\n",
         ""},
        {"file form",
         {"app", "FooPriv.pm"},
         0,
         "FooPriv.pm\n  required by Foo.pm (compile trace)\n  required by app.pl (static scan)\n",
         ""},
        {"-M root", {"app", "P::A"}, 0, "P/A.pm\n  named with -M\n", ""},
        {"the script", {"app", "app.pl"}, 0, "app.pl\n  the packed script\n", ""},
        {"data file", {"app", "doc/notes.txt"}, 0, "doc/notes.txt\n  named with -a\n", ""},
        {"the packer's own entry",
         {"app", "*SETUP"},
         1,
         "",
         "'*SETUP' is an entry of app that the packer writes itself"},
        {"shared object",
         {"app", "auto/Digest/MD5/MD5.so"},
         0,
         "auto/Digest/MD5/MD5.so\n  required by Digest/MD5.pm (shared object)\n  required by Foo.pm (compile trace)\n"
         "  required by app.pl (static scan)\n",
         ""},
        {"-x run", {"ran", "Dyn"}, 0, "Dyn.pm\n  required by app.pl (-x run)\n", ""},
        {"-x run, then compile trace",
         {"ran", "FooPriv"},
         0,
         "FooPriv.pm\n  required by Dyn.pm (-x run)\n  required by app.pl (-x run)\n",
         ""},
        {"left out with -X",
         {"without-foo", "Foo"},
         1,
         "",
         "'Foo.pm' is not in without-foo: it was left out with -X Foo"},
        {"private dependency of the left out",
         {"without-foo", "FooPriv"},
         1,
         "",
         "'FooPriv.pm' is not in without-foo"},
        {"not in the bundle", {"app", "No::Such"}, 1, "", "'No/Such.pm' is not in app"},
        {"no graph", {"bare", "Foo"}, 1, "", "bare holds no record of why its modules are there"},
        {"no file", {"nothing-here", "Foo"}, 1, "", "nothing-here"},
        {"no module", {"app"}, 2, "", "missing MODULE"},
        {"nothing", {}, 2, "", "missing FILE and MODULE"},
        {"too many", {"app", "Foo", "Bar"}, 2, "", "unexpected argument"},
        {"unknown option", {"--long", "app", "Foo"}, 2, "", "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{"why"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = ferrule(dir_, args);
        EXPECT_EQ(r.exit_status, c.status) << describe(r);
        // A successful answer is compared whole; a failure must print nothing on standard output.
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            // Every failure is reported on exactly one line of standard error.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// Every module of a real program has an answer, and each answer ends at a root.
TEST_F(DependencyGraphTest, WhyAnswersForEveryModuleOfPerltidy) {
    // The installed perltidy serves as a real program with many modules; without it the test is
    // skipped.
    const fs::path perltidy = "/usr/bin/perltidy";
    if (!fs::exists(perltidy))
        GTEST_SKIP() << "perltidy is not installed (apt-get install perltidy)";
    const ProcessResult packed = ferrule(dir_, {"pack", "-o", "perltidy", perltidy.string()});
    ASSERT_EQ(packed.exit_status, 0) << describe(packed);
    std::size_t modules = 0;
    for (const std::string& name : entries("perltidy")) {
        // Only module entries are asked about; shared objects and other entries are passed over.
        if (!name.ends_with(".pm")) continue;
        ++modules;
        const ProcessResult r = ferrule(dir_, {"why", "perltidy", name});
        ASSERT_EQ(r.exit_status, 0) << name << "\n" << describe(r);
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines.front(), name);
        const std::string& last = lines.back();
        // The chain must end at a root: the packed perltidy script itself, a -M name, or an "added
        // by" line.
        const bool at_root = last.starts_with("  required by " + perltidy.string() + " (") ||
                             last == "  named with -M" || last.starts_with("  added by ");
        EXPECT_TRUE(at_root) << r.out;
        // Every line between the entry and the root must be a "required by" step.
        for (std::size_t i = 1; i + 1 < lines.size(); ++i)
            EXPECT_TRUE(lines[i].starts_with("  required by ")) << r.out;
    }
    // More than 50 modules, so the loop cannot pass by finding almost nothing to ask about.
    EXPECT_GT(modules, 50u);
}

}  // namespace
