// Opening an application bundle into a RuntimeInstance: configuration entries, the product
// record, the run-library directory and the shared bundles; entry extraction.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "bfs_format.h"
#include "runtime_state.h"
#include "bundle_open.h"
#include "integrity.h"
#include "messages.h"

namespace {

// The entry's contents plus a zero byte at `length`; a list (`is_list`) gets a second one,
// so that it always ends with an empty name however the entry itself ends. Null when absent
// or not unpackable.
char *extract_sized(const bfs_header *archive, const char *name, const char *label,
                    uint32_t *length, bool is_list = false) {
    if (archive == nullptr) return nullptr;
    bfs_iter entry;
    if (!bfs_find_file(archive, name, static_cast<int>(strlen(name)), &entry)) return nullptr;
    const uint32_t n = bfs_iter_get_file_length(&entry);
    auto *buffer = static_cast<char *>(malloc_or_warn(uint64_t{n} + (is_list ? 2 : 1), label));
    if (buffer == nullptr) return nullptr;
    check_entry_or_exit(&entry);
    vessel_mutex_lock(VESSEL_LINE_EXTRACT_LOCK);
    if (bfs_iter_get_file(&entry, buffer) == nullptr) {
        vessel_mutex_unlock(VESSEL_LINE_EXTRACT_UNLOCK_FAILED);
        print_message("Panic: Can't extract %s", label);
        free(buffer);
        return nullptr;
    }
    vessel_mutex_unlock(VESSEL_LINE_EXTRACT_UNLOCK);
    buffer[n] = '\0';
    if (is_list) buffer[n + 1] = '\0';
    if (length != nullptr) *length = n;
    return buffer;
}

// Length of a list (names each ended by a zero byte) through its closing empty name.
size_t list_size(const char *list) {
    size_t at = 0;
    while (list[at] != '\0') at += strlen(list + at) + 1;
    return at + 1;
}

void write_u32(char *at, uint32_t value) { memcpy(at, &value, sizeof value); }

// runlib_dir from the "*RUNLIB" text `v`: an absolute path as it is, a relative one below
// the bundle file's directory ("." that directory). Left unset when the bundle path has no
// directory, and, after a message, when the result would not fit in PATH_MAX.
void set_runlib_dir(RuntimeInstance *instance, const char *v) try {
    std::string result;
    if (v[0] == '/') {
        result = v;
    } else {
        const char *path = instance->current_bfs->path;
        if (path == nullptr) return;
        const char *slash = strrchr(path, '/');
        if (slash == nullptr) return;
        const size_t k = static_cast<size_t>(slash - path) + 1;  // directory with its '/'
        if (strcmp(v, ".") == 0) {
            result.assign(path, k == 1 ? 1 : k - 1);
        } else {
            result.assign(path, k);
            result += v;
        }
    }
    if (result.size() >= PATH_MAX) {
        print_message("Panic: Run-library directory of %zu bytes is longer than %d", result.size(),
                      PATH_MAX - 1);
        return;
    }
    instance->runlib_dir = static_cast<char *>(malloc_or_warn(result.size() + 1, "runlib"));
    if (instance->runlib_dir != nullptr) memcpy(instance->runlib_dir, result.c_str(), result.size() + 1);
} catch (const std::bad_alloc &) {
    print_message("Panic: Can't alloc the run-library directory");
}

// Takes the "*" entry as the instance's product record. The copy is at least as long as the
// fixed fields, and every text offset is checked against the record, so that a short or
// damaged record yields zeros and empty texts instead of reads outside it.
void set_product(RuntimeInstance *instance, char *record, uint32_t length) {
    uint32_t version;  // the header may sit at any address
    memcpy(&version,
           reinterpret_cast<const char *>(instance->current_bfs->archive) +
               offsetof(bfs_header, b_version),
           sizeof version);
    const bool swapped = version == BFS_VERSION_SWAPPED;
    if (length < PRODUCT_MIN_SIZE) {
        auto *padded = static_cast<char *>(malloc_or_warn(PRODUCT_MIN_SIZE + 1, "*"));
        if (padded == nullptr) {
            free(record);
            return;
        }
        memset(padded, 0, PRODUCT_MIN_SIZE + 1);
        memcpy(padded, record, length);
        free(record);
        record = padded;
        length = PRODUCT_MIN_SIZE;
    }
    instance->product = record;
    for (int offset : {PRODUCT_MAJOR_OFFSET, PRODUCT_MINOR_OFFSET, PRODUCT_RELEASE_OFFSET,
                       PRODUCT_BUILD_OFFSET}) {
        write_u32(record + offset, bfs::format::load_u32(record + offset, swapped));
    }
    // The record's last byte is followed by extract_entry's zero byte: a text that starts
    // inside the record always ends inside the buffer.
    auto text_at = [&](int field) {
        const uint32_t offset = bfs::format::load_u32(record + field, swapped);
        return record + (offset <= length ? offset : length);
    };
    instance->version_pairs = text_at(PRODUCT_VERSION_PAIRS_OFFSET);
    instance->copyright = text_at(PRODUCT_COPYRIGHT_OFFSET);
    instance->suffix = text_at(PRODUCT_SUFFIX_OFFSET);
    instance->caption = text_at(PRODUCT_CAPTION_OFFSET);
}

// Copies the parent's shared bundles in their order. False when a node cannot be allocated.
bool copy_shared_list(RuntimeInstance *instance, const RuntimeInstance *parent) {
    SharedBundle **tail = &instance->shared_list;
    for (const SharedBundle *from = parent->shared_list; from != nullptr; from = from->next) {
        auto *node = static_cast<SharedBundle *>(malloc_or_warn(sizeof(SharedBundle),
                                                                "bfsx list entry"));
        if (node == nullptr) return false;
        node->next = nullptr;
        node->handle = bfs_addref(from->handle);
        node->searchable = from->searchable;
        node->provides = nullptr;
        *tail = node;
        tail = &node->next;
        if (from->provides != nullptr) {
            const size_t size = list_size(from->provides);
            node->provides = static_cast<char *>(malloc_or_warn(size + 1, "provided modules"));
            if (node->provides == nullptr) return false;
            memcpy(node->provides, from->provides, size);
            node->provides[size] = '\0';
        }
    }
    return true;
}

// Attaches every shared bundle the "*USE" list names, from runlib_dir. False (after the
// message) when one cannot be attached.
bool attach_used_bundles(RuntimeInstance *instance, const char *list, uint32_t length) try {
    for (uint32_t at = 0; at < length && list[at] != '\0';) {
        const char *name = list + at;
        const size_t name_length = strlen(name);
        at += static_cast<uint32_t>(name_length) + 1;
        const std::string path =
            std::string(instance->runlib_dir != nullptr ? instance->runlib_dir : "") + "/" + name;
        if (attach_shared_bundle(instance, path.c_str(), 1) == nullptr) {
            print_message("Error: cannot load shared library '%s'", path.c_str());
            return false;
        }
    }
    return true;
} catch (const std::bad_alloc &) {
    print_message("Panic: Can't alloc a shared library's path");
    return false;
}

}  // namespace

