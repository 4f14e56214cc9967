// SignalWaiter: serves SIGTERM, and SIGCHLD when asked, on an ordinary thread instead of in
// a signal handler, so that what they trigger may log, lock and queue freely.
//
// Use: KsBlockTerminationSignal() in main before any other thread exists (threads inherit
// the mask, so the signal is then pending for the process instead of being delivered to a
// random thread), and KsBlockChildEndSignal() too for a waiter that serves SIGCHLD; then
// build a KsSignalWaiter with the actions. While the waiter lives, each SIGTERM runs the
// termination action once on the waiter's thread; a SIGTERM that arrived before the waiter
// existed runs it as soon as the waiter starts. While no waiter exists the signal stays
// pending, so a process that blocks it must build a waiter or exit by itself.
//
// SIGCHLD: the system merges the reports of children that end close together into one
// signal, so the child action must collect every child that has ended, not just one.
// SIGCHLD must be blocked in every thread: one that reached a thread where it is not
// blocked would be discarded (by default it is ignored) and never reach the waiter.
//
// Threads: build and destroy a waiter on one thread; the actions run on the waiter's own
// thread, one at a time, and must not throw (what they throw is written to standard
// error); a long action holds up the other. Failures of the system calls throw
// HierarchicalException "sign" what 1 (block), 2 (start), error errno.
#pragma once

#include <functional>
#include <thread>

void KsBlockTerminationSignal();
void KsBlockChildEndSignal();

class KsSignalWaiter {
 public:
  // Without onChildEnd the waiter leaves SIGCHLD alone.
  explicit KsSignalWaiter(std::function<void()> onTermination,
                          std::function<void()> onChildEnd = nullptr);
  // Stops the thread; a SIGTERM after that stays pending.
  ~KsSignalWaiter();
  KsSignalWaiter(const KsSignalWaiter&) = delete;
  KsSignalWaiter& operator=(const KsSignalWaiter&) = delete;

 private:
  void Wait();
  void Run(const std::function<void()>& action);

  std::function<void()> mTermination;
  std::function<void()> mChildEnd;
  int mSignalFd = -1;
  int mStopFd = -1;
  std::thread mThread;
};
