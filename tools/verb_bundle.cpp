// ferrule bundle -o OUT [OPTIONS] [NAME=PATH ...]
#include <stdexcept>
#include <string>
#include <vector>

#include "arg_cursor.h"
#include "bfs_writer.h"
#include "bundle_request.h"
#include "cli_error.h"
#include "file_io.h"
#include "message_text.h"
#include "verb.h"

namespace ferrule::cli {
namespace {

constexpr mode_t executable_mode = 0755;
constexpr mode_t data_mode = 0644;

// Turns each request into a writer entry: a file source gives the file's bytes as read now, any
// other source gives its value text itself; compress and scramble pass through.
std::vector<bfs::WriterEntry> load_entries(const std::vector<RequestedEntry>& requested) {
    std::vector<bfs::WriterEntry> entries;
    entries.reserve(requested.size());
    for (const RequestedEntry& r : requested) {
        bfs::WriterEntry entry;
        entry.name = r.name;
        entry.data = r.source == RequestedEntry::Source::file ? read_whole_file(r.value) : r.value;
        entry.compress = r.compress;
        entry.scramble = r.scramble;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

int bundle_main(std::span<const std::string_view> args) {
    if (wants_help(args)) {
        write_stdout(bundle_help);
        return 0;
    }
    const BundleRequest request = parse_bundle_args(args);
    const std::vector<bfs::WriterEntry> entries = load_entries(request.entries);
    // Without a stub the archive starts the image; otherwise the stub's bytes come first.
    const std::string stub = request.stub_path ? read_whole_file(*request.stub_path) : std::string();

    std::vector<std::uint8_t> image;
    try {
        const std::vector<std::uint8_t> archive = bfs::write_archive(entries, request.options);
        const auto stub_bytes = std::span(reinterpret_cast<const std::uint8_t*>(stub.data()), stub.size());
        // An envelope trailer takes its byte order from envelope_swapped, a plain one from the
        // archive's own swap_byte_order option.
        image = request.envelope
                    ? bfs::append_archive(stub_bytes, archive, bfs::TrailerKind::envelope,
                                          request.envelope_swapped)
                    : bfs::append_archive(stub_bytes, archive, bfs::TrailerKind::plain,
                                          request.options.swap_byte_order);
    } catch (const std::invalid_argument& e) {
        // invalid_argument means the entries or options cannot form an archive; it gets its own
        // message, and other runtime errors keep their text. Both become CommandError.
        throw CommandError(escaped(request.output) + ": cannot write this archive: " + e.what());
    } catch (const std::runtime_error& e) {
        throw CommandError(escaped(request.output) + ": " + e.what());
    }
    // 0755 when a stub was given, since the image is meant to run; 0644 for a bare archive.
    replace_file(request.output, image, request.stub_path ? executable_mode : data_mode);
    return 0;
}

}  // namespace ferrule::cli
