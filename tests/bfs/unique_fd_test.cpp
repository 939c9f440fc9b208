// The owned file descriptor: exactly one owner closes it, once, whichever way ownership ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "unique_fd.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesOnceWhicheverWayOwnershipEnds) {
    const int a = open_null();
    {
        bfs::UniqueFd first(a);
        bfs::UniqueFd second(std::move(first));  // moving hands it over, closing nothing
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        EXPECT_TRUE(is_open(a));
    }
    EXPECT_FALSE(is_open(a)) << "the destructor closes it";

    const int b = open_null(), c = open_null();
    bfs::UniqueFd owner(b);
    owner = bfs::UniqueFd(c);  // assignment closes what the owner held
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(owner.get(), c);
    bfs::UniqueFd& same = owner;
    owner = std::move(same);  // self-assignment keeps it
    EXPECT_TRUE(is_open(c));

    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(is_open(c));
    EXPECT_EQ(owner.close(), 0) << "closing again closes nothing";

    const int d = open_null();
    EXPECT_EQ(bfs::UniqueFd(d).release(), d);
    EXPECT_TRUE(is_open(d)) << "release gives it up without closing";
    ::close(d);

    EXPECT_FALSE(bfs::UniqueFd(-1).valid()) << "a failed open is held as nothing to close";
}

}  // namespace
