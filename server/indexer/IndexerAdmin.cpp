// Administration commands run on the indexer thread, and the two snapshots (index status,
// index settings) that query connections answer from without waiting for that thread.
//
// The indexer thread builds and publishes the snapshots; connection threads only copy or
// replace them, each under its own mutex, so neither snapshot is ever read half-built.
// Commands are answered from this thread through SendReply only, so a reply for a
// connection that has gone meanwhile is dropped rather than sent.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/query/QueryProtocol.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace Q = KestrunQueryProtocol;

// The progress line is repeated at most this often while nothing changes.
constexpr int64_t kProgressLogIntervalSeconds = 30;
// A document still first in the extraction queue after this long is flagged in the
// progress line: an extractor may hang on it.
constexpr int64_t kHangSeconds = 10;

const char* StatusName(int32_t status) {
  switch (status) {
    case 0:
      return "disconnected";
    case 1:
      return "disk full";
    case 100:
      return "idle";
    case 200:
      return "crawling";
    case 201:
      return "indexing";
    case 202:
      return "updating";
    case 203:
      return "committing";
    default:
      return "?";
  }
}

const char* TaskName(int32_t task) {
  switch (task) {
    case 0:
      return "none";
    case 1:
      return "sorting";
    case 2:
      return "committing";
    default:
      return "?";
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

// Stores tree as the snapshot under mutex; the one it replaces is freed after the mutex is
// given back, so that connection threads copying a snapshot wait only for the swap.
void ReplaceSnapshot(CMutex& mutex, XMLTree& snapshot, XMLTree tree) {
  StMutexLocker locker(&mutex);
  snapshot.swap(tree);
  locker.Unlock();
}  // tree, now the old snapshot, is freed here

// Crawler flags of the invisible items a single-path update includes: the default, and the
// one that the older "IndexInvisible" boolean stands for when true.
constexpr int32_t kInvisibleFlagsDefault = 2;
constexpr int32_t kInvisibleFlagsAll = 31;

// The reply to one command: "KestrunAdminResult" > "Result" {Tag when the command had one,
// Success}.
XMLTree BuildAdminResult(bool hasTag, int32_t tag, bool success) {
  XMLTree root(XMLHelper::AddElement(nullptr, Q::adminResult));
  mxml_node_t* result = XMLHelper::AddElement(root.get(), Q::result);
  if (hasTag) XMLHelper::AddInt(result, Q::tag, tag);
  XMLHelper::AddBool(result, Q::success, success);
  return root;
}

// A file-type mask, written as signed or unsigned: clients send all bits as -1 or as
// 4294967295, and both mean the same mask.
uint32_t ReadFileKinds(mxml_node_t* command) {
  int32_t signedKinds = -1;
  if (XMLHelper::GetInt(command, Q::updatePathFileKinds, signedKinds)) return uint32_t(signedKinds);
  uint32_t kinds = 0xFFFFFFFF;
  XMLHelper::GetUInt(command, Q::updatePathFileKinds, kinds);
  return kinds;
}

// Whether the two versions of a location crawl the same files: the same folder and pattern
// lists (exact texts, same order) and the same options.
bool SameCrawl(const IndexedLocation& a, const IndexedLocation& b) {
  return a.OnlyIndexInsideFolderPatterns == b.OnlyIndexInsideFolderPatterns &&
         a.OnlyIndexFilePatterns == b.OnlyIndexFilePatterns &&
         a.IgnoredFolders == b.IgnoredFolders && a.FileTypes == b.FileTypes &&
         a.IndexInvisibleFlags == b.IndexInvisibleFlags &&
         a.OnlyIndexFilenameWhenIndexingContent == b.OnlyIndexFilenameWhenIndexingContent;
}

const IndexedLocation* FindSameLocation(const std::vector<IndexedLocation>& locations,
                                        const IndexedLocation& location) {
  for (const IndexedLocation& candidate : locations) {
    if (IndexSettingsXML::IdenticalLocationSignatures(candidate, location)) return &candidate;
  }
  return nullptr;
}

// The "UpdatePath" command: one crawl step for the path between a start marker and an end
// marker that names the path, so that the update prunes only under it.
void UpdatePath(Indexer& indexer, mxml_node_t* command) {
  std::u16string path;
  // Without a path (or with an empty one) there is nothing to update; the command is
  // still answered as done.
  if (!XMLHelper::GetString16(command, Q::updatePathPath, path) || path.empty()) return;

  const uint32_t fileKinds = ReadFileKinds(command);
  int32_t invisibleFlags = kInvisibleFlagsDefault;
  if (!XMLHelper::GetInt(command, Q::updatePathInvisibleFlags, invisibleFlags)) {
    bool invisible = false;
    invisibleFlags = XMLHelper::GetBool(command, Q::updatePathInvisible, invisible) && invisible
                         ? kInvisibleFlagsAll
                         : kInvisibleFlagsDefault;
  }
  bool nameOnly = false;
  XMLHelper::GetConditionalBool(command, Q::updatePathNameOnly, nameOnly);

  indexer.mCrawlerQueue.push_back(CrawlerQueueElem());  // a start marker
  const size_t lengthBefore = indexer.mCrawlerQueue.size();

  IndexedLocation location;
  IndexSettingsXML::LocationForPath(path, fileKinds, invisibleFlags, nameOnly, location);
  IndexSettingsXML::ReadStringArrayFromNode(command, Q::updatePathIgnoredFolders,
                                            Q::updatePathIgnoredFolder, location.IgnoredFolders);
  indexer.QueueCrawlerSession(location, CrawlerProtocol::kPathFlagsSinglePath, kPhaseUpdate,
                              std::u16string(), 0, true);

  if (indexer.mCrawlerQueue.size() > lengthBefore) {
    // The end of an update of this path alone.
    CrawlerQueueElem marker;
    marker.kind = CrawlerQueueElem::kEndMarker;
    marker.markerPath = path;
    indexer.mCrawlerQueue.push_back(std::move(marker));
  } else {
    // Nothing was queued (the same step waits already): a lone start marker would start
    // an update that crawls nothing.
    indexer.mCrawlerQueue.pop_back();
  }
}

// The settings as the snapshot shows them: every valid definition location, enabled or
// not, merged into settings first.
XMLTree ExportForSnapshot(Indexer& indexer, IndexSettings& settings) {
  indexer.UpdateSettingsKSDefs(settings);
  Indexer::CleanupDuplicateKSDefs(settings);
  return IndexSettingsXML::ExportSettings(settings, false);
}

// Puts the live settings back as the snapshot without changing them: the connection that
// sent a SetSettings published the request's settings ahead of it, and a refused request
// must not stay visible as if it had been applied.
void RestoreSettingsSnapshot(Indexer& indexer) {
  IndexSettings settings = indexer.mSettings;
  ReplaceSnapshot(indexer.mSettingsMutex, indexer.mSettingsSnapshot,
                  ExportForSnapshot(indexer, settings));
}

}  // namespace

void Indexer::HandleAdmin(IndexerAction::Action& action, std::string& name, bool& continueFlag) {
  continueFlag = true;
  mxml_node_t* command = action.node.get();
  const std::string commandName(XMLHelper::GetElementName(command));
  name = "kActionAdminCommand " + commandName;
  int32_t tag = 0;
  const bool hasTag = XMLHelper::GetInt(command, Q::tag, tag);

  if (commandName == Q::quit) {
    mQuit = true;
    return;
  }
  if (commandName == Q::getIndexStatus) {
    // The connection has answered from the snapshot already; this only refreshes it.
    PrepareGetStatus(0);
    return;
  }

  // The garbage search reads every content word of the index: the turn ends after it, so
  // that the actions waiting behind it are not held up by more commands.
  if (commandName == Q::findGarbageDocuments) continueFlag = false;

  bool success = true;
  XMLTree extra;
  try {
    DispatchAdminCommand(commandName, command, success, extra);
  } catch (...) {
    // A command that fails (a settings document whose archive password does not decrypt,
    // a Config that cannot be written) is answered as failed like any refusal; the client
    // would otherwise wait for a reply that never comes. The log says why.
    LogException(CurrentHierarchicalException(), name.c_str());
    success = false;
  }

  // A command nobody waits for still runs; it just has no one to answer.
  if (action.receiver) {
    XMLTree reply = BuildAdminResult(hasTag, tag, success);
    if (success && extra) {
      XMLHelper::AdoptElement(XMLHelper::GetElement(reply.get(), Q::result), extra.release());
    }
    SendReply(action.receiver, std::move(reply), action.receiverSerial);
  }
}

void Indexer::DispatchAdminCommand(const std::string& commandName, mxml_node_t* command,
                                   bool& success, XMLTree& extra) {
  if (commandName == Q::updateIndex) {
    HandleUpdate(false);
  } else if (commandName == Q::abortUpdate) {
    if (mLog) mLog->TimedLog("Update aborted; abort indexing\n");
    AbortAndRemoveAllLocationsFromQueue();
  } else if (commandName == Q::compactIndex) {
    // Without an open index there is nothing to compact; saying it was done would be false.
    // The engine refuses a compaction while an archive runs, on a full disk or an index
    // open for reading only: the administrator still gets the answer, and the log why.
    success = false;
    if (mEngine) {
      try {
        mEngine->Compact();
        success = true;
      } catch (...) {
        // A refused compaction, whatever the engine throws, is a failed answer, not a
        // failed command.
        LogException(CurrentHierarchicalException(), "CompactIndex");
      }
    }
  } else if (commandName == Q::archiveIndex) {
    // Answered true only when the engine took the archive on; the follow-up comes once it
    // reports the archive complete.
    success = HandleArchive();
  } else if (commandName == Q::abortArchive) {
    success = false;
    if (mEngine) {
      // Returns once the archive worker has stopped: an archive it had not finished leaves
      // nothing behind, so the catalogue lists what is there now.
      mEngine->AbortArchive();
      if (!mSettings.ArchivePath.empty()) UpdateCatalog(mSettings.ArchivePath);
      success = true;
    }
  } else if (commandName == Q::resetPathsHavingPrivilegeError) {
    HandleResetPathsHavingPrivilegeError();
  } else if (commandName == Q::setSettings) {
    success = HandleSetSettings(command);
  } else if (commandName == Q::updatePath) {
    UpdatePath(*this, command);
  } else if (commandName == Q::findGarbageDocuments) {
    // Without an open index there is no list to give; an empty one would say the index is
    // clean.
    success = false;
    if (mEngine) {
      int32_t tag = 0;
      int32_t uniqueWordsCount = 0;  // the engine's own default
      XMLHelper::GetConditionalInt(command, Q::tag, tag);
      XMLHelper::GetConditionalInt(command, Q::garbageUniqueWordsCount, uniqueWordsCount);
      extra = FindGarbageDocuments(tag, uniqueWordsCount);
      success = true;
    }
  } else {
    success = false;
  }
}

XMLTree Indexer::FindGarbageDocuments(int32_t tag, int32_t uniqueWordsCount) {
  std::vector<std::pair<int32_t, float>> documents;
  mEngine->FindGarbageDocuments(uniqueWordsCount, documents);

  XMLTree list(XMLHelper::AddElement(nullptr, Q::garbageDocuments));
  XMLHelper::AddInt(list.get(), Q::tag, tag);
  // Room for the mark of a cut list is kept from the start: the list with it must fit too.
  XMLTree mark(XMLHelper::AddElement(nullptr, Q::garbageDocuments));
  XMLHelper::AddBool(mark.get(), Q::garbageTruncated, true);
  int64_t bytes =
      int64_t(XMLHelper::SaveCompactText(list.get()).size()) +
      int64_t(XMLHelper::SaveCompactText(XMLHelper::GetFirstChildElement(mark.get())).size());
  int32_t listed = 0;
  std::string record;
  for (const auto& [id, factor] : documents) {
    if (listed >= mMaxGarbageDocuments) {
      XMLHelper::AddBool(list.get(), Q::garbageTruncated, true);
      break;
    }
    try {
      record.resize(size_t(std::max(mEngine->GetDocDataLength(id), 0)));
      record.resize(size_t(mEngine->GetDocData(id, record.data(), int32_t(record.size()))));
    } catch (const HierarchicalException& failure) {
      // A document removed since the engine made its list has no path left to report.
      if (failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestNoSuchDocument)) continue;
      throw;
    }
    const DocDataRecord::View view = DecodeDocData(record.data(), int32_t(record.size()));
    // Each pair is measured as the message will carry it: a list that would pass the message
    // limit stops here rather than fail to be sent at all.
    XMLTree scratch(XMLHelper::AddElement(nullptr, Q::garbageDocuments));
    XMLHelper::AddString(scratch.get(), Q::garbagePath, view.path.data());
    XMLHelper::AddFloat(scratch.get(), Q::garbageFactor, factor);
    int64_t pairBytes = 0;
    for (mxml_node_t* child = XMLHelper::GetFirstChildElement(scratch.get()); child;
         child = XMLHelper::GetNextSiblingElement(child)) {
      pairBytes += int64_t(XMLHelper::SaveCompactText(child).size());
    }
    if (bytes + pairBytes > mMaxGarbageReplyBytes) {
      XMLHelper::AddBool(list.get(), Q::garbageTruncated, true);
      break;
    }
    while (mxml_node_t* child = XMLHelper::GetFirstChildElement(scratch.get())) {
      XMLHelper::AdoptElement(list.get(), XMLHelper::DetachElement(child));
    }
    bytes += pairBytes;
    ++listed;
  }
  return list;
}

