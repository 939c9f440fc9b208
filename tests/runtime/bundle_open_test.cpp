// Runtime tests of opening bundles: the run-library directory, the product record, shared
// bundles from the use list, opening without an archive, extracting entries.
#include "runtime_test_support.h"

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, RunLibraryDirectoryFromRunlibEntry) {
    const std::string bin = dir + "/opt/app/bin";
    const std::string abs300 = "/" + std::string(299, 'a');
    const std::string abs4095 = "/" + std::string(4094, 'a');
    struct Case {
        std::string value;
        std::string expected;
        std::string error;
    } cases[] = {
        {".", bin, ""},
        {"lib", bin + "/lib", ""},
        {"/usr/lib/x", "/usr/lib/x", ""},
        {abs300, abs300, ""},
        {std::string(300, 'r'), bin + "/" + std::string(300, 'r'), ""},  // relative
        {abs4095, abs4095, ""},                                         // PATH_MAX - 1
        // Longer than any path the system takes: said, and left unset.
        {abs4095 + "a", "", "Panic: Run-library directory of 4096 bytes is longer than 4095\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 20));
        const std::string path = bundle("opt/app/bin/tool", {{"*RUNLIB", c.value}});
        const Result r = run({"open", path, "describe", "0"});
        EXPECT_EQ(r.value("runlib"), c.expected);
        EXPECT_EQ(r.err, c.error);
    }
    // A bundle path without any '/': a relative value has no directory to stand in.
    bundle("opt/app/bin/tool", {{"*RUNLIB", "lib"}});
    RunOptions options;
    options.env = env();
    options.cwd = bin;
    EXPECT_EQ(run({"open", "tool", "describe", "0"}, options).value("runlib"), "");
}

TEST_F(RuntimeTest, ProductRecordReadsTheSameInEitherByteOrder) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "native");
        const std::string path =
            bundle(swapped ? "swapped" : "native", {{"*", product_record(swapped)}}, swapped);
        // The nested instance converts its own copy: no double conversion.
        const Result r = run({"open", path, "open-nested", "0", "describe", "0", "describe", "1",
                              "destruct", "1", "destruct", "0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.value("product"), "1.2.3.4");
        EXPECT_EQ(r.value("version_pairs"), "build=7;tag=x;");
        EXPECT_EQ(r.value("copyright"), "(c) Example");
        EXPECT_EQ(r.value("suffix"), "-beta");
        EXPECT_EQ(r.value("caption"), "Example Tool");
        const std::string second = r.out.substr(r.out.find("product=") + 1);
        EXPECT_NE(second.find("product=1.2.3.4\n"), std::string::npos);
        EXPECT_TRUE(r.has("destruct=1"));
    }
}

TEST_F(RuntimeTest, ShortOrDamagedProductRecordStaysInsideTheRecord) {
    std::string short_record(16, '\0');
    short_record += u32_bytes(0xFFFFFFFFu);  // version pairs far outside
    std::string bad_offsets = product_record(false);
    bad_offsets.replace(36, 4, u32_bytes(100000));  // copyright outside the record
    struct Case {
        std::string record;
        std::string product, copyright, suffix;
    } cases[] = {{short_record, "0.0.0.0", "", ""}, {bad_offsets, "1.2.3.4", "", "-beta"}};
    for (const auto &c : cases) {
        const Result r = run({"open", bundle("app", {{"*", c.record}}), "describe", "0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.value("product"), c.product);
        EXPECT_EQ(r.value("copyright"), c.copyright);
        EXPECT_EQ(r.value("suffix"), c.suffix);
        if (c.record.size() < 48) {
            EXPECT_EQ(r.value("version_pairs"), "");
        }
    }
}

TEST_F(RuntimeTest, SharedBundlesFromUseListAndNestedInstances) {
    const std::string lib = dir + "/app/lib";
    bundle("app/lib/libx", {{"*PROVIDE", std::string("Foo.pm\0Bar/Baz.pm\0", 18)}, {"X.pm", "1;"}});
    bundle("app/lib/liby", {{"Y.pm", "1;"}});
    const std::string app =
        bundle("app/tool", {{"*RUNLIB", "lib"}, {"*USE", std::string("libx\0liby\0", 10)},
                            {"*USE-not", "x"}});
    const Result r = run({"open", app, "open-nested", "0", "describe", "0", "describe", "1",
                          "destruct", "0", "describe", "1", "destruct", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Newest first in the template; the nested instance keeps that order and the lists.
    const std::string expected = "shared=" + lib + "/liby searchable=1 provides=(null)\n"
                                 "shared=" + lib + "/libx searchable=1 provides=Foo.pm,Bar/Baz.pm\n";
    size_t first = r.out.find(expected);
    ASSERT_NE(first, std::string::npos) << r.out;
    size_t second = r.out.find(expected, first + 1);
    ASSERT_NE(second, std::string::npos) << r.out;
    // The nested instance still works after its parent is gone.
    EXPECT_NE(r.out.find(expected, second + 1), std::string::npos) << r.out;
}

TEST_F(RuntimeTest, UseListFailuresAndLongNames) {
    // A name that cannot be attached fails the opening; an empty run-library directory puts
    // names under "/"; a long name is looked for like any other.
    const std::string failing = bundle("a", {{"*USE", std::string("nosuch-ferrule\0", 15)}});
    Result r = run({"open", failing});
    EXPECT_TRUE(r.has("open=null"));
    EXPECT_EQ(r.err, "Error: cannot load shared library '/nosuch-ferrule'\n");

    const std::string long_name = bundle("b", {{"*USE", std::string(300, 'n') + '\0'}});
    r = run({"open", long_name});
    EXPECT_TRUE(r.has("open=null"));
    EXPECT_EQ(r.err, "Error: cannot load shared library '/" + std::string(300, 'n') + "'\n");
}

TEST_F(RuntimeTest, OpeningWithoutArchiveAndFromTheTemplate) {
    write_file(dir + "/plain", "no archive here");
    Result r = run({"open", dir + "/plain", "open-main"});
    EXPECT_EQ(r.err, "Panic: Can't find bfs section in '" + dir + "/plain'\n"
                     "Panic: Can't find bfs section in '(no path)'\n");
    EXPECT_EQ(r.out, "open=null\nopen=null\n");

    // After vessel_init, an instance with neither path nor parent shares the template's
    // archive (one more reference on each of its two handles).
    const std::string app = bundle("app", {{"*CLEAN", ""}});
    r = run({"init", app, "0", "open-main", "describe", "0", "destruct", "0", "cleanup"});
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_EQ(r.value("path"), app);
    EXPECT_EQ(r.value("clean"), "1");
    EXPECT_EQ(r.value("refcount"), "4");
    EXPECT_EQ(r.value("home_same"), "1");
}

TEST_F(RuntimeTest, ExtractEntry) {
    const std::string app =
        bundle("app", {{"empty", ""}, {"text", "hello"}, {"packed", std::string(3000, 'z'), true, true},
                       {"zeros", std::string("a\0b", 3)}});
    struct Case {
        const char *name;
        std::string expected;
    } cases[] = {{"empty", "entry= terminated=1"},
                 {"text", "entry=hello terminated=1"},
                 {"packed", "entry=" + std::string(3000, 'z') + " terminated=1"},
                 {"zeros", "entry=a\\0b terminated=1"},
                 {"absent", "entry=null"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run({"open", app, "extract", "0", c.name, "label"});
        EXPECT_TRUE(r.has(c.expected)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace runtime_test
