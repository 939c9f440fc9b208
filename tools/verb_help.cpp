// ferrule help [VERB]: the general help, or one verb's (what `ferrule VERB --help` prints).
#include <array>
#include <string>

#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "verb.h"

namespace ferrule::cli {

// Builds the whole text first and writes it with one write_stdout call; verbs appear in the order
// all_verbs returns them, each name padded to a 10-character column, so "list" gets 6 spaces and a
// name of 10 or more characters gets a single space.
void print_main_help() {
    std::string text =
        "Usage: ferrule VERB [OPTIONS] [ARGUMENTS]\n"
        "\n"
        "Ferrule turns a Perl program into one executable: a launcher followed by an\n"
        "archive of the program's files.\n"
        "\n"
        "Verbs:\n";
    for (const Verb& verb : all_verbs()) {
        text += "  " + std::string(verb.name);
        text.append(verb.name.size() < 10 ? 10 - verb.name.size() : 1, ' ');
        text += std::string(verb.summary) + "\n";
    }
    text +=
        "\n"
        "Options:\n"
        "  -h, --help     show this help\n"
        "  --version      show the version\n"
        "\n"
        "Run 'ferrule help VERB' or 'ferrule VERB --help' for the options of one verb,\n"
        "'man ferrule-VERB' for its manual page.\n";
    write_stdout(text);
}

// With no argument, or -h/--help alone, prints the general help; with one verb name, runs that
// verb with the single argument "--help" and returns its status.
int help_main(std::span<const std::string_view> args) {
    if (args.empty() || args.front() == "-h" || args.front() == "--help") {
        if (args.size() > 1) throw UsageError("too many arguments");
        print_main_help();
        return 0;
    }
    if (args.size() > 1) throw UsageError("too many arguments: give one VERB");
    for (const Verb& verb : all_verbs()) {
        if (verb.name != args.front()) continue;
        // Breaking out falls through to the check below, where the name "help" passes and the
        // general help prints.
        if (verb.run == help_main) break;  // `ferrule help help`: the general help
        const std::array<std::string_view, 1> help{"--help"};
        return verb.run(help);
    }
    if (args.front() != "help") throw UsageError("unknown verb " + quoted(args.front()));
    print_main_help();
    return 0;
}

}  // namespace ferrule::cli