bool Indexer::HandleSetSettings(mxml_node_t* element) {
  // The request is read into a copy: the import changes its target field by field, so a
  // request that turns out to carry no location list, or fails half-way (a password that
  // does not decrypt), leaves the live settings exactly as they were.
  IndexSettings requested = mSettings;
  bool complete = false;
  try {
    complete = IndexSettingsXML::ImportSettings(element, requested);
  } catch (...) {
    // A request that fails in any way must not stay published as if it were applied.
    RestoreSettingsSnapshot(*this);
    throw;
  }
  if (!complete) {
    RestoreSettingsSnapshot(*this);
    return false;
  }
  IndexSettings old = std::move(mSettings);
  mSettings = std::move(requested);

  RemoveDisabledKSDefs(mSettings);
  WriteConfigFile(true);

  bool changed = false;
  bool queuedOne = false;
  auto queue = [this, &queuedOne](const IndexedLocation& location) {
    AbortAndRemoveLocationFromQueue(location);
    const size_t lengthBefore = mCrawlerQueue.size();
    QueueCrawlerSession(location, CrawlerProtocol::kPathFlagsFullLocation, kPhaseFileNames,
                        std::u16string(), 0, !queuedOne);
    if (mCrawlerQueue.size() > lengthBefore) queuedOne = true;
  };

  for (IndexedLocation& location : mSettings.IndexedLocations) {
    const IndexedLocation* previous = FindSameLocation(old.IndexedLocations, location);
    if (!previous) {
      if (location.Enabled) queue(location);
      continue;
    }
    location.LastIndexedFileTypes = previous->LastIndexedFileTypes;
    if (previous->Enabled) {
      if (!location.Enabled || !SameCrawl(*previous, location)) {
        changed = true;
        AbortAndRemoveLocationFromQueue(location);
      }
    } else if (location.Enabled) {
      queue(location);
    }
  }
  for (const IndexedLocation& location : old.IndexedLocations) {
    if (location.Enabled && !FindSameLocation(mSettings.IndexedLocations, location)) {
      changed = true;
      AbortAndRemoveLocationFromQueue(location);
    }
  }

  if (changed) {
    if (mLog) mLog->TimedLog("Settings changed; abort indexing\n");
    AbortAndRemoveAllLocationsFromQueue();
    HandleUpdate(false);
  }
  WriteConfigFile(true);
  PrepareGetSettings();
  return true;
}

