// An owned file descriptor, closed when its owner goes: the one such class, for the archive
// library and the tools above it.
#ifndef FERRULE_BFS_UNIQUE_FD_H
#define FERRULE_BFS_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace bfs {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd`, which may be negative (a failed open): then there is nothing to close.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and returns close's result (0 when nothing was open), for writers that must
    // know whether their data reached the file; the descriptor is gone either way.
    int close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 ? 0 : ::close(fd);
    }

private:
    int fd_ = -1;
};

}  // namespace bfs

#endif
