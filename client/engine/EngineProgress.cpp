// The indexing progress: what the index's status says, kept from its poll, read at once by
// KSGetIndexingProgress and summed up for several indexes by KSGetSyntheticIndexingProgress.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/EngineInternals.h"
#include "indexer/query/QueryProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;
using namespace client_engine;

namespace {

// The index's IndexStatus element as the apps read it (docs/wire-format.md, "Index
// status"); what it leaves out reads 0.
KSIndexingProgress ReadStatus(mxml_node_t* status) {
  KSIndexingProgress progress;
  X::GetConditionalInt(status, "Status", progress.status);
  X::GetConditionalInt(status, "Task", progress.task);
  X::GetConditionalInt(status, "ItemsDone", progress.filesDone);
  // While file names are crawled the total is not known yet.
  if (progress.status != 200) X::GetConditionalInt(status, "ItemsTotal", progress.filesTotal);
  int64_t remaining = 0;
  X::GetConditionalInt64(status, "TimeRemaining", remaining);
  // The 64-bit value is forced into the 32-bit field: -5 becomes 0 and 3000000000 becomes
  // 2147483647.
  progress.remainingSeconds = int32_t(std::clamp<int64_t>(remaining, 0, INT32_MAX));
  X::GetConditionalString(status, "NextExtracted", progress.nextExtractedFile);
  X::GetConditionalBool(status, "OrphanFilesNotPruned", progress.locationsMissing);
  X::GetConditionalDateTime(status, "LastUpdateDate", progress.lastUpdateDate);
  X::GetConditionalInt64(status, "DocumentCount", progress.fileCount);
  X::GetConditionalInt64(status, "IndexSizeKB", progress.indexSizeKB);
  X::GetConditionalInt64(status, "IndexCompactSizeKB", progress.temporarySizeKB);
  X::GetConditionalInt64(status, "IndexContentsSizeKB", progress.contentsSizeKB);
  X::GetConditionalInt64(status, "IndexRawFilesSizeKB", progress.rawFilesSizeKB);
  X::GetConditionalInt(status, "ArchiveStatus", progress.archiveStatus);
  X::GetConditionalInt(status, "CompactStatus", progress.pauseReason);
  X::GetConditionalDateTime(status, "LastArchiveDate", progress.archiveDate);
  X::GetConditionalInt64(status, "CurrentArchiveSizeKB", progress.archivedKB);
  X::GetConditionalInt64(status, "MissingDiskSpaceForCompact", progress.missingDiskSpaceKB);
  X::GetConditionalUInt(status, "SanityFlags", progress.warningFlags);
  X::GetConditionalInt(status, "ArchiveUploadStatus", progress.uploadStatus);
  X::GetConditionalInt(status, "ArchiveUploaderErrorKind", progress.uploadFailure);
  X::GetConditionalInt(status, "ArchiveUploaderLibcurlError", progress.curlCode);
  X::GetConditionalString(status, "ArchiveUploaderLibcurlErrorDescription", progress.curlMessage);
  X::GetConditionalInt64(status, "ArchiveUploaderBytesDone", progress.uploadDone);
  X::GetConditionalInt64(status, "ArchiveUploaderBytesTotal", progress.uploadTotal);
  X::GetConditionalBool(status, "BlacklistUpdated", progress.blacklistUpdated);
  mxml_node_t* paths = X::GetElement(status, "PathsHavingPrivilegeError");
  for (mxml_node_t* path = paths ? X::GetElement(paths, "Path") : nullptr; path;
       path = X::GetNextTwinElement(path)) {
    std::string text;
    if (X::GetString(path, nullptr, text)) progress.pathsHavingPrivilegeError.push_back(text);
  }
  return progress;
}

// Under the lock. The indexer reports a blacklist change in every status it answers until
// it makes its next snapshot: only a status that says so after one that did not counts.
void KeepStatus(KSSearchCenter* center, KSCollection* collection, mxml_node_t* status) {
  CollectionCommands& commands = CommandsOf(collection);
  KSIndexingProgress progress = ReadStatus(status);
  // Only the change from false to true counts. Four statuses saying yes, yes, no, yes set
  // blacklistPending at the first and the fourth, so a reader who has consumed it after the first
  // is not told again by the second.
  if (progress.blacklistUpdated && !commands.statusSaidBlacklist) commands.blacklistPending = true;
  commands.statusSaidBlacklist = progress.blacklistUpdated;
  // The kept status never carries the flag. Both progress functions fill it from blacklistPending
  // instead, which is cleared once read.
  progress.blacklistUpdated = false;
  // This is only ever set here, so a later status below 200 does not undo it.
  if (progress.status >= 200) commands.allSawUpdating = true;
  commands.status = std::move(progress);
  commands.statusKnown = true;
  // This comes last so that whatever it starts finds the new status stored, not the previous one.
  StartWaitingUpdates(center);
}

// Rebuilds the list from scratch, so a location gone from the settings is gone here too. Settings
// without IndexedLocations leave an empty list that still counts as known.
void ReadLocations(CollectionCommands& commands, mxml_node_t* settings) {
  commands.locations.clear();
  mxml_node_t* list = X::GetElement(settings, "IndexedLocations");
  for (mxml_node_t* entry = list ? X::GetElement(list, "Location") : nullptr; entry;
       entry = X::GetNextTwinElement(entry)) {
    bool enabled = false;
    IndexLocation location;
    X::GetConditionalBool(entry, "Enabled", enabled);
    X::GetConditionalString(entry, "Path", location.path);
    // An entry that does not say Enabled is skipped like a disabled one, since the flag starts as
    // false.
    if (!enabled || location.path.empty()) continue;
    // Whether the element could be read is kept beside its value, so a FileTypes of 0 can be told
    // from one left out.
    location.hasFileTypes = X::GetInt64(entry, "FileTypes", location.fileTypes);
    X::GetInt(entry, "IndexInvisibleFlags", location.invisibleFlags);
    X::GetConditionalBool(entry, "OnlyIndexFilenameWhenIndexingContent", location.nameOnly);
    mxml_node_t* ignored = X::GetElement(entry, "IgnoredFolders");
    for (mxml_node_t* path = ignored ? X::GetElement(ignored, "Path") : nullptr; path;
         path = X::GetNextTwinElement(path)) {
      std::string text;
      if (X::GetString(path, nullptr, text)) location.ignoredFolders.push_back(text);
    }
    commands.locations.push_back(std::move(location));
  }
  commands.locationsKnown = true;
}

// The request for a fresh status; its answer keeps it.
EngineRequest StatusRequest(KSSearchCenter* center, KSCollection* collection) {
  EngineRequest request;
  request.command = Q::getIndexStatus;
  request.answer = [center, collection](mxml_node_t* result) {
    bool succeeded = false;
    if (result) X::GetConditionalBool(result, Q::success, succeeded);
    mxml_node_t* status = result ? X::GetElement(result, Q::indexStatus) : nullptr;
    // A failed or incomplete answer returns before KeepStatus, so the last good status stays
    // readable.
    if (!succeeded || !status) return false;
    KeepStatus(center, collection, status);
    return true;
  };
  return request;
}

// Tells whether an index takes part in the sum. A null server accepts the indexes of every server.
// The commands are tested here and not created, so the caller can use the pointer directly, and an
// index without a status yet is left out rather than added as zeros.
bool Counted(const KSSource* index, const KSSource* server) {
  return index->kind == kKSSourceIndex && !index->removed && index->collection &&
         index->collection->commands && index->collection->commands->statusKnown &&
         index->state == kKSStateConnected && (!server || index->parent == server);
}

}  // namespace

