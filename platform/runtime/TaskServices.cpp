#include "runtime/TaskServices.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "runtime/SpawnSetup.h"
#include "runtime/StandardFolders.h"

namespace {

// At most this much of one stream is read per poll, so that a task that writes without end
// does not keep the others waiting.
constexpr size_t kReadPerPoll = size_t(1) << 20;

[[noreturn]] void Fail(int32_t what, int error, const std::string& name) {
  throw HierarchicalException(task_error::kClass, what, 0, error, name);
}

// A pipe whose two ends lie above 2, so that placing them at 0-2 in the child can never
// overwrite one with another (a process started with a standard descriptor closed would
// get it back from pipe2).
void MakePipe(UniqueFd& reading, UniqueFd& writing) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) Fail(task_error::kStart, errno, "pipe");
  for (int& end : ends) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (int other : ends) {
        if (other >= 0) ::close(other);
      }
      Fail(task_error::kStart, error, "pipe");
    }
  }
  reading = UniqueFd(ends[0]);
  writing = UniqueFd(ends[1]);
}

// Appends what fd holds now; closes it at its end or on a failure.
void ReadAvailable(UniqueFd& fd, std::string& into) {
  char buffer[16384];
  size_t taken = 0;
  while (fd.Get() >= 0 && taken < kReadPerPoll) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, size_t(n));
      taken += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      fd.Close();  // the end of the stream, or a pipe that cannot be read any more
    }
  }
}

// The process group and state of the process whose /proc entry is name; false when it has
// gone or does not read.
bool ProcessGroupAndState(const char* name, long& group, char& state) {
  std::ifstream stat(std::string("/proc/") + name + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // pid (name) state parent group ...: the name may hold spaces and parentheses.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  long parent = 0;
  return std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

std::string Describe(uid_t owner, mode_t mode) {
  char text[64];
  std::snprintf(text, sizeof text, "owner %u, mode %04o", unsigned(owner), unsigned(mode & 07777));
  return text;
}

// Why the item's owner or mode lets others change it; empty when they do not.
std::string WhyItemIsOpen(const std::string& path, const struct stat& status, bool folder) {
  const uid_t self = ::geteuid();
  if (status.st_uid != self && status.st_uid != 0) {
    return path + " belongs to someone else (" + Describe(status.st_uid, status.st_mode) + ")";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(folder && (status.st_mode & S_ISVTX))) {
    return path + " may be written by its group or by others (" +
           Describe(status.st_uid, status.st_mode) + ")";
  }
  return {};
}

// Why a folder above path, taken as written, is open to others; each such folder is
// looked at through its links, as the system does when it resolves the path.
std::string WhyFoldersAreOpen(const std::string& path) {
  std::string folder = path;
  while (true) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return {};
    folder.resize(slash == 0 ? 1 : slash);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
      return folder + " cannot be examined: " + std::strerror(errno);
    }
    if (std::string why = WhyItemIsOpen(folder, status, true); !why.empty()) return why;
    if (folder == "/") return {};
  }
}

}  // namespace

KsTask::KsTask(const KsTaskSetup& setup) {
  if (setup.program.empty() || setup.program[0] != '/') {
    Fail(task_error::kStart, EINVAL, "not an absolute program path: " + setup.program);
  }
  UniqueFd inputRead, inputWrite, outputRead, outputWrite, errorRead, errorWrite;
  MakePipe(inputRead, inputWrite);
  MakePipe(outputRead, outputWrite);
  MakePipe(errorRead, errorWrite);

  // The whole input waits in the pipe before the task exists, so that writing it can neither
  // block nor raise SIGPIPE (which would end this process) on a task that never reads.
  const int capacity = ::fcntl(inputWrite.Get(), F_GETPIPE_SZ);
  if (capacity < 0 || setup.input.size() > size_t(capacity)) {
    Fail(task_error::kInputTooLong, capacity < 0 ? errno : E2BIG, "task input");
  }
  size_t written = 0;
  while (written < setup.input.size()) {
    const ssize_t n =
        ::write(inputWrite.Get(), setup.input.data() + written, setup.input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(task_error::kStart, errno, "task input");
    written += size_t(n);
  }
  inputWrite.Close();

  std::vector<char*> argv;
  argv.reserve(setup.arguments.size() + 2);
  argv.push_back(const_cast<char*>(setup.program.c_str()));
  for (const std::string& argument : setup.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(setup.environment.size() + 1);
  for (const std::string& entry : setup.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  SpawnSetup spawn;
  auto check = [](int error, const char* step) {
    if (error != 0) Fail(task_error::kStart, error, step);
  };
  check(posix_spawn_file_actions_init(&spawn.actions), "spawn actions");
  spawn.actionsReady = true;
  check(posix_spawn_file_actions_adddup2(&spawn.actions, inputRead.Get(), 0), "spawn actions");
  check(posix_spawn_file_actions_adddup2(&spawn.actions, outputWrite.Get(), 1), "spawn actions");
  check(posix_spawn_file_actions_adddup2(&spawn.actions, errorWrite.Get(), 2), "spawn actions");
  // Ours are close-on-exec already; this also covers those that libraries opened without it.
  check(posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3), "spawn actions");
  if (!setup.workingFolder.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&spawn.actions, setup.workingFolder.c_str()),
          "spawn actions");
  }
  check(posix_spawnattr_init(&spawn.attributes), "spawn attributes");
  spawn.attributesReady = true;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  check(posix_spawnattr_setsigmask(&spawn.attributes, &none), "spawn attributes");
  check(posix_spawnattr_setsigdefault(&spawn.attributes, &all), "spawn attributes");
  check(posix_spawnattr_setpgroup(&spawn.attributes, 0), "spawn attributes");
  check(posix_spawnattr_setflags(
            &spawn.attributes,
            short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)),
        "spawn attributes");

  pid_t pid = 0;
  // A failed exec or working folder is posix_spawn's result: such a task never starts.
  const int error = posix_spawn(&pid, setup.program.c_str(), &spawn.actions, &spawn.attributes,
                                argv.data(), envp.data());
  if (error != 0) Fail(task_error::kStart, error, setup.program);
  mPid = int32_t(pid);

  // The child is ours and not collected, so its pid cannot name another process yet.
  const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    const int pidFdError = errno;
    Collect(true);
    Fail(task_error::kStart, pidFdError, "pidfd_open");
  }
  mPidFd = UniqueFd(pidFd);
  for (UniqueFd* reading : {&outputRead, &errorRead}) {
    const int flags = ::fcntl(reading->Get(), F_GETFL);
    if (flags < 0 || ::fcntl(reading->Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      const int flagsError = errno;
      Collect(true);
      Fail(task_error::kStart, flagsError, "pipe");
    }
  }
  mOutputFd = std::move(outputRead);
  mErrorFd = std::move(errorRead);
}

