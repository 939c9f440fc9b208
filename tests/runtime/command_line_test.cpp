// The interpreter's command line as the runtime composes it from a bundle, checked without
// an interpreter: the argument layout for each configuration, the texts of the set-up and
// debugger arguments, and the bounded formatting of the fixed buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "bfs_writer.h"
#include "bundle_open.h"
#include "command_line.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<bfs::WriterEntry>;
using Strings = std::vector<std::string>;

// Each test gets a directory under the system temporary directory named by its process id. The
// fixture keeps the instance from the latest compose so that TearDown destroys it, which is why
// tests that compose more than once destroy `run` and null it in between.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ferrule-cmdline-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        vessel_destruct(run);
        fs::remove_all(dir);
    }

    // Opens a bundle of `entries` and composes its command line for the caller's `argv`.
    Strings compose(const Entries &entries, const Strings &argv, const char *check = nullptr,
                    int flags = 0) {
        const std::string stub = "launcher";
        // Lays the file out as a bundle: the stub's bytes, then the archive written from
        // `entries`, with a plain trailer.
        const std::vector<uint8_t> image =
            bfs::append_archive(std::vector<uint8_t>(stub.begin(), stub.end()),
                                bfs::write_archive(entries, {}), bfs::TrailerKind::plain, false);
        // The path is always the same, so each compose overwrites the bundle from the previous
        // one.
        const fs::path path = dir / "app";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        run = open_instance(path.c_str(), nullptr);
        EXPECT_NE(run, nullptr);
        if (run == nullptr) return {};
        // The argument texts are kept in a member, not a local, so the pointers handed over stay
        // valid until the next compose.
        arguments.assign(argv.begin(), argv.end());
        std::vector<char *> pointers;
        for (auto &argument : arguments) pointers.push_back(argument.data());
        // `count`, `status` and `debugging` all start at -1, so an output the call never sets
        // stays visible.
        int count = -1;
        status = compose_command_line(run, check, static_cast<int>(pointers.size()),
                                      pointers.data(), flags, &count, &debugging);
        // On failure the result is empty and `status` holds the code; a missing script entry gives
        // 1.
        if (status != 0) return {};
        // The composed vector ends with a null pointer at `count`, as argv does.
        EXPECT_EQ(run->new_argv[count], nullptr);
        return Strings(run->new_argv, run->new_argv + count);
    }

    // The set-up argument carries the instance's address as a decimal integer.
    std::string setup_text() const {
        return "-eBEGIN { Ferrule::_init(" + std::to_string(reinterpret_cast<intptr_t>(run)) +
               "); eval INC('*SETUP'); die $@ if $@ }";
    }

    fs::path dir;
    RuntimeInstance *run = nullptr;
    Strings arguments;
    int status = -1;
    int debugging = -1;
};

// Perl joins several -e arguments with newlines, so `argv0` becomes the one body line of the
// heredoc. chop then drops the newline that the heredoc adds to $0. For "./app" this gives six
// arguments, the fourth being "./app".
const Strings dollar_zero(const std::string &argv0) {
    return {"-e", "BEGIN {chop($0 = <<'DOLLaR_NULL');", "-e", argv0, "-e", "DOLLaR_NULL\n}\n"};
}

