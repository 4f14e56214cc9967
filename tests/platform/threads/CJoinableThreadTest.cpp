#include "threads/CJoinableThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/HierarchicalException.h"
#include "threads/CSemaphore.h"

namespace {

TEST(CJoinableThreadTest, BodyRunsOnItsOwnThreadAndJoinWaitsForItsEnd) {
  CSemaphore go;
  std::thread::id bodyThread;
  int written = 0;  // plain, not atomic: the join is what makes it safe to read
  CJoinableThread worker([&] {
    go.Wait();
    bodyThread = std::this_thread::get_id();
    written = 42;
  });
  go.Post();
  worker.Join();
  EXPECT_EQ(written, 42);
  EXPECT_NE(bodyThread, std::this_thread::get_id());
  worker.Join();  // a second join returns at once
}

TEST(CJoinableThreadTest, JoinThrowsWhatLeftTheBodyOnce) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string expected;  // what() of the failure the join throws
  };
  const Case cases[] = {
      {"hierarchical",
       [] { throw HierarchicalException(KsClassCode("test"), 1, 2, 3, "worker failure"); },
       "worker failure"},
      {"standard", [] { throw std::runtime_error("worker runtime error"); },
       "worker runtime error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CJoinableThread worker(c.body);
    try {
      worker.Join();
      ADD_FAILURE() << "the join did not throw";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(worker.Join());
  }
}

TEST(CJoinableThreadTest, DestroyingAnUnjoinedWorkerWaitsForItsBody) {
  CSemaphore go;
  std::atomic<bool> ended{false};
  {
    CJoinableThread worker([&] {
      go.Wait();
      ended = true;
    });
    go.Post();
  }
  EXPECT_TRUE(ended);
  // A failure nobody took is reported on stderr, not thrown out of the destructor.
  testing::internal::CaptureStderr();
  {
    CJoinableThread failing([] { throw std::runtime_error("left behind"); });
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("left behind"), std::string::npos);
}

}  // namespace
