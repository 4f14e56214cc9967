#include "runtime/ProcessServices.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/SpawnSetup.h"

extern char** environ;

int32_t KsProcessID() { return int32_t(::getpid()); }

int64_t KsBootTime() {
  // "btime" in /proc/stat is the boot time in epoch seconds, stable for the whole boot,
  // unlike now minus uptime, which drifts with clock adjustments.
  FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return 0;
  char line[256];
  long long bootTime = 0;
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    if (std::sscanf(line, "btime %lld", &bootTime) == 1) break;
  }
  std::fclose(stat);
  return bootTime;
}

std::string KsHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool KsIsExecutableFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat status = {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The effective user's rights: those a start of the program would meet.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

namespace {}  // namespace

int32_t KsStartProcess(const std::string& path, const std::vector<std::string>& arguments,
                       bool background) {
  // Linux has no separate class for background programs; lowering the child's priority
  // would slow an indexer down for good, so the flag changes nothing here.
  (void)background;
  if (path.empty() || path[0] != '/') return 0;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return 0;
  setup.actionsReady = true;
  // Our own descriptors are close-on-exec already; this also covers those that libraries
  // opened without the flag.
  if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) return 0;
  if (posix_spawnattr_init(&setup.attributes) != 0) return 0;
  setup.attributesReady = true;

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (posix_spawnattr_setsigmask(&setup.attributes, &none) != 0 ||
      posix_spawnattr_setsigdefault(&setup.attributes, &all) != 0 ||
      posix_spawnattr_setflags(&setup.attributes,
                               short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    return 0;
  }

  pid_t pid = 0;
  // posix_spawn reports a failed exec as its result, so a program that could not be run
  // never shows up as a started child.
  const int error =
      posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0 || pid <= 0) return 0;
  return int32_t(pid);
}

bool KsReapChild(int32_t pid) {
  if (pid <= 0) return false;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_t(pid), &status, WNOHANG);
    if (got == pid_t(pid)) return true;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

bool KsTerminateProcess(int32_t pid, bool force) {
  if (pid <= 0) return false;
  return ::kill(pid_t(pid), force ? SIGKILL : SIGTERM) == 0;
}

int32_t KsChildProcesses::Start(const std::string& path, const std::vector<std::string>& arguments,
                                bool background) {
  std::lock_guard<std::mutex> locker(mMutex);
  const int32_t pid = KsStartProcess(path, arguments, background);
  if (pid > 0) {
    try {
      mChildren.insert(pid);
    } catch (const std::bad_alloc&) {
      // Untracked it would never be collected nor stopped: better not to have started it.
      KsTerminateProcess(pid, true);
      while (::waitpid(pid_t(pid), nullptr, 0) < 0 && errno == EINTR) {
      }
      return 0;
    }
  }
  return pid;
}

void KsChildProcesses::ReapEnded() {
  std::lock_guard<std::mutex> locker(mMutex);
  for (auto it = mChildren.begin(); it != mChildren.end();) {
    if (KsReapChild(*it)) {
      it = mChildren.erase(it);
    } else {
      ++it;
    }
  }
}

bool KsChildProcesses::HasEnded(int32_t pid) {
  std::lock_guard<std::mutex> locker(mMutex);
  const auto found = mChildren.find(pid);
  if (found == mChildren.end()) return true;
  if (!KsReapChild(pid)) return false;
  mChildren.erase(found);
  return true;
}

bool KsChildProcesses::Signal(int32_t pid, bool force) {
  std::lock_guard<std::mutex> locker(mMutex);
  // An uncollected child keeps its identifier, even as a zombie, so the signal cannot
  // reach another process.
  if (mChildren.count(pid) == 0) return false;
  return KsTerminateProcess(pid, force);
}

size_t KsChildProcesses::Count() {
  std::lock_guard<std::mutex> locker(mMutex);
  return mChildren.size();
}
