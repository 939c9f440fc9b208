// An opened archive file, as the read-side verbs see it: the entries in directory order with
// their plain names, sizes and storage flags, lookup by name and unpacking.
#ifndef FERRULE_TOOLS_ARCHIVE_FILE_H
#define FERRULE_TOOLS_ARCHIVE_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bfs.h"

namespace ferrule::cli {

struct EntryInfo {
    std::string name;          // plain (unscrambled) name
    std::uint32_t unpacked_size;
    std::uint32_t stored_size;
    std::uint32_t flags;       // F_COMPRESSED, F_SCRAMBLED and any other stored bits
};

struct UnpackedEntry {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

class ArchiveFile {
public:
    // Opens any file that ends with an archive; throws CommandError naming `path` when it
    // cannot be read or does not end with one.
    explicit ArchiveFile(const std::string& path);
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() { bfs_release(handle_); }

    // Calls visit(const EntryInfo&) for every directory entry in order. Throws CommandError
    // when the directory ends before its stated number of entries (a damaged archive).
    template <class Visit>
    void for_each_entry(Visit&& visit) const {
        bfs_iter it{};
        std::uint32_t seen = 0;
        for (bfs_iter_init(&it, handle_->archive); bfs_iter_more(&it); bfs_iter_next(&it)) {
            visit(describe(it));
            ++seen;
        }
        check_complete(seen);
    }

    std::optional<bfs_iter> find(std::string_view name) const;

    // The plain contents of the entry `it` stands on; nullopt when they cannot be unpacked.
    std::optional<UnpackedEntry> unpack(const bfs_iter& it) const;

    EntryInfo describe(const bfs_iter& it) const;

    const std::string& path() const { return path_; }
    // The bytes of the file before its archive (the launcher; 0 for a bare archive), the
    // archive as stored (an envelope included) with its 12-byte trailer, and the whole file.
    std::uint64_t launcher_size() const { return launcher_size_; }
    std::uint64_t file_size() const { return file_size_; }
    // The launcher's bytes (empty for a bare archive).
    std::string read_launcher() const;

private:
    void check_complete(std::uint32_t seen) const;
    void measure();

    std::string path_;
    bfs_handle* handle_ = nullptr;
    bool swapped_ = false;  // the archive's fields are in the opposite byte order
    std::uint64_t launcher_size_ = 0;
    std::uint64_t file_size_ = 0;
};

}  // namespace ferrule::cli

#endif
