// Runtime tests of planted directories: another user gets there first in the shared temporary
// root. Nothing is written for them; the program still runs, with the library loaded from
// memory or from a fresh copy of our own that replaces a planted file in our own directory.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, PlantedDirectoriesAreRefused) {
    // Only root can chown to uid 12345 or create directories for another user, so without root
    // every case would lack its planted owner.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create another user's directory";
    const std::string base = tmp + "/kvt-root";
    const std::string sum_dir = base + "/" + kChecksum;
    // The decoy sits outside tmp, so clearing tmp leaves it alone; links planted in the shared
    // root point into it, and a write that followed such a link would land here.
    const std::string decoy = dir + "/decoy";
    const std::string memory = "memory";
    struct Case {
        const char *what;
        std::function<void()> plant;
        // Refusals of the base name it with a trailing slash, while those of the checksum
        // directory and the library file name it without one, as the expected panic text is built
        // from this field.
        std::string refused;  // the path the refusal names
        std::string reason;
        // Either the memory sentinel, for an anonymous file seen as /proc/self/fd/N, or the exact
        // path where a fresh copy of our own must replace the planted file.
        std::string library;  // where the library is loaded from
    } cases[] = {
        {"base owned by another user", [&] { fs::create_directory(base); chmod(base.c_str(), 0755); chown(base.c_str(), 12345, 12345); },
         base + "/", "is owned by another user", memory},
        {"base writable by others", [&] { fs::create_directory(base); chmod(base.c_str(), 0777); },
         base + "/", "is writable by group or others", memory},
        {"base is a symbolic link", [&] { fs::create_directory_symlink(decoy, base); },
         base + "/", "is a symbolic link", memory},
        {"checksum directory owned by another user",
         [&] { fs::create_directories(sum_dir); chown(sum_dir.c_str(), 12345, 12345); },
         sum_dir, "is owned by another user", memory},
        {"checksum directory is a symbolic link",
         [&] { fs::create_directory(base); fs::create_directory_symlink(decoy, sum_dir); },
         sum_dir, "is a symbolic link", memory},
        {"library file is a symbolic link",
         [&] { fs::create_directories(sum_dir); fs::create_symlink(decoy + "/libperl.so", sum_dir + "/libperl.so"); },
         sum_dir + "/libperl.so", "is a symbolic link", sum_dir + "/libperl.so"},
        {"library file owned by another user",
         [&] { fs::create_directories(sum_dir); write_file(sum_dir + "/libperl.so", "planted");
               // The chown comes after write_file so that the file keeps its "planted" bytes but
               // no longer belongs to us.
               chown((sum_dir + "/libperl.so").c_str(), 12345, 12345); },
         sum_dir + "/libperl.so", "is owned by another user", sum_dir + "/libperl.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty temporary root and a decoy holding only "planted", so no
        // case sees what an earlier one left.
        fs::remove_all(tmp);
        fs::remove_all(decoy);
        fs::create_directories(tmp);
        fs::create_directories(decoy);
        write_file(decoy + "/libperl.so", "planted");
        c.plant();
        RunOptions options;
        options.env = env(false);  // the bundle is the only source
        // Flags 0 for init, then state prints the library line through dladdr, then smoke runs
        // "print 6*7" in the spare interpreter.
        const Result r = run({"init", library_bundle("app"), "0", "state", "smoke"}, options);
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_TRUE(r.has("smoke=42"));
        // An exact match, so a second warning or a follow-on error also fails the case.
        EXPECT_EQ(r.err, "Panic: Refusing unsafe temporary path '" + c.refused + "': it " + c.reason + "\n");
        if (c.library == memory) {
            EXPECT_TRUE(r.value("library").starts_with("/proc/self/fd/")) << r.value("library");
        } else {
            EXPECT_EQ(r.value("library"), c.library);
            struct stat status {};
            // lstat, not stat: a symbolic link left in place would not pass S_ISREG, and the owner
            // must be the running user.
            ASSERT_EQ(lstat(c.library.c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, geteuid());
        }
        EXPECT_EQ(read_file(decoy + "/libperl.so"), "planted");  // nothing written for them
        EXPECT_FALSE(fs::exists(decoy + "/" + kChecksum));
    }
}

// The driver plants kvt-root-PID with its own process id before asking for the per-process
// directory; a uid of -1 skips the chown.
TEST_F(RuntimeTest, PlantedProcessDirectoryIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create another user's directory";
    struct Case {
        const char *mode;
        const char *uid;
        std::string reason;
    } cases[] = {{"0755", "12345", "is owned by another user"},
                 {"0777", "-1", "is writable by group or others"},
                 {"0700", "-1", ""}};  // an own leftover of an earlier process: reused
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Opens the bundle as instance 0, plants, asks for instance 0's per-process temporary
        // directory, counts the clean-up list, then runs clean-up.
        const Result r = run({"pid", "open", bundle("app", {}), "plant", tmp + "/kvt-root-{pid}", c.mode,
                              c.uid, "tempdir", "0", "1", "cleanup-count", "cleanup"});
        const std::string process = tmp + "/kvt-root-" + r.value("pid") + "/";
        EXPECT_TRUE(r.has("planted=1"));
        if (c.reason.empty()) {
            EXPECT_EQ(r.value("tempdir"), process);
            // A reused leftover is registered once and removed by clean-up, leaving nothing
            // behind.
            EXPECT_TRUE(r.has("cleanup_count=1"));
            EXPECT_FALSE(fs::exists(process));
            EXPECT_EQ(r.err, "");
        } else {
            // A refused directory is never registered, so cleanup does not remove it.
            EXPECT_EQ(r.value("tempdir"), "(null)");
            EXPECT_TRUE(r.has("cleanup_count=0"));  // and so never removed by us
            EXPECT_EQ(r.err, "Panic: Refusing unsafe temporary path '" + process + "': it " + c.reason + "\n");
        }
        // A refused directory still exists after the run and would otherwise stay in tmp until
        // TearDown.
        fs::remove_all(process);
    }
}

// All sixteen drivers are started before any is waited for, so they race on the same empty
// checksum directory.
TEST_F(RuntimeTest, SixteenConcurrentFirstRunsAllLoadTheWholeLibrary) {
    const std::string app = library_bundle("app");
    RunOptions options;
    options.env = env(false);  // the bundle is the only source
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
        children.push_back(spawn({"init", app, "0", "smoke", "cleanup"}, options, "c" + std::to_string(i)));
    }
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const Result r = wait_for(children[i], "c" + std::to_string(i));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_TRUE(r.has("smoke=42"));
        EXPECT_EQ(r.err, "");
    }
    const std::string sum_dir = tmp + "/kvt-root/" + kChecksum;
    // Every byte of the system library must be present, and the checksum directory must hold only
    // libperl.so.
    EXPECT_EQ(read_file(sum_dir + "/libperl.so"), system_libperl_bytes());
    // No temporary copies are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(sum_dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace runtime_test
