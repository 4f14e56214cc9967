// The limits a process puts on itself, tried in a child so that the test process keeps its
// own address space.
#include "runtime/ProcessLimits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

TEST(ProcessLimitsTest, TheResidentSizeIsSeen) {
  const uint64_t before = KsResidentBytes();
  EXPECT_GT(before, 0u);
  std::vector<char> block(64 << 20, 1);
  EXPECT_GE(KsResidentBytes(), before + (32 << 20)) << int(block[12345]);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ProcessLimitsTest, AnAllocationBeyondTheAddressSpaceLimitFails) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uint64_t kLimit = uint64_t(1) << 30;
    if (!KsLimitAddressSpace(kLimit) || KsAddressSpaceLimit() != kLimit) ::_exit(2);
    // Raising it again is refused: the limit is hard.
    if (KsLimitAddressSpace(kLimit * 2) && KsAddressSpaceLimit() > kLimit) ::_exit(3);
    try {
      std::vector<char> block(size_t(2) << 30);
      ::_exit(4);
    } catch (const std::bad_alloc&) {
      ::_exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
