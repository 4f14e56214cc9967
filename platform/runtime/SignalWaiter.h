// SignalWaiter: serves SIGTERM on an ordinary thread instead of in a signal handler, so
// that what it triggers may log, lock and queue freely.
//
// Use: KsBlockTerminationSignal() in main before any other thread exists (threads inherit
// the mask, so the signal is then pending for the process instead of being delivered to a
// random thread); then build a KsSignalWaiter with the action. While the waiter lives,
// each SIGTERM runs the action once on the waiter's thread; a SIGTERM that arrived before
// the waiter existed runs it as soon as the waiter starts. While no waiter exists the
// signal stays pending, so a process that blocks it must build a waiter or exit by itself.
//
// Threads: build and destroy a waiter on one thread; the action runs on the waiter's own
// thread and must not throw (what it throws is written to standard error). Failures of the
// system calls throw HierarchicalException "sign" what 1 (block), 2 (start), error errno.
#pragma once

#include <functional>
#include <thread>

void KsBlockTerminationSignal();

class KsSignalWaiter {
 public:
  explicit KsSignalWaiter(std::function<void()> onTermination);
  // Stops the thread; a SIGTERM after that stays pending.
  ~KsSignalWaiter();
  KsSignalWaiter(const KsSignalWaiter&) = delete;
  KsSignalWaiter& operator=(const KsSignalWaiter&) = delete;

 private:
  void Wait();

  std::function<void()> mAction;
  int mSignalFd = -1;
  int mStopFd = -1;
  std::thread mThread;
};
