// Leaving nothing behind when the command is interrupted. While a path is registered here,
// SIGINT, SIGTERM, SIGHUP and SIGPIPE end the helper process the command is waiting for (if
// any), remove every registered file and directory tree, and then end the command by the
// same signal, as if no handler had been installed. The handlers use system calls only.
#ifndef FERRULE_TOOLS_SIGNAL_CLEANUP_H
#define FERRULE_TOOLS_SIGNAL_CLEANUP_H

#include <sys/types.h>

#include <string>

namespace ferrule::cli {

// Registers `path` (a directory tree when `directory`) for removal on those signals, for as
// long as the object lives. The object does not remove anything itself otherwise.
class RemoveOnSignal {
public:
    RemoveOnSignal(const std::string& path, bool directory);
    ~RemoveOnSignal();
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

private:
    int slot_;  // -1 when every slot was taken (the path is then not removed on a signal)
};

// The helper process the command is waiting for, ended (SIGKILL, and waited for) before the
// removal so that it cannot write into a directory being removed; 0 for none.
void set_waited_child(pid_t pid);

}  // namespace ferrule::cli

#endif
