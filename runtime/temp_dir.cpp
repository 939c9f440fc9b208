// The per-user and per-process temporary directories, the clean-up list and its removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "runtime_state.h"

namespace {

// Effective user's name, cut to 259 characters. A user id without an entry in the password
// database (containers run so) is named by its number, "uid1234", so that no two such users
// share a directory.
std::string user_name() {
    struct passwd entry;
    struct passwd *found = nullptr;
    char work[1024];
    if (getpwuid_r(geteuid(), &entry, work, sizeof work, &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return "uid" + std::to_string(geteuid());
    }
    std::string name(found->pw_name);
    if (name.size() > 259) name.resize(259);
    return name;
}

// Fills temp_base_dir: root, "kvt-", the user name, "/".
bool compose_base(RuntimeInstance *instance) {
    std::string root;
    const std::unique_ptr<char, decltype(&free)> configured(
        extract_entry(instance->current_bfs != nullptr ? instance->current_bfs->archive : nullptr,
                      "*TMPDIR", "tmpdir"),
        &free);
    if (configured != nullptr) {
        root = configured.get();
    } else {
        const char *variable = getenv("TMPDIR");
        root = variable != nullptr ? variable : "/tmp";
    }
    if (root.size() > 260) return false;
    if (!root.empty() && root.back() != '/') root += '/';
    const std::string name = user_name();
    if (static_cast<long>(root.size()) > 253L - static_cast<long>(name.size())) return false;
    root += "kvt-" + name + "/";
    memcpy(instance->temp_base_dir, root.c_str(), root.size() + 1);
    return true;
}

// Puts `path` on the clean-up list unless it is there already.
void register_for_cleanup(const char *path) {
    vessel_mutex_lock(VESSEL_LINE_TEMP_LOCK);
    bool listed = false;
    for (CleanupEntry *entry = cleanup_list; entry != nullptr; entry = entry->next) {
        if (entry->path != nullptr && strcmp(entry->path, path) == 0) {
            listed = true;
            break;
        }
    }
    if (!listed) {
        auto *entry = static_cast<CleanupEntry *>(malloc_or_warn(sizeof(CleanupEntry),
                                                                 "cleanup entry"));
        if (entry != nullptr) {
            entry->path = static_cast<char *>(malloc_or_warn(strlen(path) + 1, "cleanup path"));
            if (entry->path != nullptr) strcpy(entry->path, path);
            entry->next = cleanup_list;
            cleanup_list = entry;
        }
    }
    vessel_mutex_unlock(VESSEL_LINE_TEMP_UNLOCK);
}

char *base_directory(RuntimeInstance *instance) {
    if (instance->temp_base_ready) return instance->temp_base_dir;
    const char *path = instance->temp_base_dir;
    if (mkdir(path, 0755) != 0) {
        if (errno != EEXIST) {
            fprintf(stderr, "mkdir(\"%s\") failed, errno=%d\n", path, errno);
            return nullptr;
        }
        // Someone else may have made it first, in a directory every user can write to.
        return check_private_path(path, 1) ? instance->temp_base_dir : nullptr;
    }
    if (chmod(path, 0755) != 0) {
        fprintf(stderr, "chmod(\"%s\", 0755) failed, errno=%d\n", path, errno);
        return nullptr;
    }
    instance->temp_base_ready = 1;
    return instance->temp_base_dir;
}

char *process_directory(RuntimeInstance *instance) {
    if (instance->temp_process_ready) return instance->temp_process_dir;
    char suffix[32];
    const int suffix_length = snprintf(suffix, sizeof suffix, "%d%c", static_cast<int>(getpid()),
                                       '/');
    const size_t base_length = strlen(instance->temp_base_dir);
    if (suffix_length < 0 || static_cast<size_t>(suffix_length) > 260 - base_length) {
        return nullptr;
    }
    char *path = instance->temp_process_dir;
    memcpy(path, instance->temp_base_dir, base_length);
    path[base_length - 1] = '-';
    memcpy(path + base_length, suffix, static_cast<size_t>(suffix_length) + 1);
    if (mkdir(path, 0755) != 0) {
        if (errno != EEXIST) {
            fprintf(stderr, "mkdir(\"%s\") failed, errno=%d\n", path, errno);
            return nullptr;
        }
        // Reused from an earlier process with this id, or planted by another user.
        if (!check_private_path(path, 1)) return nullptr;
    }
    register_for_cleanup(path);
    instance->temp_process_ready = 1;
    return path;
}

// Removes everything inside the open directory `directory` (consumed), never following a
// symbolic link: entries are opened relative to their parent with O_NOFOLLOW.
void remove_contents(int directory) {
    DIR *stream = fdopendir(directory);
    if (stream == nullptr) {
        close(directory);
        return;
    }
    while (struct dirent *entry = readdir(stream)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat status;
        const bool is_directory = fstatat(dirfd(stream), name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISDIR(status.st_mode);
        if (!is_directory && unlinkat(dirfd(stream), name, 0) == 0) continue;
        const int child = openat(dirfd(stream), name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) remove_contents(child);
        unlinkat(dirfd(stream), name, AT_REMOVEDIR);
    }
    closedir(stream);
}

}  // namespace

extern "C" int check_private_path(const char *path, int want_directory) try {
    std::string name(path);
    while (name.size() > 1 && name.back() == '/') name.pop_back();  // '/' would follow a link
    struct stat status;
    const char *problem = nullptr;
    if (lstat(name.c_str(), &status) != 0) {
        problem = "cannot be examined";
    } else if (S_ISLNK(status.st_mode)) {
        problem = "is a symbolic link";
    } else if (want_directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
        problem = want_directory ? "is not a directory" : "is not a regular file";
    } else if (status.st_uid != geteuid()) {
        problem = "is owned by another user";
    } else if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "is writable by group or others";
    }
    if (problem == nullptr) return 1;
    print_message("Panic: Refusing unsafe temporary path '%s': it %s", path, problem);
    return 0;
} catch (const std::bad_alloc &) {
    print_message("Panic: Refusing unsafe temporary path '%s': it %s", path, "cannot be examined");
    return 0;
}

extern "C" char *get_temp_dir(RuntimeInstance *instance, int per_process) try {
    if (instance == nullptr) return nullptr;
    if (instance->temp_base_dir[0] == '\0' && !compose_base(instance)) {
        instance->temp_base_dir[0] = '\0';
        return nullptr;
    }
    return per_process ? process_directory(instance) : base_directory(instance);
} catch (const std::bad_alloc &) {
    return nullptr;
}

extern "C" int rmtree(const char *path) try {
    std::string name(path);
    while (name.size() > 1 && name.back() == '/') name.pop_back();  // '/' would follow a link
    const int directory = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory >= 0) remove_contents(directory);
    return rmdir(name.c_str()) == 0 ? 0 : -1;
} catch (const std::bad_alloc &) {
    return -1;
}

extern "C" void vessel_cleanup(void) {
    vessel_unload();
    remove_cleanup_directories();
}

extern "C" void remove_cleanup_directories(void) {
    while (CleanupEntry *entry = cleanup_list) {
        cleanup_list = entry->next;
        if (entry->path != nullptr && rmtree(entry->path) != 0) perror("rmtree failed");
        free(entry->path);
        free(entry);
    }
}
