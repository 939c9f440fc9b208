// What `ferrule bundle` is asked to write, parsed from its command line.
#ifndef FERRULE_TOOLS_BUNDLE_REQUEST_H
#define FERRULE_TOOLS_BUNDLE_REQUEST_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bfs_writer.h"

namespace ferrule::cli {

struct RequestedEntry {
    enum class Source { file, text, list };
    std::string name;
    Source source = Source::file;
    std::string value;  // the path for `file`; the contents for `text` and `list`
    bool compress = false;
    bool scramble = false;
};

struct BundleRequest {
    std::string output;
    std::optional<std::string> stub_path;
    std::vector<RequestedEntry> entries;  // in command-line order
    bfs::WriterOptions options{.checksums = true};  // the launcher checks what it reads
    bool envelope = false;
    bool envelope_swapped = false;  // envelope's header and trailer byte order
};

extern const std::string_view bundle_help;

// Throws UsageError for anything malformed: a missing -o, an unknown option, a bad number,
// a duplicate entry name, a per-entry option naming no entry.
BundleRequest parse_bundle_args(std::span<const std::string_view> args);

}  // namespace ferrule::cli

#endif
