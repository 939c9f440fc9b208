/*
 * Turns the arguments of `ferrule bundle` into a BundleRequest, with entries kept in command-line
 * order and the layout options written into the writer's options. Entries are gathered in a
 * name-indexed list that refuses duplicates. Per-entry compress and scramble names are only
 * collected during the scan and applied after it. The envelope's byte order is settled once every
 * word has been read.
 */
#include "bundle_request.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "arg_cursor.h"
#include "cli_error.h"
#include "message_text.h"

namespace ferrule::cli {

const std::string_view bundle_help =
    "Usage: ferrule bundle -o OUT [OPTIONS] [NAME=PATH ...]\n"
    "\n"
    "Writes an archive of the given entries to OUT, optionally after a launcher (--stub),\n"
    "and ends OUT with the archive's trailer. Entries appear in the order given.\n"
    "\n"
    "Entries:\n"
    "  NAME=PATH              entry NAME holds the bytes of file PATH (split at the first\n"
    "                         '='); configuration entries such as '*' or '*SETUP' work too\n"
    "  --file NAME PATH       the same, for a NAME that contains '=' or begins with '-'\n"
    "  --entry NAME TEXT      entry NAME holds TEXT itself (handy for small configuration\n"
    "                         entries: --entry '*SCRIPTNAME' main.pl)\n"
    "  --list-item NAME ITEM  append ITEM and a zero byte to list entry NAME; repeat it for\n"
    "                         each item (--list-item '*USE' libA --list-item '*USE' libB)\n"
    "\n"
    "Contents:\n"
    "  --compress[=LEVEL]     compress every entry with zlib (LEVEL 1 to 9, default 6)\n"
    "  --compress-entry NAME  compress entry NAME only (repeatable)\n"
    "  --level=LEVEL          compression level for --compress-entry (default 6)\n"
    "  --scramble-contents    scramble the contents of every entry\n"
    "  --scramble-entry NAME  scramble the contents of entry NAME only (repeatable)\n"
    "\n"
    "Archive layout:\n"
    "  --swap                 write in the byte order opposite to this machine's\n"
    "  --hash=BUCKETS         add a hash table of BUCKETS buckets (a power of two)\n"
    "  --scramble-names       scramble every entry name\n"
    "  --align=MASK           pad each directory entry's name to a multiple of MASK+1\n"
    "                         bytes (MASK is 0 or one less than a power of two, up to 65535)\n"
    "\n"
    "Output:\n"
    "  -o, --output OUT       the file to write (required); replaced only once complete\n"
    "  --stub FILE            write FILE's bytes (a launcher) before the archive; OUT then\n"
    "                         gets mode 0755, otherwise 0644. Without a stub OUT holds the\n"
    "                         archive alone, which 'ferrule list' and 'ferrule cat' read but\n"
    "                         a launcher does not: it finds its archive behind its own bytes\n"
    "  --envelope[=ORDER]     wrap the archive in the masked envelope; ORDER is 'native' or\n"
    "                         'swapped' (default: the archive's own byte order)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n";

namespace {

constexpr unsigned long long max_buckets = 1ull << 28;  // the table must fit in a 4 GiB archive
constexpr unsigned long long max_align_mask = 0xFFFF;

// Shared by --compress=LEVEL and --level; "0x9" is accepted as 9.
int parse_level(std::string_view text) {
    const auto level = parse_number(text);
    if (!level || *level < 1 || *level > 9)
        throw UsageError("compression level must be 1 to 9, not " + quoted(text));
    return static_cast<int>(*level);
}

std::uint32_t parse_buckets(std::string_view text) {
    const auto buckets = parse_number(text);
    // A power of two has one bit set, so b & (b-1) is zero: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused. Zero needs its own test because 0 & (0-1) is also 0.
    if (!buckets || *buckets == 0 || (*buckets & (*buckets - 1)) != 0 || *buckets > max_buckets)
        throw UsageError("--hash needs a power of two from 1 to 268435456, not " + quoted(text));
    return static_cast<std::uint32_t>(*buckets);
}

std::uint16_t parse_align_mask(std::string_view text) {
    const auto mask = parse_number(text);
    // A mask of low bits becomes a power of two when one is added, so m & (m+1) is zero. For
    // example, 7 & 8 is 0 and 0 & 1 is 0, but 6 & 7 is 6 and is refused.
    if (!mask || *mask > max_align_mask || (*mask & (*mask + 1)) != 0)
        throw UsageError("--align needs 0 or one less than a power of two up to 65535, not " +
                         quoted(text));
    return static_cast<std::uint16_t>(*mask);
}

// Keeps entries in first-given order, while index_ maps each name to its position so duplicates
// and per-entry lookups need no scan.
class EntryList {
public:
    void add(std::string_view name, RequestedEntry::Source source, std::string_view value) {
        // The index is tried first; on a duplicate nothing is appended, so entries_ and index_
        // stay in step.
        if (!index_.emplace(std::string(name), entries_.size()).second)
            throw UsageError("entry " + quoted(name) + " given twice");
        entries_.push_back({std::string(name), source, std::string(value)});
    }

