// Administration commands run on the indexer thread, and the two snapshots (index status,
// index settings) that query connections answer from without waiting for that thread.
//
// The indexer thread builds and publishes the snapshots; connection threads only copy or
// replace them, each under its own mutex, so neither snapshot is ever read half-built.
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"

namespace {

// Bit of the log's category word that enables the progress line.
constexpr uint32_t kLogCategoryProgress = 1u << 2;
// The progress line is repeated at most this often while nothing changes.
constexpr int64_t kProgressLogIntervalSeconds = 30;
// A document still first in the extraction queue after this long is flagged in the
// progress line: an extractor may hang on it.
constexpr int64_t kHangSeconds = 10;

const char* StatusName(int32_t status) {
  switch (status) {
    case 0: return "disconnected";
    case 1: return "disk full";
    case 100: return "idle";
    case 200: return "crawling";
    case 201: return "indexing";
    case 202: return "updating";
    case 203: return "committing";
    default: return "?";
  }
}

const char* TaskName(int32_t task) {
  switch (task) {
    case 0: return "none";
    case 1: return "sorting";
    case 2: return "committing";
    default: return "?";
  }
}

// Seconds left in the current phase, from the share of its items done so far and the time
// it has taken; -1 when there is no estimate yet. Early in a phase (under 10 s and under
// 1 % done) a figure would mostly be noise.
long EstimateSecondsRemaining(int32_t done, int32_t total, int32_t base, int64_t elapsed) {
  if (base >= total) return -1;
  const float share = float(int64_t(done) - base) / float(int64_t(total) - base);
  if (!(share > 0.0f) || !(elapsed > 9 || share >= 0.01f)) return -1;
  if (share >= 1.0f) return 0;
  const double estimate = (1.0 - double(share)) * (double(elapsed) / double(share)) + 0.5;
  const long seconds = long(estimate);
  return seconds >= 0 ? seconds : -1;
}

// Frees a standalone tree unless it is released to the caller.
class TreeHolder {
 public:
  explicit TreeHolder(mxml_node_t* tree) : mTree(tree) {}
  ~TreeHolder() { XMLHelper::FreeTree(mTree); }
  TreeHolder(const TreeHolder&) = delete;
  TreeHolder& operator=(const TreeHolder&) = delete;
  mxml_node_t* Get() const { return mTree; }
  mxml_node_t* Release() {
    mxml_node_t* tree = mTree;
    mTree = nullptr;
    return tree;
  }

 private:
  mxml_node_t* mTree;
};

// Stores tree as the snapshot under mutex and frees the one it replaces.
void ReplaceSnapshot(CMutex& mutex, mxml_node_t*& snapshot, mxml_node_t* tree) {
  mxml_node_t* old = nullptr;
  {
    StMutexLocker locker(&mutex);
    old = snapshot;
    snapshot = tree;
  }
  XMLHelper::FreeTree(old);
}

}  // namespace

void Indexer::HandleAdmin(IndexerAction::Action& action, std::string& name,
                          bool& continueFlag) {
  continueFlag = true;
  const std::string command(XMLHelper::GetElementName(action.node));
  name = "kActionAdminCommand " + command;

  if (command == "Quit") {
    mQuit = true;
  } else if (command == "GetIndexStatus") {
    // The connection has answered from the snapshot already; this only refreshes it.
    PrepareGetStatus(0);
  }
  // The other commands, their "Tag" and their replies come with the query connections
  // that send them; until those exist nothing else reaches this point, and a command of
  // another name does nothing.
}

