// The per-user and per-process temporary directories, the clean-up list and its removal,
// the removal of stale per-process directories, and the clean-up on INT, TERM and HUP.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "runtime_state.h"
#include "bundle_open.h"
#include "messages.h"
#include "temp_dir.h"
#include "temp_root.h"

namespace {

// Why no temporary root could be used (see temp_dir_problem).
std::string root_problems;

// The per-process directory's lock: held while the process lives, so that a start never
// takes a live process's directory for a stale one (another PID namespace may share the
// temporary root). -1 when not held.
int process_lock = -1;

// Whether FERRULE_DEBUG's lines for the per-user and the per-process directory were written
// (once per process, however many instances ask).
bool base_shown = false;
bool process_shown = false;
bool root_problems_shown = false;

// Fills temp_base_dir with "ROOT/kvt-USER/" (temp_root.h has the rule: FERRULE_TMPDIR, the
// bundle's "*TMPDIR" entry, TMPDIR, /tmp, /var/tmp).
bool compose_base(RuntimeInstance *instance) {
    const std::unique_ptr<char, decltype(&free)> entry(
        extract_entry(instance->current_bfs != nullptr ? instance->current_bfs->archive : nullptr,
                      "*TMPDIR", "tmpdir"),
        &free);
    std::string problems;
    const std::optional<std::string> base =
        ferrule::temp::pick_base(forced_tmpdir, entry.get(), problems);
    if (!base) {
        root_problems = problems;
        if (debug_steps && !root_problems_shown) debug_step("%s", problems.c_str());
        root_problems_shown = true;
        return false;
    }
    free(instance->temp_base_dir);
    instance->temp_base_dir = strdup(base->c_str());
    return instance->temp_base_dir != nullptr;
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
            entry->owner = static_cast<int>(getpid());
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
        if (!check_private_path(path, 1)) return nullptr;
        if (debug_steps && !base_shown) debug_step("cache directory %s", path);
        base_shown = true;
        return instance->temp_base_dir;
    }
    if (chmod(path, 0755) != 0) {
        fprintf(stderr, "chmod(\"%s\", 0755) failed, errno=%d\n", path, errno);
        return nullptr;
    }
    instance->temp_base_ready = 1;
    if (debug_steps && !base_shown) debug_step("cache directory %s (made now)", path);
    base_shown = true;
    return instance->temp_base_dir;
}

// Holds the lock of the per-process directory `path` from now until the process ends.
void lock_process_directory(const char *path) {
    if (process_lock >= 0) return;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    process_lock = fd;
}

char *process_directory(RuntimeInstance *instance) {
    if (instance->temp_process_ready) return instance->temp_process_dir;
    // The base directory's name with "-PID" in place of its final '/'.
    std::string path(instance->temp_base_dir);
    path.pop_back();
    path += "-" + std::to_string(getpid()) + "/";
    if (mkdir(path.c_str(), 0755) != 0) {
        if (errno != EEXIST) {
            fprintf(stderr, "mkdir(\"%s\") failed, errno=%d\n", path.c_str(), errno);
            return nullptr;
        }
        // Reused from an earlier process with this id, or planted by another user.
        if (!check_private_path(path.c_str(), 1)) return nullptr;
    }
    free(instance->temp_process_dir);
    instance->temp_process_dir = strdup(path.c_str());
    if (instance->temp_process_dir == nullptr) return nullptr;
    register_for_cleanup(instance->temp_process_dir);
    lock_process_directory(instance->temp_process_dir);
    instance->temp_process_ready = 1;
    if (debug_steps && !process_shown) {
        debug_step("per-process directory %s (removed at exit)", instance->temp_process_dir);
    }
    process_shown = true;
    return instance->temp_process_dir;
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

// The record getdents64 fills in.
struct DirectoryRecord {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Removes the directory `name` (relative to `parent`) and everything in it without following
// a symbolic link, with system calls only and no allocation: safe in a signal handler.
void remove_tree_in_handler(int parent, const char *name, int depth) {
    const int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory >= 0 && depth < 64) {
        alignas(8) char records[2048];
        // Removing entries while reading may move others past the read position: passes go on
        // until one finds nothing left (or nothing more can be removed).
        for (int pass = 0; pass < 8; ++pass) {
            bool found = false;
            lseek(directory, 0, SEEK_SET);
            long length;
            while ((length = syscall(SYS_getdents64, directory, records, sizeof records)) > 0) {
                for (long at = 0; at < length;) {
                    const auto *record = reinterpret_cast<const DirectoryRecord *>(records + at);
                    at += record->length;
                    const char *entry = record->name;
                    if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
                    found = true;
                    if (record->type == DT_DIR ||
                        (unlinkat(directory, entry, 0) != 0 && errno == EISDIR)) {
                        remove_tree_in_handler(directory, entry, depth + 1);
                    }
                }
            }
            if (!found) break;
        }
    }
    if (directory >= 0) close(directory);
    unlinkat(parent, name, AT_REMOVEDIR);
}

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the per-process directories, then ends the process by the same signal with its
// default action, so that its status is the one perl gives.
extern "C" void cleanup_on_signal(int signal_number) {
    {
        // A child forked without exec inherits the handlers and the list, but the
        // directories are its parent's.
        const int self = static_cast<int>(getpid());
        static char path[PATH_MAX];
        for (const CleanupEntry *entry = cleanup_list; entry != nullptr; entry = entry->next) {
            if (entry->path == nullptr || entry->owner != self) continue;
            size_t length = strlen(entry->path);
            if (length == 0 || length >= sizeof path) continue;
            memcpy(path, entry->path, length + 1);
            while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
            remove_tree_in_handler(AT_FDCWD, path, 0);
        }
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);  // pending while the handler blocks it; delivered on unblocking
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);  // not reached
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
    if (instance->temp_base_dir == nullptr && !compose_base(instance)) return nullptr;
    return per_process ? process_directory(instance) : base_directory(instance);
} catch (const std::bad_alloc &) {
    return nullptr;
}

