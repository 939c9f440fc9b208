// Runtime tests. Each case writes real bundles with the archive writer and runs the runtime
// driver as a child process with a controlled environment, its own temporary root and the
// system's libperl, then checks standard output, standard error and the exit status.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "bfs_writer.h"

namespace fs = std::filesystem;

namespace {

// Drives the runtime from outside its process. Each case builds bundle files with
// bfs::write_archive and bfs::append_archive, runs RUNTIME_DRIVER with a list of step words, and
// reads back what it printed. The RuntimeTest fixture gives every case a fresh directory under
// /tmp, with a tmp subdirectory used as TMPDIR, and removes the whole tree afterwards. spawn forks
// and execs the driver with an environment, limits, umask, working directory and user chosen by
// the test, and sends its two streams to files named by a tag. wait_for reaps that child and loads
// the files into a Result, whose has and value helpers parse the driver's line-based key=value
// output. run pairs the two for a single child, while the concurrency test calls spawn many times
// before waiting, which is why each child needs its own tag.
constexpr char kChecksum[] = "0123456789abcdef0123456789abcdef";
// Set at build time; fake_library builds its file names from it, e.g. "oriel" gives FAKE_LIB_DIR +
// "/fake_libperl_oriel.so".
const std::string kFakeDir = FAKE_LIB_DIR;

std::string fake_library(const std::string &variant) {
    return kFakeDir + "/fake_libperl_" + variant + ".so";
}

// Reads the whole file in binary mode. A missing or unreadable file yields an empty string rather
// than an error, so callers comparing contents see "" for it.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; a failure to open is silent.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Read once, on first use, and kept for the life of the test program, since several tests bundle
// these bytes or compare extracted copies against them.
const std::string &system_libperl_bytes() {
    static const std::string bytes = read_file(SYSTEM_LIBPERL);
    return bytes;
}

// Copies the four bytes of value in host order, e.g. 48 on a little-endian host becomes 0x30 0x00
// 0x00 0x00.
std::string u32_bytes(std::uint32_t value) { return std::string(reinterpret_cast<char *>(&value), 4); }

// A product record: 16 unused bytes, the version-pairs offset, four numbers, three offsets,
// then the texts. Written natively; the archive writer's byte order does not touch contents,
// so a swapped archive gets a record whose numbers are byte-swapped as well.
std::string product_record(bool swapped) {
    auto field = [&](std::uint32_t value) {
        return u32_bytes(swapped ? __builtin_bswap32(value) : value);
    };
    const std::string pairs = std::string("build=7;tag=x;") + '\0';
    const std::string copyright = std::string("(c) Example") + '\0';
    const std::string suffix = std::string("-beta") + '\0';
    const std::string caption = std::string("Example Tool") + '\0';
    // The texts start right after a 48-byte header: 16 filler bytes, then the pairs offset, the
    // four numbers and the three text offsets, 4 bytes each.
    const std::uint32_t base = 48;
    std::string record(16, 'u');
    record += field(base);
    record += field(1) + field(2) + field(3) + field(4);
    record += field(base + pairs.size());
    record += field(base + pairs.size() + copyright.size());
    record += field(base + pairs.size() + copyright.size() + suffix.size());
    return record + pairs + copyright + suffix + caption;
}

// Damages the compressed copy of `plain` inside the file at `path` (written as the archive
// writer does, at level 6) by flipping its checksum byte, so that unpacking it fails. False
// when it is not found.
bool damage_compressed(const std::string &path, const std::string &plain) {
    // Level 6 must match the archive writer's level, or the recompressed bytes would differ and
    // the search below would not find them.
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(6);
    std::string packed(libdeflate_zlib_compress_bound(compressor, plain.size()), '\0');
    packed.resize(libdeflate_zlib_compress(compressor, plain.data(), plain.size(), packed.data(),
                                           packed.size()));
    libdeflate_free_compressor(compressor);
    std::string image = read_file(path);
    // Looks for the exact zlib stream in the whole file image. This relies on compression giving
    // the same bytes for the same input and level.
    const size_t at = image.find(packed);
    if (at == std::string::npos) return false;
    // The last byte of a zlib stream belongs to its Adler-32 trailer. Flipping it leaves the
    // deflate data readable, but the final check fails.
    image[at + packed.size() - 1] ^= 0x5a;
    write_file(path, image);
    return true;
}

// Everything one driver run left behind: how it ended, plus both streams, with ASan's
// allocation-failure warnings removed from the error stream.
struct Result {
    int status = -1;  // exit status, or -1 when killed by a signal
    // Number of the terminating signal, or 0 when the child exited normally.
    int signal = 0;
    std::string out;
    std::string err;
    // Matches whole lines only. The added leading newline lets the first line match, but the line
    // must end in '\n', so a last line without one is never found.
    bool has(const std::string &line) const {
        return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
    // The value of the first "key=value" line of standard output.
    std::string value(const std::string &key) const {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // rfind at position 0 is a prefix test. Because the '=' is included, key "path" does
            // not match a "pathx=" line.
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        // A missing key gives a marker that no real value equals, so an expected "" still fails
        // when the line is absent. NestedInterpretersAreFreedWhenDestroyed compares against this
        // text itself.
        return "<no " + key + ">";
    }
};

// Everything spawn applies to one child. The defaults leave the user, working directory and limits
// as the test's own, with umask 022 and an empty environment.
struct RunOptions {
    std::map<std::string, std::string> env;  // the whole environment besides the sanitizers'
    std::string cwd;
    // -1 keeps the test's user. Any other value becomes both the user id and the group id of the
    // child.
    int uid = -1;
    mode_t umask_value = 022;
    // Path put into LD_PRELOAD; when empty, no LD_PRELOAD variable is passed at all.
    std::string preload;
    bool leak_check = false;  // under LeakSanitizer, or valgrind in a build without it
    // Each limit is applied to both the soft and the hard limit in the child.
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t address_space_limit = RLIM_INFINITY;
    bool hide_system_perl = false;  // run where the system's libperl cannot be found
};

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer. Leak checks then use LeakSanitizer instead of valgrind, and tests
// that depend on the allocator's statistics or on a tight address space are skipped.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Fixture giving each test a private directory tree, bundle builders and the means to run the
// driver; LibrarySources extends it.
class RuntimeTest : public ::testing::Test {
protected:
    std::string dir;  // this test's own directory
    std::string tmp;  // TMPDIR of the driver

    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700. Opening
        // it to 0755 lets a child running under another uid read the bundles inside, as in
        // UserWithoutPasswordEntry.
        char name[] = "/tmp/ferrule-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        chmod(dir.c_str(), 0755);
        tmp = dir + "/tmp";
        fs::create_directory(tmp);
    }
    // remove_all also clears whatever the driver created under tmp.
    void TearDown() override { fs::remove_all(dir); }

