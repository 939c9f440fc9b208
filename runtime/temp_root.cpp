// The rule that picks the temporary root and names the directories below it (temp_root.h).
#include "temp_root.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrule::temp {
namespace {

// Room kept below PATH_MAX inside the base directory: a digest directory and a file name.
constexpr size_t kRoomInside = 2 * NAME_MAX;

// Whether `root` can hold the directories; otherwise `why` names the cause.
bool usable_root(const std::string &root, const std::string &base_name, std::string &why) {
    const char *probe = root.empty() ? "." : root.c_str();
    int error = 0;
    struct stat status;
    // The length test comes first, so a root that is too long is reported as ENAMETOOLONG without
    // being probed. It reserves room for the base name, the longest per-process suffix
    // "-4294967295/" with its terminating byte, and kRoomInside for what is made inside.
    if (root.size() + base_name.size() + sizeof "-4294967295/" + kRoomInside >= PATH_MAX) {
        error = ENAMETOOLONG;
    } else if (stat(probe, &status) != 0) {
        error = errno;
    } else if (!S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
    } else if (access(probe, W_OK | X_OK) != 0) {
        error = errno;
    }
    if (error == 0) return true;
    // A very long root is shown by its start and its length.
    std::string shown = "'" + root + "'";
    // For example, a 250-byte root is shown as its first 60 bytes followed by "...' (250 bytes)".
    if (root.size() > 200) {
        shown = "'" + root.substr(0, 60) + "...' (" + std::to_string(root.size()) + " bytes)";
    }
    why = shown + ": " + strerror(error);
    return false;
}

// Only trailing slashes are dropped, and a lone "/" is kept: "/tmp/" matches "/tmp", but "/tmp/."
// does not.
bool same_directory(std::string a, std::string b) {
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    return a == b;
}

}  // namespace

std::string user_name() {
    struct passwd entry;
    struct passwd *found = nullptr;
    // If an entry does not fit this buffer, the lookup fails and the name falls back to the "uid"
    // form.
    char work[1024];
    if (getpwuid_r(geteuid(), &entry, work, sizeof work, &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return "uid" + std::to_string(geteuid());
    }
    return found->pw_name;
}

std::string configured_root(const char *forced, const char *bundle_tmpdir) {
    if (forced != nullptr && forced[0] != '\0') return forced;
    // An empty bundle entry is still returned, and usable_root then probes it as ".".
    if (bundle_tmpdir != nullptr) return bundle_tmpdir;
    const char *variable = getenv("TMPDIR");
    return variable != nullptr ? variable : "/tmp";
}

std::optional<std::string> pick_base(const char *forced, const char *bundle_tmpdir,
                                     std::string &problems) {
    const std::string configured = configured_root(forced, bundle_tmpdir);
    const std::string base_name = "kvt-" + user_name();
    std::string tried;
    const std::string roots[] = {configured, "/tmp", "/var/tmp"};
    for (size_t i = 0; i < 3; ++i) {
        std::string root = roots[i];
        // A fallback that names the configured root again is skipped, so it is neither probed nor
        // reported twice.
        if (i > 0 && same_directory(root, configured)) continue;
        std::string why;
        if (usable_root(root, base_name, why)) {
            // An empty root gets no slash, so the base becomes the relative "kvt-USER/".
            if (!root.empty() && root.back() != '/') root += '/';
            return root + base_name + "/";
        }
        tried += (tried.empty() ? "" : "; ") + why;
    }
    problems = "no usable temporary directory: " + tried;
    return std::nullopt;
}

bool names_process_directory(const char *name, const std::string &prefix, pid_t *pid) {
    if (strncmp(name, prefix.data(), prefix.size()) != 0) return false;
    const char *digits = name + prefix.size();
    // Ten digits is enough for any pid_t. For example, with the prefix "kvt-ann-", the name
    // "kvt-ann-0042" yields 42, while "kvt-ann-12a" and "kvt-ann-0" are rejected.
    if (*digits == '\0' || strlen(digits) > 10) return false;
    long value = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
    }
    if (value <= 0 || value > INT_MAX) return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace ferrule::temp
