// Runtime tests of teardown: the script's environment after the interpreter is destroyed.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

// Runs one session that sets debugger variables, lets a script change its environment, registers
// two fake libraries and destroys the interpreter. It then checks that the script's changes stay
// while the variables the run set are removed and both libraries are unloaded.
TEST_F(RuntimeTest, DestructKeepsTheScriptsEnvironmentAndTakesBackWhatTheRunSet) {
    const std::string app = bundle("app", {});
    const std::string first = fake_library("complete"), second = fake_library("oriel");
    const Result r = run({"init", app, "0", "open-main", "set-debug-env", "0", "getenv", "PERL5DB",
                          "adopt-spare", "0", "$ENV{FROM_SCRIPT} = 'kept'; delete $ENV{GONE}",
                          "dl-reg", "0", first, "dl-reg", "0", second, "dl-loaded", first,
                          "destruct", "0", "getenv", "FROM_SCRIPT", "getenv", "GONE", "getenv",
                          "PERL5DB", "getenv", "PERLDB_OPTS", "getenv", "PERL_RL_USE_TRK",
                          "dl-loaded", first, "dl-loaded", second, "state", "cleanup"},
                         [&] {
                             // GONE is put in the starting environment so that the script's delete
                             // has something to remove.
                             RunOptions options;
                             options.env = env();
                             options.env["GONE"] = "x";
                             return options;
                         }());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.has("PERL5DB=BEGIN { require 'perl5db.pl' }"));
    EXPECT_TRUE(r.has("adopted=0 context_restored=1"));
    EXPECT_TRUE(r.has("destruct=1"));
    // Only output printed after destruction is searched below, so values from before it cannot
    // satisfy the checks.
    const std::string after = r.out.substr(r.out.find("destruct=1"));
    for (const char *line : {"FROM_SCRIPT=kept", "GONE=(unset)", "PERL5DB=(unset)",
                             "PERLDB_OPTS=(unset)", "PERL_RL_USE_TRK=0", "dl_loaded=0"}) {
        // Wrapping each line in newlines makes the search match a whole output line rather than a
        // prefix of a longer one.
        EXPECT_NE(after.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(r.has("dl_loaded=1"));  // before the destruction
    EXPECT_TRUE(r.has("spare=0"));      // the spare was used; unload has nothing to free
}

}  // namespace
}  // namespace runtime_test
