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

// Runs argv[0] (searched on PATH) with standard input from /dev/null, this process's
// environment plus `environment` (NAME, VALUE pairs that replace or add variables).
// Throws std::runtime_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace ferrule::pack

#endif
