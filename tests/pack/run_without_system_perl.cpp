// run_without_system_perl [--hide FILE]... [--noexec DIR]... [--readonly DIR]... PROGRAM ARGV0
// [ARGS...]: runs
// PROGRAM (as ARGV0) in a private mount namespace in which the system's Perl module
// directories are empty tmpfs mounts and its libperl, its perl interpreters (/usr/bin/perl*)
// and each FILE are empty files, to show that a packed executable needs none of them; each
// --noexec DIR becomes an empty tmpfs mounted noexec, each --readonly DIR stays as it is but
// read-only. The rest of /usr/bin (the shell) stays, as programs start other programs.
// Needs root.
#include <cerrno>
#include <string>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hide_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || mount("/dev/null", path, nullptr, MS_BIND, nullptr) == 0) return true;
    std::fprintf(stderr, "run_without_system_perl: cannot hide %s: %s\n", path, std::strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    while (first + 1 < argc &&
           (std::strcmp(argv[first], "--hide") == 0 || std::strcmp(argv[first], "--noexec") == 0 ||
            std::strcmp(argv[first], "--readonly") == 0)) {
        first += 2;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: run_without_system_perl [--hide FILE]... [--noexec DIR]... [--readonly DIR]... PROGRAM ARGV0 [ARGS...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "run_without_system_perl: no private mount namespace: %s\n", std::strerror(errno));
        return 2;
    }
    const char* directories[] = {
        "/etc/perl", "/usr/local/lib/x86_64-linux-gnu/perl", "/usr/local/share/perl",
        "/usr/lib/x86_64-linux-gnu/perl5", "/usr/share/perl5", "/usr/lib/x86_64-linux-gnu/perl-base",
        "/usr/lib/x86_64-linux-gnu/perl", "/usr/share/perl", "/usr/local/lib/site_perl",
    };
    struct stat st;
    for (const char* dir : directories) {
        if (stat(dir, &st) == 0 && mount("none", dir, "tmpfs", MS_RDONLY, nullptr) != 0) {
            std::fprintf(stderr, "run_without_system_perl: cannot hide %s: %s\n", dir, std::strerror(errno));
            return 2;
        }
    }
    if (!hide_file("/usr/lib/x86_64-linux-gnu/libperl.so.5.36")) return 2;
    if (DIR* bin = opendir("/usr/bin")) {
        bool hidden = true;
        while (const dirent* entry = readdir(bin)) {
            // perl and perl5.36.0; not perldoc, perltidy and the other scripts.
            const char* name = entry->d_name;
            if (std::strcmp(name, "perl") == 0 || std::strncmp(name, "perl5.", 6) == 0) {
                hidden = hide_file((std::string("/usr/bin/") + name).c_str()) && hidden;
            }
        }
        closedir(bin);
        if (!hidden) return 2;
    }
    for (int i = 1; i < first; i += 2) {
        if (std::strcmp(argv[i], "--hide") == 0) {
            if (!hide_file(argv[i + 1])) return 2;
        } else if (std::strcmp(argv[i], "--readonly") == 0) {
            if (mount(argv[i + 1], argv[i + 1], nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                mount(nullptr, argv[i + 1], nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                std::fprintf(stderr, "run_without_system_perl: cannot make %s read-only: %s\n", argv[i + 1], std::strerror(errno));
                return 2;
            }
        } else if (mount("none", argv[i + 1], "tmpfs", MS_NOEXEC, nullptr) != 0) {
            std::fprintf(stderr, "run_without_system_perl: cannot mount %s: %s\n", argv[i + 1], std::strerror(errno));
            return 2;
        }
    }
    execv(argv[first], argv + first + 1);
    std::fprintf(stderr, "run_without_system_perl: cannot run %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
