#include "net/CNetService.h"

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

#include "NetTestSupport.h"

namespace {

using namespace nettest;

// Threads of this process. The first call also lets a sanitizer runtime start the helper
// thread that it adds with the first thread, so that later counts compare like with like.
int ThreadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The library's helper thread is joined by Withdraw; allow only for the scheduler.
bool ThreadsBackTo(int count) {
  const auto start = Clock::now();
  while (ThreadCount() > count) {
    if (SecondsSince(start) > 5) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

constexpr const char* kType = "_kestrun-serv._tcp";

TEST(CNetService, RegistrationEndsQuicklyAndLeavesNoThread) {
  const int threadsBefore = ThreadCount();
  CNetService service;
  const auto start = Clock::now();
  const bool registered = service.Register("", kType, 40123, "", true);
  EXPECT_LT(SecondsSince(start), 4.0) << "Register must not wait for a daemon";
  if (registered) {
    // A daemon runs on this machine: the announcement exists until it is withdrawn.
    EXPECT_TRUE(service.LastProblem().empty()) << service.LastProblem();
    service.Withdraw();
    EXPECT_TRUE(service.RegisteredName().empty());
  } else {
    EXPECT_FALSE(service.LastProblem().empty());
    EXPECT_TRUE(service.RegisteredName().empty());
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
  // A second attempt behaves the same: nothing of the first one is left in the way.
  EXPECT_EQ(service.Register("Kestrun test", kType, 40123, "", true), registered)
      << service.LastProblem();
  service.Withdraw();
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
}

TEST(CNetService, LoopbackOnlyServiceIsNotAnnounced) {
  const int threadsBefore = ThreadCount();
  CNetService service;
  EXPECT_TRUE(service.Register("Kestrun test", kType, 40123, "", false));
  EXPECT_TRUE(service.LastProblem().empty());
  EXPECT_TRUE(service.RegisteredName().empty());
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST(CNetService, MalformedValuesAreRefusedWithAReason) {
  struct Case {
    const char* label;
    std::string name;
    std::string type;
    std::string host;
  };
  const Case cases[] = {
      {"empty type", "Kestrun", "", ""},
      {"type without protocol", "Kestrun", "_kestrun-serv", ""},
      {"type without underscore", "Kestrun", "kestrun-serv._tcp", ""},
      {"name over 63 bytes", std::string(64, 'n'), kType, ""},
      {"host with an empty label", "Kestrun", kType, "server..example"},
  };
  const int threadsBefore = ThreadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CNetService service;
    EXPECT_FALSE(service.Register(c.name, c.type, 40123, c.host, true));
    EXPECT_FALSE(service.LastProblem().empty());
    EXPECT_TRUE(service.RegisteredName().empty());
  }
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