KsTask::~KsTask() {
  if (mPid > 0 && !mEnded) Collect(true);
}

void KsTask::Collect(bool wait) {
  if (mEnded || mPid <= 0) return;
  if (wait) {
    // The leader still exists, so the group is ours to end.
    ::kill(-pid_t(mPid), SIGKILL);
  }
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_t(mPid), &status, wait ? 0 : WNOHANG);
    if (got == pid_t(mPid)) {
      mEnded = true;
      mExitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : 255;
      mPidFd.Close();
      return;
    }
    if (got == 0) return;
    if (errno == EINTR) continue;
    // Not our child any more (collected elsewhere): it has ended, how is unknown.
    mEnded = true;
    mExitStatus = 255;
    mPidFd.Close();
    return;
  }
}

void KsTask::Poll() {
  ReadAvailable(mOutputFd, mOutput);
  ReadAvailable(mErrorFd, mError);
  Collect(false);
}

std::string KsTask::TakeOutput() {
  std::string taken;
  taken.swap(mOutput);
  return taken;
}

std::string KsTask::TakeErrorOutput() {
  std::string taken;
  taken.swap(mError);
  return taken;
}

bool KsTask::SignalGroup(bool force) {
  if (mPid <= 0 || mGroupGone) return false;
  // While the leader is not collected the group is certainly ours; after that it is ours for
  // as long as a member holds its number, which GroupAlive watches.
  if (mEnded && !GroupAlive()) return false;
  if (::kill(-pid_t(mPid), force ? SIGKILL : SIGTERM) == 0) return true;
  if (errno == ESRCH) mGroupGone = true;
  return false;
}

bool KsTask::GroupAlive() {
  if (mPid <= 0 || mGroupGone) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ::kill(-pid_t(mPid), 0) == 0;
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    long group = 0;
    char state = 0;
    if (ProcessGroupAndState(entry->d_name, group, state) && group == long(mPid) && state != 'Z' &&
        state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  if (!alive) mGroupGone = true;
  return alive;
}

KsTaskWaiter::KsTaskWaiter() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) Fail(task_error::kWait, errno, "eventfd");
  mWakeFd = UniqueFd(fd);
}

void KsTaskWaiter::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the wait; nothing else can fail here.
  (void)!::write(mWakeFd.Get(), &one, sizeof one);
}

bool KsTaskWaiter::Wait(const std::vector<KsTask*>& tasks, int64_t timeoutMicroseconds) {
  std::vector<pollfd> fds;
  fds.push_back({mWakeFd.Get(), POLLIN, 0});
  for (KsTask* task : tasks) {
    for (const UniqueFd* fd : {&task->mOutputFd, &task->mErrorFd, &task->mPidFd}) {
      if (fd->Get() >= 0) fds.push_back({fd->Get(), POLLIN, 0});
    }
  }
  int timeout = -1;
  if (timeoutMicroseconds >= 0) {
    const int64_t milliseconds = (timeoutMicroseconds + 999) / 1000;
    timeout = milliseconds > INT_MAX ? INT_MAX : int(milliseconds);
  }
  const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
  if (ready < 0 && errno != EINTR) Fail(task_error::kWait, errno, "poll");
  bool woken = false;
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    uint64_t count = 0;
    woken = ::read(mWakeFd.Get(), &count, sizeof count) == ssize_t(sizeof count);
  }
  for (KsTask* task : tasks) task->Poll();
  return woken;
}

std::vector<std::string> KsTaskEnvironment() {
  auto variable = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return std::string(name) + "=" + (value != nullptr && *value != '\0' ? value : fallback);
  };
  std::string user;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    user = found->pw_name;
  }
  std::string home;
  try {
    home = KsStandardFolder(kKsHomeFolder, false);
  } catch (const HierarchicalException&) {
    home = "/";  // no home to give: the root is a folder every program can name
  }
  return {variable("PATH", "/usr/local/bin:/usr/bin:/bin"), "HOME=" + home, "USER=" + user,
          variable("LANG", "C.UTF-8")};
}

std::string KsWhyOthersCouldChange(const std::string& path) {
  if (path.empty() || path[0] != '/') return "not an absolute path: " + path;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return path + " cannot be examined: " + std::strerror(errno);
  }
  if (!S_ISREG(status.st_mode)) return path + " is not a regular file";
  if (std::string why = WhyItemIsOpen(path, status, false); !why.empty()) return why;
  if (std::string why = WhyFoldersAreOpen(path); !why.empty()) return why;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return path + " cannot be resolved: " + std::strerror(errno);
  }
  if (path != resolved) return WhyFoldersAreOpen(resolved);
  return {};
}
