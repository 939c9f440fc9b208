#include "signal_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ferrule::cli {
namespace {

constexpr int slot_count = 4;
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Fixed storage the handler can read without allocating: a slot is in use while `used` is set.
struct Slot {
    std::atomic<bool> used{false};
    bool directory = false;
    char path[PATH_MAX] = {};
};
Slot slots[slot_count];
std::atomic<pid_t> waited_child{0};
struct sigaction previous[sizeof handled_signals / sizeof handled_signals[0]];
std::atomic<bool> installed{false};

// Removes everything inside the open directory `fd` (which it closes), without following
// symbolic links, using system calls only. Trees deeper than `depth` are left in part.
void empty_directory(int fd, int depth) {
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        bool removed_any = false;
        for (long at = 0; at < n;) {
            struct entry {
                ino64_t d_ino;
                off64_t d_off;
                unsigned short d_reclen;
                unsigned char d_type;
                char d_name[1];
            };
            const auto* e = reinterpret_cast<const entry*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (::unlinkat(fd, name, 0) == 0) {
                removed_any = true;
                continue;
            }
            if (depth == 0) continue;
            const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            empty_directory(child, depth - 1);
            if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed_any = true;
        }
        // Entries removed while reading shift the rest: read again from the start.
        if (removed_any) ::lseek(fd, 0, SEEK_SET);
    }
    ::close(fd);
}

void remove_registered() {
    for (Slot& slot : slots) {
        if (!slot.used.load()) continue;
        if (!slot.directory) {
            ::unlink(slot.path);
            continue;
        }
        const int fd = ::open(slot.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) empty_directory(fd, 16);
        ::rmdir(slot.path);
    }
}

void on_signal(int signal_number) {
    const int saved_errno = errno;
    if (const pid_t child = waited_child.load(); child > 0) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    remove_registered();
    // End by the same signal, as the default action would have: restore it and re-raise.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    errno = saved_errno;  // reached only if the signal did not end the process
}

void install_once() {
    if (installed.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : handled_signals) sigaddset(&action.sa_mask, s);
    for (std::size_t k = 0; k < sizeof handled_signals / sizeof handled_signals[0]; ++k) {
        ::sigaction(handled_signals[k], nullptr, &previous[k]);
        // A signal the command was started with ignored stays ignored (nohup, a shell's `&`).
        if (previous[k].sa_handler == SIG_IGN) continue;
        ::sigaction(handled_signals[k], &action, nullptr);
    }
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path, bool directory) : slot_(-1) {
    if (path.size() >= PATH_MAX) return;
    install_once();
    for (int k = 0; k < slot_count; ++k) {
        Slot& slot = slots[k];
        if (slot.used.load()) continue;
        slot.directory = directory;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true);
        slot_ = k;
        return;
    }
}

RemoveOnSignal::~RemoveOnSignal() {
    if (slot_ >= 0) slots[slot_].used.store(false);
}

void set_waited_child(pid_t pid) { waited_child.store(pid); }

}  // namespace ferrule::cli