mxml_node_t* Indexer::DoGetStatus(int32_t task) {
  const int64_t now = CDateTime::CurrentSeconds();
  TreeHolder holder(XMLHelper::AddElement(nullptr, "IndexStatus"));
  mxml_node_t* status = holder.Get();
  const bool working = mStatus == 201 || mStatus == 202;
  const bool crawling = mStatus >= 200 && mStatus <= 202;

  XMLHelper::AddInt(status, "Status", mStatus);
  XMLHelper::AddInt(status, "Task", task);

  long remaining = -1;
  if (working) {
    XMLHelper::AddInt(status, "ItemsDone", mItemsDone);
    XMLHelper::AddInt(status, "ItemsTotal", mItemsTotal);
    remaining = EstimateSecondsRemaining(mItemsDone, mItemsTotal, mItemsDoneAtProgressStart,
                                         now - mPhaseStartTime);
    if (remaining >= 0) XMLHelper::AddInt64(status, "TimeRemaining", remaining);
  }
  if (mStatus == 100 && mBlacklistUpdated) {
    XMLHelper::AddBool(status, "BlacklistUpdated", true);
    mBlacklistUpdated = false;  // reported once
  }
  if (mStatus == 200) {
    XMLHelper::AddInt(status, "ItemsDone", mItemsDone);
    XMLHelper::AddInt(status, "ItemsNextPhase", mItemsNextPhase);
  }
  // The first document waiting for an extractor: the extraction queue and the
  // document-data records it holds come with the indexing pipeline, and with them
  // "NextExtracted" and the path of the progress line below.
  const std::string nextExtracted;
  if (crawling) XMLHelper::AddString(status, "LastCrawled", mLastCrawled);

  XMLHelper::AddBool(status, "OrphanFilesNotPruned", mOrphanFilesNotPruned);
  XMLHelper::AddDateTime(status, "FirstUpdateDate", mFirstUpdateStopDate);
  XMLHelper::AddDateTime(status, "LastUpdateDate", mLastUpdateStopDate);

  // Before the index is open there is nothing to count yet; a status must still be
  // answerable then.
  KestrunInformation information;
  if (mEngine) mEngine->GetInformation(information);
  XMLHelper::AddInt64(status, "DocumentCount",
                      information.documents - information.obsoleteDocuments);
  XMLHelper::AddInt64(status, "IndexSizeKB", information.indexSize / 1024);
  XMLHelper::AddInt64(status, "IndexCompactSizeKB", information.compactIndexSize / 1024);
  XMLHelper::AddInt64(status, "IndexContentsSizeKB", information.contentsSize / 1024);
  XMLHelper::AddInt64(status, "IndexRawFilesSizeKB", information.rawFilesSize / 1024);
  XMLHelper::AddInt(status, "ArchiveStatus", information.archiveStatus);
  XMLHelper::AddInt(status, "CompactStatus", information.compactStatus);
  XMLHelper::AddDateTime(status, "LastArchiveDate", int64_t(information.lastArchiveDate));
  XMLHelper::AddInt64(status, "CurrentArchiveSizeKB", information.currentArchiveSize / 1024);
  XMLHelper::AddInt64(status, "MissingDiskSpaceForCompact",
                      information.missingDiskSpaceForCompact / 1024);
  XMLHelper::AddUInt(status, "SanityFlags", information.sanityFlags);

  mxml_node_t* paths = XMLHelper::AddElement(status, "PathsHavingPrivilegeError");
  for (const std::string& path : mPathsHavingPrivilegeError) {
    XMLHelper::AddString(paths, "Path", path);
  }

  XMLHelper::AddConditionalInt(status, "ArchiveUploadStatus", mArchiveUploaderStatus);
  XMLHelper::AddConditionalInt(status, "ArchiveUploaderErrorKind", mArchiveUploaderErrorKind);
  XMLHelper::AddConditionalInt(status, "ArchiveUploaderLibcurlError",
                               mArchiveUploaderLibcurlError);
  XMLHelper::AddConditionalString(status, "ArchiveUploaderLibcurlErrorDescription",
                                  mArchiveUploaderLibcurlErrorDescription);
  XMLHelper::AddConditionalInt64(status, "ArchiveUploaderBytesDone", mArchiveBytesDone);
  XMLHelper::AddConditionalInt64(status, "ArchiveUploaderBytesTotal", mArchiveBytesTotal);

  if (mLog && (mLog->GetCategory() & kLogCategoryProgress) != 0) {
    const bool unchanged = mStatus == mLastLoggedStatus && task == mLastLoggedTask;
    if (!(unchanged && (now < mNextProgressLogTime || mStatus == 100))) {
      mLastLoggedStatus = mStatus;
      mLastLoggedTask = task;
      std::string detail;
      std::string hang;
      std::string path;
      if (working) {
        char text[96];
        std::snprintf(text, sizeof text, ", %d of %d, remaining %ld s, ", int(mItemsDone),
                      int(mItemsTotal), remaining);
        detail = text;
        path = nextExtracted;
        if (path != mLastNextExtractedPath) {
          mLastNextExtractedPath = path;
          mLastNextExtractedChange = now;
        }
        if (!path.empty() && now - mLastNextExtractedChange > kHangSeconds) hang = "[HANG] ";
      } else if (mStatus == 200) {
        detail = ", count=" + std::to_string(mItemsDone);
      }
      mLog->TimedLog("Progress: status=%s, task=%s%s%s%s\n", StatusName(mStatus),
                     TaskName(task), detail.c_str(), hang.c_str(), path.c_str());
      mNextProgressLogTime = now + kProgressLogIntervalSeconds;
    }
  }
  return holder.Release();
}

