/*
 * Helpers for end-to-end tests: whole-file input and output, finding the launcher, running a child
 * with captured output and exit status, building product records, and assembling packaged programs
 * and shared bundles. PackagedProgram::SetUp must run first, because it creates `dir`, `tmpdir`
 * and `environment`, which package, shared_bundle and run_program all use. run_script chains
 * app_entries, package and run_program. TearDown deletes the directory only when the test passed.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

// Reads the file byte for byte; a file that cannot be opened throws std::runtime_error.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const fs::path &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // The stream state is checked after writing, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string fixture(const std::string &name) { return read_file(fs::path(FIXTURES_DIR) / name); }

std::string setup_code() { return fixture("setup.pl"); }

// An empty FERRULE_E2E_LAUNCHER counts as unset.
std::string launcher_path() {
    const char *other = std::getenv("FERRULE_E2E_LAUNCHER");
    return other != nullptr && *other != '\0' ? other : FERRULE_LAUNCHER;
}

Result run(const fs::path &program, const std::vector<std::string> &arguments,
           const std::map<std::string, std::string> &environment, const fs::path &directory,
           const std::optional<std::string> &argv0) {
    std::vector<std::string> argv_text{argv0.value_or(program.string())};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // The pointers point into argv_text's strings, which must not change until execve.
    for (auto &argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // The child gets only these variables; nothing is inherited from this process.
    for (const auto &[name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the pipe's own descriptors close at exec, leaving only the dup2 copies on 1
    // and 2 in the child.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string program_path = program.string();
    const pid_t child = fork();
    if (child == 0) {
        // The child reads from /dev/null. A failed chdir exits with 126 and a failed execve with
        // 127, so the two failures can be told apart.
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execve(program_path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must close its write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Result result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are read as data comes in, so a full stderr pipe cannot stall the child while
    // stdout is being read.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            // A signal interrupting poll is retried; any other poll error stops reading.
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // A normal exit gives its code; a death by signal N gives 128 + N, for example 137 for
    // SIGKILL.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                           : 128 + WTERMSIG(wait_status);
    return result;
}

namespace {

void put_u32(std::string &record, size_t offset, uint32_t value, bool swapped) {
    // Swapping makes the record readable by an archive of the other byte order.
    if (swapped) value = __builtin_bswap32(value);
    std::memcpy(record.data() + offset, &value, sizeof value);
}

}  // namespace

std::string product_record(const Product &product, bool swapped) {
    std::string record(48, '\0');
    auto add_text = [&](size_t field, const std::string &text) {
        // The offset is taken before appending, so it points at the text's first byte.
        put_u32(record, field, static_cast<uint32_t>(record.size()), swapped);
        record += text;
        record += '\0';
    };
    add_text(16, product.version_pairs);
    put_u32(record, 20, product.major, swapped);
    put_u32(record, 24, product.minor, swapped);
    put_u32(record, 28, product.release, swapped);
    put_u32(record, 32, product.build, swapped);
    add_text(36, product.copyright);
    add_text(40, product.suffix);
    add_text(44, product.caption);
    return record;
}

std::vector<bfs::WriterEntry> app_entries(const std::string &script,
                                          std::vector<bfs::WriterEntry> extra) {
    std::vector<bfs::WriterEntry> entries{
        {"*SETUP", setup_code()}, {"*SCRIPTNAME", "main.pl"}, {"main.pl", script}};
    // The extra entries follow the set-up code, the script name and main.pl, in the order given.
    for (auto &entry : extra) entries.push_back(std::move(entry));
    return entries;
}

std::string user_name() {
    const passwd *entry = getpwuid(geteuid());
    // With no password entry for the effective user, the name is empty.
    return entry != nullptr ? entry->pw_name : "";
}

void PackagedProgram::SetUp() {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised names contain '/', so "Cases/ArchiveForms" plus "RunTheSameProgram/plain"
    // becomes the single component "Cases_ArchiveForms.RunTheSameProgram_plain".
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    // The process id keeps concurrent test runs apart; remove_all clears anything left by an
    // earlier run with the same id.
    dir = fs::temp_directory_path() / ("ferrule-e2e-" + std::to_string(getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    tmpdir = dir / "tmp";
    fs::create_directories(tmpdir);
    // This map is the child's entire environment, with HOME inside the test directory.
    environment = {{"TMPDIR", tmpdir.string()},
                   {"FERRULE_LIBPERL", SYSTEM_LIBPERL},
                   {"PATH", "/usr/bin:/bin"},
                   {"HOME", dir.string()},
                   {"LC_ALL", "C"}};
    // A sanitizer build of the launcher reads its options from the environment.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *value = std::getenv(name)) environment[name] = value;
    }
}

void PackagedProgram::TearDown() {
    // A failed test's directory is kept for inspection.
    if (HasFailure()) return;  // kept for inspection
    fs::remove_all(dir);
    std::error_code ignored;
    // fs::remove fails on a non-empty directory, and that error is ignored.
    fs::remove(dir.parent_path(), ignored);  // only when no other test's directory is left
}

fs::path PackagedProgram::package(const std::string &name,
                                  const std::vector<bfs::WriterEntry> &entries,
                                  const bfs::WriterOptions &options, bfs::TrailerKind kind,
                                  bool swapped_envelope) {
    // Read once per process at the first call; later calls reuse the same bytes even if
    // FERRULE_E2E_LAUNCHER changes.
    static const std::string launcher = read_file(launcher_path());
    const std::vector<uint8_t> stub(launcher.begin(), launcher.end());
    // A plain trailer follows the archive's byte order, while an envelope takes its own.
    const bool swapped_trailer =
        kind == bfs::TrailerKind::envelope ? swapped_envelope : options.swap_byte_order;
    const std::vector<uint8_t> image =
        bfs::append_archive(stub, bfs::write_archive(entries, options), kind, swapped_trailer);
    const fs::path path = dir / name;
    write_file(path, std::string(image.begin(), image.end()));
    // Owner read, write and execute, plus group read and execute, so execve can run it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

fs::path PackagedProgram::shared_bundle(const std::string &name,
                                        const std::vector<bfs::WriterEntry> &entries) {
    // A fixed line of text stands before the archive in place of the launcher, with default writer
    // options.
    const std::string head = "shared bundle\n";
    const std::vector<uint8_t> stub(head.begin(), head.end());
    const std::vector<uint8_t> image = bfs::append_archive(
        stub, bfs::write_archive(entries, {}), bfs::TrailerKind::plain, false);
    const fs::path path = dir / name;
    write_file(path, std::string(image.begin(), image.end()));
    return path;
}

Result PackagedProgram::run_program(const fs::path &program,
                                    const std::vector<std::string> &arguments) {
    return run(program, arguments, environment, dir);
}

Result PackagedProgram::run_script(const std::string &script,
                                   const std::vector<std::string> &arguments,
                                   std::vector<bfs::WriterEntry> extra) {
    // Always packaged as "app", so each call in one test overwrites the previous program.
    return run_program(package("app", app_entries(script, std::move(extra))), arguments);
}

}  // namespace e2e
