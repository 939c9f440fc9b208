// Runtime tests of finding, checking, extracting and loading the Perl library.
#include <libdeflate.h>

#include "runtime_test_support.h"

namespace runtime_test {
namespace {

// Damages the compressed copy of `plain` inside the file at `path` (written as the archive
// writer does, at level 6) by flipping its checksum byte, so that unpacking it fails. False
// when it is not found.
bool damage_compressed(const std::string &path, const std::string &plain) {
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(6);
    std::string packed(libdeflate_zlib_compress_bound(compressor, plain.size()), '\0');
    packed.resize(libdeflate_zlib_compress(compressor, plain.data(), plain.size(), packed.data(),
                                           packed.size()));
    libdeflate_free_compressor(compressor);
    std::string image = read_file(path);
    const size_t at = image.find(packed);
    if (at == std::string::npos) return false;
    image[at + packed.size() - 1] ^= 0x5a;
    write_file(path, image);
    return true;
}

class LibrarySources : public RuntimeTest {
protected:
    // Installs the sources a case names and returns the bundle path.
    std::string arrange(const std::string &sources, RunOptions &options) {
        std::vector<bfs::WriterEntry> entries;
        if (sources.find("bundle") != std::string::npos) {
            const bool broken = sources.find("broken") != std::string::npos;
            entries.push_back({"libperl.so", broken ? std::string("not a library") : system_libperl_bytes(), true});
            entries.push_back({"perl.md5", kChecksum});
            if (sources.find("clean") != std::string::npos) entries.push_back({"*CLEAN", ""});
        }
        if (sources.find("runlib") != std::string::npos) {
            fs::create_directories(dir + "/runlib");
            fs::create_symlink(SYSTEM_LIBPERL, dir + "/runlib/libperl.so");
            entries.push_back({"*RUNLIB", dir + "/runlib"});
        }
        options.env = env(sources.find("env") != std::string::npos);
        if (sources.find("path") != std::string::npos) {
            fs::create_directories(dir + "/arch/CORE");
            fs::create_directories(dir + "/bin");
            fs::create_symlink(SYSTEM_LIBPERL, dir + "/arch/CORE/libperl.so");
            write_file(dir + "/bin/perl", "#!/bin/sh\necho \"archlibexp='" + dir + "/arch';\"\n");
            chmod((dir + "/bin/perl").c_str(), 0755);
            options.env["PATH"] = "/nonexistent-ferrule-bin::" + dir + "/bin/";
        }
        return bundle("app", entries);
    }
};

TEST_F(LibrarySources, EachSourceInOrder) {
    struct Case {
        const char *sources;
        std::string library;  // {dir}, {tmp}, {pid} are filled in
    } cases[] = {
        {"bundle runlib env path", "{tmp}/kvt-root/" + std::string(kChecksum) + "/libperl.so"},
        {"bundle clean runlib env path", "{tmp}/kvt-root-{pid}/libperl.so"},
        {"bundle broken runlib env path", "{dir}/runlib/libperl.so"},
        {"runlib env path", "{dir}/runlib/libperl.so"},
        {"bundle broken env path", SYSTEM_LIBPERL},
        {"env path", SYSTEM_LIBPERL},
        {"path", "{dir}/arch/CORE/libperl.so"},
        {"none of these: the system's library by its name", "{system}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sources);
        fs::remove_all(dir);
        fs::create_directories(tmp);
        RunOptions options;
        const std::string app = arrange(c.sources, options);
        const Result r =
            run({"pid", "init", app, "0", "state", "smoke", "cleanup", "state"}, options);
        const std::string expected = replace_all(
            replace_all(replace_all(c.library, "{dir}", dir), "{tmp}", tmp), "{pid}", r.value("pid"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.has("init=0"));
        if (expected == "{system}") {
            // Found by the dynamic linker under its name: the system's library, by any path.
            EXPECT_TRUE(fs::equivalent(r.value("library"), SYSTEM_LIBPERL)) << r.value("library");
            EXPECT_EQ(fs::path(r.value("library")).filename(), TARGET_LIBPERL_SONAME);
        } else {
            EXPECT_EQ(r.value("library"), expected);
        }
        EXPECT_TRUE(r.has("spare=1"));
        EXPECT_TRUE(r.has("smoke=42")) << r.out;
        // After clean-up the runtime is uninitialised again and no per-process directory is
        // left; a library in a checksum directory stays for later runs.
        EXPECT_TRUE(r.has("initialized=0"));
        EXPECT_FALSE(fs::exists(tmp + "/kvt-root-" + r.value("pid")));
        if (std::string(c.sources).starts_with("bundle runlib")) {
            EXPECT_EQ(read_file(expected), system_libperl_bytes());
        }
    }
}

TEST_F(LibrarySources, SecondRunReusesTheExtractedLibraryUnchanged) {
    RunOptions options;
    const std::string app = arrange("bundle", options);
    const std::string library = tmp + "/kvt-root/" + kChecksum + "/libperl.so";
    Result r = run({"init", app, "0", "cleanup"}, options);
    ASSERT_TRUE(r.has("init=0")) << r.err;
    EXPECT_EQ(mode_of(library), "644");  // as a plain creation under the umask 022
    EXPECT_EQ(mode_of(tmp + "/kvt-root"), "755");
    EXPECT_EQ(mode_of(tmp + "/kvt-root/" + kChecksum), "755");
    // A whole copy is opened as it is: never written again.
    struct stat before {}, after {};
    ASSERT_EQ(stat(library.c_str(), &before), 0);
    r = run({"init", app, "0", "state", "cleanup"}, options);
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_EQ(r.value("library"), library);
    ASSERT_EQ(stat(library.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A cached copy damaged on disk is never loaded as it is: one of another size than the
// bundle's, or one that does not load, is written again (a new file renamed over it) and
// loaded; the bundle is the only source of the library here.
TEST_F(LibrarySources, DamagedCachedCopyIsWrittenAgain) {
    const std::string whole = system_libperl_bytes();
    const std::string library = tmp + "/kvt-root/" + kChecksum + "/libperl.so";
    struct Case {
        const char *what;
        std::function<void()> damage;
    } cases[] = {
        {"cut to half", [&] { fs::resize_file(library, whole.size() / 2); }},
        {"cut to one page", [&] { fs::resize_file(library, 4096); }},
        {"empty", [&] { fs::resize_file(library, 0); }},
        {"longer", [&] { fs::resize_file(library, whole.size() + 1); }},
        {"same size, not a library", [&] { write_file(library, std::string(whole.size(), 'x')); }},
        {"a directory in its place", [&] { fs::remove(library); fs::create_directory(library); }},
    };
    RunOptions options;
    options.env = env(false);
    options.hide_system_perl = true;
    const std::string app = library_bundle("app");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        Result r = run({"init", app, "0", "cleanup"}, options);
        ASSERT_TRUE(r.has("init=0")) << r.err;
        c.damage();
        r = run({"init", app, "0", "state", "smoke", "cleanup"}, options);
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_TRUE(r.has("smoke=42"));
        if (std::string(c.what) == "a directory in its place") {
            // Not ours to replace: refused, and the library comes from memory.
            EXPECT_EQ(r.err, "Panic: Refusing unsafe temporary path '" + library + "': it is not a regular file\n");
            EXPECT_TRUE(r.value("library").starts_with("/proc/self/fd/")) << r.value("library");
            continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.value("library"), library);
        EXPECT_TRUE(read_file(library) == whole) << "the copy is the bundle's again";
        EXPECT_EQ(mode_of(library), "644");
        // No temporary copy is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp + "/kvt-root/" + kChecksum), fs::directory_iterator()), 1);
    }
}

// Where no temporary directory can take the library, it is loaded from memory; where that
// fails too, one line says why before the usual message.
TEST_F(LibrarySources, UnusableTemporaryDirectories) {
    const std::string file = dir + "/a-file";
    write_file(file, "");
    RunOptions options;
    options.env = env(false);
    options.hide_system_perl = true;
    options.env["TMPDIR"] = file;  // not a directory: /tmp is used instead
    Result r = run({"init", library_bundle("app"), "0", "state", "smoke", "cleanup"}, options);
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_TRUE(r.has("smoke=42"));
    EXPECT_EQ(r.value("library"), "/tmp/kvt-root/" + std::string(kChecksum) + "/libperl.so");
    EXPECT_EQ(r.err, "");

    // A bundled library that loads neither from the disk nor from memory.
    options.env["TMPDIR"] = tmp;
    const std::string broken = bundle("broken", {{"libperl.so", "not a library"}, {"perl.md5", kChecksum}});
    r = run({"init", broken, "0"}, options);
    EXPECT_TRUE(r.has("init=1"));
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first_line.starts_with("Panic: Can't load the bundled libperl.so: " + tmp + "/kvt-root/" +
                                       kChecksum + "/libperl.so: file too short; from memory: /proc/self/fd/"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(": file too short\nError: Can't locate libperl.so\n"
                                "Make sure the Oriel bin directory is in your PATH\n"
                                "PATH=/nonexistent-ferrule-bin\n\n")) << r.err;
}

TEST_F(LibrarySources, FailureMessages) {
    const std::string not_lib = "Panic: '%s' is not an Oriel 5." + std::to_string(TARGET_PERL_MINOR) + " library\n";
    struct Case {
        const char *what;
        std::vector<bfs::WriterEntry> entries;
        std::optional<std::string> libperl;  // FERRULE_LIBPERL
        std::string path;                    // PATH, "" for unset
        std::string expected;                // %s: the library
    } cases[] = {
        {"no source, PATH unset", {}, std::nullopt, "",
         "Error: Can't locate libperl.so\nMake sure the Oriel bin directory is in your PATH\n"
         "PATH=(unset)\n\n"},
        {"no source", {}, std::nullopt, "/nonexistent-a:/nonexistent-b",
         "Error: Can't locate libperl.so\nMake sure the Oriel bin directory is in your PATH\n"
         "PATH=/nonexistent-a:/nonexistent-b\n\n"},
        {"checksum missing", {{"libperl.so", "x"}}, SYSTEM_LIBPERL, "/x",
         "Panic: Can't extract MD5 checksum for libperl.so\n\n"},
        {"checksum of 31 bytes", {{"libperl.so", "x"}, {"perl.md5", std::string(31, 'a')}},
         SYSTEM_LIBPERL, "/x", "Panic: Can't extract MD5 checksum for libperl.so\n\n"},
        {"checksum with a '/'", {{"libperl.so", "x"}, {"perl.md5", "../../../../../../../../../../aa"}},
         SYSTEM_LIBPERL, "/x", "Panic: Can't extract MD5 checksum for libperl.so\n\n"},
        {"lacks Perl_gv_fetchpv", {}, fake_library("no_gv_fetchpv"), "/x",
         "Panic: Some symbols not resolvable from %s\n\n"},
        {"lacks PL_thr_key", {}, fake_library("no_thr_key"), "/x",
         "Panic: Some symbols not resolvable from %s\n\n"},
        {"lacks Perl_hfree_next_entry", {}, fake_library("no_hfree"), "/x", not_lib},
        {"another Perl version", {}, fake_library("version34"), "/x", not_lib},
        {"identity required from version 8", {{"*PERLVERSION", "\x14"}}, SYSTEM_LIBPERL, "/x",
         "Panic: '%s' is not an Oriel 5.20 library\n"},
        {"identity checked before the version", {{"*PERLVERSION", "\x14"}}, fake_library("no_hfree"),
         "/x", "Panic: '%s' is not an Oriel 5.20 library\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = env(false);
        if (c.libperl) options.env["FERRULE_LIBPERL"] = *c.libperl;
        if (c.path.empty()) options.env.erase("PATH");
        else options.env["PATH"] = c.path;
        // Else the last source, the system's library by its name, finds it.
        options.hide_system_perl = !c.libperl.has_value();
        const Result r = run({"init", bundle("app", c.entries), "0", "state"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.has("init=1"));
        EXPECT_TRUE(r.has("initialized=0"));
        EXPECT_TRUE(r.has("main=0"));
        EXPECT_EQ(r.err, replace_all(c.expected, "%s", c.libperl.value_or("")));
    }
}

TEST_F(LibrarySources, DamagedEntries) {
    // A library entry that cannot be unpacked ends the load; a configuration entry that
    // cannot be unpacked counts as absent, after its message.
    const std::string library(5000, 'L');
    const std::string app = bundle("app", {{"libperl.so", library, true}, {"perl.md5", kChecksum},
                                           {"*RUNLIB", std::string(3000, 'r'), true}});
    ASSERT_TRUE(damage_compressed(app, library));
    ASSERT_TRUE(damage_compressed(app, std::string(3000, 'r')));
    const Result r = run({"init", app, "0", "open", app, "describe", "0"});
    EXPECT_TRUE(r.has("init=1"));
    EXPECT_EQ(r.value("runlib"), "");
    EXPECT_EQ(r.err, "Panic: Can't extract runlib\n"
                     "Panic: Can't extract " + tmp + "/kvt-root/" + kChecksum + "/libperl.so\n"
                     "Panic: Can't extract runlib\n");
    EXPECT_FALSE(fs::exists(tmp + "/kvt-root/" + kChecksum + "/libperl.so"));
}

TEST_F(LibrarySources, LibraryThatCannotBeWrittenOrHeld) {
    // A write cut short (here by the file-size limit) leaves no partial library under the
    // final name; the library in memory is cut short too, and the next source is used.
    RunOptions options;
    options.env = env();
    options.file_size_limit = 1 << 20;
    Result r = run({"init", library_bundle("app"), "0", "state"}, options);
    const std::string library = tmp + "/kvt-root/" + kChecksum + "/libperl.so";
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_EQ(r.value("library"), SYSTEM_LIBPERL);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp + "/kvt-root/" + kChecksum), fs::directory_iterator()), 0);

    if (kSanitized) return;  // the sanitizers need more address space than this
    const std::string big(64u << 20, '\0');
    options.file_size_limit = RLIM_INFINITY;
    options.address_space_limit = 48u << 20;
    r = run({"init", bundle("big", {{"libperl.so", big, true}, {"perl.md5", kChecksum}}), "0"}, options);
    EXPECT_TRUE(r.has("init=1"));
    EXPECT_EQ(r.err, "Panic: Can't allocate memory for " + library + "\n");
}

TEST_F(LibrarySources, IdentitySymbolOnlyFromVersionEight) {
    struct Case {
        std::string version;
        std::string library;
    } cases[] = {{"", SYSTEM_LIBPERL},         {"\x07", SYSTEM_LIBPERL},
                 {"\x80", SYSTEM_LIBPERL},     // negative as a signed byte
                 {"\x24", fake_library("oriel")}};  // 36, with the identity symbol
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        std::vector<bfs::WriterEntry> entries;
        if (!c.version.empty()) entries.push_back({"*PERLVERSION", c.version + "rest"});
        RunOptions options;
        options.env = env(false);
        options.env["FERRULE_LIBPERL"] = c.library;
        const Result r = run({"init", bundle("app", entries), "0", "state", "cleanup"}, options);
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_EQ(r.value("library"), c.library);
    }
}

TEST_F(LibrarySources, ACheckFailureEndsTheLoadEvenIfALaterSourceWouldPass) {
    fs::create_directories(dir + "/runlib");
    fs::create_symlink(fake_library("no_gv_fetchpv"), dir + "/runlib/libperl.so");
    const Result r = run({"init", bundle("app", {{"*RUNLIB", dir + "/runlib"}}), "0"});
    EXPECT_TRUE(r.has("init=1"));
    EXPECT_EQ(r.err, "Panic: Some symbols not resolvable from " + dir + "/runlib/libperl.so\n\n");
}

TEST_F(LibrarySources, PathSearchSkipsWhatIsNotAUsablePerl) {
    // In order: an element that is too long, a perl that is a directory, one whose first line
    // is not archlibexp, one whose value has no closing quote, one in a directory whose name
    // needs quoting for the shell, and finally a good one.
    const std::string long_element = "/" + std::string(295, 'p');
    fs::create_directories(dir + "/dirperl/perl");
    auto script = [&](const std::string &name, const std::string &line) {
        fs::create_directories(dir + "/" + name);
        write_file(dir + "/" + name + "/perl", "#!/bin/sh\necho \"" + line + "\"\n: > " + dir + "/ran-" +
                                                  std::to_string(name.size()) + "\n");
        chmod((dir + "/" + name + "/perl").c_str(), 0755);
    };
    script("other", "version='5.36.0';");
    script("unclosed", "archlibexp=/nowhere");
    fs::create_directories(dir + "/arch/CORE");
    fs::create_symlink(SYSTEM_LIBPERL, dir + "/arch/CORE/libperl.so");
    script("it's here", "archlibexp='" + dir + "/arch';");
    RunOptions options;
    options.env = env(false);
    options.env["PATH"] = long_element + ":" + dir + "/dirperl:" + dir + "/other:" + dir +
                          "/unclosed:" + dir + "/it's here";
    const Result r = run({"init", bundle("app", {}), "0", "state", "cleanup"}, options);
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_EQ(r.value("library"), dir + "/arch/CORE/libperl.so");
    EXPECT_TRUE(fs::exists(dir + "/ran-5"));   // "other" did run
    EXPECT_TRUE(fs::exists(dir + "/ran-9"));   // and so did "it's here"
}

}  // namespace
}  // namespace runtime_test
