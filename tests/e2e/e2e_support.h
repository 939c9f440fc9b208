// What the end-to-end tests share: a private temporary directory per test, packaged
// executables built from the real launcher and an archive, and child processes whose
// output and exit status are captured.
#ifndef FERRULE_E2E_SUPPORT_H
#define FERRULE_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bfs_writer.h"

namespace e2e {

namespace fs = std::filesystem;

// Perl text defining err(), which prints a caught error without its " at FILE line N." tail.
inline const char *const err_helper =
    "sub err { my $e = shift; $e =~ s/ at \\S+ line \\d+\\.\\n\\z//; \"$e\\n\" }\n";

struct Result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &contents);
std::string fixture(const std::string &name);

// The launcher the packaged programs are built from: FERRULE_E2E_LAUNCHER when set (for
// instance a sanitizer build of it), else this build's.
std::string launcher_path();

// Runs `program` with `arguments` (argv[0] is `argv0`, or the program path) in `directory`
// with exactly the environment `environment`, standard input from /dev/null.
Result run(const fs::path &program, const std::vector<std::string> &arguments,
           const std::map<std::string, std::string> &environment, const fs::path &directory,
           const std::optional<std::string> &argv0 = std::nullopt);

// The product record ("*" entry) in the given byte order.
struct Product {
    std::string version_pairs;
    uint32_t major = 0, minor = 0, release = 0, build = 0;
    std::string copyright, suffix, caption;
};
std::string product_record(const Product &product, bool swapped);

// The set-up code of the tests' bundles (an @INC hook that calls INC).
std::string setup_code();

// A bundle whose main script is `script` under the entry name "main.pl", with the tests'
// set-up code, plus `extra` entries.
std::vector<bfs::WriterEntry> app_entries(const std::string &script,
                                          std::vector<bfs::WriterEntry> extra = {});

// Each test runs in a fresh directory, with its own TMPDIR and the system libperl.
class PackagedProgram : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the launcher followed by the archive of `entries` to dir/name.
    fs::path package(const std::string &name, const std::vector<bfs::WriterEntry> &entries,
                     const bfs::WriterOptions &options = {},
                     bfs::TrailerKind kind = bfs::TrailerKind::plain,
                     bool swapped_envelope = false);
    // A shared bundle file: a few bytes of anything, then the archive and its trailer.
    fs::path shared_bundle(const std::string &name, const std::vector<bfs::WriterEntry> &entries);

    Result run_program(const fs::path &program, const std::vector<std::string> &arguments = {});
    // Packages `script` as main.pl with the set-up code and runs it.
    Result run_script(const std::string &script, const std::vector<std::string> &arguments = {},
                      std::vector<bfs::WriterEntry> extra = {});

    fs::path dir;
    fs::path tmpdir;
    std::map<std::string, std::string> environment;
};

// The user name the runtime puts into its temporary directory names.
std::string user_name();

}  // namespace e2e

#endif
