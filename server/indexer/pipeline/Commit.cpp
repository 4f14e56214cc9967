// The commit of the index's pending changes, as the crawl's end and the periodic commit
// make it: administrators see "committing" meanwhile, and a full disk becomes the
// indexer's disk-full state instead of a failure.
//
// Threads: the indexer thread only; the status snapshot is replaced under its mutex.
#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"

namespace {

constexpr int32_t kTaskNone = 0;
constexpr int32_t kTaskCommitting = 2;

}  // namespace

bool Indexer::Commit() {
  PrepareGetStatus(kTaskCommitting);
  try {
    if (mEngine) mEngine->CommitIndex(0);
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    if (!failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestDiskFullInCommit)) throw;
    // The engine has dropped what was pending; the main loop refreshes the status.
    CheckAvailbleDiskSpace(true, true);
    return false;
  }
  PrepareGetStatus(kTaskNone);
  return true;
}
