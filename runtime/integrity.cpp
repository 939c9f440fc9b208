// Checking the archive's bytes against its checksums (BFS/src/bfs_checksum.h) before the
// runtime uses them. A damaged archive ends the process with one line naming the file and
// what does not match: running altered code, or failing later with a misleading message
// ("Can't locate ..."), is worse than not running.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bfs_checksum.h"
#include "runtime_state.h"
#include "integrity.h"
#include "messages.h"
#include "temp_dir.h"

namespace {

// The archives checked so far, newest last, so that an entry's message can name its file.
struct Checked {
    const bfs_header *archive;
    char *path;  // own copy: the handle may be gone by then
    const char *kind;
};
constexpr int checked_capacity = 32;
Checked checked[checked_capacity];
int checked_count;

void remember(const bfs_handle *handle, const char *kind) {
    // No mutex: callers may hold it already. Each caller takes a slot of its own.
    const int slot = __atomic_fetch_add(&checked_count, 1, __ATOMIC_ACQ_REL);
    if (slot >= checked_capacity) return;  // such an entry's message says "(unknown)"
    checked[slot] = {handle->archive, handle->path != nullptr ? strdup(handle->path) : nullptr,
                     kind};
}

[[noreturn]] void end_damaged(const char *kind, const char *path, const char *what) {
    print_message("Error: the %s %s is damaged: %s; it cannot run", kind,
                  path != nullptr ? path : "(unknown)", what);
    remove_cleanup_directories();
    _exit(1);
}

}  // namespace

extern "C" void check_archive_or_exit(const bfs_handle *handle, const char *kind) {
    if (bfs::check_archive(handle->archive, handle->archive_length) == bfs::Integrity::damaged)
        end_damaged(kind, handle->path, "its archive directory or checksum table does not match its checksum");
    remember(handle, kind);
}

extern "C" void check_entry_or_exit(const bfs_iter *entry) {
    if (bfs::check_entry(*entry) != bfs::Integrity::damaged) return;
    // The name, printable and short enough for one line.
    char name[201];
    const uint32_t length = bfs_iter_get_name_length(entry);
    char *full = static_cast<char *>(malloc(length + 1u));
    size_t shown = 0;
    if (full != nullptr) {
        bfs_iter_get_name(entry, full);
        for (; shown < length && shown < sizeof name - 1; ++shown) {
            const auto c = static_cast<unsigned char>(full[shown]);
            name[shown] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
        free(full);
    }
    name[shown] = '\0';
    char what[260];
    snprintf(what, sizeof what, "entry '%s' does not match its checksum", name);
    const int count = __atomic_load_n(&checked_count, __ATOMIC_ACQUIRE);
    for (int k = (count < checked_capacity ? count : checked_capacity) - 1; k >= 0; --k) {
        if (checked[k].archive == entry->bfs) end_damaged(checked[k].kind, checked[k].path, what);
    }
    end_damaged("executable", nullptr, what);
}