namespace client_engine {

// Creates the commands at first use, so callers need no null test. Since it may write to the
// collection, call it under the center's lock.
CollectionCommands& CommandsOf(KSCollection* collection) {
  if (!collection->commands) collection->commands = std::make_unique<CollectionCommands>();
  return *collection->commands;
}

KSCommandTag QueueSilentRequest(KSSearchCenter* center, KSSource* source, EngineRequest request) {
  // The flag has to be set before the request is moved into the queue, while ForgetQuiet has to
  // wait for the tag the queue gives back.
  request.quiet = true;
  const KSCommandTag tag = QueueRequest(center, source, std::move(request));
  ForgetQuiet(center, tag);
  return tag;
}

bool IndexPollWantsSettings(KSSource* index) {
  if (!index->collection) return false;
  CollectionCommands& commands = CommandsOf(index->collection.get());
  // A changed connectCount asks for the settings at once, whatever the countdown says, so
  // locations read over an earlier connection are not relied on after a reconnect.
  // KSUpdateSourceStatus gets the same effect by setting the countdown to 0.
  if (commands.settingsConnectCount != index->connectCount || commands.pollsUntilSettings <= 0) {
    commands.settingsConnectCount = index->connectCount;
    // Every tenth poll: locations change seldom, and the settings can be long.
    commands.pollsUntilSettings = 10;
    return true;
  }
  --commands.pollsUntilSettings;
  return false;
}

// Either element may be null, and what was kept for it then stays as it was.
void KeepIndexPoll(KSSearchCenter* center, KSSource* index, mxml_node_t* status,
                   mxml_node_t* settings) {
  if (!index->collection) return;
  CollectionCommands& commands = CommandsOf(index->collection.get());
  // Locations go in before the status, because KeepStatus ends by starting waiting updates and
  // these should find the new locations.
  if (settings) ReadLocations(commands, settings);
  if (status) KeepStatus(center, index->collection.get(), status);
  // This runs even when the poll brought neither element. The flag is cleared before queuing, so
  // one wish for an update leads to one request and the next poll does not repeat it.
  if (commands.updateWhenConnected) {
    commands.updateWhenConnected = false;
    EngineRequest update;
    update.command = Q::updateIndex;
    QueueSilentRequest(center, index, std::move(update));
  }
}

}  // namespace client_engine

