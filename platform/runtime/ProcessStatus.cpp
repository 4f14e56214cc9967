#include "runtime/ProcessStatus.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The state letter of /proc/<pid>/stat ("pid (name) S ..."); '\0' when unreadable. The
// name may hold spaces and parentheses, so the state follows the last ')'.
char ProcessState(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return '\0';
  char buffer[512];
  const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[got] = '\0';
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr || close[1] != ' ') return '\0';
  return close[2];
}

}  // namespace

bool KsProcessIsRunning(int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  const char state = ProcessState(pid);
  return state != 'Z' && state != 'X';
}
