// FolderReading: openat, getdents through fdopendir, statx, and the attribute calls relative
// to a folder's descriptor (listxattrat, getxattrat) or, on kernels before 6.13, llistxattr
// and lgetxattr on the /proc/self/fd form of that descriptor. See FolderReading.h.
#include "runtime/FolderReading.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "runtime/FileSupport.h"

namespace {

std::string Described(const KsFolder& folder, const std::string& name) {
  return folder.IsOpen()
             ? "entry \"" + name + "\" of folder descriptor " + std::to_string(folder.Descriptor())
             : name;
}

int64_t Microseconds(const struct statx_timestamp& stamp) {
  return static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
}

}  // namespace

KsFolder KsOpenFolderAt(const KsFolder& parent, const std::string& name) {
  const int base = parent.IsOpen() ? parent.Descriptor() : AT_FDCWD;
  int fd;
  do {
    fd = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ksfile::Fail(ksfile::kList, ksfile::kOpen, errno, "cannot open folder",
                 Described(parent, name));
  }
  return KsFolder(UniqueFd(fd));
}

std::vector<std::string> KsListFolderNames(const KsFolder& folder) {
  // fdopendir takes the descriptor over, so it gets a copy of its own; the copy shares the
  // read position, which rewinddir puts back at the start.
  const int copy = ::fcntl(folder.Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    ksfile::Fail(ksfile::kList, ksfile::kTransfer, errno, "cannot list folder",
                 Described(folder, "."));
  }
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    ::close(copy);
    ksfile::Fail(ksfile::kList, ksfile::kTransfer, error, "cannot list folder",
                 Described(folder, "."));
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) {
    ksfile::Fail(ksfile::kList, ksfile::kTransfer, error, "cannot list folder",
                 Described(folder, "."));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool KsEntryFacts::IsFolder() const { return S_ISDIR(mode); }
bool KsEntryFacts::IsSymbolicLink() const { return S_ISLNK(mode); }
bool KsEntryFacts::IsRegularFile() const { return S_ISREG(mode); }
bool KsEntryFacts::IsExecutable() const { return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

bool KsStatEntryAt(const KsFolder& folder, const std::string& name, KsEntryFacts& facts) {
  const int base = folder.IsOpen() ? folder.Descriptor() : AT_FDCWD;
  struct statx result {};
  const unsigned wanted =
      STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO | STATX_BTIME;
  if (::statx(base, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &result) != 0) {
    if (errno == ENOENT) return false;
    ksfile::Fail(ksfile::kInformation, ksfile::kStatus, errno, "cannot read the facts of",
                 Described(folder, name));
  }
  facts = KsEntryFacts{};
  facts.mode = result.stx_mode;
  facts.size = result.stx_size;
  facts.modifiedMicroseconds = Microseconds(result.stx_mtime);
  facts.changedMicroseconds = Microseconds(result.stx_ctime);
  facts.hasBirth = (result.stx_mask & STATX_BTIME) != 0;
  if (facts.hasBirth) facts.bornMicroseconds = Microseconds(result.stx_btime);
  facts.device = (static_cast<uint64_t>(result.stx_dev_major) << 32) | result.stx_dev_minor;
  facts.inode = result.stx_ino;
#ifdef STATX_ATTR_MOUNT_ROOT
  facts.isMountRoot = (result.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (result.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  return true;
}

namespace {

// The descriptor-relative attribute calls of Linux 6.13 and later: one lookup of the entry
// from its folder's descriptor. Debian 12's headers predate them, hence the numbers here (the
// same on every architecture that uses the common system call table, x86-64 and arm64 too).
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif

// getxattrat's argument block (struct xattr_args of <linux/xattr.h>, its first version).
struct AttributeArguments {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Whether the relative calls may be tried: cleared for good by the first ENOSYS (an older
// kernel), or by tests. Any thread may read or clear it; a stale true only costs one more
// ENOSYS.
std::atomic<bool> gRelativeCalls{true};

bool UseRelativeCalls(const KsFolder& folder) {
  return folder.IsOpen() && gRelativeCalls.load(std::memory_order_relaxed);
}

// The descriptor's /proc form names the folder already open, so only the last step, the
// entry itself, is looked up; the l- calls do not follow it when it is a link. It costs
// about twice the relative calls (the kernel resolves the /proc link on every call), but
// unlike the entry's full path it looks up no folder again, and a folder swapped for a link
// during the walk cannot lend its attributes to the wrong item.
std::string AttributePath(const KsFolder& folder, const std::string& name) {
  return folder.IsOpen() ? "/proc/self/fd/" + std::to_string(folder.Descriptor()) + "/" + name
                         : name;
}

// One listing into buffer: its length, or -1 with errno set. path is the /proc form, built
// on first need.
ssize_t ListOnce(const KsFolder& folder, const std::string& name, std::string& path, char* buffer,
                 size_t size) {
  if (UseRelativeCalls(folder)) {
    const long length = ::syscall(SYS_listxattrat, folder.Descriptor(), name.c_str(),
                                  AT_SYMLINK_NOFOLLOW, buffer, size);
    if (length >= 0 || errno != ENOSYS) return length;
    gRelativeCalls.store(false, std::memory_order_relaxed);
  }
  if (path.empty()) path = AttributePath(folder, name);
  return ::llistxattr(path.c_str(), buffer, size);
}

// One read of attribute into buffer (size 0: its length only), or -1 with errno set; path
// as for ListOnce.
ssize_t ReadOnce(const KsFolder& folder, const std::string& name, std::string& path,
                 const std::string& attribute, char* buffer, size_t size) {
  if (UseRelativeCalls(folder)) {
    AttributeArguments arguments{reinterpret_cast<uintptr_t>(buffer), uint32_t(size), 0};
    const long length =
        ::syscall(SYS_getxattrat, folder.Descriptor(), name.c_str(), AT_SYMLINK_NOFOLLOW,
                  attribute.c_str(), &arguments, sizeof arguments);
    if (length >= 0 || errno != ENOSYS) return length;
    gRelativeCalls.store(false, std::memory_order_relaxed);
  }
  if (path.empty()) path = AttributePath(folder, name);
  return ::lgetxattr(path.c_str(), attribute.c_str(), buffer, size);
}

}  // namespace

void KsAllowRelativeAttributeCalls(bool allowed) {
  gRelativeCalls.store(allowed, std::memory_order_relaxed);
}

bool KsRelativeAttributeCallsAllowed() { return gRelativeCalls.load(std::memory_order_relaxed); }

std::vector<std::string> KsListAttributesAt(const KsFolder& folder, const std::string& name) {
  std::string path;
  char small[256];  // most lists fit, and most are empty: no allocation then
  std::string large;
  char* buffer = small;
  ssize_t length = ListOnce(folder, name, path, buffer, sizeof small);
  while (length < 0 && errno == ERANGE) {
    const ssize_t needed = ListOnce(folder, name, path, nullptr, 0);
    if (needed < 0) break;
    large.assign(static_cast<size_t>(needed), '\0');
    buffer = large.data();
    length = ListOnce(folder, name, path, buffer, large.size());
  }
  if (length < 0) {
    const int error = errno;
    if (error == ENOTSUP || error == EPERM || error == ENOENT) return {};
    ksfile::Fail(ksfile::kRead, ksfile::kStatus, error, "cannot list the attributes of",
                 Described(folder, name));
  }
  std::vector<std::string> names;
  const char* const end = buffer + length;
  for (const char* start = buffer; start < end;) {
    const char* stop = std::find(start, end, '\0');
    if (stop > start) names.emplace_back(start, stop);
    start = stop + 1;
  }
  return names;
}

bool KsReadUserAttributeAt(const KsFolder& folder, const std::string& name,
                           const std::string& attribute, std::string& value) {
  std::string path;
  for (;;) {
    const ssize_t length = ReadOnce(folder, name, path, attribute, nullptr, 0);
    if (length < 0) break;
    std::string buffer(static_cast<size_t>(length), '\0');
    const ssize_t read = ReadOnce(folder, name, path, attribute, buffer.data(), buffer.size());
    if (read < 0 && errno == ERANGE) continue;  // grew in between
    if (read < 0) break;
    buffer.resize(static_cast<size_t>(read));
    value = std::move(buffer);
    return true;
  }
  const int error = errno;
  if (error == ENODATA || error == ENOTSUP || error == EPERM || error == ENOENT) return false;
  ksfile::Fail(ksfile::kRead, ksfile::kStatus, error, "cannot read attribute " + attribute + " of",
               Described(folder, name));
}

bool KsNameMatchesPattern(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}
