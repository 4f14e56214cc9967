// Inside the runtime's file code only: the "file" error codes, the one way to throw them,
// and the one way to open a descriptor.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/HierarchicalException.h"
#include "base/UniqueFd.h"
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

// open(2) of path, close-on-exec, again after an interrupting signal: -1 with errno set
// on failure. The result wants a UniqueFd at once.
inline int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes bytes to a fresh temporary file beside path (mode exactly as given, synced) and
// renames it to path: over an existing file when replace, else only when path is free
// (false then, nothing left behind). Throws "file" on failure; no temporary survives.
bool WriteThroughTemporary(const std::string& path, std::string_view bytes, uint32_t mode,
                           bool replace);

}  // namespace ksfile
