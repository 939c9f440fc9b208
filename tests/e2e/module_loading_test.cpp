// Reading files out of the bundle from the script: INC in its forms, shared bundles
// attached at start-up ("*USE") and at run time (Ferrule::_use), "*PROVIDE" lists, "*DLMAP"
// code, Ferrule::dl_reg and Ferrule::_dyndll.
#include "e2e_support.h"

namespace e2e {
namespace {

using Entries = std::vector<bfs::WriterEntry>;

// One parameterised case: name becomes the test name, extra entries go into the program's own
// archive, script is appended to err_helper, and output is the whole expected standard output.
struct ModuleCase {
    const char *name;
    Entries extra;
    const char *script;
    const char *output;
};

class ModuleLoading : public PackagedProgram, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Before every case, after the base fixture's setup, five shared bundles are written for the
    // scripts to attach by name.
    void SetUp() override {
        PackagedProgram::SetUp();
        // plain1 and plain2 both hold X.pm, so which copy is served shows the search order; only
        // plain1 holds P1 and data.txt.
        shared_bundle("plain1", {{"X.pm", "$X::from = 'plain1';"}, {"P1", "p1"}, {"data.txt", "shared"}});
        shared_bundle("plain2", {{"X.pm", "$X::from = 'plain2';"}});
        // The *PROVIDE value is a NUL-separated list ended by an empty name; its length is given
        // as 20 (10 for "Listed.pm\0", 9 for "Other.pm\0", 1 for the final NUL) because the const
        // char* constructor would stop at the first NUL.
        shared_bundle("provides", {{"*PROVIDE", std::string("Listed.pm\0Other.pm\0\0", 20)},
                                   {"Listed.pm", "listed"},
                                   {"Unlisted.pm", "unlisted"},
                                   {"*DLMAP", "$main::log .= 'provides;';"}});
        shared_bundle("dlmap", {{"*DLMAP", "$main::log .= 'shared;';"}, {"D", "d"}});
        // This bundle's *DLMAP code throws, yet the cases expect its Dies file to remain readable
        // afterwards.
        shared_bundle("dies", {{"*DLMAP", "die qq{dlmap failed\\n};"}, {"Dies", "still here"}});
    }
};

TEST_P(ModuleLoading, ServesTheBundlesFiles) {
    // Standard output is checked before the status, and both failures print standard error to show
    // why.
    const Result result = run_script(std::string(err_helper) + GetParam().script, {},
                                     GetParam().extra);
    EXPECT_EQ(result.out, GetParam().output) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
}

// Among the expectations: INC returns bytes without the UTF-8 flag, so the four-byte "bin" entry
// prints as 00ffc3a9; a bundle later in *USE wins, so X.pm comes from plain2 while the program's
// own data.txt still beats plain1's; _use with a false or missing second argument attaches a
// bundle that INC without a number does not search; and Ferrule::_dlmap reruns the home and dlmap
// code, in that order, without that of provides.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleLoading,
    ::testing::Values(
        ModuleCase{"inc_in_the_current_archive",
                   {{"data.txt", "D"}, {"empty", ""}, {"bin", std::string("\0\xff\xc3\xa9", 4)}},
                   "my $home = $Ferrule::_bfs;\n"  // set when INC found '*SETUP' at start-up
                   "print INC('data.txt'), ' ', $Ferrule::_bfs == $home ? 'home' : 'moved', \"\\n\";\n"
                   "print defined INC('absent') ? \"found\\n\" : \"undef\\n\";\n"
                   "print $Ferrule::_bfs == $home ? \"unchanged\\n\" : \"changed\\n\";\n"
                   "my $e = INC('empty'); print defined $e ? \"defined '$e'\\n\" : \"undef\\n\";\n"
                   "my $b = INC('bin'); print length($b), utf8::is_utf8($b) ? ' utf8 ' : ' bytes ',"
                   " unpack('H*', $b), \"\\n\";\n"
                   "print defined INC($home, 'data.txt') ? \"by number\\n\" : \"not by number\\n\";\n"
                   "print INC(sub {}, 'data.txt'), \"\\n\";\n"
                   "package Other; print INC('data.txt'), \" from Other\\n\";\n"
                   "print defined INC() ? \"some\\n\" : \"none\\n\";\n",
                   "D home\nundef\nunchanged\ndefined ''\n4 bytes 00ffc3a9\nnot by number\nD\n"
                   "D from Other\nnone\n"},
        ModuleCase{"use_list_attaches_searchable_bundles_newest_first",
                   {{"*RUNLIB", "."}, {"*USE", std::string("plain1\0plain2\0", 14)},
                    {"data.txt", "current"}},
                   "print INC('X.pm'), \"\\n\", INC('P1'), \"\\n\", INC('data.txt'), \"\\n\";\n"
                   "require X; print \"required $X::from\\n\";\n"
                   "print defined INC('x', 'P1') ? \"searched\\n\" : \"current only\\n\";\n",
                   "$X::from = 'plain2';\np1\ncurrent\nrequired plain2\ncurrent only\n"},
        ModuleCase{"use_at_run_time",
                   {},
                   "my @none = Ferrule::_use('plain1'); print scalar(@none), \"\\n\";\n"
                   "my @missing = Ferrule::_use('nonexistent', 1); print scalar(@missing), \"\\n\";\n"
                   "my $hidden = Ferrule::_use('plain1', 0);\n"
                   "print defined INC('P1') ? \"searched\\n\" : \"not searchable\\n\";\n"
                   "print INC($hidden, 'P1'), ' ', Ferrule::exe($hidden), \"\\n\";\n"
                   "print $Ferrule::_bfs == $hidden ? \"_bfs names it\\n\" : \"_bfs elsewhere\\n\";\n"
                   "Ferrule::_use('plain2', 1); Ferrule::_use('plain1', '1');\n"
                   "print INC('X.pm'), \"\\n\";\n",
                   "0\n0\nnot searchable\np1 plain1\n_bfs names it\n$X::from = 'plain1';\n"},
        ModuleCase{"provide_list_limits_what_a_bundle_serves",
                   {},
                   "my $n = Ferrule::_use('provides', 1);\n"
                   "print INC('Listed.pm'), \"\\n\";\n"
                   "print defined INC('Unlisted.pm') ? \"served\\n\" : \"not provided\\n\";\n"
                   "print defined INC($n, 'Unlisted.pm') ? \"served\\n\" : \"not provided\\n\";\n"
                   "print INC($n, 'Listed.pm'), \"\\n\";\n"
                   "print defined INC($n, 'Other.pm') ? \"served\\n\" : \"listed but absent\\n\";\n"
                   "print defined $main::log ? \"dlmap ran\\n\" : \"no dlmap\\n\";\n",
                   "listed\nnot provided\nnot provided\nlisted\nlisted but absent\nno dlmap\n"},
        ModuleCase{"dlmap_code_of_searchable_bundles",
                   {{"*DLMAP", "$main::log .= 'home;';"}},
                   "our $log = '';\n"
                   "Ferrule::_use('dlmap', 0); print \"[$log]\\n\";\n"
                   "Ferrule::_use('dlmap', 1); print \"[$log]\\n\";\n"
                   "Ferrule::_use('provides', 1); print \"[$log]\\n\";\n"
                   "$log = ''; my @r = Ferrule::_dlmap(1, 2); print scalar(@r), \" [$log]\\n\";\n"
                   "eval { Ferrule::_use('dies', 1) }; print err($@);\n"
                   "print INC('Dies'), \"\\n\";\n"
                   "$log = ''; eval { Ferrule::_dlmap() }; print err($@), \"[$log]\\n\";\n",
                   "[]\n[shared;]\n[shared;]\n0 [home;shared;]\ndlmap failed\n\nstill here\n"
                   "dlmap failed\n\n[home;]\n"},
        ModuleCase{"dl_reg_and_dyndll",
                   {},
                   "{ local $Ferrule::_vessel;\n"
                   "  eval { Ferrule::dl_reg() }; print err($@);\n"
                   "  print Ferrule::_dyndll('ignored'), \"\\n\"; }\n"
                   "eval { Ferrule::dl_reg(1, 2) }; print err($@);\n"
                   "require DynaLoader;\n"
                   "my $handle = DynaLoader::dl_load_file('libm.so.6', 0) or die;\n"
                   "my @r; @r = Ferrule::dl_reg($handle) for 1 .. 129;\n"
                   "print scalar(@r), \" registered\\n\";\n",
                   "Usage: dl_reg(handle)\n0\nUsage: dl_reg(handle)\n0 registered\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleLoading, UseListNamingAMissingBundleStopsTheStart) {
    // The explicit length 7 keeps the trailing NUL that ends the *USE list ("absent" is 6 bytes);
    // with *RUNLIB "." the bundle is looked for in dir, so the error names dir/absent.
    const Result result = run_script("print qq{never\\n};", {},
                                     {{"*RUNLIB", "."}, {"*USE", std::string("absent\0", 7)}});
    // A missing bundle in *USE ends the start before the script runs: status 1, this one error
    // line, no output.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: cannot load shared library '" + dir.string() + "/absent'\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace e2e
