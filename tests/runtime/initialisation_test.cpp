// Runtime tests of initialisation: the environment scrub, a second init, where messages go.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

// PERL5LIB wins over PERLLIB even when it is empty, PERLLIB is used only without it, and "(null)"
// means neither is set. The last case shows that PERL5OPT, PERL5DB and PERL5SHELL are removed.
// Names that merely resemble them, such as PERL5LIBX or a lower-case perl5lib, are kept, and so is
// PERL_UNICODE.
TEST_F(RuntimeTest, EnvironmentScrub) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string perl5lib;
        std::vector<std::string> kept;
    } cases[] = {
        {{{"PERL5LIB", "/a"}, {"PERLLIB", "/b"}}, "/a", {}},
        {{{"PERLLIB", "/b"}}, "/b", {}},
        {{}, "(null)", {}},
        {{{"PERL5LIB", ""}, {"PERLLIB", "/b"}}, "", {}},
        {{{"PERL5OPT", "-w"}, {"PERL5DB", "x"}, {"PERL5SHELL", "sh"}, {"PERL_UNICODE", "1"},
          {"PERL5LIBX", "1"}, {"perl5lib", "low"}},
         "(null)",
         {"env=PERL5LIBX=1", "env=PERL_UNICODE=1", "env=perl5lib=low"}},
    };
    for (const auto &c : cases) {
        RunOptions options;
        options.env = env();
        for (const auto &[name, value] : c.vars) options.env[name] = value;
        const Result r = run({"init", bundle("app", {}), "0", "state", "show-env", "cleanup"}, options);
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_EQ(r.value("perl5lib"), c.perl5lib);
        std::vector<std::string> shown;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("env=")) shown.push_back(line);
        }
        // Sorted because the environment gives no fixed order.
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, c.kept);
    }
}

TEST_F(RuntimeTest, SecondInitChangesNothingAndUnloadIsIdempotent) {
    const std::string app = bundle("app", {});
    // PERL5OPT is set between the two inits and is still shown afterwards, so the second init
    // scrubs nothing. Unloading before init and unloading twice both report "unloaded".
    const Result r = run({"unload", "init", app, "0", "setenv", "PERL5OPT", "-w", "init", app, "0",
                          "show-env", "unload", "state", "unload", "cleanup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "unloaded\ninit=0\ninit=0\nenv=PERL5OPT=-w\nunloaded\ninitialized=0\nspare=0\n"
                     "main=0\nperl5lib=(null)\nunloaded\ncleaned\n");
}

TEST_F(RuntimeTest, Err2OutSendsTheRuntimesMessagesToStandardOutput) {
    write_file(dir + "/plain", "no archive");
    // With this init argument the panic about the plain file lands on standard output, and
    // standard error stays empty.
    const Result r = run({"init", dir + "/plain", "4"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Panic: Can't find bfs section in '" + dir + "/plain'\ninit=1\n");
}

}  // namespace
}  // namespace runtime_test
