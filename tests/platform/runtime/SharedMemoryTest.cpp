// Shared-memory segments of the extracted texts: private, taken exactly once, those of the
// user's ended readers removed and so are those an ended writer never sent; all through the
// real /dev/shm.
#include "runtime/SharedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/ProcessServices.h"

namespace {

bool SegmentExists(const std::string& name) {
  struct stat status {};
  return ::stat(("/dev/shm" + name).c_str(), &status) == 0;
}

// The pid of a process that has ended (and been reaped), for names of dead readers and
// writers.
int32_t EndedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return int32_t(child);
}

// A segment made as another process of this user would have made it.
std::string MakeSegment(int32_t reader, int32_t writer, int counter = 0) {
  std::string name = "/" + KsSharedMemoryUserPrefix() + std::to_string(reader) + "-" +
                     std::to_string(writer) + "-3-" + std::to_string(counter);
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << name;
  if (fd >= 0) ::close(fd);
  return name;
}

TEST(SharedMemoryTest, ASegmentIsPrivateNamedAndTakenOnce) {
  // Bytes a text can hold, a NUL and an odd length included.
  const std::string bytes = std::string("h\0e\0l\0", 6) + "\xff";
  const std::string first = KsCreateSharedMemory(41, 7, bytes);
  const std::string second = KsCreateSharedMemory(41, 7, bytes);
  EXPECT_NE(first, second);
  const std::string prefix =
      "/" + KsSharedMemoryUserPrefix() + "41-" + std::to_string(KsProcessID()) + "-7-";
  EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;

  struct stat status {};
  ASSERT_EQ(::stat(("/dev/shm" + first).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, ::getuid());
  EXPECT_EQ(uint64_t(status.st_size), bytes.size());

  EXPECT_EQ(KsTakeSharedMemory(first, 1 << 20), bytes);
  EXPECT_FALSE(SegmentExists(first)) << "the reader removes the name";
  try {
    KsTakeSharedMemory(first, 1 << 20);
    ADD_FAILURE() << "a segment was taken twice";
  } catch (const HierarchicalException& failure) {
    EXPECT_TRUE(failure.FirstIs(shared_memory_error::kClass, shared_memory_error::kOpen));
  }

  // Over the reader's bound: refused, and removed all the same.
  try {
    KsTakeSharedMemory(second, 3);
    ADD_FAILURE() << "a segment over the bound was read";
  } catch (const HierarchicalException& failure) {
    EXPECT_TRUE(failure.FirstIs(shared_memory_error::kClass, shared_memory_error::kTooLarge));
  }
  EXPECT_FALSE(SegmentExists(second));
}

TEST(SharedMemoryTest, AnEmptySegmentReadsEmpty) {
  const std::string name = KsCreateSharedMemory(KsProcessID(), 1, "");
  EXPECT_EQ(KsTakeSharedMemory(name, 10), "");
  EXPECT_FALSE(KsRemoveSharedMemory(name));
}

TEST(SharedMemoryTest, OnlyTheSegmentsOfEndedReadersAreRemoved) {
  const int32_t ended = EndedPid();
  const std::string orphan = MakeSegment(ended, KsProcessID());
  // Its writer has gone, its reader has not: still to be read.
  const std::string waiting = MakeSegment(KsProcessID(), ended);
  // Not of our naming: left alone whatever its numbers say.
  const std::string foreign = "/ks-x" + std::to_string(::getuid()) + "-1-1-1-1";
  const int fd = ::shm_open(foreign.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  // Another test's extractor may sweep at the same time: what counts is what remains.
  KsRemoveDeadSharedMemory();
  EXPECT_FALSE(SegmentExists(orphan));
  EXPECT_TRUE(SegmentExists(waiting));
  EXPECT_TRUE(SegmentExists(foreign));
  EXPECT_TRUE(KsRemoveSharedMemory(waiting));
  EXPECT_TRUE(KsRemoveSharedMemory(foreign));
}

TEST(SharedMemoryTest, AnEndedWritersUnsentSegmentsAreRemoved) {
  const int32_t writer = EndedPid();
  const std::string sent = MakeSegment(KsProcessID(), writer, 1);
  const std::string unsent = MakeSegment(KsProcessID(), writer, 2);
  // Another writer's, and the same writer's for another reader: not ours to judge.
  const std::string other = MakeSegment(KsProcessID(), EndedPid(), 3);
  const std::string elsewhere = MakeSegment(int32_t(::getppid()), writer, 4);

  EXPECT_EQ(KsRemoveUnsentSharedMemory(writer, {sent}), 1);
  EXPECT_TRUE(SegmentExists(sent));
  EXPECT_FALSE(SegmentExists(unsent));
  EXPECT_TRUE(SegmentExists(other));
  EXPECT_TRUE(SegmentExists(elsewhere));
  for (const std::string& name : {sent, other, elsewhere}) EXPECT_TRUE(KsRemoveSharedMemory(name));
}

}  // namespace
