// POSIX shared memory (shm_open) for the extracted texts. Segments are written with
// write(2) rather than mapped: a text is written once and read once, and a write that
// fails (no room in /dev/shm) is an error at the call instead of a SIGBUS later.
#include "runtime/SharedMemory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "runtime/ProcessServices.h"
#include "runtime/ProcessStatus.h"

namespace {

std::atomic<uint64_t> gCounter{0};

// Where Linux keeps the names shm_open makes.
constexpr char kSegmentFolder[] = "/dev/shm";

[[noreturn]] void Fail(int32_t what, int error, const std::string& name, const char* step) {
  throw HierarchicalException(shared_memory_error::kClass, what, 0, error,
                              "shared memory " + name + ": " + step + ": " + std::strerror(error));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) ::close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }

 private:
  int mFd;
};

// The reader's pid in a name "ks-<uid>-<reader>-...", or 0 when the name is not one of ours.
int32_t ReaderOf(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  int32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end == name.data() || end == name.data() + name.size() ||
      *end != '-') {
    return 0;
  }
  return pid;
}

// Removes this user's regular segments whose name (without the leading slash) the test
// accepts; returns how many.
template <typename Test>
int RemoveSegmentsWhere(const Test& test) {
  DIR* folder = ::opendir(kSegmentFolder);
  if (folder == nullptr) return 0;
  int removed = 0;
  const uid_t user = ::getuid();
  // Bounded by the folder's entries; names are removed while reading, which readdir allows.
  while (const dirent* entry = ::readdir(folder)) {
    if (!test(std::string_view(entry->d_name))) continue;
    struct stat status {};
    if (::fstatat(::dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != user) {
      continue;
    }
    if (::shm_unlink(("/" + std::string(entry->d_name)).c_str()) == 0) ++removed;
  }
  ::closedir(folder);
  return removed;
}

}  // namespace

std::string KsSharedMemoryUserPrefix() { return "ks-" + std::to_string(::getuid()) + "-"; }

std::string KsCreateSharedMemory(int32_t reader, int32_t number, std::string_view bytes) {
  std::string name = "/" + KsSharedMemoryUserPrefix() + std::to_string(reader) + "-" +
                     std::to_string(KsProcessID()) + "-" + std::to_string(number) + "-" +
                     std::to_string(gCounter.fetch_add(1));
  Descriptor fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.Get() < 0) Fail(shared_memory_error::kCreate, errno, name, "create");
  // The umask may have taken bits away, never added them; fchmod makes 0600 sure.
  size_t written = 0;
  int error = ::fchmod(fd.Get(), 0600) == 0 ? 0 : errno;
  while (error == 0 && written < bytes.size()) {
    const ssize_t n = ::write(fd.Get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += size_t(n);
  }
  if (error != 0) {
    ::shm_unlink(name.c_str());
    Fail(shared_memory_error::kCreate, error, name, "write");
  }
  return name;
}

std::string KsTakeSharedMemory(const std::string& name, uint64_t maxBytes) {
  Descriptor fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.Get() < 0) Fail(shared_memory_error::kOpen, errno, name, "open");
  ::shm_unlink(name.c_str());
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) Fail(shared_memory_error::kRead, errno, name, "stat");
  if (uint64_t(status.st_size) > maxBytes) {
    Fail(shared_memory_error::kTooLarge, EFBIG, name, "size");
  }
  std::string bytes(size_t(status.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd.Get(), bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(shared_memory_error::kRead, errno, name, "read");
    if (n == 0) break;  // shrunk meanwhile: what is there is the text
    done += size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

bool KsRemoveSharedMemory(const std::string& name) { return ::shm_unlink(name.c_str()) == 0; }

int KsRemoveDeadSharedMemory() {
  const std::string prefix = KsSharedMemoryUserPrefix();
  return RemoveSegmentsWhere([&](std::string_view name) {
    const int32_t reader = ReaderOf(name, prefix);
    return reader > 0 && !KsProcessIsRunning(reader);
  });
}

int KsRemoveUnsentSharedMemory(int32_t writer, const std::unordered_set<std::string>& sent) {
  // "ks-<uid>-<this process>-<writer>-": the other fields are the writer's own.
  const std::string start = KsSharedMemoryUserPrefix() + std::to_string(KsProcessID()) + "-" +
                            std::to_string(writer) + "-";
  return RemoveSegmentsWhere([&](std::string_view name) {
    return name.substr(0, start.size()) == start && !sent.contains("/" + std::string(name));
  });
}
