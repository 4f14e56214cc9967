// FolderReading: the system calls of a folder walk that resolves no path twice and opens no
// file: a folder opened by descriptor relative to its parent, the names it lists, the facts
// of one entry relative to its folder's descriptor, its extended attributes read without
// following a link, and shell-style name patterns.
//
// Threads: free functions and a move-only handle, any thread; one handle is not shared
// between threads.
//
// Failures throw HierarchicalException class "file" (FileErrors.h): what 10 list folder
// (when 1 open, 2 read) and what 3 file information (when 6), errno the error, the path in
// the name. A refusal for want of permission carries EACCES or EPERM (KsIsPermissionRefusal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

// An open folder: what its entries are looked up relative to.
class KsFolder {
 public:
  KsFolder() = default;
  explicit KsFolder(UniqueFd fd) : mFd(std::move(fd)) {}

  bool IsOpen() const { return mFd.Get() >= 0; }
  int Descriptor() const { return mFd.Get(); }

 private:
  UniqueFd mFd;
};

// Opens the folder name inside parent (an absolute path when parent is not open), never
// through a symbolic link. Throws what 10 (when 1): ENOTDIR for anything that is
// not a folder, ENOENT when it has gone, EACCES when it may not be read.
KsFolder KsOpenFolderAt(const KsFolder& parent, const std::string& name);

// The names in folder, without "." and "..", sorted bytewise. Throws what 10 (when 2).
std::vector<std::string> KsListFolderNames(const KsFolder& folder);

struct KsEntryFacts {
  uint32_t mode = 0;  // type and permission bits, as st_mode
  uint64_t size = 0;
  int64_t modifiedMicroseconds = 0;  // since the Unix epoch, content change
  int64_t changedMicroseconds = 0;   // status (attribute) change
  int64_t bornMicroseconds = 0;      // creation, when hasBirth
  bool hasBirth = false;             // the file system records creation times
  uint64_t device = 0;
  uint64_t inode = 0;
  bool isMountRoot = false;  // the kernel says a mount is rooted here

  bool IsFolder() const;
  bool IsSymbolicLink() const;
  bool IsRegularFile() const;
  bool IsExecutable() const;  // any execute bit
};

// The facts of the entry name in folder (an absolute path when folder is not open), a final
// symbolic link not followed: one statx. False when nothing is there (ENOENT); any other
// refusal throws what 3 (when 6).
bool KsStatEntryAt(const KsFolder& folder, const std::string& name, KsEntryFacts& facts);

// The user extended attribute attribute ("user.xdg.tags") of the entry name in folder, a
// final symbolic link not followed, the entry not opened. False when the entry has no such
// attribute, its file system keeps none, or it is a link (links carry no user attributes);
// other failures throw what 1 (when 6).
bool KsReadUserAttributeAt(const KsFolder& folder, const std::string& name,
                           const std::string& attribute, std::string& value);

// The names of the extended attributes of the entry name in folder, a final symbolic link
// not followed, the entry not opened: one look, so that a walk asks for an attribute only
// where there is one (most entries have none). Empty when the entry has none, its file system
// keeps none, or it is gone; other failures throw what 1 (when 6).
std::vector<std::string> KsListAttributesAt(const KsFolder& folder, const std::string& name);

// Attributes are read with the calls relative to the folder's descriptor (listxattrat,
// getxattrat) while the kernel has them (Linux 6.13 and later); the first ENOSYS turns them
// off for the process and every call then goes through /proc/self/fd/<folder>/<name>.
// Allowing them again only lets them be tried; tests turn them off to check that form.
void KsAllowRelativeAttributeCalls(bool allowed);
bool KsRelativeAttributeCallsAllowed();

// Whether name matches the shell pattern ("*.txt", "[Rr]eport?"); a leading "." needs no
// exact match, "/" is an ordinary character.
bool KsNameMatchesPattern(const std::string& pattern, const std::string& name);