extern "C" char *extract_entry(const bfs_header *archive, const char *name, const char *label) {
    return extract_sized(archive, name, label, nullptr);
}

extern "C" SharedBundle *attach_shared_bundle(RuntimeInstance *instance, const char *path,
                                              int searchable) {
    bfs_handle *handle = bfs_locate_in_file(path);
    if (handle == nullptr) return nullptr;
    check_archive_or_exit(handle, "bundle");
    auto *node = static_cast<SharedBundle *>(malloc_or_warn(sizeof(SharedBundle),
                                                            "bfsx list entry"));
    if (node == nullptr) {
        bfs_release(handle);
        return nullptr;
    }
    node->handle = handle;
    node->searchable = searchable;
    node->provides = extract_sized(handle->archive, "*PROVIDE", "provided modules", nullptr,
                                   true);
    node->next = instance->shared_list;
    instance->shared_list = node;
    return node;
}

extern "C" RuntimeInstance *open_instance(const char *path, RuntimeInstance *parent) {
    auto *instance = static_cast<RuntimeInstance *>(malloc_or_warn(sizeof(RuntimeInstance),
                                                                   "VESSEL"));
    if (instance == nullptr) return nullptr;
    memset(instance, 0, sizeof *instance);

    if (parent != nullptr && parent->current_bfs != nullptr) {
        instance->current_bfs = bfs_addref(parent->current_bfs);
        if (!copy_shared_list(instance, parent)) {
            vessel_destruct(instance);
            return nullptr;
        }
    } else if (parent == nullptr && path == nullptr && main_instance != nullptr &&
               main_instance->current_bfs != nullptr) {
        instance->current_bfs = bfs_addref(main_instance->current_bfs);
    } else {
        instance->current_bfs = path != nullptr ? bfs_locate_in_file(path) : nullptr;
        if (instance->current_bfs == nullptr) {
            print_message("Panic: Can't find bfs section in '%s'",
                          path != nullptr ? path : "(no path)");
            vessel_destruct(instance);
            return nullptr;
        }
        check_archive_or_exit(instance->current_bfs, "executable");
    }
    instance->home_bfs = bfs_addref(instance->current_bfs);
    const bfs_header *archive = instance->current_bfs->archive;

    if (char *runlib = extract_entry(archive, "*RUNLIB", "runlib")) {
        set_runlib_dir(instance, runlib);
        free(runlib);
    }
    uint32_t length = 0;
    if (char *record = extract_sized(archive, "*", "*", &length)) {
        set_product(instance, record, length);
    }
    if (parent == nullptr) {
        if (char *list = extract_sized(archive, "*USE", "shared libraries", &length, true)) {
            const bool attached = attach_used_bundles(instance, list, length);
            free(list);
            if (!attached) {
                vessel_destruct(instance);
                return nullptr;
            }
        }
    }
    instance->clean = forced_clean || bfs_find_file(archive, "*CLEAN", 6, nullptr) ? 1 : 0;
    return instance;
}