void Indexer::HandleResetPathsHavingPrivilegeError() {
  mPathsHavingPrivilegeError.clear();
  WriteConfigFile(true);
}

mxml_node_t* Indexer::DoGetStatus(int32_t task) {
  const int64_t now = CDateTime::CurrentSeconds();
  XMLTree holder(XMLHelper::AddElement(nullptr, Q::indexStatus));
  mxml_node_t* status = holder.get();
  const bool working = mStatus == 201 || mStatus == 202;
  const bool crawling = mStatus >= 200 && mStatus <= 202;

  XMLHelper::AddInt(status, "Status", mStatus);
  XMLHelper::AddInt(status, "Task", task);

  long remaining = -1;
  if (working) {
    XMLHelper::AddInt(status, "ItemsDone", mProgress.itemsDone);
    XMLHelper::AddInt(status, "ItemsTotal", mProgress.itemsTotal);
    remaining = EstimateSecondsRemaining(mProgress.itemsDone, mProgress.itemsTotal,
                                         mProgress.itemsDoneAtStart, now - mProgress.startTime);
    if (remaining >= 0) XMLHelper::AddInt64(status, "TimeRemaining", remaining);
  }
  if (mStatus == 100 && mBlacklistUpdated) {
    XMLHelper::AddBool(status, "BlacklistUpdated", true);
    mBlacklistUpdated = false;  // reported once
  }
  if (mStatus == 200) {
    XMLHelper::AddInt(status, "ItemsDone", mProgress.itemsDone);
    XMLHelper::AddInt(status, "ItemsNextPhase", mProgress.itemsNextPhase);
  }
  // The first document waiting for an extractor, from its record: an administrator sees
  // which file the extractors are at (and the progress line below, which one may hang).
  std::string nextExtracted;
  if (crawling && !mExtractionQueue.empty()) {
    const DocData& record = mExtractionQueue.front().record;
    nextExtracted = std::string(DecodeDocData(record.Data(), record.Length()).path);
  }
  if (crawling) XMLHelper::AddString(status, "LastCrawled", mProgress.lastCrawled);
  if (!nextExtracted.empty()) XMLHelper::AddString(status, "NextExtracted", nextExtracted);

  XMLHelper::AddBool(status, "OrphanFilesNotPruned", mOrphanFilesNotPruned);
  XMLHelper::AddDateTime(status, "FirstUpdateDate", mUpdates.firstStop);
  XMLHelper::AddDateTime(status, "LastUpdateDate", mUpdates.lastStop);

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
  XMLHelper::AddInt(status, "ArchiveStatus", AdminArchiveStatus(information.archiveStatus));
  XMLHelper::AddInt(status, "CompactStatus", AdminCompactPauseReason(information.compactStatus));
  XMLHelper::AddDateTime(status, "LastArchiveDate", information.lastArchiveDate);
  XMLHelper::AddInt64(status, "CurrentArchiveSizeKB", information.currentArchiveSize / 1024);
  XMLHelper::AddInt64(status, "MissingDiskSpaceForCompact",
                      information.missingDiskSpaceForCompact / 1024);
  XMLHelper::AddUInt(status, "SanityFlags", AdminWarningFlags(information.sanityFlags));

  mxml_node_t* paths = XMLHelper::AddElement(status, "PathsHavingPrivilegeError");
  for (const std::string& path : mPathsHavingPrivilegeError) {
    XMLHelper::AddString(paths, "Path", path);
  }

  XMLHelper::AddConditionalInt(status, "ArchiveUploadStatus", mUpload.status);
  XMLHelper::AddConditionalInt(status, "ArchiveUploaderErrorKind", mUpload.failure.kind);
  XMLHelper::AddConditionalInt(status, "ArchiveUploaderLibcurlError", mUpload.failure.libcurlError);
  XMLHelper::AddConditionalString(status, "ArchiveUploaderLibcurlErrorDescription",
                                  mUpload.failure.description);
  XMLHelper::AddConditionalInt64(status, "ArchiveUploaderBytesDone", mUpload.bytesDone);
  XMLHelper::AddConditionalInt64(status, "ArchiveUploaderBytesTotal", mUpload.bytesTotal);

  if (indexer_log::Enabled(mLog, indexer_log::kProgress)) {
    const bool unchanged = mStatus == mLastLoggedStatus && task == mLastLoggedTask;
    if (!(unchanged && (now < mNextProgressLogTime || mStatus == 100))) {
      mLastLoggedStatus = mStatus;
      mLastLoggedTask = task;
      std::string detail;
      std::string hang;
      std::string path;
      if (working) {
        char text[96];
        std::snprintf(text, sizeof text, ", %d of %d, remaining %ld s, ", int(mProgress.itemsDone),
                      int(mProgress.itemsTotal), remaining);
        detail = text;
        path = nextExtracted;
        if (path != mLastNextExtractedPath) {
          mLastNextExtractedPath = path;
          mLastNextExtractedChange = now;
        }
        if (!path.empty() && now - mLastNextExtractedChange > kHangSeconds) hang = "[HANG] ";
      } else if (mStatus == 200) {
        detail = ", count=" + std::to_string(mProgress.itemsDone);
      }
      mLog->TimedLog("Progress: status=%s, task=%s%s%s%s\n", StatusName(mStatus), TaskName(task),
                     detail.c_str(), hang.c_str(), path.c_str());
      mNextProgressLogTime = now + kProgressLogIntervalSeconds;
    }
  }
  return holder.release();
}