// The caller gets the status kept so far, or an empty one before the first answer. The request
// queued at the end only changes what a later call reads.
KSCommandTag KSGetIndexingProgress(KSCollectionRef collection, KSIndexingProgress* outProgress) {
  Require(collection, "KSGetIndexingProgress");
  KSSearchCenter* center = collection->index->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  CollectionCommands& commands = CommandsOf(collection);
  if (outProgress) {
    *outProgress = commands.statusKnown ? commands.status : KSIndexingProgress();
    // Reading uses the flag up, and KSGetSyntheticIndexingProgress uses up the same one: whichever
    // is called first reports the change. With a null outProgress it stays pending.
    outProgress->blacklistUpdated = commands.blacklistPending;
    commands.blacklistPending = false;
  }
  return QueueRequest(center, collection->index, StatusRequest(center, collection));
}

// Sums what is already kept and queues no request, so its figures are as old as each index's last
// status.
void KSGetSyntheticIndexingProgress(KSSearchCenterRef center, KSIndexingProgress* outProgress,
                                    KSSourceRef server) {
  Require(center, "KSGetSyntheticIndexingProgress");
  Require(outProgress, "KSGetSyntheticIndexingProgress");
  std::lock_guard<std::mutex> lock(center->mutex);
  // These bare pointers are good only while the lock is held, which is until the function returns.
  std::vector<CollectionCommands*> counted;
  for (const auto& source : center->sources) {
    if (Counted(source.get(), server)) counted.push_back(source->collection->commands.get());
  }
  KSIndexingProgress sum;
  // The detail fields come from the first index that indexes, else from the first index.
  const auto busy = std::find_if(counted.begin(), counted.end(), [](const CollectionCommands* c) {
    return c->status.status >= 200;
  });
  // Copies one index's whole status, which supplies the fields that are not combined below, such
  // as the next file, the archive and the upload.
  if (!counted.empty()) sum = (busy != counted.end() ? *busy : counted.front())->status;
  // The fields that the loop combines must be emptied first, since the copied index is visited
  // again there. With fileCount 40 in the copied index and 60 in another, the sum would otherwise
  // be 140 instead of 100.
  sum.filesDone = sum.filesTotal = sum.remainingSeconds = sum.task = 0;
  sum.fileCount = sum.indexSizeKB = sum.temporarySizeKB = sum.contentsSizeKB = 0;
  sum.rawFilesSizeKB = sum.missingDiskSpaceKB = 0;
  sum.lastUpdateDate = 0;
  sum.locationsMissing = false;
  sum.warningFlags = 0;
  sum.pathsHavingPrivilegeError.clear();
  bool diskFull = false;
  int32_t phase = 0;
  for (CollectionCommands* commands : counted) {
    const KSIndexingProgress& one = commands->status;
    // Keeps the lowest status among the indexes at 200 or above: 210, 203 and 100 give 203. A
    // phase of 0 means none has been found yet.
    if (one.status >= 200 && (phase == 0 || one.status < phase)) phase = one.status;
    diskFull = diskFull || one.status == 1;
    // Only indexes at work add to the file counts, so the totals of a finished one do not distort
    // the ratio of done to total.
    if (one.status >= 200) {
      sum.filesDone += one.filesDone;
      sum.filesTotal += one.filesTotal;
      // The longest remaining time is taken, not the sum: 30 and 50 seconds give 50.
      sum.remainingSeconds = std::max(sum.remainingSeconds, one.remainingSeconds);
    }
    sum.task = std::max(sum.task, one.task);
    sum.fileCount += one.fileCount;
    sum.indexSizeKB += one.indexSizeKB;
    sum.temporarySizeKB += one.temporarySizeKB;
    sum.contentsSizeKB += one.contentsSizeKB;
    sum.rawFilesSizeKB += one.rawFilesSizeKB;
    sum.missingDiskSpaceKB += one.missingDiskSpaceKB;
    sum.lastUpdateDate = std::max(sum.lastUpdateDate, one.lastUpdateDate);
    sum.locationsMissing = sum.locationsMissing || one.locationsMissing;
    // The flags are joined bit by bit, so a warning shows if at least one index has it, but not
    // which one.
    sum.warningFlags |= one.warningFlags;
    sum.pathsHavingPrivilegeError.insert(sum.pathsHavingPrivilegeError.end(),
                                         one.pathsHavingPrivilegeError.begin(),
                                         one.pathsHavingPrivilegeError.end());
    // The copied status brings no flag of its own, because KeepStatus clears it before storing.
    // One pending index is enough to report a change, and the flag is used up for every index
    // counted.
    sum.blacklistUpdated = sum.blacklistUpdated || commands->blacklistPending;
    commands->blacklistPending = false;
  }
  // An index at work wins over a status of 1, and that wins over the rest: 1 with 205 gives 205, 1
  // with 100 gives 1. Without either the result is 100, or 0 when no index was counted.
  sum.status = phase != 0 ? phase : diskFull ? 1 : counted.empty() ? 0 : 100;
  *outProgress = std::move(sum);
}

