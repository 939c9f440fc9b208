// The packaged executable's entry point: finds its own file, reads the one launcher option,
// runs the bundle appended to it with the user's arguments and exits with the script's
// status. Everything else happens in the runtime.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vessel.h"

namespace {

// Any path Linux can hand an executed program.
constexpr size_t exe_path_size = PATH_MAX;

// The launcher's own option. It is not removed: the script sees it among its arguments.
int flags_from_arguments(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--err2out") == 0) return VESSEL_ERR2OUT;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    char path[exe_path_size];
    if (bfs_find_exe_file(argv[0], path, sizeof path) == nullptr) {
        std::fprintf(stderr, "Panic: Cannot determine full path of '%s'", argv[0]);
        return 1;
    }
    if (vessel_init(path, flags_from_arguments(argc, argv) | VESSEL_SIGNAL_CLEANUP) != 0) return 1;

    // argv[0], "--", then the user's arguments: the "--" ends the interpreter's switches, so
    // every user argument reaches @ARGV unchanged. The last slot is spare.
    char **arguments =
        static_cast<char **>(std::malloc((static_cast<size_t>(argc) + 2) * sizeof(char *)));
    if (arguments == nullptr) {
        std::fputs("Panic: Cannot reallocate argv", stderr);
        return 1;
    }
    arguments[0] = argv[0];
    arguments[1] = const_cast<char *>("--");
    for (int i = 1; i < argc; ++i) arguments[i + 1] = argv[i];
    arguments[argc + 1] = nullptr;

    const int status = vessel_main(nullptr, nullptr, argc + 1, arguments, nullptr);
    vessel_cleanup();
    std::free(arguments);
    return status;
}
