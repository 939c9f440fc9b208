// Runtime tests of temporary directories and their clean-up.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

// The bundle's "*TMPDIR" entry overrides the TMPDIR variable. A trailing slash is not doubled. An
// empty value from either source gives relative names in the working directory.
TEST_F(RuntimeTest, TemporaryDirectoryNames) {
    const std::string alt = dir + "/alt";
    fs::create_directories(alt);
    struct Case {
        std::optional<std::string> tmpdir_env;
        std::optional<std::string> tmpdir_entry;
        std::string base, process;  // {pid} filled in
    } cases[] = {
        {tmp, std::nullopt, tmp + "/kvt-root/", tmp + "/kvt-root-{pid}/"},
        {tmp + "/", std::nullopt, tmp + "/kvt-root/", tmp + "/kvt-root-{pid}/"},
        {tmp, alt, alt + "/kvt-root/", alt + "/kvt-root-{pid}/"},
        {"", std::nullopt, "kvt-root/", "kvt-root-{pid}/"},
        {tmp, "", "kvt-root/", "kvt-root-{pid}/"},
    };
    for (const auto &c : cases) {
        // Labels each failure with both inputs, since the cases share one loop.
        SCOPED_TRACE(c.tmpdir_env.value_or("(unset)") + " / " + c.tmpdir_entry.value_or("(none)"));
        std::vector<bfs::WriterEntry> entries;
        // A missing entry (nullopt) is left out of the bundle, which is not the same as the empty
        // entry of the last case.
        if (c.tmpdir_entry) entries.push_back({"*TMPDIR", *c.tmpdir_entry});
        RunOptions options;
        options.env = env();
        options.cwd = dir;
        if (c.tmpdir_env) options.env["TMPDIR"] = *c.tmpdir_env;
        else options.env.erase("TMPDIR");
        // The last argument of each tempdir call picks the per-process directory (1) or the base
        // (0), as the order of the expected output shows.
        const Result r = run({"pid", "open", bundle("app", entries), "tempdir", "0", "1", "tempdir", "0", "0"},
                             options);
        const std::string process = replace_all(c.process, "{pid}", r.value("pid"));
        EXPECT_EQ(r.out, "pid=" + r.value("pid") + "\nopen=0\ntempdir=" + process + "\nmode=755\n"
                         "tempdir=" + c.base + "\nmode=755\n");
    }
}

