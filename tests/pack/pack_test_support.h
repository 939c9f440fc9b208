// Shared by the packer's end-to-end tests: a private directory per test (also the TMPDIR of
// every program it runs), packing with the real `ferrule pack`, running executables.
#ifndef FERRULE_TESTS_PACK_TEST_SUPPORT_H
#define FERRULE_TESTS_PACK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace fs = std::filesystem;
using ferrule::pack::Environment;
using ferrule::pack::ProcessOptions;
using ferrule::pack::ProcessResult;
using ferrule::pack::run_process;

// Each test program has its own copy: `ferrule` here must hide the namespace of that name.
namespace {

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "ferrule-pack-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

inline std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) files.push_back(e.path());
    return files;
}

inline std::string describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Packs with `ferrule pack`, TMPDIR pointing into `dir` and the packer's per-user scan cache
// there too (XDG_CACHE_HOME), so that no test sees another's; returns the result.
inline ProcessResult ferrule(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), FERRULE_BIN);
    return run_process(args, {{"TMPDIR", (dir / "tmp").string()}, {"XDG_CACHE_HOME", (dir / "cache").string()}},
                       {.program = {}, .input = {}, .cwd = dir.string()});
}

class PackTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        fs::create_directory(tmp());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path tmp() const { return dir_ / "tmp"; }

    // Packs (with pack_options_ first) and expects success; returns the executable's path.
    fs::path pack(std::vector<std::string> args, const std::string& name = "packed") {
        const fs::path out = dir_ / name;
        args.insert(args.begin(), pack_options_.begin(), pack_options_.end());
        args.insert(args.begin(), {"pack", "-o", out.string()});
        const ProcessResult r = ferrule(dir_, args);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_NE(r.err.find("ferrule pack: " + out.string() + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "standard output is the program's own";
        return out;
    }

    ProcessResult run(const fs::path& exe, const std::vector<std::string>& args = {},
                      Environment environment = {}, const std::string& input = {}) {
        std::vector<std::string> argv{exe.filename().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        environment.insert(environment.begin(), {"TMPDIR", tmp().string()});
        return run_process(argv, environment, {.program = exe.string(), .input = input, .cwd = dir_.string()});
    }

    fs::path dir_;
    std::vector<std::string> pack_options_;  // put before the arguments of every pack()
};

// The two @INC hooks a packed program can have: the set-up code's Perl one (the default) and
// the runtime's (--native-inc). Tests of what programs observe run with each, as a
// parameter.
struct IncHook {
    const char* name;
    std::vector<std::string> pack_options;
};
inline const IncHook inc_hooks[] = {{"PerlHook", {}}, {"NativeHook", {"--native-inc"}}};
inline std::string inc_hook_name(const ::testing::TestParamInfo<IncHook>& info) {
    return info.param.name;
}
inline void PrintTo(const IncHook& hook, std::ostream* out) { *out << hook.name; }

class BothIncHooks : public PackTest, public ::testing::WithParamInterface<IncHook> {
protected:
    void SetUp() override {
        PackTest::SetUp();
        pack_options_ = GetParam().pack_options;
    }
};

}  // namespace

#endif
