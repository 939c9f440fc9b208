// The verbs of the `ferrule` command line. Each verb lives in its own file and is one row of
// the table in verbs.cpp; adding a verb means adding a file and a row.
#ifndef FERRULE_TOOLS_VERB_H
#define FERRULE_TOOLS_VERB_H

#include <span>
#include <string_view>

namespace ferrule::cli {

// A verb gets its arguments without the program and verb names and returns the exit status.
// It reports failures by throwing CommandError (exit 1) or UsageError (exit 2).
using VerbMain = int (*)(std::span<const std::string_view> args);

struct Verb {
    std::string_view name;
    std::string_view summary;  // one line for `ferrule --help`
    VerbMain run;
};

std::span<const Verb> all_verbs();

int list_main(std::span<const std::string_view> args);
int cat_main(std::span<const std::string_view> args);
int bundle_main(std::span<const std::string_view> args);
int pack_main(std::span<const std::string_view> args);
int size_main(std::span<const std::string_view> args);
int check_main(std::span<const std::string_view> args);
int extract_main(std::span<const std::string_view> args);
int why_main(std::span<const std::string_view> args);
int cache_main(std::span<const std::string_view> args);
int help_main(std::span<const std::string_view> args);

// The general help: usage, every verb with its summary, the common options.
void print_main_help();

}  // namespace ferrule::cli

#endif