int32_t Indexer::AdminArchiveStatus(int32_t engineArchiveStatus) {
  switch (engineArchiveStatus) {
    case Kestrun::kArchiveRunning:
      return 3;  // in progress
    case Kestrun::kArchiveDone:
      return 4;  // archived
    case Kestrun::kArchiveFailed:
      return 5;  // failed
    // Never archived in this run, or aborted: whatever archive there is does not hold the
    // index as it is now.
    default:
      return 0;  // outdated
  }
}

int32_t Indexer::AdminCompactPauseReason(int32_t engineCompactStatus) {
  // A compaction that found too little free space waits for it; the engine's other states
  // (none yet, running, done, failed) are no reason to wait, and a failed one must not
  // read as a busy machine.
  return engineCompactStatus == Kestrun::kCompactNoSpace ? 4 : 0;
}

uint32_t Indexer::AdminWarningFlags(uint32_t engineSanityFlags) {
  constexpr uint32_t kMaintenanceRequired = 1u << 0;
  // Changes waiting for their commit are the ordinary state of an index being updated. A
  // commit that failed (its changes were cancelled) or records that cannot be read need
  // the administrator. The engine knows no limit an index could reach, so bit 1 (index
  // limits reached) is never set.
  const uint32_t needsAttention = Kestrun::kSanityCommitFailed | Kestrun::kSanityRecordsUnreadable;
  return (engineSanityFlags & needsAttention) != 0 ? kMaintenanceRequired : 0;
}

