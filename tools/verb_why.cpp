// ferrule why FILE MODULE
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "archive_file.h"
#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "pack/dependency_discovery.h"
#include "pack/dependency_graph.h"
#include "pack/module_patterns.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

constexpr std::string_view why_help =
    "Usage: ferrule why FILE MODULE\n"
    "\n"
    "Says why MODULE is in the executable (or shared bundle) FILE that `ferrule pack` wrote:\n"
    "a shortest chain of the files that brought it in, from the module up to the script or\n"
    "a -M module, each step naming how the packer found it (compile trace, static scan, -M,\n"
    "-x run, companion rule, own library, shared object, ...):\n"
    "\n"
    "  Foo/Bar.pm\n"
    "    required by Baz.pm (compile trace)\n"
    "    required by script.pl (static scan)\n"
    "\n"
    "MODULE is a module name (Foo::Bar), its file (Foo/Bar.pm) or any entry name that\n"
    "`ferrule list` shows (a data file added with -a answers 'named with -a'). A chain ends\n"
    "at the script ('required by script.pl'), at a -M module ('named with -M') or at what\n"
    "the packer adds by itself ('added by ...'). The packer records what it found in the\n"
    "entry *DEPGRAPH, which the program never reads.\n"
    "\n"
    "Exits 1 with a message when MODULE is not in FILE (saying so when -X left it out), is\n"
    "an entry the packer writes itself, or FILE has no such record (not packed by this\n"
    "packer, or by an earlier version); 2 when the command line is wrong.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n";

// A name with no slash and no .pm ending that pack::is_module_name accepts becomes its file
// through pack::module_file. Anything else, such as Foo/Bar.pm or a data file's name, is used
// unchanged.
std::string entry_name(std::string_view module) {
    if (module.find('/') == std::string_view::npos && !module.ends_with(".pm") &&
        pack::is_module_name(module)) {
        return pack::module_file(module);
    }
    return std::string(module);
}

}  // namespace

int why_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(why_help);
        return 0;
    }
    // Every non-option argument is collected and counted afterwards, so the error can say which
    // operand is missing or which one is extra.
    std::vector<std::string_view> operands;
    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (cursor.at_option()) throw UsageError("unknown option " + quoted(cursor.peek()));
        if (!cursor.at_end()) operands.push_back(cursor.take());
    }
    if (operands.size() < 2)
        throw UsageError(operands.empty() ? "missing FILE and MODULE" : "missing MODULE");
    if (operands.size() > 2) throw UsageError("unexpected argument " + quoted(operands[2]));

    const std::string path(operands[0]);
    const std::string entry = entry_name(operands[1]);
    const ArchiveFile archive{path};
    // Each stage gives nullopt when the one before did; a missing graph entry, an entry that
    // cannot be unpacked and text that parse rejects all reach the same message.
    const std::optional<bfs_iter> found = archive.find(pack::graph_entry_name);
    const std::optional<UnpackedEntry> text = found ? archive.unpack(*found) : std::nullopt;
    const std::optional<pack::DependencyGraph> graph =
        text ? pack::DependencyGraph::parse(text->view()) : std::nullopt;
    if (!graph) {
        throw CommandError(escaped(path) + " holds no record of why its modules are there (" +
                           std::string(pack::graph_entry_name) +
                           "): it was not written by ferrule pack, or by an earlier version");
    }
    // An empty chain means the graph does not reach the entry. The checks below choose the message
    // in order: left out with -X, present in the archive but not in the graph, or absent.
    const std::vector<pack::DependencyGraph::Step> chain = graph->chain(entry);
    if (chain.empty()) {
        const auto excluded = graph->excluded.find(entry);
        if (excluded != graph->excluded.end()) {
            throw CommandError(cli::quoted(entry) + " is not in " + escaped(path) +
                               ": it was left out with -X " + excluded->second);
        }
        if (archive.find(entry)) {
            throw CommandError(cli::quoted(entry) + " is an entry of " + escaped(path) +
                               " that the packer writes itself, not one that the program loads");
        }
        throw CommandError(cli::quoted(entry) + " is not in " + escaped(path));
    }
    // The first step's entry heads the output; each step then adds at most one line, chosen by
    // whether it has a parent and otherwise by its how text.
    std::string out = chain.front().entry + "\n";
    for (const pack::DependencyGraph::Step& step : chain) {
        if (!step.parent.empty()) {
            out += "  required by " + step.parent + " (" + step.how + ")\n";
        } else if (step.how == "the script") {
            // A script step prints a line only when it is the whole chain; in a longer chain it
            // adds nothing.
            if (chain.size() == 1) out += "  the packed script\n";
        } else if (step.how == "-M" || step.how == "-a") {
            out += "  named with " + step.how + "\n";
        } else if (step.how == "--shared") {
            out += "  named for the shared bundle (--shared)\n";
        } else {
            // Any other parentless how text is printed after "added by".
            out += "  added by " + step.how + "\n";
        }
    }
    write_stdout(out);
    flush_stdout();
    return 0;
}

}  // namespace ferrule::cli
