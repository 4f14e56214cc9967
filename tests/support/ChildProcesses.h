// What the tests of launched programs ask of the process table: whether a process has gone
// for good, and how many children the test process still has.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// Whether the process is gone for good: ended and collected (a zombie still has its entry).
inline bool ProcessGone(int32_t pid) {
  return pid > 0 && !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The children of this process, running or ended but not collected.
inline int ChildCount() {
  int children = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state parent ...: the name may hold spaces, so read after its ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    if (rest >> state >> parent && parent == self) ++children;
  }
  return children;
}

}  // namespace test_support
