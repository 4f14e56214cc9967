#include "runtime/ProcessStatus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The system keeps this many bytes of a process's name (its command name).
constexpr size_t kCommandNameBytes = 15;
// More than any program path of a command line we need to look at.
constexpr size_t kCommandLineBytes = 8192;

std::string ProcFile(int32_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// Up to limit bytes of a /proc file; false when it cannot be opened.
bool ReadProcFile(const std::string& path, size_t limit, std::string& out) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  out.assign(limit, '\0');
  const size_t got = std::fread(out.data(), 1, limit, file);
  std::fclose(file);
  out.resize(got);
  return true;
}

// The state letter of /proc/<pid>/stat ("pid (name) S ..."); '\0' when unreadable. The
// name may hold spaces and parentheses, so the state follows the last ')'.
char ProcessState(int32_t pid) {
  std::string stat;
  if (!ReadProcFile(ProcFile(pid, "stat"), 511, stat)) return '\0';
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') {
    return '\0';
  }
  return stat[close + 2];
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ExecutableHasName(int32_t pid, const std::string& name) {
  std::vector<char> target(4096);
  const ssize_t length = ::readlink(ProcFile(pid, "exe").c_str(), target.data(), target.size());
  if (length <= 0 || size_t(length) >= target.size()) return false;
  std::string path(target.data(), size_t(length));
  // A program replaced on disk while it runs (an update) is still that program.
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return BaseName(path) == name;
}

bool CommandNameIs(int32_t pid, const std::string& name) {
  std::string command;
  if (!ReadProcFile(ProcFile(pid, "comm"), 64, command)) return false;
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return !command.empty() && command == name.substr(0, kCommandNameBytes);
}

bool CommandLineNames(int32_t pid, const std::string& name) {
  std::string line;
  if (!ReadProcFile(ProcFile(pid, "cmdline"), kCommandLineBytes, line)) return false;
  // Words are separated by NUL bytes; the first is the program, the second the script
  // when the program is an interpreter.
  size_t start = 0;
  for (int word = 0; word < 2 && start < line.size(); ++word) {
    const size_t end = line.find('\0', start);
    const std::string text =
        line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (BaseName(text) == name) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool KsProcessIsRunning(int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  const char state = ProcessState(pid);
  return state != 'Z' && state != 'X';
}

bool KsProcessHasProgramName(int32_t pid, const std::string& name) {
  if (pid <= 0 || name.empty() || name.find('/') != std::string::npos) return false;
  // Any user may name a process and its command line as it likes: only a process of our
  // own user is taken for one of our programs.
  struct stat status {};
  const std::string folder = "/proc/" + std::to_string(pid);
  if (::stat(folder.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return false;
  if (ExecutableHasName(pid, name)) return true;
  return CommandNameIs(pid, name) && CommandLineNames(pid, name);
}