    void add_list_item(std::string_view name, std::string_view item) {
        RequestedEntry* entry = find(name);
        if (entry == nullptr) {
            // find's pointer aims into entries_, which add may reallocate, so the entry is taken
            // afresh from back().
            add(name, RequestedEntry::Source::list, {});
            entry = &entries_.back();
        } else if (entry->source != RequestedEntry::Source::list) {
            throw UsageError("entry " + quoted(name) + " given twice");
        }
        entry->value.append(item);
        // Each item ends with a zero byte: items "libA" and "libB" give the 10 bytes
        // "libA\0libB\0".
        entry->value.push_back('\0');
    }

    RequestedEntry& named(std::string_view name, std::string_view option) {
        RequestedEntry* entry = find(name);
        if (entry == nullptr)
            throw UsageError(std::string(option) + " names no entry: " + quoted(name));
        return *entry;
    }

    std::vector<RequestedEntry> take() {
        // The positions in index_ refer to the vector being moved out, so they are dropped with
        // it.
        index_.clear();
        return std::move(entries_);
    }

private:
    RequestedEntry* find(std::string_view name) {
        const auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &entries_[it->second];
    }

    std::vector<RequestedEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // name -> position in entries_
};

}  // namespace

BundleRequest parse_bundle_args(std::span<const std::string_view> args) {
    BundleRequest request;
    EntryList entries;
    bool compress_all = false;
    bool scramble_all = false;
    std::vector<std::string_view> compress_names;
    std::vector<std::string_view> scramble_names;
    std::optional<std::string_view> envelope_order;
    bool have_output = false;

    ArgCursor cursor(args);
    while (!cursor.at_end()) {
        if (!cursor.at_option()) {
            // at_option may have swallowed a final "--", leaving nothing to take.
            if (cursor.at_end()) break;
            const std::string_view arg = cursor.take();
            const auto equals = arg.find('=');
            // Splits at the first '=', so "a=b=c" names entry "a" with path "b=c"; a name holding
            // '=' needs --file.
            if (equals == std::string_view::npos)
                throw UsageError("expected NAME=PATH, not " + quoted(arg));
            entries.add(arg.substr(0, equals), RequestedEntry::Source::file, arg.substr(equals + 1));
            continue;
        }
        if (auto v = cursor.value("--output", "-o")) {
            request.output = std::string(*v);
            have_output = true;
        } else if (auto stub = cursor.value("--stub")) {
            request.stub_path = std::string(*stub);
        } else if (cursor.flag("--swap")) {
            request.options.swap_byte_order = true;
        } else if (auto buckets = cursor.value("--hash")) {
            request.options.hash_buckets = parse_buckets(*buckets);
        } else if (cursor.flag("--scramble-names")) {
            request.options.scramble_names = true;
        } else if (auto mask = cursor.value("--align")) {
            request.options.align_mask = parse_align_mask(*mask);
        } else if (auto level = cursor.optional_value("--compress")) {
            compress_all = true;
            // A bare --compress keeps the level already set; this and --level overwrite each
            // other, and the last one wins.
            if (*level) request.options.compress_level = parse_level(**level);
        } else if (auto level_only = cursor.value("--level")) {
            request.options.compress_level = parse_level(*level_only);
        } else if (auto name = cursor.value("--compress-entry")) {
            compress_names.push_back(*name);
        } else if (cursor.flag("--scramble-contents")) {
            scramble_all = true;
        } else if (auto scrambled = cursor.value("--scramble-entry")) {
            scramble_names.push_back(*scrambled);
        } else if (auto order = cursor.optional_value("--envelope")) {
            request.envelope = true;
            // A bare --envelope stores an empty order, which leaves the default below in force.
            envelope_order = *order;
        } else if (auto file = cursor.two_values("--file")) {
            entries.add(file->first, RequestedEntry::Source::file, file->second);
        } else if (auto text = cursor.two_values("--entry")) {
            entries.add(text->first, RequestedEntry::Source::text, text->second);
        } else if (auto item = cursor.two_values("--list-item")) {
            entries.add_list_item(item->first, item->second);
        } else {
            throw UsageError("unknown option " + quoted(cursor.peek()));
        }
    }
    // "-o ''" and "--output=" are refused as well as a missing option.
    if (!have_output || request.output.empty()) throw UsageError("missing -o OUT");

    // By default the envelope follows the archive's byte order, which --swap may have set anywhere
    // on the line.
    request.envelope_swapped = request.options.swap_byte_order;
    if (envelope_order) {
        if (*envelope_order == "native")
            request.envelope_swapped = false;
        else if (*envelope_order == "swapped")
            request.envelope_swapped = true;
        else
            throw UsageError("--envelope takes 'native' or 'swapped', not " + quoted(*envelope_order));
    }

    // Applied after the scan, so "--compress-entry NAME" may come before NAME is defined; a name
    // never defined throws here.
    for (std::string_view name : compress_names) entries.named(name, "--compress-entry").compress = true;
    for (std::string_view name : scramble_names) entries.named(name, "--scramble-entry").scramble = true;
    request.entries = entries.take();
    // The whole-archive switches are ORed in, so they can add compression or scrambling but never
    // remove it.
    for (RequestedEntry& entry : request.entries) {
        entry.compress = entry.compress || compress_all;
        entry.scramble = entry.scramble || scramble_all;
    }
    return request;
}

}  // namespace ferrule::cli
