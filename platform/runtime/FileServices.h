// File services of the server programs: whole-file reads and atomic writes, folders,
// unique names, sizes and dates, and 16/32-bit integers stored in files.
//
// Threads: free functions, any thread; two threads or processes writing the same file at
// once get one of the two contents whole (atomic write) but no further coordination.
// Paths are UTF-8 texts as the file system takes them; relative paths are relative to the
// process's working folder.
//
// Failures throw HierarchicalException class "file" with the operation as what, the step
// as when, errno as error and the path in the name:
//   what: 1 read file, 2 write file, 3 file information, 4 delete, 5 move, 6 create
//         folder, 7 unique name, 8 read integer, 9 write integer
//   when: 1 open, 2 read or write, 3 sync, 4 rename, 5 close, 6 status, 7 too short,
//         8 create, 9 remove
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/FileErrors.h"  // the names of those numbers

// The whole content of a file.
std::string KsReadFile(const std::string& path);

// Replaces the file at path with bytes so that readers see either the old or the new
// content, never a mix, and a crash leaves one of the two: the bytes go to a new file with
// a unique name in the same folder, are synced to disk and the new file is renamed over
// the target. The file gets exactly mode (umask not applied), so 0600 keeps a secret
// private from the first byte. On any failure the temporary file is removed and the old
// file is untouched. A symbolic link at path is replaced by a regular file, not followed.
void KsWriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode = 0644);

// Whether something exists at path (symbolic links followed: a dangling one counts as
// nothing). Never throws.
bool KsFileExists(const std::string& path);
// Whether path is a folder, or a symbolic link to one. Never throws.
bool KsIsFolder(const std::string& path);

// Deletes a file, a symbolic link (not its target) or an empty folder; false when there
// was nothing to delete.
bool KsDeleteFile(const std::string& path);

// Renames from to to, replacing a file already at to. Both must be on the same file
// system (EXDEV otherwise); from is unchanged when the move fails.
void KsMoveFile(const std::string& from, const std::string& to);

// Creates the folder and any missing parents with mode (umask applied); an existing
// folder is fine, an existing file is not (ENOTDIR).
void KsCreateFolder(const std::string& path, uint32_t mode = 0755);

// The path of a name that does not exist yet in folder: base, "-", eight random letters
// and digits and, unless extension is empty, "." and extension ("Report-Xy3kQ9aB.txt").
// The name is not reserved: use KsCreateUniqueFile when another process may race.
std::string KsUniqueFileName(const std::string& folder, const std::string& base,
                             const std::string& extension);
// The same, but creates the file, empty, with mode (exclusively: never an existing file or
// link), and returns its path.
std::string KsCreateUniqueFile(const std::string& folder, const std::string& base,
                               const std::string& extension, uint32_t mode = 0600);

uint64_t KsFileSize(const std::string& path);
// Seconds since the Unix epoch, the scale of CDateTime::CurrentSeconds.
int64_t KsFileModificationTime(const std::string& path);

// Big-endian integers at offset in a file. A read of a file that ends before the integer
// does throws (when 7, error ENODATA). A write creates a missing file (mode 0644), never
// truncates and puts the bytes with a single write, so a reader that waits for the file
// to become non-empty sees the whole value.
uint16_t KsReadFileUInt16(const std::string& path, uint64_t offset = 0);
uint32_t KsReadFileUInt32(const std::string& path, uint64_t offset = 0);
void KsWriteFileUInt16(const std::string& path, uint16_t value, uint64_t offset = 0);
void KsWriteFileUInt32(const std::string& path, uint32_t value, uint64_t offset = 0);

// Whether a and b lie on the same file system (the same device): each path stands for its
// nearest existing parent when it does not exist yet, so a package not yet created is on
// the volume that will hold it. False when either has no existing parent that can be
// examined. Never throws.
bool KsSameVolume(const std::string& a, const std::string& b);

// path and name joined by one "/".
std::string KsJoinPath(const std::string& folder, const std::string& name);
// The folder part of path: "a/b" for "a/b/c", "/" for "/c", "." for "c".
std::string KsParentFolder(const std::string& path);
