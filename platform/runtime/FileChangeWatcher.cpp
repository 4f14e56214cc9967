/*
 * Turns the inotify events of a folder into a yes or no about one name in it. The constructor
 * opens an event queue and a counter that serves as the stop signal; the wait polls both, empties
 * the queue and compares names. The counter is never read back, so once Stop was called later
 * waits return false too. Destruction closes both descriptors, so no wait or Stop may still be
 * running then.
 */
#include "runtime/FileChangeWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/HierarchicalException.h"
#include "runtime/FileErrors.h"
#include "runtime/FileServices.h"

namespace {

[[noreturn]] void Fail(int32_t what, int error, const std::string& name) {
  throw HierarchicalException(file_error::kClass, what, 1, error, name);
}

}  // namespace

KsFileChangeWatcher::KsFileChangeWatcher(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a.conf" watches ".", "/a.conf" watches "/", and "/etc/a.conf" watches "/etc".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  mName = slash == std::string::npos ? path : path.substr(slash + 1);
  mInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (mInotify < 0) Fail(file_error::kWatchStart, errno, "inotify_init1");
  if (inotify_add_watch(mInotify, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
    // close may change errno, so it is saved first. The descriptor is closed by hand because the
    // destructor does not run for a constructor that throws.
    const int error = errno;
    close(mInotify);
    Fail(file_error::kWatchStart, error, "cannot watch " + folder);
  }
  mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mStopFd < 0) {
    const int error = errno;
    close(mInotify);
    Fail(file_error::kWatchStart, error, "eventfd");
  }
}

KsFileChangeWatcher::~KsFileChangeWatcher() {
  if (mInotify >= 0) close(mInotify);
  if (mStopFd >= 0) close(mStopFd);
}

void KsFileChangeWatcher::Stop() {
  const uint64_t one = 1;
  // A full counter still wakes the waiter; nothing else can fail here.
  [[maybe_unused]] ssize_t written = write(mStopFd, &one, sizeof one);
}

bool KsFileChangeWatcher::WaitForChange(int timeoutMilliseconds) {
  for (;;) {
    pollfd fds[2] = {{mInotify, POLLIN, 0}, {mStopFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail(file_error::kWatchWait, errno, "poll");
    }
    // Stop wins over file events that are ready at the same time; those stay in the queue.
    if (ready == 0 || (fds[1].revents & POLLIN)) return false;
    // Drain every event queued now; any of them naming the file makes one change.
    bool changed = false;
    // Aligned for inotify_event, since the bytes are read in place through a cast.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t length = read(mInotify, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Fail(file_error::kWatchWait, errno, "read inotify");
      }
      if (length == 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) changed = true;  // events were lost: assume ours
        // The name is padded with zero bytes that len includes, so it is compared as a C string,
        // not by length.
        if (event->len > 0 && mName == event->name) changed = true;
        // Events vary in size: the fixed head plus the padded name leads to the next one.
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    if (changed) return true;
    // Only other files of the folder changed: keep waiting (the time limit restarts, which
    // at worst lengthens one wait).
  }
}
