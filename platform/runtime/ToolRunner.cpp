/*
 * Runs one program as a child process and collects its standard output through a pipe. Run creates
 * the pipe, SpawnTool starts the child on its write end, and Run then reads until end of file
 * before it reaps the child. One deadline spans both the reading and the reaping. Every path after
 * a successful start either reaps the child or kills its group first and then waits for it.
 */
#include "runtime/ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// The flags record which init calls succeeded, so that an early return from SpawnTool destroys
// just what was initialised.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;
  ~SpawnObjects() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

// Owns one file descriptor; -1 means none. Close may be repeated, because it resets the value and
// so cannot close a number that has since been reused.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : mFd(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  void Close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }

 private:
  int mFd;
};

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Starts the tool with its output on writeEnd; 0 when it could not be started.
pid_t SpawnTool(const std::string& program, const std::vector<std::string>& arguments,
                int writeEnd) {
  // posix_spawn takes char* without changing the strings. The pointers refer to the caller's
  // program and arguments, which outlive the call, and the list must end with a null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LANG=C";
  char all[] = "LC_ALL=C";
  char* environment[] = {path, lang, all, nullptr};

  SpawnObjects spawn;
  if (posix_spawn_file_actions_init(&spawn.actions) != 0) return 0;
  spawn.actionsReady = true;
  // Actions run in this order in the child. The pipe must be copied to descriptor 1 before
  // everything from 3 up is closed; the copy does not inherit O_CLOEXEC and so survives the exec.
  if (posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd, 1) != 0 ||
      posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) != 0) {
    return 0;
  }
  if (posix_spawnattr_init(&spawn.attributes) != 0) return 0;
  spawn.attributesReady = true;
  // A blocked or ignored signal stays so across exec, so the child starts with an empty mask and
  // default handling. SIGKILL and SIGSTOP are left out because their handling cannot be set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t every;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  // A group of its own, so that the time limit also ends what the tool started.
  if (posix_spawnattr_setsigmask(&spawn.attributes, &none) != 0 ||
      posix_spawnattr_setsigdefault(&spawn.attributes, &every) != 0 ||
      posix_spawnattr_setpgroup(&spawn.attributes, 0) != 0 ||
      posix_spawnattr_setflags(
          &spawn.attributes,
          short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)) != 0) {
    return 0;
  }
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                  environment) != 0) {
    return 0;
  }
  return pid > 0 ? pid : 0;
}

}  // namespace

KsToolOutput KsSystemToolRunner::Run(const std::string& program,
                                     const std::vector<std::string>& arguments) {
  KsToolOutput result;
  // An absolute path is demanded because nothing here searches PATH; a refusal looks like a failed
  // start, with ran false.
  if (program.empty() || program[0] != '/') return result;
  int pipeEnds[2] = {-1, -1};
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
  Descriptor readEnd(pipeEnds[0]);
  Descriptor writeEnd(pipeEnds[1]);
  const pid_t pid = SpawnTool(program, arguments, writeEnd.Get());
  if (pid == 0) return result;
  result.ran = true;
  // While this process kept its own write end open, read would never report end of file and each
  // run would last until the deadline.
  writeEnd.Close();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(mSeconds * 1000000.0));
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd waiting = {readEnd.Get(), POLLIN, 0};
    // The cast to milliseconds rounds down, so one is added to keep poll from waking just before
    // the deadline: 5.7 ms left waits 6 ms. A result of 0 goes back to the check above, which
    // decides on the timeout.
    const int ready = ::poll(&waiting, 1, int(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.timedOut = true;  // cannot watch it any more: treated as a tool that hangs
      break;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer has closed its end
    // Cannot wrap, since output never grows past mMaxOutput. With a limit of 10 and 8 bytes held,
    // a read of 5 has room for 2, sets truncated and keeps 2; later reads find room 0 but still
    // drain the pipe.
    const size_t room = mMaxOutput - result.output.size();
    if (size_t(got) > room) result.truncated = true;
    result.output.append(buffer, size_t(got) < room ? size_t(got) : room);
  }
  int status = -1;
  // A tool that closed its output and then hangs is still stopped at the limit.
  while (!result.timedOut) {
    // Polled with WNOHANG because a blocking waitpid could not keep to the deadline.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      break;
    }
    ::usleep(5000);
  }
  // The child has not been reaped on any path that sets timedOut, so its process id, and with it
  // the group id, cannot have been reused when the kill is sent. Output read so far is still
  // returned.
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    WaitFor(pid);
    return result;
  }
  // A tool ended by a signal, or one whose status could not be fetched, keeps the result's status
  // of -1.
  if (status >= 0 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}
