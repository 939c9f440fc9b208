// Runs a helper program (the target perl) to completion and collects its output.
#ifndef FERRULE_PACK_SUBPROCESS_H
#define FERRULE_PACK_SUBPROCESS_H

#include <string>
#include <utility>
#include <vector>

namespace ferrule::pack {

struct ProcessResult {
    int exit_status = 0;  // the exit status, or 128 + signal number when a signal ended it
    std::string out;      // standard output
    std::string err;      // standard error
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessOptions {
    std::string program;  // file to run; empty: argv[0], searched on PATH
    std::string input;    // standard input (empty: nothing to read)
    std::string cwd;      // working directory; empty: this process's
};

// Runs a program with this process's environment plus `environment` (NAME, VALUE pairs
// that replace or add variables, the last of equal NAMEs winning; a NAME that starts with
// '-' removes that variable).
// Throws std::runtime_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const Environment& environment,
                          const ProcessOptions& options = {});

// How a program run by run_attached ended.
struct Ending {
    int exit_status = 0;  // when it exited
    int signal = 0;       // the signal that ended it, or 0
};

// Runs a program as run_process does, but with this process's standard input, and its
// standard output and error both going to `output_fd`.
Ending run_attached(const std::vector<std::string>& argv, const Environment& environment, int output_fd);

}  // namespace ferrule::pack

#endif
