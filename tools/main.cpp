// ferrule: the command line of the Perl application packager. Finds the verb and runs it;
// turns the verbs' errors into one line on standard error and the exit status.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

// Prints one line, the prefix, a colon and the message, to standard error.
void print_error(std::string_view where, const char* message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(where.size()), where.data(), message);
}

int run(const std::vector<std::string_view>& args) {
    if (args.empty()) throw UsageError("missing VERB");
    const std::string_view first = args.front();
    if (first == "-h" || first == "--help") {
        print_main_help();
        return 0;
    }
    if (first == "--version") {
        write_stdout("ferrule " FERRULE_VERSION "\n");
        return 0;
    }
    for (const Verb& verb : all_verbs()) {
        // The verb receives the arguments after its own name, and its return value becomes the
        // exit status.
        if (verb.name == first) return verb.run(std::span(args).subspan(1));
    }
    throw UsageError("unknown verb " + quoted(first));
}

// Computed before run, so a usage error names the verb the user typed, as in "ferrule check: ...
// (see 'ferrule check --help')". An unknown or missing verb gives plain "ferrule".
std::string where_for(const std::vector<std::string_view>& args) {
    for (const Verb& verb : all_verbs()) {
        if (!args.empty() && verb.name == args.front()) return "ferrule " + std::string(verb.name);
    }
    return "ferrule";
}

}  // namespace
}  // namespace ferrule::cli

int main(int argc, char** argv) {
    using namespace ferrule::cli;
    // When argc is 0, args is empty and run throws UsageError("missing VERB").
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string where = where_for(args);
    try {
        const int status = run(args);
        // Flushing inside the try turns a failed final write into a CommandError and a failure
        // status instead of success.
        flush_stdout();
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), e.what(), where.c_str());
        return exit_usage;
    } catch (const CommandError& e) {
        print_error("ferrule", e.what());
    } catch (const std::bad_alloc&) {
        print_error("ferrule", "out of memory");
    } catch (const std::exception& e) {
        print_error("ferrule", e.what());
    }
    // Every error other than a usage error falls through to exit_failure.
    return exit_failure;
}
