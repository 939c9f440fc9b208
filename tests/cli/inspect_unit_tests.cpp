// The parts of `ferrule check` that can be tried alone: finding a library as the dynamic
// loader would (through a loader cache made here with ldconfig), reading damaged ELF files,
// and glibc version names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "elf_needs.h"
#include "file_io.h"
#include "library_search.h"

namespace fs = std::filesystem;
using ferrule::cli::ElfError;
using ferrule::cli::LibrarySearch;

namespace {

// Each test gets a private directory from mkdtemp, holding "cached" and "env" subdirectories and a
// one-function C source that build() compiles into shared libraries.
class LibrarySearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/ferrule-libsearch-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so `pattern` then names the created directory. If
        // it fails, the fatal assertion ends SetUp and the test body is skipped.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "cached");
        fs::create_directories(dir_ / "env");
        std::ofstream(dir_ / "lib.c") << "int ferrule_cached(void) { return 1; }\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Compiles lib.c into `out` with the given soname. The paths are single-quoted for the shell.
    // A failed ASSERT here returns only from build(), not from the calling test.
    void build(const fs::path& out, const std::string& soname) {
        const std::string command = "gcc -shared -fPIC -Wl,-soname," + soname + " -o '" +
                                    out.string() + "' '" + (dir_ / "lib.c").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    fs::path dir_;
};

TEST_F(LibrarySearchTest, FindsThroughTheCacheAndLdLibraryPathFirst) {
    build(dir_ / "cached" / "libferrule-cached.so.1", "libferrule-cached.so.1");
    // The configuration lists only the "cached" directory.
    std::ofstream(dir_ / "ld.so.conf") << (dir_ / "cached").string() << "\n";
    const std::string cache = (dir_ / "ld.so.cache").string();
    // -C writes the cache to a file of our own and -f reads our configuration, so the system cache
    // is left alone. -X keeps ldconfig from making links.
    const std::string make_cache =
        "ldconfig -X -C '" + cache + "' -f '" + (dir_ / "ld.so.conf").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(make_cache.c_str()), 0);

    const std::string in_cache = (dir_ / "cached" / "libferrule-cached.so.1").string();
    // The first argument is the cache file and the second is the LD_LIBRARY_PATH text, here empty.
    EXPECT_EQ(LibrarySearch(cache, "").find("libferrule-cached.so.1"), in_cache);
    // Not in the system's own cache nor in the default directories.
    EXPECT_EQ(LibrarySearch((dir_ / "no-cache").string(), "").find("libferrule-cached.so.1"),
              std::nullopt);
    // A system library comes from the cache or the default directories.
    const auto libc = LibrarySearch(cache, "").find("libc.so.6");
    ASSERT_TRUE(libc.has_value());
    EXPECT_TRUE(fs::exists(*libc));

    // LD_LIBRARY_PATH comes first; a file there that is not a 64-bit x86-64 object is passed
    // over, as the loader passes over it.
    const std::string env = (dir_ / "nothing").string() + ":" + (dir_ / "env").string();
    // A text file under the library's name in the env directory must be passed over, so the cache
    // result still wins.
    std::ofstream(dir_ / "env" / "libferrule-cached.so.1") << "not a library";
    EXPECT_EQ(LibrarySearch(cache, env).find("libferrule-cached.so.1"), in_cache);
    fs::remove(dir_ / "env" / "libferrule-cached.so.1");
    // Once a real library stands there, the env directory wins because it is searched before the
    // cache.
    build(dir_ / "env" / "libferrule-cached.so.1", "libferrule-cached.so.1");
    EXPECT_EQ(LibrarySearch(cache, env).find("libferrule-cached.so.1"),
              (dir_ / "env" / "libferrule-cached.so.1").string());

    // A damaged cache counts as empty.
    std::string bytes = ferrule::cli::read_whole_file(cache);
    // Copies cut to 0, 30 or 60 bytes, or to half the cache, must each find nothing.
    for (const std::size_t keep :
         {std::size_t{0}, std::size_t{30}, std::size_t{60}, bytes.size() / 2}) {
        std::ofstream(dir_ / "cut.cache", std::ios::binary) << bytes.substr(0, keep);
        EXPECT_EQ(LibrarySearch((dir_ / "cut.cache").string(), "").find("libferrule-cached.so.1"),
                  std::nullopt)
            << keep;
    }
}

TEST(ElfNeeds, ReadsARealLibraryAndSurvivesDamage) {
    // libm is found through the system's own cache and checked for its soname, its need of libc,
    // the version it defines and a version it needs from libc.
    const auto path = LibrarySearch("/etc/ld.so.cache", "").find("libm.so.6");
    ASSERT_TRUE(path.has_value());
    const std::string original = ferrule::cli::read_whole_file(*path);
    std::string copy = original;
    // A copy is read, so `original` stays intact as the base of every damaged round.
    const ferrule::cli::ElfNeeds needs = ferrule::cli::read_elf_needs(copy);
    EXPECT_EQ(needs.soname, "libm.so.6");
    EXPECT_NE(std::find(needs.needed.begin(), needs.needed.end(), "libc.so.6"), needs.needed.end());
    EXPECT_NE(std::find(needs.version_defs.begin(), needs.version_defs.end(), "GLIBC_2.2.5"),
              needs.version_defs.end());
    bool asks_libc = false;
    for (const auto& need : needs.version_needs) asks_libc = asks_libc || need.file == "libc.so.6";
    EXPECT_TRUE(asks_libc);

    // Cut short or with bytes changed: either read or refused with ElfError, never a crash.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = original;
        // Even rounds cut the file to a random length below its size, possibly 0; odd rounds
        // overwrite 8 random bytes.
        if (round % 2 == 0) {
            damaged.resize(rng() % original.size());
        } else {
            for (int i = 0; i < 8; ++i) damaged[rng() % damaged.size()] = static_cast<char>(rng());
        }
        // Only ElfError is caught, so any other exception, or a crash, fails the test.
        try {
            (void)ferrule::cli::read_elf_needs(damaged);
        } catch (const ElfError&) {}
    }
    std::string text = "#!/bin/sh\n";
    // A shell script's first line is not an ELF header and must be refused.
    EXPECT_THROW(ferrule::cli::read_elf_needs(text), ElfError);
}

TEST(ElfNeeds, GlibcVersionNames) {
    using V = std::vector<unsigned>;
    // Only "GLIBC_" followed by numbers joined by single dots parses. "GLIBC_2.34" gives {2, 34}.
    // A trailing dot, an empty part, no number at all or another prefix give nullopt.
    const std::vector<std::pair<std::string, std::optional<V>>> cases = {
        {"GLIBC_2.2.5", V{2, 2, 5}},   {"GLIBC_2.34", V{2, 34}},
        {"GLIBC_99.0", V{99, 0}},      {"GLIBC_PRIVATE", std::nullopt},
        {"GLIBCXX_3.4", std::nullopt}, {"GLIBC_2.", std::nullopt},
        {"GLIBC_", std::nullopt},      {"GLIBC_2..3", std::nullopt},
        {"XCRYPT_2.0", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(ferrule::cli::glibc_version(name), expected) << name;
    EXPECT_EQ(ferrule::cli::version_text({2, 2, 5}), "2.2.5");
}

}  // namespace