void Indexer::PrepareGetStatus(int32_t task) {
  ReplaceSnapshot(mStatusMutex, mStatusSnapshot, XMLTree(DoGetStatus(task)));
}

mxml_node_t* Indexer::CopyStatusNode() {
  StMutexLocker locker(&mStatusMutex);
  if (mStatusSnapshot) return XMLHelper::DuplicateTree(mStatusSnapshot.get());
  return XMLHelper::AddElement(nullptr, Q::indexStatus);
}

void Indexer::PrepareGetSettings() {
  // The snapshot lists every valid definition location, enabled or not; the live settings
  // keep only the enabled ones, which are what the indexer crawls and saves.
  XMLTree exported = ExportForSnapshot(*this, mSettings);
  RemoveDisabledKSDefs(mSettings);
  ReplaceSnapshot(mSettingsMutex, mSettingsSnapshot, std::move(exported));
}

mxml_node_t* Indexer::CopySettingsNode(bool secure) {
  mxml_node_t* copy = nullptr;
  {
    StMutexLocker locker(&mSettingsMutex);
    copy = mSettingsSnapshot ? XMLHelper::DuplicateTree(mSettingsSnapshot.get())
                             : XMLHelper::AddElement(nullptr, Q::indexSettings);
  }
  if (!secure) {
    // A connection that is neither TLS nor local never gets the archive password in a form
    // it could decrypt with the shared key.
    XMLTree holder(copy);
    IndexSettingsXML::RemoveSettingsSecrets(copy);
    copy = holder.release();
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
  if (XMLHelper::GetElementName(element) == Q::indexSettings) {
    settings = element;
  } else {
    settings = XMLHelper::GetElement(element, Q::indexSettings);
  }
  if (!settings) return;
  ReplaceSnapshot(mSettingsMutex, mSettingsSnapshot, XMLTree(XMLHelper::DuplicateTree(settings)));
}
