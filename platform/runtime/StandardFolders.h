// Standard folders of the server programs, by the numbers the programs ask for them:
//   1  home: $HOME, or the user's passwd entry when HOME is unset or empty
//   4  the user's Library folder: $XDG_DATA_HOME, or ~/.local/share when that is unset or
//      not an absolute path
//   10 the machine's Library folder: /var/lib
//   11 the temporary folder for files handed between processes: a folder private to the
//      user, "$XDG_RUNTIME_DIR/kestrun" when XDG_RUNTIME_DIR is an absolute path to a
//      folder of the user's that the user may write, else "/tmp/kestrun-<uid>"
// The environment is read on every call. Paths come without a trailing "/".
//
// Threads: free functions, any thread (the environment must not change meanwhile).
// Failures throw HierarchicalException "fold" (what 1 unknown number, 2 no home folder,
// 3 unsafe temporary folder); failures to create a folder throw "file" what 6.
#pragma once

#include <cstdint>
#include <string>

enum KsStandardFolderNumber : int32_t {
  kKsHomeFolder = 1,
  kKsUserLibraryFolder = 4,
  kKsMachineLibraryFolder = 10,
  kKsTemporaryFolder = 11,
};

// The folder's path. With create, a missing folder is made (with its parents; mode 0700
// for the user's folders). Folder 11 is checked on every call that finds it, created or
// not: it must be a real folder (no symbolic link) owned by the user with no permission
// for group or others (0700); otherwise the call throws "fold" what 3 rather than hand
// out a folder another user could read or plant files in. A new folder 11 gets mode 0700.
std::string KsStandardFolder(int32_t number, bool create);

// The product folder "Kestrun Server" inside the user's Library folder (4), where the
// settings, the daemon log and the default index live; create as above (mode 0700).
inline constexpr const char kKsProductFolderName[] = "Kestrun Server";
std::string KsProductFolder(bool create);
