// The "file" error class of the runtime's file services (FileServices, FileBrowsing,
// CLogFile, StandardFolders, KsFileChangeWatcher, VolumeInfo): the operation that failed
// is the what, its step the when, errno the error, the path is in the name. Callers that
// tell one failure from another compare against these names.
#pragma once

#include <cstdint>

#include "base/HierarchicalException.h"

namespace file_error {

inline constexpr uint32_t kClass = KsClassCode("file");

enum What : int32_t {
  kRead = 1,
  kWrite = 2,
  kInformation = 3,
  kDelete = 4,
  kMove = 5,
  kCreateFolder = 6,
  kUniqueName = 7,
  kReadInteger = 8,
  kWriteInteger = 9,
  kList = 10,
  // The file watcher and the volume query number their failures on their own, over
  // numbers of the operations above; each comes with when 1 (the volume's stat, when 2).
  kWatchStart = 6,
  kWatchWait = 7,
  kVolume = 8,
};

enum When : int32_t {
  kOpen = 1,
  kTransfer = 2,
  kSync = 3,
  kRename = 4,
  kClose = 5,
  kStatus = 6,
  kTooShort = 7,
  kCreate = 8,
  kRemove = 9,
};

}  // namespace file_error
