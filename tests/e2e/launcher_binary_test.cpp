// The launcher executable itself: what its dynamic symbol table exports, which libraries it
// needs, that it never links libperl, and how it fails without an archive.
#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "e2e_support.h"
#include "perl_api_symbols.h"

namespace e2e {
namespace {

// Splits text at each newline with getline; a final newline adds no empty entry, and empty text
// gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs a tool from /usr/bin with LC_ALL=C, so its output uses the C locale's wording and layout
// that the parsing below relies on, whatever locale the test runs under.
Result tool(const std::string &program, const std::vector<std::string> &arguments) {
    return run("/usr/bin/" + program, arguments, {{"LC_ALL", "C"}}, "/");
}

// Names of `nm -D` output lines, without symbol versions.
std::set<std::string> symbol_names(const std::string &nm_output) {
    std::set<std::string> names;
    for (const std::string &line : lines_of(nm_output)) {
        // Keeps what follows the last space, so a line of address, type letter and "name@VER"
        // gives "name@VER"; a line with no space is kept whole because npos + 1 wraps to 0.
        std::string name = line.substr(line.find_last_of(' ') + 1);
        // Cuts at the first '@' to drop the version suffix; without '@' find returns npos and the
        // whole name stays, and empty names from blank lines are skipped below.
        name = name.substr(0, name.find('@'));
        if (!name.empty()) names.insert(name);
    }
    return names;
}

const std::set<std::string> &expected_exports() {
    // Built once, on first call, by the lambda that initialises a function-local static, so every
    // test shares the same set.
    static const std::set<std::string> names = [] {
        std::set<std::string> all{"main", "load_libperl", "MAGIC"};
        for (const char *name :
             {"vessel_init", "vessel_main", "vessel_create", "vessel_destruct", "vessel_unload",
              "vessel_cleanup", "vessel_xsinit", "vessel_get_bfs", "vessel_get_perl"}) {
            all.insert(name);
        }
        // The Perl API table, from the one list the launcher's export list is made from.
#define FERRULE_NAME(name) #name,
// Each macro turns one entry of FERRULE_PERL_API into a string literal followed by a comma, so the
// expansion is a braced list of names; pointer entries also carry a type, which is dropped.
#define FERRULE_POINTER_NAME(type, name) #name,
        for (const char *name : {FERRULE_PERL_API(FERRULE_NAME, FERRULE_POINTER_NAME)}) {
#undef FERRULE_NAME
#undef FERRULE_POINTER_NAME
            // Every Perl API name is expected under the psym_ prefix.
            all.insert(std::string("psym_") + name);
        }
        for (const char *name :
             {"bfs_locate_in_file", "bfs_ok", "bfs_addref", "bfs_release", "bfs_iter_init",
              "bfs_iter_init_at_offset", "bfs_iter_more", "bfs_iter_next",
              "bfs_iter_get_name_length", "bfs_iter_get_name", "bfs_iter_name_eq",
              "bfs_iter_get_file_length", "bfs_iter_get_file", "bfs_find_file",
              "bfs_wrap_in_envelope", "bfs_free_envelope", "bfs_find_exe_file"}) {
            all.insert(name);
        }
        for (const char *name :
             {"inflate", "inflateInit_", "inflateInit2_", "inflateEnd", "inflateReset",
              "inflateReset2", "inflateResetKeep", "inflateSetDictionary",
              "inflateGetDictionary", "inflateSync", "inflateSyncPoint", "inflateCopy",
              "inflateUndermine", "inflateValidate", "inflateMark", "inflateGetHeader",
              "inflatePrime", "inflateCodesUsed", "uncompress", "uncompress2"}) {
            all.insert(name);
        }
        return all;
    }();
    return names;
}

// Compares the launcher's defined dynamic symbols with the expected set in both directions;
// std::set_difference needs sorted ranges, which std::set provides, and the two results report
// missing and extra names separately.
TEST(LauncherBinary, ExportsExactlyTheRuntimeInterface) {
    const Result nm = tool("nm", {"-D", "--defined-only", FERRULE_LAUNCHER});
    ASSERT_EQ(nm.status, 0) << nm.err;
    const std::set<std::string> exported = symbol_names(nm.out);
    std::vector<std::string> missing, unexpected;
    std::set_difference(expected_exports().begin(), expected_exports().end(), exported.begin(),
                        exported.end(), std::back_inserter(missing));
    std::set_difference(exported.begin(), exported.end(), expected_exports().begin(),
                        expected_exports().end(), std::back_inserter(unexpected));
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(unexpected.empty()) << "unexpected: " << ::testing::PrintToString(unexpected);
    // The fixed lists hold 3 + 9 + 17 + 20 = 49 names, so a total of 100 means the Perl API list
    // contributes 51 distinct names; adding or removing an API entry changes this count.
    EXPECT_EQ(expected_exports().size(), 100u);
}

// Both launchers: the ordinary one and the static one (with libperl.a linked in, where it
// is built) need the same system libraries and nothing else (no libperl, no libdeflate).
TEST(LauncherBinary, NeedsTheSevenSystemLibrariesInOrder) {
    const std::string launcher = FERRULE_LAUNCHER;
    const std::string static_launcher = launcher + "-static";
    for (const std::string &file : {launcher, static_launcher}) {
        // The static launcher is optional: when the file does not exist it is reported on standard
        // output and skipped, not failed.
        if (file == static_launcher && access(file.c_str(), F_OK) != 0) {
            std::cout << "no " << file << " (built only where libperl.a is installed)\n";
            continue;
        }
        const Result readelf = tool("readelf", {"-d", file});
        ASSERT_EQ(readelf.status, 0) << readelf.err;
        std::vector<std::string> needed;
        for (const std::string &line : lines_of(readelf.out)) {
            const size_t open = line.find("(NEEDED)");
            if (open == std::string::npos) continue;
            // A NEEDED line ends in "Shared library: [libc.so.6]"; the text between the first '['
            // and the first ']' is the library name.
            const size_t from = line.find('[') + 1;
            needed.push_back(line.substr(from, line.find(']') - from));
        }
        // Vector equality checks the names, their order and that no other library appears.
        EXPECT_EQ(needed, (std::vector<std::string>{"libnsl.so.1", "libdl.so.2", "libm.so.6",
                                                    "libcrypt.so.1", "libutil.so.1",
                                                    "libpthread.so.0", "libc.so.6"}))
            << file;
    }
}

TEST(LauncherBinary, NeverLinksThePerlLibrary) {
    // Lists only undefined dynamic symbols, the ones the launcher expects some other object to
    // supply when it is loaded.
    const Result nm = tool("nm", {"-D", "--undefined-only", FERRULE_LAUNCHER});
    ASSERT_EQ(nm.status, 0) << nm.err;
    for (const std::string &name : symbol_names(nm.out)) {
        // rfind with start 0 returns 0 only when the name begins with the prefix, so each check
        // fails for any symbol starting with Perl_, PL_ or perl_.
        EXPECT_NE(name.rfind("Perl_", 0), 0u) << name;
        EXPECT_NE(name.rfind("PL_", 0), 0u) << name;
        EXPECT_NE(name.rfind("perl_", 0), 0u) << name;
    }
}

class BareLauncher : public PackagedProgram {};

TEST_F(BareLauncher, WithoutAnArchivePanicsAndExitsWithOne) {
    const fs::path copy = dir / "bare";
    // The launcher is copied into the fixture directory so the expected panic names a known path;
    // the copy carries no archive, and startup must end with status 1, this one message and no
    // standard output.
    fs::copy_file(launcher_path(), copy);
    const Result result = run_program(copy, {"a"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Panic: Can't find bfs section in '" + copy.string() + "'\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace e2e