    // The default environment: a PATH without perl, the test's TMPDIR, the system libperl.
    std::map<std::string, std::string> env(bool with_libperl = true) const {
        // The PATH points at a directory that does not exist, so no perl on the host's PATH can be
        // found. Passing false leaves FERRULE_LIBPERL out, for tests that choose the library
        // sources themselves.
        std::map<std::string, std::string> e{{"PATH", "/nonexistent-ferrule-bin"},
                                             {"TMPDIR", tmp}};
        if (with_libperl) e["FERRULE_LIBPERL"] = SYSTEM_LIBPERL;
        return e;
    }

    // Writes a bundle file and returns its path. Relative names go under dir, absolute names are
    // used as they are, and missing parent directories are created.
    std::string bundle(const std::string &name, const std::vector<bfs::WriterEntry> &entries,
                       bool swapped = false) {
        const std::string path = name.front() == '/' ? name : dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        bfs::WriterOptions options;
        options.swap_byte_order = swapped;
        options.hash_buckets = 8;
        const auto archive = bfs::write_archive(entries, options);
        const std::string stub_text = "#!stub of 29 bytes, unaligned";  // the archive starts at an odd offset
        const std::vector<std::uint8_t> stub(stub_text.begin(), stub_text.end());
        // The swapped flag is passed here too, so the trailer uses the same byte order as the
        // archive.
        const auto image = bfs::append_archive(stub, archive, bfs::TrailerKind::plain, swapped);
        write_file(path, std::string(image.begin(), image.end()));
        return path;
    }

    // A bundle that carries the system libperl and its checksum entry (compressed once per
    // test program, then copied).
    std::string library_bundle(const std::string &name) {
        // This static copy is shared by every test in the program, LibrarySources included. The
        // first caller pays for compressing libperl once; later callers only write the saved bytes
        // under their own name.
        static std::string image;
        const std::string path = dir + "/" + name;
        if (image.empty()) {
            // The third entry field asks for compression, which damage_compressed relies on.
            // kChecksum names the checksum directory the tests later expect under kvt-root.
            bundle(name, {{"libperl.so", system_libperl_bytes(), true}, {"perl.md5", kChecksum}});
            image = read_file(path);
        } else {
            write_file(path, image);
        }
        return path;
    }

