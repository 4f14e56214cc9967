/*
 * Reads and writes whole files and big-endian numbers, creates, moves and deletes items, and works
 * on path texts. Whole-file writes go to a temporary file in the target's folder, which is synced,
 * closed and only then renamed, so a reader of the path sees the old content or the new. Transfers
 * loop over short counts and EINTR, and descriptors are held by UniqueFd. The path helpers work on
 * the text alone, and the temporary writer, the unique names and the volume comparison build on
 * them.
 */
#include "runtime/FileServices.h"
#include "runtime/FileSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/HierarchicalException.h"
#include "runtime/CRandom.h"

namespace {

using namespace ksfile;

// Writes all of bytes at offset (or at the end for O_APPEND descriptors when offset < 0);
// returns errno or 0.
int WriteAll(int fd, std::string_view bytes, int64_t offset = -1) {
  // A write may take fewer bytes than asked for, so the loop goes on from what is done. With an
  // offset, pwrite is used and the descriptor's own position stays where it was.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = offset < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                                       : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                                  off_t(offset + int64_t(done)));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(written);
  }
  return 0;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct stat StatOrThrow(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    Fail(kInformation, kStatus, errno, "Cannot read the information of", path);
  }
  return status;
}

void ReadExactly(const std::string& path, uint64_t offset, unsigned char* out, size_t size) {
  UniqueFd fd(OpenRetrying(path, O_RDONLY));
  if (fd.Get() < 0) Fail(kReadInteger, kOpen, errno, "Cannot open for reading", path);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd.Get(), out + done, size - done, off_t(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(kReadInteger, kTransfer, errno, "Cannot read", path);
    }
    // Reaching the end sets no errno, so ENODATA stands in for it. A number is delivered whole or
    // not at all: 3 bytes left for a 32-bit number end here.
    if (got == 0) {
      throw HierarchicalException(file_error::kClass, kReadInteger, kTooShort, ENODATA,
                                  "The file \"" + path + "\" ends before the " +
                                      std::to_string(size * 8) + "-bit number expected at offset " +
                                      std::to_string(offset));
    }
    done += size_t(got);
  }
}

void WriteInteger(const std::string& path, uint64_t offset, const unsigned char* bytes,
                  size_t size) {
  // Without O_TRUNC the bytes around the number stay as they are. An offset beyond the end makes
  // the file grow, and the gap reads as zeros.
  UniqueFd fd(OpenRetrying(path, O_WRONLY | O_CREAT, 0644));
  if (fd.Get() < 0) Fail(kWriteInteger, kOpen, errno, "Cannot open for writing", path);
  const int error = WriteAll(fd.Get(), std::string_view(reinterpret_cast<const char*>(bytes), size),
                             int64_t(offset));
  if (error != 0) Fail(kWriteInteger, kTransfer, error, "Cannot write to", path);
  // Some file systems report a failed write only at close, so its result is checked instead of
  // being left to the destructor.
  const int closeError = fd.Close();
  if (closeError != 0) Fail(kWriteInteger, kClose, closeError, "Cannot finish writing", path);
}

}  // namespace

