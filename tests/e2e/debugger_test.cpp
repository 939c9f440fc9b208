// "*DEBUG": the debugger start-up through PERL5DB, its options, and the one retry without
// the debugger when it cannot be loaded.
#include "e2e_support.h"

namespace e2e {
namespace {

// What the script sees of the debugger, in %ENV and in the process environment.
const char *const report_debugger =
    "my $x = 1;\n"
    "print 'opts=', $ENV{PERLDB_OPTS} // 'unset', ' rl=', $ENV{PERL_RL_USE_TRK} // 'unset',\n"
    "      ' 5db=', $ENV{PERL5DB} // 'unset', ' P=', ($^P ? 'on' : 'off'), \"\\n\";\n"
    "$| = 1;\n"
    "system('/bin/sh', '-c', 'echo \"[${PERL5DB-unset}][${PERLDB_OPTS-unset}][${PERL_RL_USE_TRK-unset}]\"');\n"
    "$x++;\n";

// A debugger that asks nothing: proves that -d loaded the bundle's perl5db.pl.
const char *const stub_debugger = "package DB; sub DB {} print \"stub debugger\\n\"; 1;\n";
const char *const dying_debugger = "package DB; die \"no debugger here\\n\";\n";

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class Debugger : public PackagedProgram {};

TEST_F(Debugger, OptionsGoToPerldbOptsAndTheSystemDebuggerRunsTheScript) {
    const std::string trace = (dir / "trace").string();
    const std::string options = "NonStop=1 AutoTrace=1 LineInfo=" + trace;
    const Result result = run_script(report_debugger, {}, {{"*DEBUG", options}});
    EXPECT_EQ(result.status, 0) << result.err;
    // The start-up code deleted PERL5DB from %ENV, and so from the process environment;
    // the options stay in both while the instance lives.
    EXPECT_EQ(result.out,
              "opts=" + options + " rl=0 5db=unset P=on\n[unset][" + options + "][0]\n");
    const std::string traced = read_file(trace);
    EXPECT_NE(traced.find("main::(main.pl:1):"), std::string::npos) << traced;
    EXPECT_NE(traced.find("main::(main.pl:6):"), std::string::npos) << traced;
}

TEST_F(Debugger, OptionsStartingWithDashKeepTheDefaults) {
    const Result result = run_script(report_debugger, {},
                                     {{"*DEBUG", "-ignored"}, {"perl5db.pl", stub_debugger}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, result.out.find('[')),
              "stub debugger\nopts=unset rl=unset 5db=unset P=on\n");
    EXPECT_TRUE(result.out.ends_with("][unset][unset]\n")) << result.out;
}

TEST_F(Debugger, UnloadableDebuggerRetriesOnceWithoutItAndClearsItsVariables) {
    const Result result = run_script(report_debugger, {},
                                     {{"*DEBUG", "NonStop=1"}, {"perl5db.pl", dying_debugger}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count_of(result.err, "Retrying without debugging...\n"), 1u) << result.err;
    EXPECT_TRUE(result.err.ends_with("Retrying without debugging...\n")) << result.err;
    EXPECT_NE(result.err.find("no debugger here"), std::string::npos);
    EXPECT_EQ(result.out, "opts=unset rl=0 5db=unset P=off\n[unset][unset][0]\n");
}

TEST_F(Debugger, AFailingRetryReturnsItsStatusWithoutAnotherRetry) {
    const Result result = run_script("my $x = ;", {},
                                     {{"*DEBUG", "NonStop=1"}, {"perl5db.pl", dying_debugger}});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(count_of(result.err, "Retrying without debugging..."), 1u) << result.err;
    EXPECT_NE(result.err.find("syntax error at main.pl line 1"), std::string::npos);
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace e2e
