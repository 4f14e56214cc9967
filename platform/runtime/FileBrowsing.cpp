/*
 * Answers questions about items on disk and changes them without replacing what is there, through
 * direct system calls. No state is kept between calls, so an answer holds only for the moment it
 * was taken. Listing and probing share one folder loop that a callback can stop early; the mount
 * list first parses the kernel's table as text and then checks the points against the file system.
 * Failures that are thrown go through Fail with the operation, the step and an errno taken before
 * another call can overwrite it.
 */
#include "runtime/FileBrowsing.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/HierarchicalException.h"
#include "runtime/FileServices.h"
#include "runtime/FileSupport.h"

namespace {

using namespace ksfile;

// Owns the DIR, so that closedir also runs when Fail or the callback throws in the middle of a
// listing. A failed opendir leaves a null pointer and throws nothing: the user tests Get() first,
// while errno is still that of opendir.
class FolderStream {
 public:
  explicit FolderStream(const std::string& path) : mFolder(::opendir(path.c_str())) {}
  ~FolderStream() {
    if (mFolder != nullptr) ::closedir(mFolder);
  }
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;
  DIR* Get() const { return mFolder; }

 private:
  DIR* mFolder;
};

bool IsDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Reads entries until fn returns false or the folder ends.
template <class Fn>
void ReadFolder(const std::string& path, Fn fn) {
  FolderStream folder(path);
  if (folder.Get() == nullptr) Fail(kList, kOpen, errno, "Cannot list the folder", path);
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset a value left by the callback of the previous round would turn a normal
    // end into a failure.
    errno = 0;
    const dirent* entry = ::readdir(folder.Get());
    if (entry == nullptr) {
      if (errno != 0) Fail(kList, kTransfer, errno, "Cannot list the folder", path);
      return;
    }
    if (IsDotEntry(entry->d_name)) continue;
    // The name lies in the stream's own storage, which the next readdir may overwrite, so a
    // callback that keeps it has to copy it.
    if (!fn(entry->d_name)) return;
  }
}

