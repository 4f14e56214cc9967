/*
 * Turns a folder number into a path taken from the environment, the user database or a fixed
 * string, and makes the folder when asked. KsStandardFolder works out the path of folders 1, 4 and
 * 10 first and then creates what is missing. The temporary folder leaves that course early,
 * because its owner, type and permissions must be checked before its path is handed out.
 * KsProductFolder builds on folder 4 and passes create down, so the parent folder is dealt with
 * before the product's own. No path is kept between calls.
 */
#include "runtime/StandardFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/HierarchicalException.h"
#include "runtime/FileServices.h"

namespace {

constexpr uint32_t kFolderClass = KsClassCode("fold");

// The size test keeps the root folder: "/" stays "/", while "/home/a//" becomes "/home/a".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An environment variable's value when it is an absolute path, else empty.
std::string AbsolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, since its first character is the terminating zero. The caller
  // then uses its fallback.
  if (value == nullptr || value[0] != '/') return {};
  return WithoutTrailingSlashes(value);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return WithoutTrailingSlashes(home);

  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and 16384 bytes are then the first try.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  // getpwuid_r returns its error instead of setting errno. ERANGE means that the entry did not
  // fit, so the buffer doubles until it does. The strings of entry lie inside buffer, which must
  // therefore live until pw_dir has been copied.
  while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A user without an entry gives a null found with error 0, which is why ENOENT stands in for the
  // missing error number.
  if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
    throw HierarchicalException(kFolderClass, 2, 1, error != 0 ? error : ENOENT,
                                "No home folder: HOME is not set and the user " +
                                    std::to_string(getuid()) +
                                    " has no home folder in the user database");
  }
  return WithoutTrailingSlashes(entry.pw_dir);
}

std::string UserLibraryFolder() {
  std::string path = AbsolutePathFromEnvironment("XDG_DATA_HOME");
  if (path.empty()) path = KsJoinPath(HomeFolder(), ".local/share");
  return path;
}

// stat follows a symbolic link here, unlike the lstat used on the private folder itself. A false
// result is no failure: TemporaryFolder then falls back to the path under /tmp.
bool RuntimeFolderUsable(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == getuid() && ::access(path.c_str(), W_OK | X_OK) == 0;
}

[[noreturn]] void RefuseUnsafe(const std::string& path, const std::string& reason, int error) {
  throw HierarchicalException(kFolderClass, 3, 1, error,
                              "The private temporary folder \"" + path +
                                  "\" is not safe to use: " + reason +
                                  ". Remove it (or correct it) so that it can be made afresh");
}

// status must come from lstat, or the link test could never be true.
void CheckPrivateFolder(const std::string& path, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) RefuseUnsafe(path, "it is a symbolic link", ELOOP);
  if (!S_ISDIR(status.st_mode)) RefuseUnsafe(path, "it is not a folder", ENOTDIR);
  if (status.st_uid != getuid()) {
    RefuseUnsafe(path,
                 "it belongs to user " + std::to_string(status.st_uid) + ", not to " +
                     std::to_string(getuid()),
                 EPERM);
  }
  // 077 covers the rights of group and others: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes. The owner's own bits are not tested.
  if ((status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
    RefuseUnsafe(path,
                 std::string("its permissions ") + mode + " let other users in (0700 expected)",
                 EPERM);
  }
}

std::string TemporaryFolder(bool create) {
  const std::string runtime = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR");
  const std::string path = RuntimeFolderUsable(runtime)
                               ? KsJoinPath(runtime, "kestrun")
                               : "/tmp/kestrun-" + std::to_string(getuid());
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      throw HierarchicalException(kFolderClass, 3, 2, error,
                                  "Cannot check the private temporary folder \"" + path + "\"");
    }
    // Without create, the path of a missing folder is returned with nothing checked, as there is
    // nothing to check yet.
    if (!create) return path;
    // EEXIST means that someone else made the entry after the lstat above. It is accepted here and
    // then judged like any folder that was found.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      throw HierarchicalException(kFolderClass, 3, 3, errno,
                                  "Cannot create the private temporary folder \"" + path + "\"");
    }
    // The first lstat failed and told nothing about the entry, so status has to be read again.
    if (::lstat(path.c_str(), &status) != 0) {
      throw HierarchicalException(kFolderClass, 3, 2, errno,
                                  "Cannot check the private temporary folder \"" + path + "\"");
    }
    // A restrictive umask may have taken the owner's own rights; a folder we just made
    // and still own is safe to set to exactly 0700. Anything else is checked below.
    if (S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 0777) != 0700) {
      // With a umask of 0277, mkdir leaves 0500 and this restores 0700. The mode in status is
      // updated by hand because CheckPrivateFolder reads status, not the disk.
      if (::chmod(path.c_str(), 0700) == 0) status.st_mode = (status.st_mode & ~07777) | 0700;
    }
  }
  CheckPrivateFolder(path, status);
  return path;
}

}  // namespace

std::string KsStandardFolder(int32_t number, bool create) {
  std::string path;
  uint32_t mode = 0700;
  switch (number) {
    case kKsHomeFolder:
      path = HomeFolder();
      break;
    case kKsUserLibraryFolder:
      path = UserLibraryFolder();
      break;
    case kKsMachineLibraryFolder:
      path = "/var/lib";
      mode = 0755;
      break;
    // Returns at once, since the creation step below would bypass the checks on this folder.
    case kKsTemporaryFolder:
      return TemporaryFolder(create);
    default:
      throw HierarchicalException(kFolderClass, 1, 1, EINVAL,
                                  "There is no standard folder number " + std::to_string(number));
  }
  if (create && !KsIsFolder(path)) KsCreateFolder(path, mode);
  return path;
}

std::string KsProductFolder(bool create) {
  const std::string path =
      KsJoinPath(KsStandardFolder(kKsUserLibraryFolder, create), kKsProductFolderName);
  if (create && !KsIsFolder(path)) KsCreateFolder(path, 0700);
  return path;
}
