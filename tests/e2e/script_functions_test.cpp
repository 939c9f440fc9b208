// The script-facing functions besides module loading: the instance look-up and its panic,
// Ferrule::_init with $Ferrule::PERL5LIB and %Ferrule::version, Ferrule::exe and
// Ferrule::bfs, Ferrule::get_temp_dir, Ferrule::no_linestr and Ferrule::_clean.
#include <set>

#include "e2e_support.h"

namespace e2e {
namespace {

using Entries = std::vector<bfs::WriterEntry>;

// One parameterized case: name becomes the generated test name through the lambda at the
// instantiation, extra holds archive entries given to run_script, script runs after err_helper,
// and output is the whole expected standard output.
struct FunctionCase {
    const char *name;
    Entries extra;
    const char *script;
    const char *output;
};

class ScriptFunctions : public PackagedProgram,
                        public ::testing::WithParamInterface<FunctionCase> {
protected:
    void SetUp() override {
        PackagedProgram::SetUp();
        // Registered after the base SetUp; the exe_and_bfs case switches to this bundle and
        // expects INC('other.txt') to return its single byte "o".
        shared_bundle("other", {{"other.txt", "o"}});  // for Ferrule::bfs
    }
};

TEST_P(ScriptFunctions, BehaveAsDocumented) {
    // err_helper is prepended so that case scripts can call err($@).
    const Result result = run_script(std::string(err_helper) + GetParam().script, {},
                                     GetParam().extra);
    EXPECT_EQ(result.out, GetParam().output) << result.err;
    // A zero status also fails any case whose script dies outside its evals.
    EXPECT_EQ(result.status, 0) << result.err;
}

// The lookup case expects the panic whether $Ferrule::_vessel is undef or has been turned into a
// string, and _init leaves it unset. In the bfs case a failed switch (an unknown name, or 42)
// returns to the home archive, bfs() with no argument returns an empty list and goes home, and
// exe(12345) yields undef. get_temp_dir keeps its argument's low 32 bits: 4294967296 gives 0, the
// same directory as no argument, and 4294967296 + 2 gives 2, the same directory as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptFunctions,
    ::testing::Values(
        FunctionCase{"instance_lookup_needs_an_integer",
                     {},
                     "{ local $Ferrule::_vessel; eval { Ferrule::exe() }; print err($@); }\n"
                     "{ local $Ferrule::_vessel = \"$Ferrule::_vessel\";\n"
                     "  eval { Ferrule::_clean() }; print err($@); }\n"
                     "{ local $Ferrule::_vessel = $Ferrule::_vessel . '';\n"
                     "  eval { INC('main.pl') }; print err($@); }\n"
                     "{ local $Ferrule::_vessel;\n"
                     "  eval { Ferrule::_init(1, 2) }; print err($@);\n"
                     "  print defined $Ferrule::_vessel ? \"set\\n\" : \"unset\\n\"; }\n"
                     "print Ferrule::_clean(), \"\\n\";\n",
                     "Panic: _vessel not defined\nPanic: _vessel not defined\n"
                     "Panic: _vessel not defined\nPanic: _vessel not defined\nunset\n0\n"},
        FunctionCase{"clean_flag", {{"*CLEAN", ""}}, "print Ferrule::_clean(7), \"\\n\";", "1\n"},
        FunctionCase{"exe_and_bfs_switch_the_current_archive",
                     {{"data.txt", "home data"}},
                     "my $home = Ferrule::exe();\n"
                     "Ferrule::bfs('other');\n"
                     "print Ferrule::exe(), '|', INC('other.txt') // 'undef', '|',"
                     " INC('data.txt') // 'undef', \"\\n\";\n"
                     "Ferrule::bfs('missing'); print Ferrule::exe() eq $home ? 'home' : 'away', \"\\n\";\n"
                     "Ferrule::bfs('other'); Ferrule::bfs(42);\n"
                     "print Ferrule::exe() eq $home ? 'home' : 'away', \"\\n\";\n"
                     "Ferrule::bfs('other'); my @r = Ferrule::bfs();\n"
                     "print scalar(@r), ' ', Ferrule::exe() eq $home ? 'home' : 'away', ' ',"
                     " INC('data.txt'), \"\\n\";\n"
                     "print defined Ferrule::exe(12345) ? \"followed\\n\" : \"not an archive\\n\";\n",
                     "other|o|undef\nhome\nhome\n0 home home data\nnot an archive\n"},
        FunctionCase{"temporary_directories",
                     {},
                     "my ($b1, $p1) = (Ferrule::get_temp_dir(), Ferrule::get_temp_dir(1));\n"
                     "my ($b2, $p2) = (Ferrule::get_temp_dir(0), Ferrule::get_temp_dir(4294967296 + 2));\n"
                     "print $b1 ne $p1 ? 'differ' : 'same', ' ', $b1 eq $b2 && $p1 eq $p2 ? 'stable' : 'moving',"
                     " ' ', (grep { m{/\\z} && -d } $b1, $p1) == 2 ? 'directories' : 'not', \"\\n\";\n"
                     "print Ferrule::get_temp_dir(4294967296) eq $b1 ? \"low 32 bits\\n\" : \"all bits\\n\";\n",
                     "differ stable directories\nlow 32 bits\n"},
        FunctionCase{"no_linestr",
                     {},
                     "eval { Ferrule::no_linestr(1) }; print err($@);\n"
                     "eval { Ferrule::no_linestr() }; print err($@);\n"
                     "my $before = eval q{ (caller(0))[6] };\n"
                     "my $after = eval q{ eval { Ferrule::no_linestr() }; die $@ if $@; (caller(0))[6] };\n"
                     "print length $before ? \"text\\n\" : \"empty\\n\";\n"
                     "print defined $after ? \"[$after]\\n\" : \"undef: $@\\n\";\n"
                     "my $nested = eval q{ (eval q{ Ferrule::no_linestr(); (caller(0))[6] }) . '|' . (caller(0))[6] };\n"
                     "print \"[$nested]\\n\";\n",
                     "Usage: no_linestr()\nno_linestr: unexpected scope stack entries\ntext\n[]\n"
                     "[ Ferrule::no_linestr(); (caller(0))[6] |]\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScriptFunctions, NoLinestrOutsideAnyEvalEndsTheProgram) {
    const Result result = run_script("print qq{before\\n};\nFerrule::no_linestr();\nprint 'after';");
    EXPECT_EQ(result.out, "before\n");
    EXPECT_EQ(result.err, "no_linestr: unexpected scope stack entries at main.pl line 2.\n");
    EXPECT_EQ(result.status, 255);
}

// A configured temporary directory that cannot be used gives way to /tmp, silently.
TEST_F(ScriptFunctions, TempDirectoryFallsBackToTmp) {
    write_file(dir / "a-file", "");
    // Three unusable values: a 301-byte path that does not exist, a regular file, and a 4091-byte
    // path; each must give the same /tmp fallback with nothing on standard error.
    for (const std::string &configured : {"/" + std::string(300, 'x'), (dir / "a-file").string(),
                                          "/" + std::string(4090, 'y')}) {
        SCOPED_TRACE(configured.substr(0, 20));
        environment["TMPDIR"] = configured;
        const Result result = run_script("print Ferrule::get_temp_dir(1), ' ', $$;");
        // The script prints the directory, a space and $$, so the process id is whatever follows
        // the first space, and the expected directory is built from it.
        const std::string pid = result.out.substr(result.out.find(' ') + 1);
        EXPECT_EQ(result.out, "/tmp/kvt-" + user_name() + "-" + pid + "/ " + pid) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        // The per-process directory that get_temp_dir(1) returned is gone once the program has
        // exited.
        EXPECT_FALSE(fs::exists("/tmp/kvt-" + user_name() + "-" + pid));
    }
}

struct LibraryPathCase {
    const char *name;
    std::map<std::string, std::string> environment;
    const char *output;
};

class SavedLibraryPath : public PackagedProgram,
                         public ::testing::WithParamInterface<LibraryPathCase> {};

TEST_P(SavedLibraryPath, ReachesTheScriptButNotInc) {
    for (const auto &[name, value] : GetParam().environment) environment[name] = value;
    // Prints the saved value, whether any @INC entry starts with /a, /b or /c, and PERL5LIB,
    // PERLLIB and PERL5OPT as seen in %ENV, with '-' when absent.
    const Result result = run_script(
        "print $Ferrule::PERL5LIB // 'undef', ' ', (grep { m{^/(a|b|c)} } @INC) ? 'in @INC' : 'not in @INC',"
        " ' ', join(',', map { $ENV{$_} // '-' } qw(PERL5LIB PERLLIB PERL5OPT)), \"\\n\";");
    EXPECT_EQ(result.out, GetParam().output) << result.err;
}

// PERL5LIB is saved in preference to PERLLIB, even when empty; PERLLIB is saved when alone; with
// neither the value is undef. In every case no path reaches @INC and all three variables, PERL5OPT
// included, are gone from %ENV.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedLibraryPath,
    ::testing::Values(
        LibraryPathCase{"perl5lib_wins", {{"PERL5LIB", "/a:/b"}, {"PERLLIB", "/c"}},
                        "/a:/b not in @INC -,-,-\n"},
        LibraryPathCase{"perllib_alone", {{"PERLLIB", "/c"}, {"PERL5OPT", "-Mstrict"}},
                        "/c not in @INC -,-,-\n"},
        LibraryPathCase{"empty_perl5lib", {{"PERL5LIB", ""}, {"PERLLIB", "/c"}},
                        " not in @INC -,-,-\n"},
        LibraryPathCase{"neither", {}, "undef not in @INC -,-,-\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct VersionCase {
    const char *name;
    std::string version_pairs;
    bool swapped;
    std::vector<std::string> pairs_seen;  // "key=value" lines the pairs add
};

// The script's output: every key of %Ferrule::version in sorted order, then the line
// printed after a second Ferrule::_init.
std::string version_listing(const std::vector<std::string> &pairs_seen) {
    // The keys every case gets from the Product fields; build is 4000000000, above the signed
    // 32-bit maximum, and must print as that number.
    std::set<std::string> lines{"build=4000000000", "caption=Demo App", "copyright=(c) Tests",
                                "major=1",          "minor=2",          "release=3",
                                "suffix=beta"};
    // The set sorts the lines and drops duplicates; sorting whole lines agrees with the script's
    // sort keys here because no key is a prefix of another.
    lines.insert(pairs_seen.begin(), pairs_seen.end());
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    // The script deletes major and adds mine before calling _init again, so "again: 1 1" expects
    // _init to restore major without clearing the added key.
    return out + "again: 1 1\n";
}

class ProductVersion : public PackagedProgram, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ProductVersion, FillsTheVersionHash) {
    const Product product{GetParam().version_pairs, 1, 2, 3, 4000000000u,
                          "(c) Tests", "beta", "Demo App"};
    bfs::WriterOptions options;
    // The same flag picks the archive's byte order here and the record's in product_record, so
    // each case reads a record whose order matches its archive.
    options.swap_byte_order = GetParam().swapped;
    const fs::path app = package(
        "app",
        app_entries("print map({ \"$_=$Ferrule::version{$_}\\n\" } sort keys %Ferrule::version);\n"
                    "delete $Ferrule::version{major}; $Ferrule::version{mine} = 1;\n"
                    "Ferrule::_init(); print \"again: $Ferrule::version{major} $Ferrule::version{mine}\\n\";",
                    {{"*", product_record(product, GetParam().swapped)}}),
        options);
    const Result result = run_program(app);
    EXPECT_EQ(result.out, version_listing(GetParam().pairs_seen)) << result.err;
    EXPECT_EQ(result.status, 0);
}

// A pair counts only when it has '=' and ends with ';', and reading stops at the first that fails:
// "name;x=1;" yields nothing, not x=1. A pair named build does not replace the record's build
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductVersion,
    ::testing::Values(
        VersionCase{"two_pairs_native", "name=Demo;lang=perl;", false, {"lang=perl", "name=Demo"}},
        VersionCase{"two_pairs_swapped", "name=Demo;lang=perl;", true, {"lang=perl", "name=Demo"}},
        VersionCase{"second_lacks_semicolon", "name=Demo;lang=perl", false, {"name=Demo"}},
        VersionCase{"second_lacks_equals", "name=Demo;lang;", false, {"name=Demo"}},
        VersionCase{"semicolon_before_equals", "name;x=1;", true, {}},
        VersionCase{"empty", "", true, {}},
        VersionCase{"build_pair_is_replaced", "build=99;", false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProductVersion, WithoutAProductRecordTheHashIsNotCreated) {
    // Without a "*" product record even the stash entry for version is absent, both before and
    // after an explicit _init.
    const Result result = run_script(
        "print exists $Ferrule::{version} ? \"created\\n\" : \"absent\\n\";"
        " Ferrule::_init(); print exists $Ferrule::{version} ? \"created\\n\" : \"absent\\n\";");
    EXPECT_EQ(result.out, "absent\nabsent\n") << result.err;
}

}  // namespace
}  // namespace e2e
