// UniqueFd: the one owner of a file descriptor, closed when the owner goes out of scope.
//
// Move-only; a moved-from or default-made UniqueFd holds -1 and closes nothing. Use Close
// where the result of close matters: a delayed write error (network file systems, a full
// disk) may show only there, and the destructor has no way to report it. Not shared
// between threads.
#pragma once

#include <unistd.h>

#include <cerrno>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() {
    if (mFd >= 0) ::close(mFd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (mFd >= 0) ::close(mFd);
      mFd = other.mFd;
      other.mFd = -1;
    }
    return *this;
  }

  int Get() const { return mFd; }

  // Closes now; returns close's errno, 0 on success.
  int Close() {
    const int fd = mFd;
    mFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int mFd = -1;
};