std::string KsReadFile(const std::string& path) {
  UniqueFd fd(OpenRetrying(path, O_RDONLY));
  if (fd.Get() < 0) Fail(kRead, kOpen, errno, "Cannot open for reading", path);
  std::string content;
  struct stat status {};
  // The size is only a hint that saves reallocations. The loop below reads to the end whatever
  // fstat said, because files under /proc report size 0 and a file may grow meanwhile.
  if (::fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    content.reserve(size_t(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(kRead, kTransfer, errno, "Cannot read", path);
    }
    if (got == 0) break;
    content.append(buffer, size_t(got));
  }
  return content;
}

bool ksfile::WriteThroughTemporary(const std::string& path, std::string_view bytes, uint32_t mode,
                                   bool replace) {
  // The temporary file has to be in the target's folder, as a rename cannot cross file systems.
  const std::string folder = KsParentFolder(path);
  // Dot-prefixed so folder listings skip it; cut so the name stays under NAME_MAX.
  const std::string temporary = KsJoinPath(
      folder, "." + FileName(path).substr(0, 200) + "." + CRandom::AlphanumericString(8) + ".tmp");
  // O_EXCL makes an existing item under the temporary name a failure instead of writing into it.
  UniqueFd fd(OpenRetrying(temporary, O_WRONLY | O_CREAT | O_EXCL, mode_t(mode) & 07777));
  if (fd.Get() < 0) Fail(kWrite, kCreate, errno, "Cannot create a file in the folder of", path);

  auto failAfterCreate = [&](Step step, int error, const char* action) {
    // Shared by the steps after creation: it closes the file if still open, removes it and throws.
    // The error arrives as an argument because close and unlink may change errno.
    if (fd.Get() >= 0) fd.Close();
    ::unlink(temporary.c_str());
    Fail(kWrite, step, error, action, path);
  };
  // open() applied the umask; the caller's mode is the contract.
  if (::fchmod(fd.Get(), mode_t(mode) & 07777) != 0) {
    failAfterCreate(kCreate, errno, "Cannot set the permissions for");
  }
  if (int error = WriteAll(fd.Get(), bytes); error != 0) {
    failAfterCreate(kTransfer, error, "Cannot write");
  }
  // Must come before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd.Get()) != 0) failAfterCreate(kSync, errno, "Cannot save to disk");
  if (int error = fd.Close(); error != 0) failAfterCreate(kClose, error, "Cannot finish writing");
  if (replace) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      failAfterCreate(kRename, errno, "Cannot replace");
    }
  } else {
    bool placed = false;
    try {
      // KsMoveNoReplace throws as a move. Caught here, its errno is kept but reported as a failed
      // write, the operation the caller asked for, and the temporary file is removed.
      placed = KsMoveNoReplace(temporary, path);
    } catch (const HierarchicalException& failure) {
      failAfterCreate(kRename, failure.First().error, "Cannot create");
    }
    // Something was already at path: it stays untouched, and only the temporary file has to go.
    if (!placed) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  // Make the rename itself durable. The data is already on disk, so a failure here only
  // risks the old name surviving a crash, which the atomicity promise allows.
  UniqueFd folderFd(OpenRetrying(folder, O_RDONLY | O_DIRECTORY));
  if (folderFd.Get() >= 0) (void)::fsync(folderFd.Get());
  return true;
}

void KsWriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode) {
  // With replace set the function returns true or throws, so the result carries nothing.
  ksfile::WriteThroughTemporary(path, bytes, mode, true);
}

bool KsFileExists(const std::string& path) {
  struct stat status {};
  // stat follows links, so a dangling link counts as missing, and so does an item that cannot be
  // examined.
  return ::stat(path.c_str(), &status) == 0;
}

bool KsIsFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool KsDeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  int error = errno;
  if (error == EISDIR || error == EPERM) {
    // unlink refuses folders (EISDIR on Linux, EPERM by POSIX); rmdir takes empty ones.
    struct stat status {};
    // lstat, so that a link to a folder is not itself taken for a folder.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      if (::rmdir(path.c_str()) == 0) return true;
      // For a folder the errno of rmdir tells more, such as ENOTEMPTY when something is inside.
      error = errno;
    }
  }
  // A missing item is no failure, also when it vanished between unlink and rmdir.
  if (error == ENOENT) return false;
  Fail(kDelete, kRemove, error, "Cannot delete", path);
}

void KsMoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    Fail(kMove, kRename, errno, "Cannot move \"" + from + "\" to", to);
  }
}

void KsCreateFolder(const std::string& path, uint32_t mode) {
  if (path.empty()) Fail(kCreateFolder, kCreate, ENOENT, "Cannot create the folder", path);
  // Create each missing level from the top; an existing level is taken as it is.
  size_t position = path.find_first_not_of('/');
  // "/a//b/" gives the levels "/a" and "/a//b": the search skips runs of slashes and stops after
  // the last name. For "/" alone the loop never runs.
  while (position != std::string::npos) {
    const size_t slash = path.find('/', position);
    const std::string level = path.substr(0, slash);
    if (::mkdir(level.c_str(), mode_t(mode) & 07777) != 0) {
      // EEXIST also covers a level that another process created a moment ago, so simultaneous
      // callers do not fail each other.
      const int error = errno;
      if (error != EEXIST) Fail(kCreateFolder, kCreate, error, "Cannot create the folder", level);
      // KsIsFolder follows links, so a link to a folder serves as a level; a regular file in the
      // way is refused with ENOTDIR.
      if (!KsIsFolder(level)) {
        Fail(kCreateFolder, kCreate, ENOTDIR, "Cannot create the folder", level);
      }
    }
    position = slash == std::string::npos ? slash : path.find_first_not_of('/', slash);
  }
}

namespace {

// "report" with "txt" gives "report-", eight random characters and ".txt"; an empty extension adds
// no dot.
std::string CandidateName(const std::string& folder, const std::string& base,
                          const std::string& extension) {
  std::string name = base + "-" + CRandom::AlphanumericString(8);
  if (!extension.empty()) name += "." + extension;
  return KsJoinPath(folder, name);
}

// 62^8 names make a collision by chance negligible; many in a row mean something else
// is wrong, such as a folder that refuses every name.
constexpr int kUniqueNameAttempts = 64;

}  // namespace

