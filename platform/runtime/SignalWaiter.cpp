/*
 * Turns SIGTERM and, on request, SIGCHLD into plain function calls on a dedicated thread, free of
 * the restrictions on signal handlers. The constructor opens a signalfd and a stop eventfd, then
 * starts Wait, which polls both and hands the matching action to Run until the destructor writes
 * the eventfd. The signals must be blocked first, before other threads start and inherit the mask,
 * or they are delivered the usual way instead of through the descriptor.
 */
#include "runtime/SignalWaiter.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/HierarchicalException.h"

namespace {

constexpr uint32_t kSign = KsClassCode("sign");

[[noreturn]] void Fail(int32_t what, const char* step) {
  const int error = errno;
  throw HierarchicalException(kSign, what, 1, error,
                              std::string(step) + ": " + std::strerror(error));
}

sigset_t SetOf(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

void Block(int signal, const char* failure) {
  const sigset_t set = SetOf(signal);
  const int status = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (status != 0) {
    // pthread_sigmask returns its error and leaves errno alone, but Fail reads errno.
    errno = status;
    Fail(1, failure);
  }
}

}  // namespace

void KsBlockTerminationSignal() { Block(SIGTERM, "SIGTERM cannot be blocked"); }

void KsBlockChildEndSignal() { Block(SIGCHLD, "SIGCHLD cannot be blocked"); }

KsSignalWaiter::KsSignalWaiter(std::function<void()> onTermination,
                               std::function<void()> onChildEnd)
    : mTermination(std::move(onTermination)), mChildEnd(std::move(onChildEnd)) {
  sigset_t set = SetOf(SIGTERM);
  if (mChildEnd) sigaddset(&set, SIGCHLD);
  mSignalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (mSignalFd < 0) Fail(2, "the signal descriptor cannot be made");
  mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mStopFd < 0) {
    // close may overwrite errno, so it is saved for Fail.
    const int error = errno;
    close(mSignalFd);
    errno = error;
    Fail(2, "the signal waiter's stop descriptor cannot be made");
  }
  try {
    mThread = std::thread(&KsSignalWaiter::Wait, this);
  } catch (...) {
    // A throwing constructor never reaches the destructor, so both descriptors are closed here.
    close(mSignalFd);
    close(mStopFd);
    throw;
  }
}

KsSignalWaiter::~KsSignalWaiter() {
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which one stop cannot
  // cause; the thread also leaves when poll fails.
  if (write(mStopFd, &one, sizeof one) < 0) {
    std::fprintf(stderr, "signal waiter: cannot be told to stop: %s\n", std::strerror(errno));
  }
  // Joined before the closes, since the thread still polls both descriptors; a running action is
  // waited for.
  if (mThread.joinable()) mThread.join();
  close(mSignalFd);
  close(mStopFd);
}

void KsSignalWaiter::Wait() {
  for (;;) {
    pollfd waits[2] = {{mSignalFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
    const int ready = poll(waits, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "signal waiter: poll failed: %s\n", std::strerror(errno));
      return;
    }
    // Stop is checked first, so a signal pending at that moment is not served.
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    signalfd_siginfo info;
    const ssize_t got = read(mSignalFd, &info, sizeof info);
    if (got != ssize_t(sizeof info)) continue;  // taken already (non-blocking descriptor)
    // Pending SIGCHLDs merge into one, so mChildEnd may run once for several ended children.
    Run(info.ssi_signo == SIGCHLD ? mChildEnd : mTermination);
  }
}

void KsSignalWaiter::Run(const std::function<void()>& action) {
  if (!action) return;
  try {
    action();
  } catch (...) {
    std::fprintf(stderr, "signal waiter: the action failed: %s\n",
                 CurrentHierarchicalException().what());
  }
}