Strings joined(std::initializer_list<Strings> parts) {
    Strings all;
    for (const Strings &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Entries script_bundle{{"*SCRIPTNAME", "main.pl"}, {"main.pl", "print 1;"}};

// The 15 arguments are "./app" and "-f" (2), the six $0 arguments (8), the set-up, the #line, "-e"
// and the script (12), then "--", "a" and "b" as the caller gave them (15).
TEST_F(CommandLine, ScriptBundleStartedFromMainGivesFifteenArguments) {
    const Strings got = compose(script_bundle, {"./app", "--", "a", "b"});
    EXPECT_EQ(got, joined({{"./app", "-f"}, dollar_zero("./app"),
                           {setup_text(), "-e#line 1 \"main.pl\"", "-e", "print 1;", "--", "a",
                            "b"}}));
    EXPECT_EQ(got.size(), 15u);
    EXPECT_EQ(debugging, 0);
}

// Only the presence of an entry counts, not its value. An empty *DEPENDENT still drops -f, and an
// empty *TAINT still adds -T.
TEST_F(CommandLine, ConfigurationEntriesChooseTheSwitches) {
    struct Case {
        Entries extra;
        Strings switches;
    };
    const std::vector<Case> cases{{{{"*DEPENDENT", ""}}, {}},
                                  {{{"*TAINT", "anything"}}, {"-f", "-T"}},
                                  {{{"*TAINT", ""}, {"*DEPENDENT", "x"}}, {"-T"}}};
    for (const Case &c : cases) {
        Entries entries = script_bundle;
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        const Strings got = compose(entries, {"prog"});
        EXPECT_EQ(got, joined({{"prog"}, c.switches, dollar_zero("prog"),
                               {setup_text(), "-e#line 1 \"main.pl\"", "-e", "print 1;"}}));
        vessel_destruct(run);
        run = nullptr;
    }
}

// Without *SCRIPTNAME, "-e BEGIN {}" stands in for the script and the caller's arguments follow
// it. The *RUNLIB value reaches $Ferrule::RUNLIB through a heredoc placed between $0 and the
// set-up. A check text replaces the script with "-c" and its own -e.
TEST_F(CommandLine, RunLibraryCheckTextAndNoScript) {
    const Strings runlib = compose({{"*RUNLIB", "/opt/lib"}}, {"prog", "x"});
    EXPECT_EQ(runlib, joined({{"prog", "-f"}, dollar_zero("prog"),
                              {"-e", "BEGIN {chop($Ferrule::RUNLIB = <<'RuNlIb');", "-e",
                               "/opt/lib", "-e", "RuNlIb\n}\n", setup_text(), "-e BEGIN {}",
                               "x"}}));
    vessel_destruct(run);
    run = nullptr;
    const Strings check = compose(script_bundle, {"checker"}, "my $x = 1;");
    EXPECT_EQ(check, joined({{"checker", "-f"}, dollar_zero("checker"),
                             {setup_text(), "-c", "-e", "my $x = 1;"}}));
}

// A whole three-byte mark is dropped, so the script argument is just "1;". The #line argument sits
// three from the end, before "-e" and the script.
TEST_F(CommandLine, ByteOrderMarkIsSkippedAndTheScriptEntryMustExist) {
    Strings got = compose({{"*SCRIPTNAME", "s.pl"}, {"s.pl", "\xEF\xBB\xBF" "1;"}}, {"p"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "1;");
    EXPECT_EQ(got[got.size() - 3], "-e#line 1 \"s.pl\"");
    vessel_destruct(run);
    run = nullptr;
    got = compose({{"*SCRIPTNAME", "s.pl"}, {"s.pl", "\xEF\xBB"}}, {"p"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "\xEF\xBB");  // not a whole mark: kept
    vessel_destruct(run);
    run = nullptr;
    EXPECT_TRUE(compose({{"*SCRIPTNAME", "absent.pl"}}, {"p"}).empty());
    EXPECT_EQ(status, 1);
}

// Index 8 follows the program name, "-f" and the six $0 arguments. The set-up leaves the command
// line for PERL5DB. Destroying the instance removes PERL5DB and PERLDB_OPTS again.
TEST_F(CommandLine, DebuggerMovesTheSetupIntoPerl5db) {
    const Strings got = compose({{"*DEBUG", "NonStop=1 frame=2"}}, {"p"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(debugging, 1);
    EXPECT_EQ(got[2 + 6], "-d");
    const std::string address = std::to_string(reinterpret_cast<intptr_t>(run));
    EXPECT_STREQ(getenv("PERL5DB"),
                 ("BEGIN { $Ferrule::P=$^P; $^P=0; delete $ENV{PERL5DB}; Ferrule::_init(" +
                  address +
                  "); eval INC('*SETUP'); die $@ if $@; $^P=$Ferrule::P;}BEGIN { require "
                  "'perl5db.pl' }")
                     .c_str());
    EXPECT_STREQ(getenv("PERLDB_OPTS"), "NonStop=1 frame=2");
    EXPECT_STREQ(getenv("PERL_RL_USE_TRK"), "0");
    vessel_destruct(run);
    run = nullptr;
    EXPECT_EQ(getenv("PERL5DB"), nullptr);
    EXPECT_EQ(getenv("PERLDB_OPTS"), nullptr);
}

TEST_F(CommandLine, DebuggerOptionsStartingWithDashSetOnlyPerl5db) {
    // Cleared first, so a value left over from another test cannot satisfy the last check.
    unsetenv("PERL_RL_USE_TRK");
    compose({{"*DEBUG", "-x"}}, {"p"});
    EXPECT_EQ(debugging, 1);
    EXPECT_NE(getenv("PERL5DB"), nullptr);
    EXPECT_EQ(getenv("PERLDB_OPTS"), nullptr);
    EXPECT_EQ(getenv("PERL_RL_USE_TRK"), nullptr);
}

TEST_F(CommandLine, NoDebugFlagIgnoresTheDebugEntry) {
    const Strings got = compose({{"*DEBUG", "NonStop=1"}}, {"p"}, nullptr, VESSEL_NO_DEBUG);
    EXPECT_EQ(debugging, 0);
    EXPECT_EQ(got, joined({{"p", "-f"}, dollar_zero("p"), {setup_text(), "-e BEGIN {}"}}));
    EXPECT_EQ(getenv("PERL5DB"), nullptr);
}

// There are 16 usable bytes plus 4 guard bytes. "-e" plus 16 characters needs 19 bytes, so the
// call fails. It names "setup" in the panic and leaves the first 15 characters and a terminator.
// With 13 characters the text needs exactly 16 bytes and fits.
TEST(BoundedFormatting, TooLongFailsWithoutWritingPastTheBuffer) {
    char buffer[16 + 4];
    std::memset(buffer, '#', sizeof buffer);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(format_bounded(buffer, 16, "setup", "-e%s", "0123456789abcdef"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Panic: setup overflow\n");
    EXPECT_EQ(std::string(buffer, 4 + 11), "-e0123456789abc");
    EXPECT_EQ(buffer[15], '\0');
    EXPECT_EQ(std::string(buffer + 16, 4), "####");
    EXPECT_EQ(format_bounded(buffer, 16, "setup", "-e%s", "0123456789abc"), 1);
    EXPECT_STREQ(buffer, "-e0123456789abc");
}

}  // namespace
