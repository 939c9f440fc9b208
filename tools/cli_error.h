// How verbs report failure: the dispatcher turns these into one line on standard error
// ("ferrule: ..." or "ferrule VERB: ...") and the exit status.
#ifndef FERRULE_TOOLS_CLI_ERROR_H
#define FERRULE_TOOLS_CLI_ERROR_H

#include <stdexcept>
#include <string>

namespace ferrule::cli {

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// The command was well formed but could not be carried out (exit 1).
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line itself is wrong (exit 2); the message gets a hint to use --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace ferrule::cli

#endif
