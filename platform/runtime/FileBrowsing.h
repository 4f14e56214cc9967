// FileBrowsing: what an administrator needs to look at and change files on the server:
// the kind of an item without following a final symbolic link (a disk image too), folder listings,
// the machine's mounted volumes, whole-tree deletes, moves and creates that never replace an
// existing item, resolved paths and the end of a file.
//
// Threads: free functions, any thread. Paths are UTF-8 texts as the file system takes
// them; relative paths are relative to the process's working folder.
//
// Failures throw HierarchicalException class "file", numbered as in FileServices.h (what
// 1 read file, 2 write file, 3 file information, 4 delete, 5 move), with one number of
// its own: what 10 list folder (when 1 open, 2 read). errno is the error, the path is in
// the name. A refusal for want of permission carries EACCES or EPERM.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/FileErrors.h"

class HierarchicalException;

inline constexpr int32_t kKsListFolderFailure = file_error::kList;

// Whether the innermost level of a failure is a file-services refusal for want of
// permission (EACCES or EPERM), which more privileges would overcome.
bool KsIsPermissionRefusal(const HierarchicalException& failure);

struct KsPathFacts {
  bool exists = false;          // something is there; a dangling symbolic link counts
  bool isFolder = false;        // a folder, or a symbolic link to one
  bool isRegularFile = false;   // a regular file, or a symbolic link to one
  bool isSymbolicLink = false;  // the item itself is a symbolic link
  bool isDiskImage = false;     // a regular file whose name says disk image (KsIsDiskImageName)
};

// Whether a file name (the last component of a path) is that of a disk image: it ends in
// ".dmg", ".iso" or ".img" in any case, with something before it.
bool KsIsDiskImageName(std::string_view name);

// The facts of the item at path. Nothing there (ENOENT, ENOTDIR) is no failure; any
// other refusal throws what 3 (when 6), e.g. EACCES for an item in a folder the process
// may not search.
KsPathFacts KsDescribePath(const std::string& path);

// Opens the folder and reads its first entry, which is what it takes to know that the
// folder may be listed. Throws what 10.
void KsProbeFolderListing(const std::string& path);

// The names in the folder, without "." and "..", sorted bytewise so that listings are
// stable. Throws what 10.
std::vector<std::string> KsListFolder(const std::string& path);

// The mount points of the machine's storage, in mount-table order, each once: the mounts
// of /proc/self/mounts whose file system holds files (kernel interfaces such as proc,
// sysfs, cgroup, devpts and memory-only tmpfs are left out) and whose mount point is a
// folder. Throws what 1 when the table cannot be read.
std::vector<std::string> KsListMountPoints();
// The same selection from the text of a mount table (one "device point type options
// dump pass" line per mount, with octal escapes such as "\040" for a space); for tests.
std::vector<std::string> KsMountPointsFromTable(std::string_view table);

// Deletes the item at path, a folder with everything inside it. Symbolic links inside are
// deleted, never followed. Nothing there is no failure (false). Throws what 4 (when 9)
// when something could not be deleted; what was deleted before stays deleted.
bool KsDeleteTree(const std::string& path);

// Renames from to to unless something (a dangling symbolic link included) is at to:
// false then, and nothing moves. Both must be on the same file system (EXDEV otherwise).
// Throws what 5 (when 4).
bool KsMoveNoReplace(const std::string& from, const std::string& to);

// Creates a file at path holding bytes, unless something is already there (false then,
// nothing changes). The bytes go to a temporary file in the same folder first, so a
// failure never leaves a partial file at path. The file gets exactly mode. Throws what 2.
bool KsCreateFileNoReplace(const std::string& path, std::string_view bytes, uint32_t mode = 0644);

// The permission bits of the item at path (a final symbolic link followed), or fallback
// when it cannot be read. Never throws.
uint32_t KsPermissionsOf(const std::string& path, uint32_t fallback);

// The absolute path of path with every symbolic link, "." and ".." resolved; false when
// it cannot be resolved (nothing there, no permission). Never throws.
bool KsResolvePath(const std::string& path, std::string& resolved);

// Whether resolvedPath is resolvedFolder or lies under it; both already resolved.
bool KsPathIsInside(const std::string& resolvedPath, const std::string& resolvedFolder);

// Whether path (a final symbolic link followed) is a regular file that this process may
// open for reading now: what a program started by it to read the file needs. Never throws.
bool KsIsReadableRegularFile(const std::string& path);

// The size of the regular file at path and at most its last maxBytes bytes. A final
// symbolic link is not followed (ELOOP), and anything but a regular file is refused
// (EINVAL). Throws what 1.
std::string KsReadFileTail(const std::string& path, uint64_t maxBytes, uint64_t& size);
