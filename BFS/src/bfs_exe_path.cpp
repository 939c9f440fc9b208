// The running executable's own path, where its archive is.
#include <unistd.h>

#include "bfs.h"

extern "C" BFS_API char* bfs_find_exe_file(const char* /*argv0: there is no fallback*/,
                                           char* dest, size_t size) {
    if (dest == nullptr || size == 0) return nullptr;
    const ssize_t length = ::readlink("/proc/self/exe", dest, size);
    // A text that fills the whole buffer may have been cut short.
    if (length < 0 || static_cast<size_t>(length) >= size) return nullptr;
    dest[length] = '\0';
    return dest;
}
