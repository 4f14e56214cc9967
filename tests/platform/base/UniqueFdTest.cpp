#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/UniqueFd.h"

namespace {

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAtTheEndOfItsLastOwner) {
  int raw = -1;
  {
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = first.Get();
    ASSERT_GE(raw, 0);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.Get(), -1);
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(second.Get(), -1);
    EXPECT_TRUE(IsOpenDescriptor(raw));
  }
  EXPECT_FALSE(IsOpenDescriptor(raw));
}

TEST(UniqueFd, AssigningOverAnOwnerClosesWhatItHeld) {
  UniqueFd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = owner.Get();
  ASSERT_GE(old, 0);
  owner = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The new descriptor was opened while the old one was still open: they differ.
  ASSERT_GE(owner.Get(), 0);
  EXPECT_FALSE(IsOpenDescriptor(old));
}

TEST(UniqueFd, CloseReportsTheErrorAndLeavesNothingToClose) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = fd.Get();
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_EQ(fd.Get(), -1);
  EXPECT_FALSE(IsOpenDescriptor(raw));
  EXPECT_EQ(fd.Close(), EBADF) << "closing nothing is an error close reports";
}

}  // namespace
