// Runtime tests of the shared helpers: messages, allocation failures, removing environment
// variables, and a mutex that cannot be initialised.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, MessagesAllocationAndEnvironmentRemoval) {
    RunOptions options;
    options.env = env();
    options.env["PERL5DB"] = "x";
    options.env["PERL5DBX"] = "y";
    const Result r = run({"message", "plain", "message", "ends in newline\n", "alloc",
                          "4611686018427387904", "big block", "alloc", "16", "small",
                          "remove-env", "PERL5DB=", "show-env"},
                         options);
    EXPECT_EQ(r.status, 0);
    // One newline added to every message; an allocation failure is reported, not fatal.
    EXPECT_EQ(r.err, "plain\nends in newline\n\n"
                     "Panic: Can't alloc 4611686018427387904 bytes for big block\n");
    EXPECT_TRUE(r.has("alloc=null"));
    EXPECT_TRUE(r.has("alloc=ok"));
    EXPECT_TRUE(r.has("env=PERL5DBX=y"));
    EXPECT_EQ(r.out.find("env=PERL5DB=x"), std::string::npos);
}

TEST_F(RuntimeTest, OverlongMessageIsCutAndStillEndsInOneNewline) {
    const Result r = run({"message", std::string(5000, 'm')});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string(3999, 'm') + "\n");
}

TEST_F(RuntimeTest, MutexInitialisationFailureIsReportedOnStandardErrorAndAborts) {
    RunOptions options;
    options.env = env();
    options.preload = MUTEX_SHIM;
    const Result r = run({"init", library_bundle("app"), "0"}, options);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "panic: MUTEX_INIT (11) [vessel:1063]\n");
}

}  // namespace
}  // namespace runtime_test