TEST_F(RuntimeTest, TemporaryRootsOfAnyLengthUpToTheSystemsLimit) {
    // Long roots are used as they are; one too long for the paths made inside it gives way to
    // /tmp.
    for (size_t length : {300u, 1000u, 3900u}) {
        SCOPED_TRACE(length);
        std::string root = tmp;
        while (root.size() < length) root += "/" + std::string(std::min<size_t>(200, length - root.size() - 1), 'r');
        // The loop can only overshoot if tmp itself is longer than the target.
        ASSERT_EQ(root.size(), length);
        fs::create_directories(root);
        RunOptions options;
        options.env = env();
        options.env["TMPDIR"] = root;
        const Result r = run({"open", bundle("app", {}), "tempdir", "0", "0"}, options);
        // Roots of 3000 or more are expected to fall back to /tmp, which covers only the 3900 case
        // here.
        EXPECT_EQ(r.value("tempdir"), length < 3000 ? root + "/kvt-root/" : "/tmp/kvt-root/");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(RuntimeTest, UserWithoutPasswordEntry) {
    const int uid = 54321;  // no such user in the password database
    const std::string root = dir + "/shared";
    fs::create_directories(root);
    // Sticky and world-writable, so the process running under the unknown uid can create its
    // directories here.
    chmod(root.c_str(), 01777);
    const std::string app = bundle("app", {});
    RunOptions options;
    options.env = env();
    options.env["TMPDIR"] = root;
    options.uid = uid;
    const Result r = run({"pid", "open", app, "tempdir", "0", "0", "tempdir", "0", "1", "cleanup"}, options);
    // Named by the number: two such users never share a directory.
    EXPECT_TRUE(r.has("tempdir=" + root + "/kvt-uid54321/")) << r.out << r.err;
    EXPECT_TRUE(r.has("tempdir=" + root + "/kvt-uid54321-" + r.value("pid") + "/"));
    // Cleanup has removed the per-process directory, but the test does not require the base to go.
    EXPECT_FALSE(fs::exists(root + "/kvt-uid54321-" + r.value("pid")));
    options.uid = uid + 1;
    // A second unknown uid in the same root must get its own base directory.
    const Result other = run({"open", app, "tempdir", "0", "0"}, options);
    EXPECT_TRUE(other.has("tempdir=" + root + "/kvt-uid54322/")) << other.out << other.err;
}

TEST_F(RuntimeTest, DirectoryModes) {
    // A new base directory gets 0755 whatever the umask; an existing one keeps its mode;
    // the per-process directory is created under the umask.
    const std::string app = bundle("app", {});
    RunOptions options;
    options.env = env();
    // This umask would strip group and other bits from anything that honours it.
    options.umask_value = 077;
    Result r = run({"pid", "open", app, "tempdir", "0", "0", "tempdir", "0", "1"}, options);
    EXPECT_EQ(mode_of(tmp + "/kvt-root"), "755");
    EXPECT_EQ(mode_of(tmp + "/kvt-root-" + r.value("pid")), "700");

    // The base is narrowed to 0700 between runs to show that a later run reuses it without
    // resetting its mode.
    chmod((tmp + "/kvt-root").c_str(), 0700);
    r = run({"open", app, "tempdir", "0", "0"}, options);
    EXPECT_EQ(r.value("tempdir"), tmp + "/kvt-root/");
    EXPECT_EQ(mode_of(tmp + "/kvt-root"), "700");
}

TEST_F(RuntimeTest, CleanupListHoldsEachProcessDirectoryOnce) {
    const std::string app = bundle("app", {});
    // The app is opened twice, and the per-process directory is requested three times through both
    // handles, yet only one cleanup entry is expected.
    const Result r = run({"pid", "open", app, "open", app, "tempdir", "0", "1", "tempdir", "0", "1",
                          "tempdir", "1", "1", "tempdir", "0", "0", "cleanup-count", "cleanup",
                          "cleanup-count"});
    EXPECT_TRUE(r.has("cleanup_count=1"));
    EXPECT_TRUE(r.has("cleanup_count=0"));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(tmp + "/kvt-root-" + r.value("pid")));
    EXPECT_TRUE(fs::is_directory(tmp + "/kvt-root"));  // the base directory stays
}

TEST_F(RuntimeTest, CleanupReportsADirectoryThatIsAlreadyGone) {
    const std::string app = bundle("app", {});
    // The directory is removed before cleanup (rmtree=0). Cleanup then finds it missing, prints
    // the error text and still finishes.
    const Result r = run({"open", app, "remove-tempdir", "0", "cleanup"});
    EXPECT_TRUE(r.has("rmtree=0"));
    EXPECT_TRUE(r.has("cleaned"));
    EXPECT_EQ(r.err, "rmtree failed: No such file or directory\n");
}

TEST_F(RuntimeTest, RmtreeStaysInsideTheTreeAndHandlesDeepPaths) {
    const std::string outside = dir + "/outside";
    fs::create_directories(outside + "/keep");
    write_file(outside + "/keep/file", "precious");
    const std::string tree = dir + "/tree";
    fs::create_directories(tree + "/sub");
    write_file(tree + "/sub/file", "x");
    // The directory link, file link and dangling link must be removed as links, so nothing outside
    // the tree is touched.
    fs::create_directory_symlink(outside, tree + "/link-to-dir");
    fs::create_symlink(outside + "/keep/file", tree + "/sub/link-to-file");
    fs::create_symlink(dir + "/nowhere", tree + "/dangling");
    // Deeper than any fixed path buffer: 40 levels of 60-character names.
    std::string deep = tree;
    // This adds 40 × 61 = 2440 characters below the tree.
    for (int level = 0; level < 40; ++level) deep += "/" + std::string(60, static_cast<char>('a' + level % 26));
    fs::create_directories(deep);
    write_file(deep + "/leaf", "x");
    // A link at the deepest level checks that long paths keep the same link handling.
    fs::create_directory_symlink(outside, deep + "/link");

    // A trailing slash on the tree path is accepted.
    Result r = run({"rmtree", tree + "/"});
    EXPECT_TRUE(r.has("rmtree=0"));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_file(outside + "/keep/file"), "precious");

    // A symbolic link given as the tree itself is not followed either.
    fs::create_directory_symlink(outside, dir + "/top-link");
    // -1 shows that a link given as the top of the tree is refused, not followed.
    r = run({"rmtree", dir + "/top-link/"});
    EXPECT_TRUE(r.has("rmtree=-1"));
    EXPECT_EQ(read_file(outside + "/keep/file"), "precious");
}

}  // namespace
}  // namespace runtime_test
