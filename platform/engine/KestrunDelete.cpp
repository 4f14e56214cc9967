// Kestrun::Delete: removing an index's own files from its package without opening it, so
// that a rebuild starts from an empty index while the caller's files stay.
#include <xapian.h>

#include <memory>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"

namespace {

// The "when" of Delete's errors, next to the core operations' numbers.
constexpr int32_t kWhenDelete = 13;

constexpr const char kKindIndex[] = "Index";

// Takes the database's writer lock, which every read-write open holds for as long as it
// is open (in this process or another): while it is held nobody else can open the index
// for writing, and if somebody holds it the index is in use and must not be deleted.
// Null when the folder holds nothing Xapian can open: a damaged or half-created database,
// which is what a rebuild is for, so it is deleted all the same.
std::unique_ptr<Xapian::WritableDatabase> LockDatabase(const std::string& packagePath,
                                                       const std::string& databasePath) {
  try {
    return std::make_unique<Xapian::WritableDatabase>(
        databasePath, Xapian::DB_BACKEND_GLASS | Xapian::DB_OPEN | Xapian::DB_NO_SYNC);
  } catch (const Xapian::DatabaseLockError& e) {
    throw HierarchicalException(
        Kestrun::kKestClass, Kestrun::kKestLocked, kWhenDelete, 0,
        "the index " + packagePath + " is open for writing and cannot be deleted: " + e.get_msg());
  } catch (const Xapian::Error&) {
    return nullptr;
  }
}

void DeleteFolder(const std::string& path) {
  try {
    KsDeleteTree(path);
  } catch (const HierarchicalException& e) {
    throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestFileError, kWhenDelete,
                                e.First().error, "cannot delete " + path + ": " + e.what());
  }
}

}  // namespace

void Kestrun::Delete(const std::string& packagePath, const std::string& kind, bool, bool) {
  if (packagePath.empty()) {
    // Relative to the working folder this would name files of some other package.
    throw HierarchicalException(kKestClass, kKestInvalidArgument, kWhenDelete, 0,
                                "no package path given to delete");
  }
  if (kind != kKindIndex) {
    throw HierarchicalException(kKestClass, kKestInvalidArgument, kWhenDelete, 0,
                                "unknown kind of files to delete: \"" + kind + "\"");
  }
  if (!KsIsFolder(packagePath)) return;  // no package: nothing to delete

  const std::string databasePath = KsJoinPath(packagePath, kestrun::kDatabaseFolder);
  // Every shard's lock (or the one database's, in an index of older engines): an open for
  // writing holds them all.
  std::vector<std::unique_ptr<Xapian::WritableDatabase>> locks;
  if (KsFileExists(KsJoinPath(databasePath, "iamglass"))) {
    locks.push_back(LockDatabase(packagePath, databasePath));
  } else if (KsIsFolder(databasePath)) {
    std::vector<std::string> names;
    try {
      names = KsListFolder(databasePath);
    } catch (const HierarchicalException& e) {
      throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestFileError, kWhenDelete,
                                  e.First().error, "cannot list " + databasePath + ": " + e.what());
    }
    for (const std::string& name : names) {
      const std::string shard = KsJoinPath(databasePath, name);
      if (KsFileExists(KsJoinPath(shard, "iamglass"))) {
        locks.push_back(LockDatabase(packagePath, shard));
      }
    }
  }

  // Raw copies first: should a later step fail, the old database stays and merely misses
  // some of its own copies, whereas a new index beside old copies would hand out another
  // document's file under a reused id.
  DeleteFolder(KsJoinPath(packagePath, kestrun::kRawFilesFolder));
  DeleteFolder(KsJoinPath(packagePath, kestrun::kTemporaryFolder));
  DeleteFolder(databasePath);
  // Released only now, so nobody opened the index while its files went. The writers have
  // no changes, so closing them writes nothing.
  locks.clear();
}
