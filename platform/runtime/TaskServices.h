// TaskServices: a program run as a task whose output this process reads while it runs (an
// indexer's archive script): a child in a process group of its own, with the environment it
// is given and no other, its standard input fed from a text that then ends, its standard
// output and error on two pipes, and a pidfd, so that one poll wakes for its output, for its
// end and for a request from another thread alike. And the checks that decide whether a
// file may be run with this process's rights at all.
//
// Threads: a task and a waiter are used by one thread; KsTaskWaiter::Wake may come from any
// thread. The free functions are safe on any thread.
//
// Failures throw HierarchicalException class "task" (task_error below), errno as error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "base/UniqueFd.h"

namespace task_error {

inline constexpr uint32_t kClass = KsClassCode("task");
inline constexpr int32_t kStart = 1;         // a pipe, the pidfd or the start itself
inline constexpr int32_t kInputTooLong = 2;  // more input than a pipe holds
inline constexpr int32_t kWait = 3;          // the waiter's eventfd or poll

}  // namespace task_error

struct KsTaskSetup {
  std::string program;                   // an absolute path, run as it is (no search path)
  std::vector<std::string> arguments;    // after the program's own name
  std::vector<std::string> environment;  // "NAME=value": the task's whole environment
  std::string workingFolder;             // empty: this process's
  std::string input;                     // standard input, which ends after it
};

class KsTask {
 public:
  // Starts the program in a new process group whose id is its pid, with descriptors 0-2
  // only, an empty signal mask and every signal at its default action. The input goes into
  // the pipe before the program starts, so no write of ours can ever meet a reader that has
  // gone. Throws kStart (error: errno, e.g. ENOENT for a missing program or working folder,
  // EACCES for one that may not be run) or kInputTooLong.
  explicit KsTask(const KsTaskSetup& setup);
  // A task that has not ended is killed with its whole group and collected: none is left
  // running or as a zombie.
  ~KsTask();
  KsTask(const KsTask&) = delete;
  KsTask& operator=(const KsTask&) = delete;

  int32_t ProcessID() const { return mPid; }

  // Reads what the two pipes hold now and collects the program if it has ended, without
  // waiting. KsTaskWaiter::Wait does this for each task it watches.
  void Poll();
  // What arrived on standard output and on standard error since the last call.
  std::string TakeOutput();
  std::string TakeErrorOutput();
  // Whether the program has ended and been collected; then its exit code, or 128 plus the
  // number of the signal that ended it.
  bool Ended() const { return mEnded; }
  int32_t ExitStatus() const { return mExitStatus; }

  // Sends SIGTERM, or SIGKILL when force is true, to every process of the task's group.
  // False when none could be signalled (the group is gone).
  bool SignalGroup(bool force);
  // Whether a process of the task's group is still alive (a zombie is not). Once the group is
  // found gone it is never signalled again: its number may then name another group.
  bool GroupAlive();

 private:
  friend class KsTaskWaiter;
  void Collect(bool wait);

  int32_t mPid = 0;
  UniqueFd mOutputFd;
  UniqueFd mErrorFd;
  UniqueFd mPidFd;
  std::string mOutput;
  std::string mError;
  bool mEnded = false;
  bool mGroupGone = false;
  int32_t mExitStatus = 0;
};

// Sleeps until a task has something to tell or another thread asks.
class KsTaskWaiter {
 public:
  KsTaskWaiter();  // throws kWait
  KsTaskWaiter(const KsTaskWaiter&) = delete;
  KsTaskWaiter& operator=(const KsTaskWaiter&) = delete;

  // Ends the current or next Wait at once. Any thread; never throws.
  void Wake();
  // Waits at most timeoutMicroseconds (negative: without bound) until one of tasks has
  // output, ends, or Wake is called; then polls every task (KsTask::Poll). True when Wake
  // was called. Throws kWait when poll fails.
  bool Wait(const std::vector<KsTask*>& tasks, int64_t timeoutMicroseconds);

 private:
  UniqueFd mWakeFd;
};

// PATH, HOME, USER and LANG as a task of this process gets them, and nothing else: this
// process's PATH (a plain system one when it has none), its home folder, the name of its
// effective user and its LANG (C.UTF-8 when it has none).
std::vector<std::string> KsTaskEnvironment();

// Why someone other than this process's user or root could change the file at path, or put
// another in its place, so that running it would lend them this process's rights: the file
// (links followed), a folder above it as written, or a folder above the file it resolves
// to belongs to someone else or may be written by its group or by others (a folder with the
// sticky bit excepted, since there only an entry's owner may replace it). Empty when none
// can; a path that cannot be examined gives the reason too. Never throws.
std::string KsWhyOthersCouldChange(const std::string& path);