std::string KsUniqueFileName(const std::string& folder, const std::string& base,
                             const std::string& extension) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::string candidate = CandidateName(folder, base, extension);
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0) {
      // The name is free only at this moment and nothing reserves it. A caller that needs the file
      // to be its own uses KsCreateUniqueFile, where check and creation are one step.
      if (errno == ENOENT) return candidate;
      Fail(kUniqueName, kStatus, errno, "Cannot look for a free name in the folder", folder);
    }
  }
  Fail(kUniqueName, kCreate, EEXIST, "Found no free file name in the folder", folder);
}

std::string KsCreateUniqueFile(const std::string& folder, const std::string& base,
                               const std::string& extension, uint32_t mode) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::string candidate = CandidateName(folder, base, extension);
    // O_EXCL also refuses a symbolic link planted under the name.
    UniqueFd fd(OpenRetrying(candidate, O_WRONLY | O_CREAT | O_EXCL, mode_t(mode) & 07777));
    if (fd.Get() >= 0) {
      if (int error = fd.Close(); error != 0) {
        ::unlink(candidate.c_str());
        Fail(kUniqueName, kClose, error, "Cannot finish creating", candidate);
      }
      return candidate;
    }
    // Only a taken name is worth another try; a missing folder or a refused permission would fail
    // the same way with the next name.
    if (errno != EEXIST) {
      Fail(kUniqueName, kCreate, errno, "Cannot create a file in the folder", folder);
    }
  }
  Fail(kUniqueName, kCreate, EEXIST, "Found no free file name in the folder", folder);
}

uint64_t KsFileSize(const std::string& path) { return uint64_t(StatOrThrow(path).st_size); }

int64_t KsFileModificationTime(const std::string& path) {
  // Whole seconds; the fraction is dropped, so two changes within one second can look alike.
  return int64_t(StatOrThrow(path).st_mtim.tv_sec);
}

uint16_t KsReadFileUInt16(const std::string& path, uint64_t offset) {
  unsigned char bytes[2];
  ReadExactly(path, offset, bytes, sizeof bytes);
  // The first byte is the high one: 0x12 0x34 gives 0x1234 on machines of either byte order.
  return uint16_t((bytes[0] << 8) | bytes[1]);
}

uint32_t KsReadFileUInt32(const std::string& path, uint64_t offset) {
  unsigned char bytes[4];
  ReadExactly(path, offset, bytes, sizeof bytes);
  // Each byte is widened to unsigned before the shift; as a plain int, 0x80 << 24 would not fit
  // the signed range.
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

void KsWriteFileUInt16(const std::string& path, uint16_t value, uint64_t offset) {
  // The reverse of the read: 0x1234 is stored as 0x12, 0x34, the conversion to uint8_t keeping the
  // low eight bits.
  const unsigned char bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
  WriteInteger(path, offset, bytes, sizeof bytes);
}

void KsWriteFileUInt32(const std::string& path, uint32_t value, uint64_t offset) {
  const unsigned char bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                                  uint8_t(value)};
  WriteInteger(path, offset, bytes, sizeof bytes);
}

namespace {

// The device of path, or of its nearest existing parent; false when none can be examined.
bool DeviceOfNearestExisting(const std::string& path, dev_t& device) {
  std::string current = path.empty() ? "." : path;
  struct stat status {};
  // Climbs on any stat failure, not only a missing item. For "/mnt/new/file" with only "/mnt"
  // there, it tries the file, then "/mnt/new", and takes the device of "/mnt".
  while (::stat(current.c_str(), &status) != 0) {
    const std::string parent = KsParentFolder(current);
    // "/" and "." are their own parents, so the climb ends there instead of looping for ever.
    if (parent == current) return false;
    current = parent;
  }
  device = status.st_dev;
  return true;
}

}  // namespace

// Paths that do not exist yet can be compared, such as the target of a planned move. False also
// covers the case that a device could not be found.
bool KsSameVolume(const std::string& a, const std::string& b) {
  dev_t first = 0, second = 0;
  return DeviceOfNearestExisting(a, first) && DeviceOfNearestExisting(b, second) && first == second;
}

std::string KsJoinPath(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name, which stays relative; a slash put in front would point it
  // at the root.
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string KsParentFolder(const std::string& path) {
  // Trailing slashes do not count as a level: "/a/b//" has its last name end at "b", the slash
  // before it is at 2, and the parent is "/a".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  const size_t parentEnd = path.find_last_not_of('/', slash);
  // Nothing but slashes stands before the name, as in "/a" or "//a", so the parent is the root.
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}
