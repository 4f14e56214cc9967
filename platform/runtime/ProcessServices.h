// Facts about this process and machine, and the programs it starts. Functions and
// KsChildProcesses; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

int32_t KsProcessID();
// The machine's boot time in seconds since the Unix epoch (the CDateTime scale); 0 when
// the system does not say.
int64_t KsBootTime();
// The machine's host name; empty when it cannot be read.
std::string KsHostName();

// Whether path names a regular file (symbolic links followed) that this process may
// execute: what a program must be before starting it is worth trying. False for an empty
// path. Never throws.
bool KsIsExecutableFile(const std::string& path);

// Starts the program at path (an absolute path; no search path is used) with the given
// arguments after the program's own name, and returns the new process's identifier; 0 when
// the program could not be started (missing, not executable, not a program, no resources).
// The child runs as this process's user, in its working folder, with the environment this
// process has at the call. It starts clean whatever this process did to itself: every
// signal back at its default action and none blocked (a server that blocks SIGTERM to
// serve it on a thread must not pass that on: the child could not be stopped by it), and
// no descriptor but 0, 1 and 2 (a listening socket or an open file of the parent held by
// the child would keep the port or the file busy after the parent ended).
// background asks for a program that should not compete with the user's work; on Linux
// the child keeps this process's priority either way: the flag is accepted and ignored.
// The child is this process's child: reap it with KsReapChild when it ends, or it stays a
// zombie while this process lives (KsChildProcesses does that as soon as it ends). Never
// throws.
int32_t KsStartProcess(const std::string& path, const std::vector<std::string>& arguments,
                       bool background);

// Collects a child of this process without waiting: true when the child has ended and
// was reaped now, and also when pid is no child of this process to wait for (reaped
// before, or never started here), so that a caller keeping a list of its children may
// forget the pid either way. False while the child runs, and for identifiers 0 and below,
// which would stand for whole process groups. Never throws.
bool KsReapChild(int32_t pid);

// Asks the process to end (SIGTERM), or ends it at once when force is true (SIGKILL).
// False when there is no such process or it may not be signalled, and for identifiers 0
// and below. Never throws.
bool KsTerminateProcess(int32_t pid, bool force);

// The children that one owner started and has not collected yet. Each is collected as
// soon as it ends when the owner calls ReapEnded on every SIGCHLD (KsSignalWaiter), so an
// ended child does not linger as a zombie until the owner next looks at it. Once a child
// is collected its identifier may name another process: Signal reaches only children not
// collected yet, whichever thread collected them.
//
// Threads: any thread. One lock inside, taken after every lock of the caller and held only
// for system calls that do not wait.
class KsChildProcesses {
 public:
  KsChildProcesses() = default;
  KsChildProcesses(const KsChildProcesses&) = delete;
  KsChildProcesses& operator=(const KsChildProcesses&) = delete;

  // KsStartProcess; the child is tracked from before it can end, so a SIGCHLD that comes
  // at once finds it. 0 when the program could not be started. Never throws.
  int32_t Start(const std::string& path, const std::vector<std::string>& arguments,
                bool background);
  // Collects every tracked child that has ended. Never throws.
  void ReapEnded();
  // True once the child has ended and been collected, here or by ReapEnded, and for an
  // identifier that is not tracked; false while it runs. Never throws.
  bool HasEnded(int32_t pid);
  // KsTerminateProcess for a tracked child that has not been collected; false otherwise.
  // Never throws.
  bool Signal(int32_t pid, bool force);
  // How many children are tracked: started and not collected yet.
  size_t Count();

 private:
  std::mutex mMutex;
  std::set<int32_t> mChildren;  // guarded by mMutex
};