// Mount-table fields escape white space and backslashes as three octal digits.
std::string UnescapeMountField(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs the backslash and three digits in what is left, so a cut escape such as "\04" at the
    // end is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4 && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // "\040" gives 0<<6 | 4<<3 | 0 = 32, a space.
      out.push_back(
          char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// File systems that hold no files of the user's: kernel interfaces, and tmpfs, which
// backs /run, /dev/shm and the like and loses its content at each start.
bool IsKernelFileSystem(const std::string& type) {
  static const std::set<std::string> kTypes = {
      "autofs",     "binfmt_misc", "bpf",       "cgroup",   "cgroup2", "configfs",
      "debugfs",    "devpts",      "devtmpfs",  "efivarfs", "fusectl", "hugetlbfs",
      "mqueue",     "nfsd",        "nsfs",      "proc",     "pstore",  "ramfs",
      "rpc_pipefs", "securityfs",  "selinuxfs", "sysfs",    "tmpfs",   "tracefs"};
  return kTypes.count(type) != 0;
}

// A run of blanks counts as one separator, so no empty field comes out. The fields are views into
// line and live no longer than its text.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The last component of path, trailing separators left out.
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" has become "/a/b" here and gives "b". A lone "/" keeps its slash and gives an empty
  // name.
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool KsIsDiskImageName(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".dmg", ".iso", ".img"};
  for (std::string_view extension : kExtensions) {
    // A name that is nothing but the extension, such as ".iso", is not a disk image.
    if (name.size() <= extension.size()) continue;
    bool same = true;
    for (size_t i = 0; i < extension.size() && same; ++i) {
      char c = name[name.size() - extension.size() + i];
      // Folds ASCII letters only, so the result does not depend on the locale.
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      same = c == extension[i];
    }
    if (same) return true;
  }
  return false;
}

bool KsIsPermissionRefusal(const HierarchicalException& failure) {
  // A failure without levels has no first level to look at.
  if (failure.GetLevelCount() == 0) return false;
  const HierarchicalLevel& level = failure.First();
  return level.classCode == file_error::kClass && (level.error == EACCES || level.error == EPERM);
}

KsPathFacts KsDescribePath(const std::string& path) {
  KsPathFacts facts;
  struct stat own {};
  // lstat looks at the item itself; stat would report a link as its target and a dangling one as
  // missing.
  if (::lstat(path.c_str(), &own) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return facts;
    Fail(kInformation, kStatus, error, "Cannot read the information of", path);
  }
  facts.exists = true;
  facts.isSymbolicLink = S_ISLNK(own.st_mode);
  // For anything but a link the item is its own target, and the condition below skips the second
  // system call.
  struct stat target = own;
  if (facts.isSymbolicLink && ::stat(path.c_str(), &target) != 0) {
    const int error = errno;
    // A dangling link is an item of its own, of no other kind.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return facts;
    Fail(kInformation, kStatus, error, "Cannot read the information of", path);
  }
  facts.isFolder = S_ISDIR(target.st_mode);
  facts.isRegularFile = S_ISREG(target.st_mode);
  // The name tested is that of path, not of a link's target: a link "disk.iso" to a regular file
  // "data" counts, a link "data" to "disk.iso" does not.
  facts.isDiskImage = facts.isRegularFile && KsIsDiskImageName(LastComponent(path));
  return facts;
}

void KsProbeFolderListing(const std::string& path) {
  // Stops at the first name. An empty folder passes too, as its listing ends without an error.
  ReadFolder(path, [](const char*) { return false; });
}

std::vector<std::string> KsListFolder(const std::string& path) {
  std::vector<std::string> names;
  ReadFolder(path, [&](const char* name) {
    names.emplace_back(name);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> KsMountPointsFromTable(std::string_view table) {
  std::vector<std::string> points;
  std::set<std::string> seen;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = SplitFields(table.substr(at, end - at));
    // A last line without a newline has end at the table's size, so this steps past it and ends
    // the loop.
    at = end + 1;
    if (fields.size() < 3) continue;
    // Unescaped only after the split; earlier, the space from "\040" would cut one mount point
    // into two fields.
    const std::string point = UnescapeMountField(fields[1]);
    const std::string type = UnescapeMountField(fields[2]);
    if (point.empty() || point[0] != '/' || IsKernelFileSystem(type)) continue;
    // Several mounts on one folder give several lines; the first one that passes the filters sets
    // its place in the order.
    if (!seen.insert(point).second) continue;
    points.push_back(point);
  }
  return points;
}

std::vector<std::string> KsListMountPoints() {
  // KsIsFolder also answers false when a point cannot be examined, so such a point is left out
  // below without a failure.
  std::vector<std::string> points = KsMountPointsFromTable(KsReadFile("/proc/self/mounts"));
  // Bind mounts of single files (containers mount /etc/hosts that way) are no volumes.
  std::erase_if(points, [](const std::string& point) { return !KsIsFolder(point); });
  return points;
}

bool KsDeleteTree(const std::string& path) {
  std::error_code error;
  // The overload with an error code reports failures there instead of throwing. The count is
  // meaningful only without an error, hence the test before it is compared; a missing item gives 0
  // and no error.
  const auto removed = std::filesystem::remove_all(path, error);
  if (error) Fail(kDelete, kRemove, error.value(), "Cannot delete", path);
  return removed != 0;
}

bool KsMoveNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks the target and renames in one step, so nothing can appear at the target in
  // between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int error = errno;
  if (error == EEXIST) return false;
  if (error == EINVAL || error == ENOSYS) {
    // File systems without the no-replace rename: check, then rename. The window between
    // the two is the best such a file system allows.
    struct stat status {};
    // lstat, so that a dangling link at the target counts as taken.
    if (::lstat(to.c_str(), &status) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
  }
  Fail(kMove, kRename, error, "Cannot move \"" + from + "\" to", to);
}

bool KsCreateFileNoReplace(const std::string& path, std::string_view bytes, uint32_t mode) {
  struct stat existing {};
  // Spares writing a temporary file when the name is plainly taken. An item that appears after
  // this check is left to the no-replace move inside WriteThroughTemporary.
  if (::lstat(path.c_str(), &existing) == 0) return false;
  return WriteThroughTemporary(path, bytes, mode, false);
}

uint32_t KsPermissionsOf(const std::string& path, uint32_t fallback) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fallback;
  // Keeps the set-user-ID, set-group-ID and sticky bits with the nine access bits, and drops the
  // file type.
  return uint32_t(status.st_mode & 07777);
}

bool KsResolvePath(const std::string& path, std::string& resolved) {
  // With a null buffer realpath allocates the result, which must be freed here. On failure
  // resolved keeps its old value.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  resolved = real;
  ::free(real);
  return true;
}

bool KsPathIsInside(const std::string& resolvedPath, const std::string& resolvedFolder) {
  if (resolvedPath == resolvedFolder) return true;
  // The root already ends in a slash, so the test below would look for a second one and refuse
  // "/etc".
  if (resolvedFolder == "/") return !resolvedPath.empty() && resolvedPath[0] == '/';
  // The separator after the prefix is what tells "/data/x" from "/database": both begin with
  // "/data", but only the first has a slash at position 5.
  return resolvedPath.size() > resolvedFolder.size() &&
         resolvedPath.compare(0, resolvedFolder.size(), resolvedFolder) == 0 &&
         resolvedPath[resolvedFolder.size()] == '/';
}

bool KsIsReadableRegularFile(const std::string& path) {
  // Opened rather than asked with access(), which answers for the real user and not the
  // one the process acts as; non-blocking, so that a FIFO never holds the caller.
  UniqueFd fd(OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  struct stat status {};
  // Asks the open descriptor, so the type belongs to the very item that was opened.
  return ::fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string KsReadFileTail(const std::string& path, uint64_t maxBytes, uint64_t& size) {
  UniqueFd fd(OpenRetrying(path, O_RDONLY | O_NOFOLLOW));
  if (fd.Get() < 0) Fail(kRead, kOpen, errno, "Cannot open for reading", path);
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    Fail(kRead, kStatus, errno, "Cannot read the information of", path);
  }
  if (!S_ISREG(status.st_mode)) Fail(kRead, kOpen, EINVAL, "Not a regular file:", path);
  size = uint64_t(status.st_size);
  // With 10 bytes and maxBytes 4, length is 4 and start 6; a file shorter than maxBytes is read
  // from 0.
  const uint64_t length = std::min(size, maxBytes);
  std::string tail(size_t(length), '\0');
  uint64_t done = 0;
  const uint64_t start = size - length;
  while (done < length) {
    const ssize_t got =
        ::pread(fd.Get(), tail.data() + done, size_t(length - done), off_t(start + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(kRead, kTransfer, errno, "Cannot read", path);
    }
    if (got == 0) break;  // cut short meanwhile: what was there is the tail
    done += uint64_t(got);
  }
  // Drops the zero bytes that were never filled. size keeps the value from fstat, so it can exceed
  // what a shrunken file still held.
  tail.resize(size_t(done));
  return tail;
}
