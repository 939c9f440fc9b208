// ferrule cat FILE NAME
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "archive_file.h"
#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

// The help text is printed as is. The rule it states about '--' before a NAME that begins with '-'
// depends on how ArgCursor treats options.
constexpr std::string_view cat_help =
    "Usage: ferrule cat FILE NAME\n"
    "\n"
    "Writes the unpacked contents of entry NAME of the archive that FILE ends with to\n"
    "standard output, byte for byte. NAME is matched exactly (case and every byte count).\n"
    "Put '--' before FILE and NAME when NAME begins with '-'.\n"
    "Exits 1 with a message when FILE holds no archive or NAME is absent or cannot be\n"
    "unpacked.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n";

}  // namespace

// Accepts exactly two operands, FILE and NAME; any option other than help is a usage error. It
// then finds the entry by its exact name and copies the unpacked bytes to standard output. It
// returns 0 only after that output is flushed.
int cat_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(cat_help);
        return 0;
    }
    std::vector<std::string_view> operands;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option())
            throw UsageError("unknown option " + quoted(cursor.peek()));
        if (!cursor.at_end()) operands.push_back(cursor.take());
    }
    // Example: "ferrule cat a.bin" leaves one operand, so the message names only NAME as missing.
    // With no operands at all, both are named.
    if (operands.size() < 2) throw UsageError(operands.empty() ? "missing FILE and NAME" : "missing NAME");
    if (operands.size() > 2) throw UsageError("unexpected argument " + quoted(operands[2]));

    const std::string path(operands[0]);
    const std::string_view name = operands[1];
    const ArchiveFile archive{path};
    const std::optional<bfs_iter> entry = archive.find(name);
    // An absent entry and an entry that fails to unpack are reported separately, so the message
    // says which step failed.
    if (!entry) throw CommandError(escaped(path) + ": no entry named " + quoted(name));
    const std::optional<UnpackedEntry> contents = archive.unpack(*entry);
    if (!contents)
        throw CommandError(escaped(path) + ": entry " + quoted(name) + " cannot be unpacked");
    write_stdout(contents->view());
    flush_stdout();
    return 0;
}

}  // namespace ferrule::cli