// Only queues the search; its answer fills the list that KSGetGarbageDocuments hands out.
KSCommandTag KSRequestGarbageDocuments(KSCollectionRef collection, int32_t uniqueWordsCount) {
  Require(collection, "KSRequestGarbageDocuments");
  KSSearchCenter* center = collection->index->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  EngineRequest request;
  request.command = Q::findGarbageDocuments;
  request.fill = [uniqueWordsCount](mxml_node_t* command) {
    X::AddInt(command, Q::garbageUniqueWordsCount, uniqueWordsCount);
  };
  request.answer = [collection](mxml_node_t* result) {
    bool succeeded = false;
    if (result) X::GetConditionalBool(result, Q::success, succeeded);
    mxml_node_t* list = result ? X::GetElement(result, Q::garbageDocuments) : nullptr;
    // A failure leaves the list of an earlier search and its known flag untouched.
    if (!succeeded || !list) return false;
    CollectionCommands& commands = CommandsOf(collection);
    commands.garbage.clear();
    // Pairs in order: each Path is followed by its GarbageFactor.
    for (mxml_node_t* child = X::GetFirstChildElement(list); child;
         child = X::GetNextSiblingElement(child)) {
      const std::string_view name = X::GetElementName(child);
      if (name == Q::garbagePath) {
        KSGarbageDocument document;
        // The document is added even if its path cannot be read, so that the factor after it does
        // not overwrite the one of the document before.
        X::GetString(child, nullptr, document.path);
        commands.garbage.push_back(std::move(document));
      } else if (name == Q::garbageFactor && !commands.garbage.empty()) {
        double factor = 0;
        X::GetFloat(child, nullptr, factor);
        // The factor goes to the last document added. Path a, factor 0.8, Path b gives a the 0.8
        // and leaves b with its initial value; a factor ahead of the first path is ignored.
        commands.garbage.back().garbageFactor = float(factor);
      }
    }
    // Set for an empty list too, so that a search that found nothing differs from one not yet
    // answered.
    commands.garbageKnown = true;
    return true;
  };
  return QueueRequest(center, collection->index, std::move(request));
}

bool KSGetGarbageDocuments(KSCollectionRef collection,
                           std::vector<KSGarbageDocument>* outDocuments) {
  Require(collection, "KSGetGarbageDocuments");
  std::lock_guard<std::mutex> lock(collection->index->center->mutex);
  CollectionCommands& commands = CommandsOf(collection);
  // Before the first successful answer outDocuments is left as the caller passed it.
  if (!commands.garbageKnown) return false;
  if (outDocuments) *outDocuments = commands.garbage;
  return true;
}

void KSUpdateSourceStatus(KSSourceRef source) {
  Require(source, "KSUpdateSourceStatus");
  KSSearchCenter* center = source->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  // A server's sources are asked every 2 s anyway, and the local starter's daemon is
  // looked for at each description.
  if (source->kind != kKSSourceIndex || source->state != kKSStateConnected) return;
  // A countdown of 0 makes the next IndexPollWantsSettings return true; the request below brings
  // only the status.
  CommandsOf(source->collection.get()).pollsUntilSettings = 0;  // its locations too
  QueueSilentRequest(center, source, StatusRequest(center, source->collection.get()));
}
