// The end of a location crawl: the engine's bookkeeping and sort, the commit of what the
// crawl indexed, the contents phase that a first indexing still owes, the location's
// statistics and last indexed file types, the protection of a location that delivered
// nothing, and at an update's end marker the removal of the documents the update did not
// meet (orphans), in the whole index or below one path. When the queue runs empty, the
// update's stop dates.
//
// Threads: the indexer thread only. The sorts of document ids run on workers that are
// joined within the call (ParallelSort.h); the status snapshots are swapped under their
// mutex by PrepareGetStatus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/CrawlerProtocol.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/pipeline/ParallelSort.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileBrowsing.h"
#include "runtime/TextConversion.h"

namespace {

constexpr int32_t kTaskNone = 0;
constexpr int32_t kTaskSorting = 1;

// The file types whose contents a file-names phase leaves for a contents phase: the low
// twenty bits except 0x400 (type 10, the files indexed by name only), which the names
// alone serve.
constexpr uint32_t kContentsPhaseTypes = 0xFFBFF;

// The path-flags bit of a whole location's crawl (kPathFlagsFullLocation has it, a single
// path's crawl has not): only such a crawl says that the location as a whole is empty.
constexpr CrawlerProtocol::PathFlags kWholeLocationBit = 4;

bool IsLocationStep(const CrawlerQueueElem& step) {
  return step.kind == CrawlerQueueElem::kLocation;
}

// The log when its lines of phases, crawls and commits are on; null otherwise.
CLogFile* PhaseLog(const Indexer& indexer) {
  return indexer_log::Enabled(indexer.mLog, indexer_log::kPhases) ? indexer.mLog : nullptr;
}

// The time since start as the lines give it: hours, minutes, seconds and all the seconds.
struct Elapsed {
  int hours, minutes, seconds, total;
};
Elapsed Since(int64_t start) {
  const int64_t elapsed = CDateTime::CurrentSeconds() - start;
  return {int(elapsed / 3600), int(elapsed / 60 % 60), int(elapsed % 60), int(elapsed)};
}

// The crawl is over: the engine closes it and sorts what it added, and the scheduler may
// start the next step.
void CloseCrawl(Indexer& indexer) {
  indexer.mCrawl.running = false;
  indexer.mCrawl.done = false;
  indexer.mProgress.lastCrawled.clear();
  if (indexer.mEngine) indexer.mEngine->EndIndexing();
  indexer.PrepareGetStatus(kTaskSorting);
  if (indexer.mEngine) indexer.mEngine->SortIndex(true, true);
  indexer.PrepareGetStatus(kTaskNone);
  if (CLogFile* log = PhaseLog(indexer)) {
    const Elapsed e = Since(indexer.mCrawl.startTime);
    log->TimedLog("Indexing done for location in %02d:%02d:%02d (%d seconds)\n", e.hours, e.minutes,
                  e.seconds, e.total);
  }
}

// Commits what the crawl of step indexed; false when a full disk made the engine drop it.
bool CommitCrawl(Indexer& indexer, const CrawlerQueueElem& step) {
  CLogFile* log = PhaseLog(indexer);
  if (log) log->TimedLog("Committing...\n");
  if (!indexer.Commit()) {
    if (indexer.mLog) {
      indexer.mLog->TimedLog(
          "### Commit failed on a full disk; %s is crawled again once there is room ###\n",
          KsUTF16ToUTF8(step.location.Path).c_str());
    }
    return false;
  }
  if (log) {
    log->TimedLog("...Done\n");
    const Elapsed e = Since(indexer.mCrawl.startTime);
    log->TimedLog("Indexing + commit done for location %s in %02d:%02d:%02d (%d seconds)\n",
                  step.location.KSDefID.c_str(), e.hours, e.minutes, e.seconds, e.total);
  }
  return true;
}

// The engine dropped what the crawl at the head indexed. The step stays at the head, to be
// crawled again from its start once there is room; what this update met is no longer
// known, so its end prunes nothing (the ids seen may name documents that were dropped, and
// the old versions that came back in their place were never seen).
void KeepStepUntilThereIsRoom(Indexer& indexer) {
  CrawlerQueueElem& step = indexer.mCrawlerQueue.front();
  step.resumePath.clear();
  step.resumeProgress = 0;
  indexer.mPruneArmed = false;
  indexer.mStatus = 1;
  indexer.WriteConfigFile(true);
}

// A first indexing's names phase of a location with types whose contents count is
// followed by the contents phase of the same location.
void QueueContentsPhase(Indexer& indexer, const CrawlerQueueElem& step, bool aborted) {
  if (step.phase != kPhaseFileNames || aborted) return;
  if ((step.location.FileTypes & kContentsPhaseTypes) == 0) return;
  CrawlerQueueElem contents = step;
  contents.phase = kPhaseFileContents;
  contents.resumePath.clear();
  contents.resumeProgress = 0;
  indexer.mCrawlerQueue.push_back(std::move(contents));
}

// The statistics entry of the location, appended (numbers unknown) when it has none.
IndexInfo& StatisticsEntry(Indexer& indexer, const IndexedLocation& location) {
  std::u16string signature;
  IndexSettingsXML::GetLocationSignatures(location, signature);
  for (IndexInfo& info : indexer.mIndexInfos) {
    if (info.Signature == signature) return info;
  }
  IndexInfo info;
  info.Signature = signature;
  indexer.mIndexInfos.push_back(std::move(info));
  return indexer.mIndexInfos.back();
}

// A contents phase counts only what it extracted; the names were counted before.
void RecordCounts(IndexInfo& info, int32_t phase, const Indexer::CrawlProgress& progress) {
  if (phase == kPhaseUpdate || phase == kPhaseFileNames) {
    info.NumberOfItems = progress.locationItemCount;
    info.NumberOfExtractable = progress.locationExtractableCount;
  } else if (phase == kPhaseFileContents) {
    info.NumberOfExtractable = progress.locationExtractableCount;
  }
}

// Whether the location's path is an alias (a symbolic link) or a disk image. A path that
// cannot be examined counts as neither: its documents are then kept as those of a
// missing folder are.
bool IsAliasOrDiskImage(Indexer& indexer, const std::u16string& path) {
  try {
    const KsPathFacts facts = KsDescribePath(KsUTF16ToUTF8(path));
    return facts.exists && (facts.isSymbolicLink || facts.isDiskImage);
  } catch (...) {
    indexer.LogException(CurrentHierarchicalException(), "Indexer::TerminateCrawlerSession");
    return false;
  }
}

// A whole location that delivered nothing is more likely gone for the moment (a folder
// deleted, a volume not mounted) than emptied: its documents count as met, so that the
// update does not remove them. An alias or a disk image that delivered nothing stands for
// documents that were indexed under other paths (its target's, the image's volume), which
// no path lookup finds: the update removes none at all. A single-path update prunes only
// below its own path, which its crawl has just seen, and needs no protection.
void ProtectEmptyLocation(Indexer& indexer, const CrawlerQueueElem& step) {
  const std::deque<CrawlerQueueElem>& queue = indexer.mCrawlerQueue;
  if (queue.size() > 1 && queue[1].kind == CrawlerQueueElem::kEndMarker &&
      !queue[1].markerPath.empty()) {
    return;
  }
  if ((step.pathFlags & kWholeLocationBit) == 0) return;
  if (IsAliasOrDiskImage(indexer, step.location.Path)) {
    indexer.mKeepOrphans = true;
  } else if (indexer.mEngine) {
    indexer.GetDocsAtAndInsidePath(step.location.Path, indexer.mSeenDocuments);
  }
}

// The settings location the step crawled now holds the file types it was crawled for; an
// aborted crawl counts too.
void UpdateLastIndexedFileTypes(Indexer& indexer, const CrawlerQueueElem& step) {
  for (IndexedLocation& location : indexer.mSettings.IndexedLocations) {
    if (!IndexSettingsXML::IdenticalLocationSignatures(location, step.location)) continue;
    if (CLogFile* log = PhaseLog(indexer)) {
      log->TimedLog("Finished indexing %s of %s: %s (fileTypes=0x%08x, lastFileTypes=0x%08x)\n",
                    CrawlStepWord(step.phase), step.location.KSDefID.c_str(),
                    KsUTF16ToUTF8(location.Path).c_str(), unsigned(location.FileTypes),
                    unsigned(location.LastIndexedFileTypes));
    }
    location.LastIndexedFileTypes = location.FileTypes;
    return;
  }
}

// The location step at the head has ended: what follows it, its statistics, and its
// removal from the queue. aborted: its crawl was told to stop.
void EndLocationStep(Indexer& indexer, bool aborted) {
  const CrawlerQueueElem step = indexer.mCrawlerQueue.front();
  QueueContentsPhase(indexer, step, aborted);
  indexer.mStatus = indexer.mDiskFull ? 1 : 100;
  IndexInfo& info = StatisticsEntry(indexer, step.location);
  if (aborted) {
    // What the crawl did not reach was not met: the update prunes nothing.
    indexer.mPruneArmed = false;
  } else {
    RecordCounts(info, step.phase, indexer.mProgress);
    if (indexer.mProgress.locationItemCount == 0) ProtectEmptyLocation(indexer, step);
  }
  UpdateLastIndexedFileTypes(indexer, step);
  indexer.mCrawlerQueue.pop_front();
  indexer.WriteConfigFile(true);
}

// Sorts ids ascending and drops duplicates; gives how many there were before.
size_t SortUnique(std::vector<int32_t>& ids) {
  const size_t before = ids.size();
  SortDocIDs(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return before;
}

// The ids of sorted a that sorted b lacks, in one pass.
std::vector<int32_t> Difference(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The engine lists its obsolete documents ascending (Kestrun.h), as the differences need.
std::vector<int32_t> DeletedDocuments(Kestrun& engine) {
  std::vector<int32_t> deleted;
  engine.GetDeletedDocuments(deleted);
  return deleted;
}

// A full update: every active document that it did not meet is removed.
void PruneWholeIndex(Indexer& indexer, Kestrun& engine) {
  std::vector<int32_t>& seen = indexer.mSeenDocuments;
  const size_t seenCount = SortUnique(seen);
  const std::vector<int32_t> keep = Difference(seen, DeletedDocuments(engine));
  CLogFile* log = PhaseLog(indexer);
  if (log) {
    engine.SortIndex(true, true);
    KestrunStatistics statistics;
    engine.GetStatistics(statistics);
    const int64_t active = statistics.documents - statistics.obsoleteDocuments;
    log->TimedLog(
        "Removing %ld orphan documents (numberOfDocs=%ld, numberOfDeletedDocs=%ld, "
        "existantDocs=%ld ( + %ld redundantly crawled))...\n",
        long(active - int64_t(keep.size())), long(statistics.documents),
        long(statistics.obsoleteDocuments), long(keep.size()), long(seenCount - keep.size()));
  }
  engine.KeepOnlyDocuments(keep);
  if (log) log->TimedLog("...done!\n");
}

// A single-path update: the documents at and below its path that it did not meet are
// removed, and nothing else.
void PruneBelowPath(Indexer& indexer, Kestrun& engine, const std::u16string& path) {
  std::vector<int32_t> atPath;
  indexer.GetDocsAtAndInsidePath(path, atPath);
  SortDocIDs(atPath);
  std::vector<int32_t>& seen = indexer.mSeenDocuments;
  const size_t seenCount = SortUnique(seen);
  const std::vector<int32_t> live = Difference(seen, DeletedDocuments(engine));
  const std::vector<int32_t> remove = Difference(atPath, live);
  CLogFile* log = PhaseLog(indexer);
  if (log) {
    log->TimedLog(
        "Removing %ld orphan documents in %s (partial update; indexedAtPath=%ld, "
        "currentlyAtPath=%ld ( + %ld redundantly crawled))...\n",
        long(remove.size()), KsUTF16ToUTF8(path).c_str(), long(atPath.size()), long(live.size()),
        long(seenCount - live.size()));
  }
  engine.RemoveDocuments(remove);
  if (log) log->TimedLog("...done!\n");
}

// The removals are made durable before the update counts as ended: an archive or a crash
// would bring the orphans back otherwise. A full disk drops them again; the status says
// so (1), and the flag tells administrators that orphans are left in place.
void CommitPruning(Indexer& indexer) {
  if (indexer.Commit()) return;
  indexer.mOrphanFilesNotPruned = true;
  if (indexer.mLog) {
    indexer.mLog->TimedLog("### Commit of the orphan removal failed on a full disk ###\n");
  }
}

// The end marker at the head: the update is over, and the documents it did not meet go.
// markerRemoved is set once the marker is off the queue.
void EndUpdate(Indexer& indexer, bool& markerRemoved) {
  const std::u16string markerPath = indexer.mCrawlerQueue.front().markerPath;
  indexer.mCrawlerQueue.pop_front();
  markerRemoved = true;
  Indexer::CrawlProgress& progress = indexer.mProgress;
  progress.itemsTotal = 0;
  progress.itemsDoneAtStart = 0;
  progress.itemsDone = 0;
  progress.lastCrawled.clear();

  if (!indexer.mPruneArmed) {
    indexer.mOrphanFilesNotPruned = false;
    return;
  }
  if (indexer.mKeepOrphans) {
    indexer.mPruneArmed = false;
    indexer.mOrphanFilesNotPruned = true;
    return;
  }
  if (Kestrun* engine = indexer.mEngine) {
    if (markerPath.empty()) {
      PruneWholeIndex(indexer, *engine);
    } else {
      PruneBelowPath(indexer, *engine, markerPath);
    }
  }
  indexer.mPruneArmed = false;
  indexer.mSeenDocuments.clear();
  indexer.mOrphanFilesNotPruned = false;
  if (indexer.mEngine) CommitPruning(indexer);
}

// The queue has run empty: the update has stopped.
void StampStopDates(Indexer& indexer) {
  const int64_t now = CDateTime::CurrentSeconds();
  indexer.mUpdates.lastStop = now;
  if (indexer.mUpdates.firstStop == 0) indexer.mUpdates.firstStop = now;
}

// The whole end of the crawl. headRemoved is set once the step that ended (or, without
// one, the end marker at the head) is off the queue, or is to stay there.
void EndCrawl(Indexer& indexer, bool& headRemoved) {
  CloseCrawl(indexer);
  std::deque<CrawlerQueueElem>& queue = indexer.mCrawlerQueue;
  if (queue.empty()) {
    indexer.mCrawl.aborted = false;
    return;
  }
  const bool commit = IsLocationStep(queue.front()) && !queue.front().aborted;
  if (commit && !CommitCrawl(indexer, queue.front())) {
    indexer.mCrawl.aborted = false;
    KeepStepUntilThereIsRoom(indexer);
    headRemoved = true;
    return;
  }
  const bool aborted = indexer.mCrawl.aborted;
  indexer.mCrawl.aborted = false;
  if (IsLocationStep(queue.front())) {
    EndLocationStep(indexer, aborted);
    headRemoved = true;
  }
  if (!queue.empty() && queue.front().kind == CrawlerQueueElem::kEndMarker) {
    EndUpdate(indexer, headRemoved);
  }
  if (queue.empty()) StampStopDates(indexer);
  indexer.WriteConfigFile(true);
  if (indexer.mEngine) indexer.mEngine->SortIndex(true, true);
}

// After a failure part-way: the step that ended leaves the queue (what was left of its end
// is skipped), the update prunes nothing (what it met is no longer known for sure), and
// the indexer is idle again, so that the scheduler goes on with the next step.
void PutQueueInOrder(Indexer& indexer, bool headRemoved) {
  indexer.mCrawl.running = false;
  indexer.mCrawl.done = false;
  indexer.mCrawl.aborted = false;
  indexer.mPruneArmed = false;
  std::deque<CrawlerQueueElem>& queue = indexer.mCrawlerQueue;
  if (!headRemoved && !queue.empty()) queue.pop_front();
  indexer.mStatus = indexer.mDiskFull ? 1 : 100;
  if (queue.empty()) StampStopDates(indexer);
  indexer.WriteConfigFile(true);
}

}  // namespace

void Indexer::TerminateCrawlerSession() {
  bool headRemoved = false;
  try {
    EndCrawl(*this, headRemoved);
  } catch (...) {
    // Logged here, once, and not thrown on: with the queue in order the caller goes on as
    // after any crawl end (the scheduler starts the next step, an update on launch may
    // end the process), which a failure thrown past it would skip.
    LogException(CurrentHierarchicalException(), "Indexer::TerminateCrawlerSession");
    PutQueueInOrder(*this, headRemoved);
  }
}
