/*
 * Appends formatted lines to a log file, keeps it under an optional size cap and limits how many
 * peer lines are written. The logging calls format their text without the lock, then Write takes
 * mMutex, applies the peer limit and hands over to WriteLocked. With a cap set, that first follows
 * a file replaced by another writer and drops old lines if the new text would not fit. Functions
 * ending in Locked expect mMutex to be held already.
 */
#include "runtime/CLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/HierarchicalException.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"

namespace {

// Formats into the stack buffer first and repeats on the heap only when the text is longer. The
// first pass uses a copy because vsnprintf consumes its argument list, and the second pass needs
// it intact.
std::string FormatArguments(const char* format, va_list arguments) {
  if (format == nullptr) return {};
  char small[512];
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  if (size_t(length) < sizeof small) return std::string(small, size_t(length));
  std::string text(size_t(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(size_t(length));
  return text;
}

// Reading is needed as well as writing because TrimLocked reads the tail through this descriptor.
// O_APPEND puts each write at the current end, even with several writers on the file.
int OpenForAppending(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// The window starts with the first line after the previous one ran out, not on a clock minute.
// With a limit of 3, five lines in one window give three admitted and two counted in mLeftOut. A
// limit of zero or less admits everything.
bool LogLineLimiter::Admit(int64_t now) {
  if (mLimit <= 0) return true;
  if (!mStarted || now - mWindowStart >= mWindow) {
    mStarted = true;
    mWindowStart = now;
    mAdmitted = 0;
  }
  if (mAdmitted < mLimit) {
    ++mAdmitted;
    return true;
  }
  ++mLeftOut;
  return false;
}

// Holds the count back while the window still runs, so that one summary covers the whole window.
// Taking the count resets it.
int64_t LogLineLimiter::TakeLeftOut(int64_t now) {
  if (mLeftOut == 0 || (mStarted && now - mWindowStart < mWindow)) return 0;
  return TakeAllLeftOut();
}

int64_t LogLineLimiter::TakeAllLeftOut() {
  const int64_t count = mLeftOut;
  mLeftOut = 0;
  return count;
}

CLogFile::CLogFile() = default;

CLogFile::~CLogFile() { Close(); }

void CLogFile::Open(const std::string& path, uint64_t capBytes) {
  // The old file gets its pending left-out count first. Until the new descriptor is stored below,
  // other threads' lines are dropped.
  Close();
  const std::string folder = KsParentFolder(path);
  if (!KsIsFolder(folder)) KsCreateFolder(folder);
  const int fd = OpenForAppending(path);
  if (fd < 0) {
    const int error = errno;
    throw HierarchicalException(
        file_error::kClass, file_error::kWrite, file_error::kOpen, error,
        "Cannot open the log file \"" + path + "\": " + std::strerror(error));
  }
  struct stat status {};
  const uint64_t size = ::fstat(fd, &status) == 0 ? uint64_t(status.st_size) : 0;

  // Folder creation and opening run without the lock; only the change of state is guarded.
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFd >= 0) ::close(mFd);  // another thread opened meanwhile: the later open wins
  mFd = fd;
  mPath = path;
  mCap = capBytes;
  mSize = size;
  // A fresh open may again report one failure and try to trim.
  mFailureReported = false;
  mTrimFailed = false;
}

void CLogFile::Close() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFd >= 0) {
    // Must come before the close, as it still writes. That write may itself replace mFd, so the
    // member is read again afterwards.
    if (const int64_t count = mPeerLines.TakeAllLeftOut()) WriteLeftOutCountLocked(count);
    ::close(mFd);
  }
  mFd = -1;
  mPath.clear();
}

bool CLogFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFd >= 0;
}

std::string CLogFile::GetPath() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPath;
}

std::string CLogFile::FormatCurrentTime(bool withMicroseconds) {
  return CDateTime::FormatCurrentTime(withMicroseconds);
}

void CLogFile::TimedLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatArguments(format, arguments);
  va_end(arguments);
  // No line end is added here or in Write; the caller's format must bring its own.
  Write(FormatCurrentTime(true) + " " + text);
}

void CLogFile::Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatArguments(format, arguments);
  va_end(arguments);
  Write(std::move(text));
}

void CLogFile::PeerTimedLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatArguments(format, arguments);
  va_end(arguments);
  Write(FormatCurrentTime(true) + " " + text, true);
}

void CLogFile::SetPeerLineLimit(int linesPerMinute) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPeerLines.SetLimit(linesPerMinute);
}

void CLogFile::Write(std::string text, bool peerLine) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFd < 0) return;
  // The monotonic clock keeps a change of the wall clock from stretching or cutting the peer
  // window.
  const int64_t now = CDateTime::MonotonicMicroseconds();
  // Must come before Admit, which could start a new window and so hold the old count back for
  // another one. Ordinary lines also bring out a due count.
  if (const int64_t count = mPeerLines.TakeLeftOut(now)) WriteLeftOutCountLocked(count);
  if (peerLine && !mPeerLines.Admit(now)) return;
  WriteLocked(std::move(text));
}

