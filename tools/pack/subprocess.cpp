/*
 * Runs a child with posix_spawn and waits for it, with one spawn-and-wait path shared by two
 * modes. run_process sends the child's three standard streams to anonymous memory files, writes
 * any input beforehand, and reads the captured output back after the child ends. run_attached only
 * redirects output and error to a given descriptor. Both build the child's environment from this
 * process's environment merged with the caller's pairs. Both register the child with the signal
 * cleanup while waiting.
 */
#include "subprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signal_cleanup.h"
#include "unique_fd.h"

extern char** environ;

namespace ferrule::pack {
namespace {

// An anonymous in-memory file that collects one output stream: no pipes to drain while the
// child runs, and nothing written to disk.
class CaptureFile {
public:
    explicit CaptureFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
        if (!fd_.valid())
            throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }

    int fd() const { return fd_.get(); }

    std::string contents() const {
        std::string text;
        char buffer[65536];
        for (off_t at = 0;;) {
            // Reads with pread from offset 0 to the end, so the offset the child left does not
            // matter; a read error ends the text where it stopped.
            const ssize_t n = pread(fd_.get(), buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

private:
    bfs::UniqueFd fd_;
};

}  // namespace

namespace {

// Starts argv with the environment and stream set-up of `actions` and waits for it; the
// wait status.
int spawn_and_wait(const std::vector<std::string>& argv, const Environment& environment,
                   const std::string& program, posix_spawn_file_actions_t* actions) {
    std::vector<std::string> env_strings;
    // First pass copies each inherited NAME=VALUE unless some pair names that variable; the
    // leading '-' is stripped here, so a removal also drops the inherited entry.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : environment) {
            const std::string_view bare = std::string_view(name).substr(name.starts_with('-') ? 1 : 0);
            replaced = replaced || (entry.size() > bare.size() && entry.starts_with(bare) &&
                                    entry[bare.size()] == '=');
        }
        if (!replaced) env_strings.emplace_back(entry);
    }
    // Second pass appends pairs that are neither removals nor repeated later: for (A,1),(A,2) only
    // A=2 is added.
    for (std::size_t i = 0; i < environment.size(); ++i) {
        const auto& [name, value] = environment[i];
        const bool overridden = std::any_of(environment.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                            environment.end(), [&](const auto& later) { return later.first == name; });
        if (!name.starts_with('-') && !overridden) env_strings.push_back(name + "=" + value);
    }

    std::vector<char*> env_pointers;
    for (std::string& s : env_strings) env_pointers.push_back(s.data());
    env_pointers.push_back(nullptr);
    // Copied because the spawn calls take arrays of non-const char*.
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& s : args) arg_pointers.push_back(s.data());
    arg_pointers.push_back(nullptr);

    pid_t pid = 0;
    const int rc = program.empty()
        ? posix_spawnp(&pid, arg_pointers[0], actions, nullptr, arg_pointers.data(), env_pointers.data())
        : posix_spawn(&pid, program.c_str(), actions, nullptr, arg_pointers.data(), env_pointers.data());
    // The actions are destroyed here for both callers, whether or not the spawn succeeded.
    posix_spawn_file_actions_destroy(actions);
    if (rc != 0) throw std::runtime_error("cannot run " + (program.empty() ? argv[0] : program) + ": " + std::strerror(rc));

    int status = 0;
    cli::set_waited_child(pid);  // an interrupted packer ends it first
    // Retries waits cut short by a signal; on any other failure it clears the registered child
    // before throwing.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            cli::set_waited_child(0);
            throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        }
    }
    cli::set_waited_child(0);
    return status;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& environment,
                          const ProcessOptions& options) {
    CaptureFile in("stdin"), out("stdout"), err("stderr");
    // pwrite at offset 0 leaves the descriptor's own offset at 0, so the child reads the input
    // from the start.
    if (!options.input.empty() &&
        pwrite(in.fd(), options.input.data(), options.input.size(), 0) !=
            static_cast<ssize_t>(options.input.size())) {
        throw std::runtime_error("cannot write standard input: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    const int status = spawn_and_wait(argv, environment, options.program, &actions);
    ProcessResult result;
    // A child killed by signal 9 reports 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = out.contents();
    result.err = err.contents();
    return result;
}

Ending run_attached(const std::vector<std::string>& argv, const Environment& environment, int output_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 is never redirected, so the child reads this process's standard input; an
    // output_fd that already is 1 or 2 is not duplicated onto itself.
    if (output_fd != 1) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    if (output_fd != 2) posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    const int status = spawn_and_wait(argv, environment, {}, &actions);
    return WIFEXITED(status) ? Ending{WEXITSTATUS(status), 0} : Ending{0, WTERMSIG(status)};
}

}  // namespace ferrule::pack
