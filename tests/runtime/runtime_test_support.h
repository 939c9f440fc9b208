// What the runtime tests share. Each case writes real bundles with the archive writer and runs
// the runtime driver as a child process with a controlled environment, its own temporary root
// and the system's libperl, then checks standard output, standard error and the exit status.
#ifndef FERRULE_RUNTIME_TEST_SUPPORT_H
#define FERRULE_RUNTIME_TEST_SUPPORT_H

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

#include "bfs_writer.h"

namespace runtime_test {

namespace fs = std::filesystem;

inline constexpr char kChecksum[] = "0123456789abcdef0123456789abcdef";
inline const std::string kFakeDir = FAKE_LIB_DIR;

inline std::string fake_library(const std::string &variant) {
    return kFakeDir + "/fake_libperl_" + variant + ".so";
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline const std::string &system_libperl_bytes() {
    static const std::string bytes = read_file(SYSTEM_LIBPERL);
    return bytes;
}

inline std::string u32_bytes(std::uint32_t value) { return std::string(reinterpret_cast<char *>(&value), 4); }

// A product record: 16 unused bytes, the version-pairs offset, four numbers, three offsets,
// then the texts. Written natively; the archive writer's byte order does not touch contents,
// so a swapped archive gets a record whose numbers are byte-swapped as well.
inline std::string product_record(bool swapped) {
    auto field = [&](std::uint32_t value) {
        return u32_bytes(swapped ? __builtin_bswap32(value) : value);
    };
    const std::string pairs = std::string("build=7;tag=x;") + '\0';
    const std::string copyright = std::string("(c) Example") + '\0';
    const std::string suffix = std::string("-beta") + '\0';
    const std::string caption = std::string("Example Tool") + '\0';
    const std::uint32_t base = 48;
    std::string record(16, 'u');
    record += field(base);
    record += field(1) + field(2) + field(3) + field(4);
    record += field(base + pairs.size());
    record += field(base + pairs.size() + copyright.size());
    record += field(base + pairs.size() + copyright.size() + suffix.size());
    return record + pairs + copyright + suffix + caption;
}

struct Result {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    bool has(const std::string &line) const {
        return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
    // The value of the first "key=value" line of standard output.
    std::string value(const std::string &key) const {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        return "<no " + key + ">";
    }
};

struct RunOptions {
    std::map<std::string, std::string> env;  // the whole environment besides the sanitizers'
    std::string cwd;
    int uid = -1;
    mode_t umask_value = 022;
    std::string preload;
    bool leak_check = false;  // under LeakSanitizer, or valgrind in a build without it
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t address_space_limit = RLIM_INFINITY;
    bool hide_system_perl = false;  // run where the system's libperl cannot be found
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

class RuntimeTest : public ::testing::Test {
protected:
    std::string dir;  // this test's own directory
    std::string tmp;  // TMPDIR of the driver

    void SetUp() override {
        char name[] = "/tmp/ferrule-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        chmod(dir.c_str(), 0755);
        tmp = dir + "/tmp";
        fs::create_directory(tmp);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The default environment: a PATH without perl, the test's TMPDIR, the system libperl.
    std::map<std::string, std::string> env(bool with_libperl = true) const {
        std::map<std::string, std::string> e{{"PATH", "/nonexistent-ferrule-bin"},
                                             {"TMPDIR", tmp}};
        if (with_libperl) e["FERRULE_LIBPERL"] = SYSTEM_LIBPERL;
        return e;
    }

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
        const auto image = bfs::append_archive(stub, archive, bfs::TrailerKind::plain, swapped);
        write_file(path, std::string(image.begin(), image.end()));
        return path;
    }

    // A bundle that carries the system libperl and its checksum entry (compressed once per
    // test program, then copied).
    std::string library_bundle(const std::string &name) {
        static std::string image;
        const std::string path = dir + "/" + name;
        if (image.empty()) {
            bundle(name, {{"libperl.so", system_libperl_bytes(), true}, {"perl.md5", kChecksum}});
            image = read_file(path);
        } else {
            write_file(path, image);
        }
        return path;
    }

    pid_t spawn(const std::vector<std::string> &steps, const RunOptions &options,
                const std::string &tag) const {
        std::vector<std::string> env_text;
        for (const auto &[name, value] : options.env) env_text.push_back(name + "=" + value);
        std::string asan = std::string("allocator_may_return_null=1:detect_leaks=") +
                           (options.leak_check ? "1" : "0");
        if (const char *given = getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
        if (!options.preload.empty()) {
            env_text.push_back("LD_PRELOAD=" + options.preload);
            asan += ":verify_asan_link_order=0";
        }
        env_text.push_back("ASAN_OPTIONS=" + asan);
        env_text.push_back(std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS);
        std::vector<char *> envp;
        for (auto &text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::vector<std::string> args;
        if (options.leak_check && !kSanitized) {
            args = {"valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
                    "--error-exitcode=99", std::string("--suppressions=") + VALGRIND_SUPPRESSIONS};
        }
        if (options.hide_system_perl) args.insert(args.end(), {HIDE_SYSTEM_PERL, RUNTIME_DRIVER});
        args.push_back(RUNTIME_DRIVER);
        args.insert(args.end(), steps.begin(), steps.end());
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";

        const pid_t pid = fork();
        if (pid == 0) {
            // Output files first: the driver may run as a user who cannot create them.
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
            umask(options.umask_value);
            const rlimit file_size{options.file_size_limit, options.file_size_limit};
            const rlimit address_space{options.address_space_limit, options.address_space_limit};
            signal(SIGXFSZ, SIG_IGN);  // an oversized write fails instead of ending the driver
            if (setrlimit(RLIMIT_FSIZE, &file_size) != 0 || setrlimit(RLIMIT_AS, &address_space) != 0) {
                _exit(125);
            }
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(125);
            if (options.uid >= 0 &&
                (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0)) {
                _exit(125);
            }
            if (options.leak_check && !kSanitized) execve("/usr/bin/valgrind", argv.data(), envp.data());
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    Result wait_for(pid_t pid, const std::string &tag) const {
        Result result;
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.out = read_file(dir + "/" + tag + ".out");
        // The sanitizers' own notes are not the driver's output.
        std::istringstream lines(read_file(dir + "/" + tag + ".err"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("==") || line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos) {
                result.err += line + "\n";
            }
        }
        if (!result.err.empty() && read_file(dir + "/" + tag + ".err").back() != '\n') result.err.pop_back();
        return result;
    }

    Result run(const std::vector<std::string> &steps, const RunOptions &options) const {
        return wait_for(spawn(steps, options, "run"), "run");
    }
    Result run(const std::vector<std::string> &steps) const {
        RunOptions options;
        options.env = env();
        return run(steps, options);
    }

    std::string mode_of(const std::string &path) const {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) return "missing";
        char text[8];
        snprintf(text, sizeof text, "%03o", static_cast<unsigned>(status.st_mode & 07777));
        return text;
    }
};

inline std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace runtime_test

#endif
