// Inside the runtime's file code only: the "file" error codes, the one way to throw them,
// and a descriptor that closes itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/HierarchicalException.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileErrors.h"
#include "runtime/FileServices.h"

namespace ksfile {

// The numbers of the "file" class: the operation is the what, the step the when.
using namespace file_error;
using Operation = file_error::What;
using Step = file_error::When;

inline std::string ErrorText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] inline void Fail(int32_t what, int32_t when, int error, const std::string& action,
                              const std::string& path) {
  throw HierarchicalException(file_error::kClass, what, when, error,
                              action + " \"" + path + "\": " + ErrorText(error));
}

// Closes the descriptor it holds unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : mFd(fd) {}
  ~FileDescriptor() {
    if (mFd >= 0) ::close(mFd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return mFd; }
  // Closes now and reports close's errno (0 on success): on network file systems a
  // delayed write error shows only here.
  int Close() {
    const int fd = mFd;
    mFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int mFd;
};

// Writes bytes to a fresh temporary file beside path (mode exactly as given, synced) and
// renames it to path: over an existing file when replace, else only when path is free
// (false then, nothing left behind). Throws "file" on failure; no temporary survives.
bool WriteThroughTemporary(const std::string& path, std::string_view bytes, uint32_t mode,
                           bool replace);

}  // namespace ksfile