void Indexer::PrepareGetStatus(int32_t task) {
  ReplaceSnapshot(mStatusMutex, mStatusSnapshot, DoGetStatus(task));
}

mxml_node_t* Indexer::CopyStatusNode() {
  StMutexLocker locker(&mStatusMutex);
  if (mStatusSnapshot) return XMLHelper::DuplicateTree(mStatusSnapshot);
  return XMLHelper::AddElement(nullptr, "IndexStatus");
}

void Indexer::PrepareGetSettings() {
  UpdateSettingsKSDefs(mSettings);
  CleanupDuplicateKSDefs(mSettings);
  // The snapshot lists every valid definition location, enabled or not; the live settings
  // keep only the enabled ones, which are what the indexer crawls and saves.
  TreeHolder exported(ExportSettings(mSettings, false));
  RemoveDisabledKSDefs(mSettings);
  ReplaceSnapshot(mSettingsMutex, mSettingsSnapshot, exported.Release());
}

mxml_node_t* Indexer::CopySettingsNode(bool secure) {
  mxml_node_t* copy = nullptr;
  {
    StMutexLocker locker(&mSettingsMutex);
    copy = mSettingsSnapshot ? XMLHelper::DuplicateTree(mSettingsSnapshot)
                             : XMLHelper::AddElement(nullptr, "IndexSettings");
  }
  if (!secure) {
    // A connection that is neither TLS nor local never gets the archive password in a form
    // it could decrypt with the shared key.
    TreeHolder holder(copy);
    RemoveSettingsSecrets(copy);
    copy = holder.Release();
  }
  return copy;
}

void Indexer::ReplaceSettingsNodeByCopy(mxml_node_t* element) {
  // A "SetSettings" command carries the settings as its "IndexSettings" child. Storing that
  // child keeps the snapshot in one form whoever writes it, so a "GetSettings" answered
  // before the command has been applied already carries the new settings, and the secrets
  // of an insecure copy are found where they always are. A command without settings
  // leaves the snapshot as it is: it will change nothing.
  mxml_node_t* settings = nullptr;
  if (XMLHelper::GetElementName(element) == "IndexSettings") {
    settings = element;
  } else {
    settings = XMLHelper::GetElement(element, "IndexSettings");
  }
  if (!settings) return;
  ReplaceSnapshot(mSettingsMutex, mSettingsSnapshot, XMLHelper::DuplicateTree(settings));
}
