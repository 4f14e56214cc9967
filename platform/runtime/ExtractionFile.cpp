// The safe open of a file for extraction (see the header for why).
#include "runtime/ExtractionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

const char* KsExtractionOpenName(KsExtractionOpen status) {
  switch (status) {
    case KsExtractionOpen::kOpen:
      return "open";
    case KsExtractionOpen::kMissing:
      return "missing";
    case KsExtractionOpen::kLink:
      return "symbolic link";
    case KsExtractionOpen::kNotRegular:
      return "not a regular file";
    case KsExtractionOpen::kUnreadable:
      return "unreadable";
    case KsExtractionOpen::kTooLarge:
      return "too large";
    case KsExtractionOpen::kFailed:
      return "failed";
  }
  return "failed";
}

KsExtractionFile::~KsExtractionFile() {
  if (mFd >= 0) ::close(mFd);
}

// Can be called again on the same object: the earlier descriptor is closed and the state reset
// first. mFd is set only at the end, so after any failure Read finds no file.
KsExtractionOpen KsExtractionFile::Open(const std::string& path) {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
  mSize = 0;
  mError = 0;
  if (path.empty()) {
    mError = ENOENT;
    return KsExtractionOpen::kMissing;
  }
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // of a FIFO without a writer from hanging, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    mError = errno;
    switch (mError) {
      case ENOENT:
      case ENOTDIR:
        return KsExtractionOpen::kMissing;
      case ELOOP:
        return KsExtractionOpen::kLink;
      case EACCES:
      case EPERM:
        return KsExtractionOpen::kUnreadable;
      case ENXIO:  // a socket, or a device without its driver
        return KsExtractionOpen::kNotRegular;
      default:
        return KsExtractionOpen::kFailed;
    }
  }
  struct stat status {};
  // Asks about the descriptor, not the path, so the answer holds for the opened file even if the
  // path has been replaced since.
  if (::fstat(fd, &status) != 0) {
    mError = errno;
    ::close(fd);
    return KsExtractionOpen::kFailed;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return KsExtractionOpen::kNotRegular;
  }
  // Non-blocking mode was needed only for the open itself.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    mError = errno;
    ::close(fd);
    return KsExtractionOpen::kFailed;
  }
  mFd = fd;
  mSize = uint64_t(status.st_size);
  return KsExtractionOpen::kOpen;
}

KsExtractionOpen KsExtractionFile::Read(uint64_t maxBytes, std::string& bytes) {
  bytes.clear();
  if (mFd < 0) return KsExtractionOpen::kFailed;
  // Turns away a file already too large before any memory is set aside for it.
  if (mSize > maxBytes) return KsExtractionOpen::kTooLarge;
  bytes.resize(size_t(mSize));
  size_t done = 0;
  // Each pass reads or ends; a file that grows past maxBytes ends the loop too.
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() >= maxBytes) {
        // One byte more tells whether the file grew beyond the bound.
        char extra = 0;
        const ssize_t n = ::read(mFd, &extra, 1);
        if (n > 0) {
          bytes.clear();
          return KsExtractionOpen::kTooLarge;
        }
        break;
      }
      // The file may have grown since Open. With mSize 10 and maxBytes 100, a full buffer grows
      // from 10 to 100 bytes; if the next read returns 0, the loop ends with done at 10.
      bytes.resize(size_t(std::min<uint64_t>(maxBytes, bytes.size() + 65536)));
    }
    const ssize_t n = ::read(mFd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      mError = errno;
      bytes.clear();
      return mError == EACCES ? KsExtractionOpen::kUnreadable : KsExtractionOpen::kFailed;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  // Cuts off the unused room, also when the file has shrunk since Open.
  bytes.resize(done);
  return KsExtractionOpen::kOpen;
}