    // Starts one driver child and returns its pid without waiting. Its streams go to dir/<tag>.out
    // and dir/<tag>.err, and only wait_for with the same tag collects them.
    pid_t spawn(const std::vector<std::string> &steps, const RunOptions &options,
                const std::string &tag) const {
        // All argument and environment strings are built before fork, so between fork and execve
        // the child only makes system calls on buffers that are already prepared.
        std::vector<std::string> env_text;
        for (const auto &[name, value] : options.env) env_text.push_back(name + "=" + value);
        // With allocator_may_return_null, an impossible allocation returns null to the runtime
        // instead of ending the process, and the alloc step can report it. Leak detection is on
        // only when the test asks for it.
        std::string asan = std::string("allocator_may_return_null=1:detect_leaks=") +
                           (options.leak_check ? "1" : "0");
        // Options already set in the test's own environment come first, and these settings are
        // appended after them.
        if (const char *given = getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
        if (!options.preload.empty()) {
            env_text.push_back("LD_PRELOAD=" + options.preload);
            // A library preloaded ahead of the ASan runtime would fail ASan's link-order check at
            // start-up, so that check is turned off.
            asan += ":verify_asan_link_order=0";
        }
        env_text.push_back("ASAN_OPTIONS=" + asan);
        // Passed on every run, though only a LeakSanitizer run reads it.
        env_text.push_back(std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS);
        std::vector<char *> envp;
        // envp points into env_text's strings, so env_text must not be changed or grown after this
        // point.
        for (auto &text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::vector<std::string> args;
        // Without ASan, leaks are checked by running the driver under valgrind. Valgrind exits
        // with 99 when it finds a definite leak.
        if (options.leak_check && !kSanitized) {
            args = {"valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
                    "--error-exitcode=99", std::string("--suppressions=") + VALGRIND_SUPPRESSIONS};
        }
        // The hiding wrapper runs before the driver and gets the driver's path ahead of the
        // driver's usual argument list. Under valgrind, the wrapper is what valgrind runs.
        if (options.hide_system_perl) args.insert(args.end(), {HIDE_SYSTEM_PERL, RUNTIME_DRIVER});
        args.push_back(RUNTIME_DRIVER);
        args.insert(args.end(), steps.begin(), steps.end());
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Distinct tags keep concurrent children from writing the same files.
        const std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";

        const pid_t pid = fork();
        if (pid == 0) {
            // Output files first: the driver may run as a user who cannot create them.
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Exit code 125 marks a failure of the child's own setup, before the driver starts;
            // 127 below means execve itself failed.
            if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
            // The umask survives execve, so files and directories the driver creates follow it;
            // DirectoryModes sets 077.
            umask(options.umask_value);
            const rlimit file_size{options.file_size_limit, options.file_size_limit};
            const rlimit address_space{options.address_space_limit, options.address_space_limit};
            // A file-size limit would otherwise end the driver with SIGXFSZ. Ignoring it makes the
            // write fail with an error the runtime can handle.
            signal(SIGXFSZ, SIG_IGN);  // an oversized write fails instead of ending the driver
            if (setrlimit(RLIMIT_FSIZE, &file_size) != 0 || setrlimit(RLIMIT_AS, &address_space) != 0) {
                _exit(125);
            }
            // The working directory is changed before privileges are dropped, while the test's
            // user can still enter it.
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(125);
            // Supplementary groups are cleared and the group is set before the user. After setuid,
            // a non-root process can no longer change its groups.
            if (options.uid >= 0 &&
                (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0)) {
                _exit(125);
            }
            // execve does not search PATH, so valgrind is run by its full path while argv[0] stays
            // "valgrind". If that fails, the next execve tries argv[0] as given.
            if (options.leak_check && !kSanitized) execve("/usr/bin/valgrind", argv.data(), envp.data());
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Blocks until the child ends, then reads the two files spawn opened for the same tag.
    Result wait_for(pid_t pid, const std::string &tag) const {
        Result result;
        int status = 0;
        waitpid(pid, &status, 0);
        // After a blocking waitpid, exactly one of these holds. The other field keeps its default:
        // status -1 or signal 0.
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.out = read_file(dir + "/" + tag + ".out");
        // The sanitizers' own notes are not the driver's output.
        std::istringstream lines(read_file(dir + "/" + tag + ".err"));
        for (std::string line; std::getline(lines, line);) {
            // A line is dropped only when it starts with "==" and is ASan's allocation-failure
            // warning. Every other sanitizer report stays in err, so the tests still see it.
            if (!line.starts_with("==") || line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos) {
                result.err += line + "\n";
            }
        }
        // The loop adds a newline after every line, including a last line that had none in the raw
        // file. That extra one is removed here, so a raw "a" ends as "a", not "a\n".
        if (!result.err.empty() && read_file(dir + "/" + tag + ".err").back() != '\n') result.err.pop_back();
        return result;
    }

    // The fixed "run" tag means successive run calls reuse the same files. This is fine because
    // each call waits before returning.
    Result run(const std::vector<std::string> &steps, const RunOptions &options) const {
        return wait_for(spawn(steps, options, "run"), "run");
    }
    // Runs with the default environment from env() and all other options at their defaults.
    Result run(const std::vector<std::string> &steps) const {
        RunOptions options;
        options.env = env();
        return run(steps, options);
    }

    // Octal permission bits from lstat, so a symbolic link reports its own mode, not its target's.
    // 0755 gives "755" and 01777 gives "1777"; a path that does not exist gives "missing".
    std::string mode_of(const std::string &path) const {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) return "missing";
        char text[8];
        snprintf(text, sizeof text, "%03o", static_cast<unsigned>(status.st_mode & 07777));
        return text;
    }
};

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    // After each replacement the search resumes past the inserted text, so a replacement
    // containing the pattern is not expanded again. With dir "/d", "{dir}/{dir}" becomes "/d//d".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Shared helpers

TEST_F(RuntimeTest, MessagesAllocationAndEnvironmentRemoval) {
    RunOptions options;
    options.env = env();
    // PERL5DBX has the removed name as a prefix and must survive. This shows that remove-env
    // matches the whole name up to its '='.
    options.env["PERL5DB"] = "x";
    options.env["PERL5DBX"] = "y";
    // 4611686018427387904 is 2^62 bytes, which no allocation can satisfy. Under
    // allocator_may_return_null the runtime sees null, prints the panic and carries on to the
    // 16-byte allocation.
    const Result r = run({"message", "plain", "message", "ends in newline\n", "alloc",
                          "4611686018427387904", "big block", "alloc", "16", "small",
                          "remove-env", "PERL5DB=", "show-env"},
                         options);
    EXPECT_EQ(r.status, 0);
    // One newline added to every message; an allocation failure is reported, not fatal.
    EXPECT_EQ(r.err, "plain\nends in newline\n\n"
                     "Panic: Can't alloc 4611686018427387904 bytes for big block\n");
    EXPECT_TRUE(r.has("alloc=null"));
    EXPECT_TRUE(r.has("alloc=ok"));
    EXPECT_TRUE(r.has("env=PERL5DBX=y"));
    EXPECT_EQ(r.out.find("env=PERL5DB=x"), std::string::npos);
}

TEST_F(RuntimeTest, OverlongMessageIsCutAndStillEndsInOneNewline) {
    // 5000 characters come back as 3999 plus the one added newline: 3999 + 1 = 4000 bytes in all.
    const Result r = run({"message", std::string(5000, 'm')});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string(3999, 'm') + "\n");
}

TEST_F(RuntimeTest, MutexInitialisationFailureIsReportedOnStandardErrorAndAborts) {
    RunOptions options;
    options.env = env();
    // The preloaded MUTEX_SHIM makes init fail at mutex initialisation, which the expected abort
    // and panic text show.
    options.preload = MUTEX_SHIM;
    const Result r = run({"init", library_bundle("app"), "0"}, options);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "panic: MUTEX_INIT (11) [vessel:1063]\n");
}

// ---------------------------------------------------------------------------------------
// Bundle opening

TEST_F(RuntimeTest, RunLibraryDirectoryFromRunlibEntry) {
    // The directory holding the bundle. Relative run-library values are resolved against it, and
    // "." gives the directory itself.
    const std::string bin = dir + "/opt/app/bin";
    // abs300 is 300 bytes, and abs4095 is exactly 4095, the longest value accepted. One more byte
    // makes 4096, the first length refused.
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
        // Only the first 20 characters go into the trace, so failures stay readable with the long
        // values.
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
    // Opened by the bare name "tool" from within bin, so the bundle path has no directory part and
    // the run-library stays empty.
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
        // Starts one character past the first "product=", so the next find can only reach a later
        // line, the nested instance's.
        const std::string second = r.out.substr(r.out.find("product=") + 1);
        EXPECT_NE(second.find("product=1.2.3.4\n"), std::string::npos);
        EXPECT_TRUE(r.has("destruct=1"));
    }
}

TEST_F(RuntimeTest, ShortOrDamagedProductRecordStaysInsideTheRecord) {
    // 20 bytes in all: 16 filler bytes and a pairs offset of 0xFFFFFFFF, so even the 48-byte
    // header is incomplete.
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
        // Only the short record is checked for empty version pairs; the damaged-offsets record
        // keeps a valid pairs offset.
        if (c.record.size() < 48) {
            EXPECT_EQ(r.value("version_pairs"), "");
        }
    }
}