extern "C" const char *temp_dir_problem(void) { return root_problems.c_str(); }

extern "C" int is_noexec(const char *path) {
    struct statvfs status;
    return statvfs(path, &status) == 0 && (status.f_flag & ST_NOEXEC) != 0;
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

namespace {

// The sweep reads the whole temporary root (all of /tmp), which costs a start in proportion
// to what is there: 0.34M instructions with 3,000 entries. It is needed only when the root
// has changed since the last sweep (a process that made its directory there changed it), so
// the base directory keeps a file ".swept" with the root's modification time as that sweep
// found it. A time under two seconds old is not kept: a directory made in the same clock
// tick (on a file system with coarse times) would not show as a change. (`ferrule cache`
// knows the name.)
constexpr const char *swept_marker = ".swept";

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool swept_since_root_changed(const std::string &marker, const struct stat &root) {
    struct stat status;
    return lstat(marker.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid() && same_time(status.st_mtim, root.st_mtim);
}

void remember_sweep(const std::string &base, const struct stat &root) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || root.st_mtim.tv_sec > now.tv_sec - 2) return;
    // Only in a base directory that follows the rules for every directory the launcher uses:
    // no link, ours, writable by nobody else (so that no one else can have put a link there).
    const int directory = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return;
    struct stat status;
    if (fstat(directory, &status) == 0 && status.st_uid == geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        const int fd =
            openat(directory, swept_marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const struct timespec times[2] = {root.st_atim, root.st_mtim};
            futimens(fd, times);
            close(fd);
        }
    }
    close(directory);
}

}  // namespace

extern "C" void sweep_stale_directories(RuntimeInstance *instance) try {
    if (instance == nullptr) return;
    if (instance->temp_base_dir == nullptr && !compose_base(instance)) return;
    // ROOT/kvt-USER/: the per-process directories are ROOT/kvt-USER-PID.
    std::string base(instance->temp_base_dir);
    const std::string marker = base + swept_marker;
    base.pop_back();  // (a trailing '/' would follow a link)
    const size_t slash = base.rfind('/');
    const std::string root = slash == std::string::npos ? "." : base.substr(0, slash + 1);
    const std::string prefix = base.substr(slash == std::string::npos ? 0 : slash + 1) + "-";
    struct stat root_status;
    if (stat(root.c_str(), &root_status) != 0) return;
    if (swept_since_root_changed(marker, root_status)) return;
    DIR *stream = opendir(root.c_str());
    if (stream == nullptr) return;
    const pid_t self = getpid();
    while (const struct dirent *entry = readdir(stream)) {
        pid_t pid = 0;
        if (!ferrule::temp::names_process_directory(entry->d_name, prefix, &pid) || pid == self)
            continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask
        const int directory = openat(dirfd(stream), entry->d_name,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (directory < 0) continue;  // a symbolic link, or no directory
        struct stat status;
        // The same rules as for every directory we use: ours, and nobody else may write to it.
        // Its lock tells whether a process (of another PID namespace) still uses it.
        if (fstat(directory, &status) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
            flock(directory, LOCK_EX | LOCK_NB) == 0) {
            const int contents = dup(directory);
            if (contents >= 0) remove_contents(contents);
            unlinkat(dirfd(stream), entry->d_name, AT_REMOVEDIR);
        }
        close(directory);
    }
    closedir(stream);
    // A bundle that runs clean writes nothing to the per-user cache.
    if (!instance->clean) remember_sweep(base, root_status);
} catch (const std::bad_alloc &) {
}

extern "C" void install_signal_cleanup(void) {
    for (int signal_number : kCleanedSignals) {
        struct sigaction current;
        // An ignored signal (nohup) stays ignored; a handler of the embedding program stays.
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = cleanup_on_signal;
        sigemptyset(&action.sa_mask);
        for (int other : kCleanedSignals) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

extern "C" void vessel_cleanup(void) {
    vessel_unload();
    remove_cleanup_directories();
}

extern "C" void remove_cleanup_directories(void) {
    // A signal handler must not walk the list while it is freed: the three signals wait.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : kCleanedSignals) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    while (CleanupEntry *entry = cleanup_list) {
        cleanup_list = entry->next;
        // A child forked without exec leaves its parent's directories alone.
        if (entry->path != nullptr && entry->owner == static_cast<int>(getpid()) &&
            rmtree(entry->path) != 0) {
            perror("rmtree failed");
        }
        free(entry->path);
        free(entry);
    }
    if (process_lock >= 0) close(process_lock);
    process_lock = -1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}