// Goes straight to WriteLocked: Write would lock mMutex a second time, and the summary must not
// count against the peer limit.
void CLogFile::WriteLeftOutCountLocked(int64_t count) {
  char line[160];
  std::snprintf(line, sizeof line,
                " %lld more lines from unauthenticated peers were left out (at most %d a "
                "minute are written)\n",
                static_cast<long long>(count), mPeerLines.GetLimit());
  WriteLocked(FormatCurrentTime(true) + line);
}

void CLogFile::WriteLocked(std::string text) {
  if (mCap > 0) {
    // Cutting the text to the cap also keeps mCap - incoming in TrimLocked from wrapping below
    // zero.
    if (text.size() > mCap) {
      text.resize(size_t(mCap));
      text.back() = '\n';
    }
    // Another writer may have appended too; the file's real size decides. When another
    // writer has already dropped the old lines, the path names a new file: follow it, or
    // this writer would trim the stale old one over the other's newest lines.
    FollowReplacedFileLocked();
    struct stat status {};
    if (::fstat(mFd, &status) == 0) mSize = uint64_t(status.st_size);
    // With a cap of 1000, a file of 950 bytes and a text of 100 trigger a trim. After a failed
    // trim the file may grow past the cap until the next Open.
    if (mSize + text.size() > mCap && !mTrimFailed) TrimLocked(text.size());
  }
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text; the loop goes on from there. On an error other than
    // EINTR the rest of the text is dropped.
    const ssize_t written = ::write(mFd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      ReportFailureLocked(std::string("cannot write: ") + std::strerror(errno));
      break;
    }
    done += size_t(written);
  }
  mSize += done;
}

void CLogFile::FollowReplacedFileLocked() {
  struct stat open {};
  struct stat named {};
  if (::fstat(mFd, &open) != 0 || ::stat(mPath.c_str(), &named) != 0) return;
  // Device and inode together identify a file, so equal pairs mean the path still names the open
  // one.
  if (open.st_dev == named.st_dev && open.st_ino == named.st_ino) return;
  const int fd = OpenForAppending(mPath);
  if (fd < 0) return;  // keep writing where we were; the next line tries again
  ::close(mFd);
  mFd = fd;
}

void CLogFile::TrimLocked(size_t incoming) {
  // Keeping at most half the cap leaves room, so that not each new line forces a rewrite. With a
  // cap of 1000, a text of 100 leaves a budget of 500, and a text of 700 leaves 300.
  const uint64_t budget = std::min<uint64_t>(mCap / 2, mCap - incoming);
  std::string kept;
  if (budget > 0 && mSize > 0) {
    // One byte more than the budget, so a cut that falls exactly on a line start keeps
    // that line.
    const uint64_t want = std::min<uint64_t>(mSize, budget + 1);
    std::string tail(size_t(want), '\0');
    size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n =
          ::pread(mFd, tail.data() + got, tail.size() - got, off_t(mSize - want + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    tail.resize(got);
    if (want == mSize && got == want && tail.size() <= budget) {
      kept = std::move(tail);  // the whole file fits
    } else {
      // The tail usually begins inside a line, so everything up to the first line end goes. A tail
      // without a line end keeps nothing.
      const size_t lineEnd = tail.find('\n');
      if (lineEnd != std::string::npos) kept = tail.substr(lineEnd + 1);
    }
  }

  struct stat status {};
  // The replacement file takes over the old one's permission bits.
  const uint32_t mode = ::fstat(mFd, &status) == 0 ? uint32_t(status.st_mode & 07777) : 0644;
  try {
    KsWriteFileAtomic(mPath, kept, mode);
  } catch (const HierarchicalException& failure) {
    // Keep appending to the old file: a log over its cap beats a log that lost lines.
    mTrimFailed = true;
    ReportFailureLocked(std::string("cannot drop old lines: ") + failure.what());
    return;
  }
  // The path now names a new file while mFd still refers to the old one, so later lines need a new
  // descriptor.
  const int fd = OpenForAppending(mPath);
  if (fd < 0) {
    ReportFailureLocked(std::string("cannot reopen after dropping old lines: ") +
                        std::strerror(errno));
    return;  // the old descriptor still works, on the replaced file's old inode
  }
  ::close(mFd);
  mFd = fd;
  mSize = kept.size();
}

// Prints to stderr because writing to the log itself would come back here, and only once per Open
// so that a lasting fault does not flood it.
void CLogFile::ReportFailureLocked(const std::string& what) {
  if (mFailureReported) return;
  mFailureReported = true;
  std::fprintf(stderr, "Log file \"%s\": %s\n", mPath.c_str(), what.c_str());
}