TEST_F(RuntimeTest, SharedBundlesFromUseListAndNestedInstances) {
    const std::string lib = dir + "/app/lib";
    // The *PROVIDE list is NUL-separated with a trailing NUL: 6 + 1 + 10 + 1 = 18 bytes.
    bundle("app/lib/libx", {{"*PROVIDE", std::string("Foo.pm\0Bar/Baz.pm\0", 18)}, {"X.pm", "1;"}});
    bundle("app/lib/liby", {{"Y.pm", "1;"}});
    // *USE names libx and liby, which are found under app/lib through the relative run-library.
    // *USE-not only shares the prefix and must not be taken for the use list.
    const std::string app =
        bundle("app/tool", {{"*RUNLIB", "lib"}, {"*USE", std::string("libx\0liby\0", 10)},
                            {"*USE-not", "x"}});
    const Result r = run({"open", app, "open-nested", "0", "describe", "0", "describe", "1",
                          "destruct", "0", "describe", "1", "destruct", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Newest first in the template; the nested instance keeps that order and the lists.
    const std::string expected = "shared=" + lib + "/liby searchable=1 provides=(null)\n"
                                 "shared=" + lib + "/libx searchable=1 provides=Foo.pm,Bar/Baz.pm\n";
    // The same two lines must appear three times: in the parent's describe, in the nested
    // instance's describe, and again in the nested one's after destruct 0.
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

    // With the same empty run-library, a 300-byte name becomes a 301-byte path in the message.
    const std::string long_name = bundle("b", {{"*USE", std::string(300, 'n') + '\0'}});
    r = run({"open", long_name});
    EXPECT_TRUE(r.has("open=null"));
    EXPECT_EQ(r.err, "Error: cannot load shared library '/" + std::string(300, 'n') + "'\n");
}

TEST_F(RuntimeTest, OpeningWithoutArchiveAndFromTheTemplate) {
    write_file(dir + "/plain", "no archive here");
    // open-main asks for an instance with no path. Before any init there is no template to share,
    // so it fails too and its message says "(no path)".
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
    // "zeros" holds an embedded NUL, which the driver prints as \0. The extracted length therefore
    // counts every byte, not just the bytes up to the first NUL.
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

// ---------------------------------------------------------------------------------------
// Perl library discovery

class LibrarySources : public RuntimeTest {
protected:
    // Installs the sources a case names and returns the bundle path.
    std::string arrange(const std::string &sources, RunOptions &options) {
        // Keywords are matched as substrings of the case text, so a description must not contain
        // one by accident. The last case's words contain none.
        std::vector<bfs::WriterEntry> entries;
        if (sources.find("bundle") != std::string::npos) {
            const bool broken = sources.find("broken") != std::string::npos;
            // "broken" stores bytes that are not a library, together with a valid checksum entry.
            // Extraction then succeeds and the load fails.
            entries.push_back({"libperl.so", broken ? std::string("not a library") : system_libperl_bytes(), true});
            entries.push_back({"perl.md5", kChecksum});
            if (sources.find("clean") != std::string::npos) entries.push_back({"*CLEAN", ""});
        }
        if (sources.find("runlib") != std::string::npos) {
            fs::create_directories(dir + "/runlib");
            // The run-library directory holds a link to the system libperl, and *RUNLIB points the
            // bundle at it.
            fs::create_symlink(SYSTEM_LIBPERL, dir + "/runlib/libperl.so");
            entries.push_back({"*RUNLIB", dir + "/runlib"});
        }
        // The "env" keyword decides whether FERRULE_LIBPERL names the system library.
        options.env = env(sources.find("env") != std::string::npos);
        if (sources.find("path") != std::string::npos) {
            fs::create_directories(dir + "/arch/CORE");
            fs::create_directories(dir + "/bin");
            fs::create_symlink(SYSTEM_LIBPERL, dir + "/arch/CORE/libperl.so");
            // The fake perl prints one archlibexp line in configuration form. The runtime is
            // expected to take libperl from archlib's CORE subdirectory.
            write_file(dir + "/bin/perl", "#!/bin/sh\necho \"archlibexp='" + dir + "/arch';\"\n");
            chmod((dir + "/bin/perl").c_str(), 0755);
            // Before the fake perl is reached, the search has to get past a missing directory and
            // an empty element; the fake's directory also ends in a slash.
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
    // Each case adds one more source or breaks one, so the expected library shows which source
    // wins in the order bundle, run-library, FERRULE_LIBPERL, PATH, then the system's name.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sources);
        // Each case starts from an empty dir, since arrange creates links that would fail if they
        // already existed; create_directories(tmp) brings dir back too.
        fs::remove_all(dir);
        fs::create_directories(tmp);
        RunOptions options;
        const std::string app = arrange(c.sources, options);
        const Result r =
            run({"pid", "init", app, "0", "state", "smoke", "cleanup", "state"}, options);
        // {pid} can only be filled in after the run, from the driver's own pid line.
        const std::string expected = replace_all(
            replace_all(replace_all(c.library, "{dir}", dir), "{tmp}", tmp), "{pid}", r.value("pid"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.has("init=0"));
        // "{system}" holds no placeholder, so replace_all leaves it as it is, and it marks the
        // last case.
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
        // Only the first case extracts into the checksum directory, which keeps the file after
        // cleanup, so only it is compared byte for byte.
        if (std::string(c.sources).starts_with("bundle runlib")) {
            EXPECT_EQ(read_file(expected), system_libperl_bytes());
        }
    }
}

TEST_F(LibrarySources, SecondRunReusesTheExtractedLibraryUnchanged) {
    RunOptions options;
    // "bundle" holds no "env", so FERRULE_LIBPERL is left unset.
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
    // The same inode and nanosecond mtime mean the file was neither replaced by a rename nor
    // rewritten in place.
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
    // No FERRULE_LIBPERL and the system perl hidden, so a successful init can only have taken the
    // library from the bundle.
    options.env = env(false);
    options.hide_system_perl = true;
    const std::string app = library_bundle("app");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tmp for each case, so the first run always extracts a whole copy before the
        // damage is done.
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        // The first run only creates the cached copy; the second run shows how the damaged copy is
        // handled.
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
    // The failed TMPDIR makes the cached copy land in the system's /tmp, as the expected library
    // path shows.
    options.env["TMPDIR"] = file;  // not a directory: /tmp is used instead
    Result r = run({"init", library_bundle("app"), "0", "state", "smoke", "cleanup"}, options);
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_TRUE(r.has("smoke=42"));
    EXPECT_EQ(r.value("library"), "/tmp/kvt-root/" + std::string(kChecksum) + "/libperl.so");
    EXPECT_EQ(r.err, "");

    // A bundled library that loads neither from the disk nor from memory.
    options.env["TMPDIR"] = tmp;
    // The stored library is 13 bytes that are not a shared object. The loader rejects it, from
    // disk and from memory alike, as "file too short".
    const std::string broken = bundle("broken", {{"libperl.so", "not a library"}, {"perl.md5", kChecksum}});
    r = run({"init", broken, "0"}, options);
    EXPECT_TRUE(r.has("init=1"));
    // Only the start of the first line is compared, since the /proc/self/fd number varies from run
    // to run.
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first_line.starts_with("Panic: Can't load the bundled libperl.so: " + tmp + "/kvt-root/" +
                                       kChecksum + "/libperl.so: file too short; from memory: /proc/self/fd/"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(": file too short\nError: Can't locate libperl.so\n"
                                "Make sure the Oriel bin directory is in your PATH\n"
                                "PATH=/nonexistent-ferrule-bin\n\n")) << r.err;
}

TEST_F(LibrarySources, FailureMessages) {
    // TARGET_PERL_MINOR fills in the version the runtime expects. %s stands for the library path
    // and is replaced for each case.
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
        // An empty path field removes PATH altogether, and the message then reports "(unset)".
        if (c.path.empty()) options.env.erase("PATH");
        else options.env["PATH"] = c.path;
        // Else the last source, the system's library by its name, finds it.
        options.hide_system_perl = !c.libperl.has_value();
        const Result r = run({"init", bundle("app", c.entries), "0", "state"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.has("init=1"));
        EXPECT_TRUE(r.has("initialized=0"));
        EXPECT_TRUE(r.has("main=0"));
        // Cases without FERRULE_LIBPERL replace %s with an empty string; their texts contain no
        // %s.
        EXPECT_EQ(r.err, replace_all(c.expected, "%s", c.libperl.value_or("")));
    }
}

TEST_F(LibrarySources, DamagedEntries) {
    // A library entry that cannot be unpacked ends the load; a configuration entry that
    // cannot be unpacked counts as absent, after its message.
    const std::string library(5000, 'L');
    const std::string app = bundle("app", {{"libperl.so", library, true}, {"perl.md5", kChecksum},
                                           {"*RUNLIB", std::string(3000, 'r'), true}});
    // Both entries were stored compressed, so their zlib streams can be found. The asserts stop
    // the test if either search fails.
    ASSERT_TRUE(damage_compressed(app, library));
    ASSERT_TRUE(damage_compressed(app, std::string(3000, 'r')));
    // init reads the run-library first (the first message) and then fails to unpack the library.
    // The later open reads the run-library again, which gives the third message.
    const Result r = run({"init", app, "0", "open", app, "describe", "0"});
    EXPECT_TRUE(r.has("init=1"));
    EXPECT_EQ(r.value("runlib"), "");
    EXPECT_EQ(r.err, "Panic: Can't extract runlib\n"
                     "Panic: Can't extract " + tmp + "/kvt-root/" + kChecksum + "/libperl.so\n"
                     "Panic: Can't extract runlib\n");
    // The failed extraction leaves nothing under the final name.
    EXPECT_FALSE(fs::exists(tmp + "/kvt-root/" + kChecksum + "/libperl.so"));
}

TEST_F(LibrarySources, LibraryThatCannotBeWrittenOrHeld) {
    // A write cut short (here by the file-size limit) leaves no partial library under the
    // final name; the library in memory is cut short too, and the next source is used.
    RunOptions options;
    options.env = env();
    // 1 MiB file limit. The test expects the extracted copy of the system libperl to exceed it,
    // and with SIGXFSZ ignored the write reports an error.
    options.file_size_limit = 1 << 20;
    Result r = run({"init", library_bundle("app"), "0", "state"}, options);
    const std::string library = tmp + "/kvt-root/" + kChecksum + "/libperl.so";
    EXPECT_TRUE(r.has("init=0")) << r.err;
    // env() set FERRULE_LIBPERL, so the next source supplies the system library.
    EXPECT_EQ(r.value("library"), SYSTEM_LIBPERL);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(library));
    // The checksum directory remains but is empty: the partial temporary file was removed too.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp + "/kvt-root/" + kChecksum), fs::directory_iterator()), 0);

    if (kSanitized) return;  // the sanitizers need more address space than this
    // 64 MiB of zeros compress to a small entry, but with a 48 MiB address-space limit the
    // unpacked library cannot be held in memory.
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
        // "rest" follows the version byte, so only the first byte carries the version. An empty
        // version writes no entry at all.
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
    // env() still sets FERRULE_LIBPERL to the system library, yet the load stops at this
    // run-library copy, which lacks Perl_gv_fetchpv.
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
    // Each fake perl prints its line and then creates dir/ran-<length of its directory name>, e.g.
    // "other" leaves ran-5. Naming the marker by length keeps the apostrophe out of its path.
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
    // The apostrophe in the directory name needs quoting when the path is passed through a shell.
    script("it's here", "archlibexp='" + dir + "/arch';");
    RunOptions options;
    options.env = env(false);
    // The elements come in the order the comment above gives, so each skipped one has to be passed
    // before the good one is used.
    options.env["PATH"] = long_element + ":" + dir + "/dirperl:" + dir + "/other:" + dir +
                          "/unclosed:" + dir + "/it's here";
    const Result r = run({"init", bundle("app", {}), "0", "state", "cleanup"}, options);
    EXPECT_TRUE(r.has("init=0")) << r.err;
    EXPECT_EQ(r.value("library"), dir + "/arch/CORE/libperl.so");
    EXPECT_TRUE(fs::exists(dir + "/ran-5"));   // "other" did run
    EXPECT_TRUE(fs::exists(dir + "/ran-9"));   // and so did "it's here"
}

// ---------------------------------------------------------------------------------------
// Initialisation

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
        // Sorted, so the comparison does not depend on the order of the environment.
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, c.kept);
    }
}

TEST_F(RuntimeTest, SecondInitChangesNothingAndUnloadIsIdempotent) {
    const std::string app = bundle("app", {});
    // unload before any init only prints "unloaded". The second init must leave the PERL5OPT set
    // between the two inits in place, and unload can be repeated.
    const Result r = run({"unload", "init", app, "0", "setenv", "PERL5OPT", "-w", "init", app, "0",
                          "show-env", "unload", "state", "unload", "cleanup"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so any extra line printed by these steps fails the test.
    EXPECT_EQ(r.out, "unloaded\ninit=0\ninit=0\nenv=PERL5OPT=-w\nunloaded\ninitialized=0\nspare=0\n"
                     "main=0\nperl5lib=(null)\nunloaded\ncleaned\n");
}

TEST_F(RuntimeTest, Err2OutSendsTheRuntimesMessagesToStandardOutput) {
    write_file(dir + "/plain", "no archive");
    // Flag 4 sends the runtime's messages to standard output, so the panic appears there, ahead of
    // init's result, and standard error stays empty.
    const Result r = run({"init", dir + "/plain", "4"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Panic: Can't find bfs section in '" + dir + "/plain'\ninit=1\n");
}

// ---------------------------------------------------------------------------------------
// Teardown

TEST_F(RuntimeTest, DestructKeepsTheScriptsEnvironmentAndTakesBackWhatTheRunSet) {
    const std::string app = bundle("app", {});
    // Two fake libraries are registered as dynamically loaded before destruct; afterwards neither
    // counts as loaded.
    const std::string first = fake_library("complete"), second = fake_library("oriel");
    const Result r = run({"init", app, "0", "open-main", "set-debug-env", "0", "getenv", "PERL5DB",
                          "adopt-spare", "0", "$ENV{FROM_SCRIPT} = 'kept'; delete $ENV{GONE}",
                          "dl-reg", "0", first, "dl-reg", "0", second, "dl-loaded", first,
                          "destruct", "0", "getenv", "FROM_SCRIPT", "getenv", "GONE", "getenv",
                          "PERL5DB", "getenv", "PERLDB_OPTS", "getenv", "PERL_RL_USE_TRK",
                          "dl-loaded", first, "dl-loaded", second, "state", "cleanup"},
                         [&] {
                             RunOptions options;
                             options.env = env();
                             options.env["GONE"] = "x";
                             return options;
                         }());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.has("PERL5DB=BEGIN { require 'perl5db.pl' }"));
    EXPECT_TRUE(r.has("adopted=0 context_restored=1"));
    EXPECT_TRUE(r.has("destruct=1"));
    // Only the lines from destruct=1 on are searched, so values printed before destruction do not
    // count.
    const std::string after = r.out.substr(r.out.find("destruct=1"));
    for (const char *line : {"FROM_SCRIPT=kept", "GONE=(unset)", "PERL5DB=(unset)",
                             "PERLDB_OPTS=(unset)", "PERL_RL_USE_TRK=0", "dl_loaded=0"}) {
        EXPECT_NE(after.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(r.has("dl_loaded=1"));  // before the destruction
    EXPECT_TRUE(r.has("spare=0"));      // the spare was used; unload has nothing to free
}

// ---------------------------------------------------------------------------------------
// Temporary directories and clean-up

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
        SCOPED_TRACE(c.tmpdir_env.value_or("(unset)") + " / " + c.tmpdir_entry.value_or("(none)"));
        std::vector<bfs::WriterEntry> entries;
        if (c.tmpdir_entry) entries.push_back({"*TMPDIR", *c.tmpdir_entry});
        RunOptions options;
        options.env = env();
        // The working directory is dir, so relative names from an empty TMPDIR land inside the
        // test's own tree.
        options.cwd = dir;
        if (c.tmpdir_env) options.env["TMPDIR"] = *c.tmpdir_env;
        else options.env.erase("TMPDIR");
        // "tempdir 0 1" asks for the per-process directory and "tempdir 0 0" for the base one; the
        // driver prints each name and its mode.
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
        ASSERT_EQ(root.size(), length);
        fs::create_directories(root);
        RunOptions options;
        options.env = env();
        options.env["TMPDIR"] = root;
        const Result r = run({"open", bundle("app", {}), "tempdir", "0", "0"}, options);
        // 300 and 1000 are used as they are; 3900 leaves too little room for the names made inside
        // it, so /tmp is used.
        EXPECT_EQ(r.value("tempdir"), length < 3000 ? root + "/kvt-root/" : "/tmp/kvt-root/");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(RuntimeTest, UserWithoutPasswordEntry) {
    const int uid = 54321;  // no such user in the password database
    const std::string root = dir + "/shared";
    fs::create_directories(root);
    // Sticky and writable by all, like /tmp, so a child under another uid can create its own
    // directories there.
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
    // cleanup removed the per-process directory again.
    EXPECT_FALSE(fs::exists(root + "/kvt-uid54321-" + r.value("pid")));
    // A neighbouring uid must get a different name, not a shared directory.
    options.uid = uid + 1;
    const Result other = run({"open", app, "tempdir", "0", "0"}, options);
    EXPECT_TRUE(other.has("tempdir=" + root + "/kvt-uid54322/")) << other.out << other.err;
}

TEST_F(RuntimeTest, DirectoryModes) {
    // A new base directory gets 0755 whatever the umask; an existing one keeps its mode;
    // the per-process directory is created under the umask.
    const std::string app = bundle("app", {});
    RunOptions options;
    options.env = env();
    options.umask_value = 077;
    Result r = run({"pid", "open", app, "tempdir", "0", "0", "tempdir", "0", "1"}, options);
    EXPECT_EQ(mode_of(tmp + "/kvt-root"), "755");
    // The base directory is new and gets 755 despite umask 077; the per-process directory follows
    // the umask and gets 700.
    EXPECT_EQ(mode_of(tmp + "/kvt-root-" + r.value("pid")), "700");

    // The existing base directory is narrowed to 700, and the next run must reuse it without
    // widening it.
    chmod((tmp + "/kvt-root").c_str(), 0700);
    r = run({"open", app, "tempdir", "0", "0"}, options);
    EXPECT_EQ(r.value("tempdir"), tmp + "/kvt-root/");
    EXPECT_EQ(mode_of(tmp + "/kvt-root"), "700");
}

TEST_F(RuntimeTest, CleanupListHoldsEachProcessDirectoryOnce) {
    const std::string app = bundle("app", {});
    // Two instances ask for the same per-process directory three times between them; the cleanup
    // list still holds it once.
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
    // remove-tempdir deletes the directory behind the runtime's back, so cleanup finds it missing
    // and says so once.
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
    // Links to a directory outside, to a file outside, and to nowhere: removing the tree must
    // delete the links, not what they point to.
    fs::create_directory_symlink(outside, tree + "/link-to-dir");
    fs::create_symlink(outside + "/keep/file", tree + "/sub/link-to-file");
    fs::create_symlink(dir + "/nowhere", tree + "/dangling");
    // Deeper than any fixed path buffer: 40 levels of 60-character names.
    std::string deep = tree;
    // 40 components of 61 bytes each add 2440 bytes to the tree's path.
    for (int level = 0; level < 40; ++level) deep += "/" + std::string(60, static_cast<char>('a' + level % 26));
    fs::create_directories(deep);
    write_file(deep + "/leaf", "x");
    fs::create_directory_symlink(outside, deep + "/link");

    // The tree is given with a trailing slash.
    Result r = run({"rmtree", tree + "/"});
    EXPECT_TRUE(r.has("rmtree=0"));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_file(outside + "/keep/file"), "precious");

    // A symbolic link given as the tree itself is not followed either.
    fs::create_directory_symlink(outside, dir + "/top-link");
    // A link given as the top of the tree is refused with -1, and nothing behind it is touched.
    r = run({"rmtree", dir + "/top-link/"});
    EXPECT_TRUE(r.has("rmtree=-1"));
    EXPECT_EQ(read_file(outside + "/keep/file"), "precious");
}

// ---------------------------------------------------------------------------------------
// Planted directories: another user gets there first in the shared temporary root. Nothing
// is written for them; the program still runs, with the library loaded from memory or from a
// fresh copy of our own that replaces a planted file in our own directory.

TEST_F(RuntimeTest, PlantedDirectoriesAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create another user's directory";
    const std::string base = tmp + "/kvt-root";
    const std::string sum_dir = base + "/" + kChecksum;
    const std::string decoy = dir + "/decoy";
    // Marks the cases where the library must be loaded from memory through /proc/self/fd.
    const std::string memory = "memory";
    struct Case {
        const char *what;
        std::function<void()> plant;
        std::string refused;  // the path the refusal names
        std::string reason;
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
               chown((sum_dir + "/libperl.so").c_str(), 12345, 12345); },
         sum_dir + "/libperl.so", "is owned by another user", sum_dir + "/libperl.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tmp and decoy for each case. The decoy holds a planted libperl that must never
        // be written over.
        fs::remove_all(tmp);
        fs::remove_all(decoy);
        fs::create_directories(tmp);
        fs::create_directories(decoy);
        write_file(decoy + "/libperl.so", "planted");
        c.plant();
        RunOptions options;
        options.env = env(false);  // the bundle is the only source
        // The bundle is the only source of the library, so a successful init shows it was loaded
        // despite the refused path.
        const Result r = run({"init", library_bundle("app"), "0", "state", "smoke"}, options);
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_TRUE(r.has("smoke=42"));
        EXPECT_EQ(r.err, "Panic: Refusing unsafe temporary path '" + c.refused + "': it " + c.reason + "\n");
        // When the base or checksum directory is planted, nothing is written there and the library
        // comes from memory. When only the file is planted, a copy of our own replaces it in our
        // own directory.
        if (c.library == memory) {
            EXPECT_TRUE(r.value("library").starts_with("/proc/self/fd/")) << r.value("library");
        } else {
            EXPECT_EQ(r.value("library"), c.library);
            struct stat status {};
            ASSERT_EQ(lstat(c.library.c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            // The replacement belongs to the test's user, showing it is a new file and not the
            // planted one.
            EXPECT_EQ(status.st_uid, geteuid());
        }
        EXPECT_EQ(read_file(decoy + "/libperl.so"), "planted");  // nothing written for them
        EXPECT_FALSE(fs::exists(decoy + "/" + kChecksum));
    }
}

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
        // The expected path uses the driver's pid in place of {pid}, matching the per-process
        // directory later asked for. Uid "-1" keeps the test's own ownership.
        const Result r = run({"pid", "open", bundle("app", {}), "plant", tmp + "/kvt-root-{pid}", c.mode,
                              c.uid, "tempdir", "0", "1", "cleanup-count", "cleanup"});
        const std::string process = tmp + "/kvt-root-" + r.value("pid") + "/";
        EXPECT_TRUE(r.has("planted=1"));
        if (c.reason.empty()) {
            EXPECT_EQ(r.value("tempdir"), process);
            EXPECT_TRUE(r.has("cleanup_count=1"));
            EXPECT_FALSE(fs::exists(process));
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.value("tempdir"), "(null)");
            EXPECT_TRUE(r.has("cleanup_count=0"));  // and so never removed by us
            EXPECT_EQ(r.err, "Panic: Refusing unsafe temporary path '" + process + "': it " + c.reason + "\n");
        }
        // Removed after each case, since a refused directory is never put on the driver's cleanup
        // list.
        fs::remove_all(process);
    }
}

TEST_F(RuntimeTest, SixteenConcurrentFirstRunsAllLoadTheWholeLibrary) {
    const std::string app = library_bundle("app");
    RunOptions options;
    options.env = env(false);  // the bundle is the only source
    std::vector<pid_t> children;
    // All 16 children are started before any is waited on, so their first runs race to extract the
    // library into the same checksum directory.
    for (int i = 0; i < 16; ++i) {
        children.push_back(spawn({"init", app, "0", "smoke", "cleanup"}, options, "c" + std::to_string(i)));
    }
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        // Each child is reaped by its own tag, which matches its spawn.
        const Result r = wait_for(children[i], "c" + std::to_string(i));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.has("init=0")) << r.err;
        EXPECT_TRUE(r.has("smoke=42"));
        EXPECT_EQ(r.err, "");
    }
    const std::string sum_dir = tmp + "/kvt-root/" + kChecksum;
    // Whichever child won, the cached copy is whole.
    EXPECT_EQ(read_file(sum_dir + "/libperl.so"), system_libperl_bytes());
    // No temporary copies are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(sum_dir), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------------------
// Leaks: many open / extract / temporary directory / teardown rounds leave nothing behind.

TEST_F(RuntimeTest, NoLeaksOverOpenExtractAndTeardownCycles) {
    if (!kSanitized && access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "no valgrind";
    // Placed under lib to match the bundle's relative *RUNLIB entry.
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
    // The 25 cycles repeat the open, extract, temporary-directory and teardown rounds; cycled=25
    // confirms they all ran. A leak shows as a non-zero status with a report on standard error.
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
    // A *SETUP entry is present, so the compile checks in check-rounds have code to run.
    const std::string app = bundle("app", {{"*SETUP", "1;"}});
    const Result r = run({"init", app, "0", "check-rounds", "20", "cleanup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.has("check_rounds=20")) << r.out;
    // No check_status line may be printed at all.
    EXPECT_EQ(r.value("check_status"), "<no check_status>");
    const long growth = std::stol(r.value("heap_growth_kib"));
    // Growth over 20 rounds must stay below 1024 KiB; the message blames the 19 interpreters
    // beyond the first.
    EXPECT_LT(growth, 1024) << "19 interpreters left " << growth << " KiB behind";
}

}  // namespace
