// Opening a file whose contents go into an index that other users search: the path the
// crawler reported may have been replaced by a symbolic link or a FIFO since, so the last
// component is never followed, the open never waits (a FIFO without writer), and only a
// regular file, checked on the open descriptor, is read.
//
// Threads: one KsExtractionFile is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

enum class KsExtractionOpen : int32_t {
  kOpen = 0,
  kMissing,     // no such file, or a folder of the path is missing
  kLink,        // the last component is a symbolic link (not followed)
  kNotRegular,  // a folder, FIFO, socket or device
  kUnreadable,  // permission refused
  kTooLarge,    // larger than the caller's bound (Read)
  kFailed,      // any other failure of the system (error() says which)
};

// A short word for the file log ("missing", "symbolic link", ...).
const char* KsExtractionOpenName(KsExtractionOpen status);

class KsExtractionFile {
 public:
  KsExtractionFile() = default;
  ~KsExtractionFile();
  KsExtractionFile(const KsExtractionFile&) = delete;
  KsExtractionFile& operator=(const KsExtractionFile&) = delete;

  // open(O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC), then fstat on the descriptor: kOpen only for a
  // regular file, which is then switched back to blocking reads. Never throws.
  KsExtractionOpen Open(const std::string& path);
  // The size fstat gave (0 before a successful Open).
  uint64_t Size() const { return mSize; }
  int Error() const { return mError; }

  // Reads the whole file into bytes, at most maxBytes of it: kTooLarge (bytes empty) when
  // the file is or grows larger. Reads until the end of the file, so a file that shrank
  // gives what it still holds. Never throws but std::bad_alloc.
  KsExtractionOpen Read(uint64_t maxBytes, std::string& bytes);

 private:
  int mFd = -1;
  uint64_t mSize = 0;
  int mError = 0;
};
