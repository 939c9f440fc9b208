// Runtime tests of leaks: many open / extract / temporary directory / teardown rounds leave
// nothing behind.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, NoLeaksOverOpenExtractAndTeardownCycles) {
    if (!kSanitized && access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "no valgrind";
    bundle("lib/libx", {{"*PROVIDE", std::string("Foo.pm\0", 7)}});
    bundle("lib/liby", {});
    const std::string app = bundle("app", {{"*RUNLIB", "lib"},
                                           {"*USE", std::string("libx\0liby\0", 10)},
                                           {"*", product_record(false)},
                                           {"libperl.so", system_libperl_bytes(), true},
                                           {"*CLEAN", ""}});
    RunOptions options;
    options.env = env(false);
    options.leak_check = true;
    const Result r = run({"init", app, "0", "pin-library", "cycle", app, "25", "smoke", "cleanup"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.has("init=0"));
    EXPECT_TRUE(r.has("cycled=25"));
    EXPECT_TRUE(r.has("smoke=42"));
    EXPECT_EQ(r.err, "");
}

// Interpreters that vessel_create builds for other callers than vessel_main (the nested
// compile check) are freed completely when destroyed: a long-running program that checks
// code over and over does not grow. (Left to the end of the process, each would keep
// about a quarter of a megabyte.)
TEST_F(RuntimeTest, NestedInterpretersAreFreedWhenDestroyed) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps no heap statistics";
    const std::string app = bundle("app", {{"*SETUP", "1;"}});
    const Result r = run({"init", app, "0", "check-rounds", "20", "cleanup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.has("check_rounds=20")) << r.out;
    EXPECT_EQ(r.value("check_status"), "<no check_status>");
    const long growth = std::stol(r.value("heap_growth_kib"));
    EXPECT_LT(growth, 1024) << "19 interpreters left " << growth << " KiB behind";
}

}  // namespace
}  // namespace runtime_test
