// The crawl queue: the calls that add or remove crawl steps and keep the saved queue in
// Config up to date (updates, single steps, the resume list read back from Config,
// aborts), and the scheduler that starts the step at its head.
//
// The queue is the indexer thread's alone. Its head is the step being crawled from the
// scheduler's "StartCrawling" until that crawl ends or the crawler exits (mCrawl.running);
// otherwise the head is just the next step waiting and no crawler has anything to abort.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/Kestrun.h"
#include "foundation/CrawlerMessages.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/SystemFigures.h"
#include "runtime/TextConversion.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"

namespace {

// The placeholder location of an update in which every location is disabled. Its crawl
// meets no file, so the end marker behind it removes every document of the index.
constexpr char16_t kPlaceholderPath[] = u"/FakePath_!&?*";
constexpr uint32_t kPlaceholderFileTypes = 0;
constexpr int32_t kPlaceholderInvisibleFlags = 2;

bool IsLocationStep(const CrawlerQueueElem& step) {
  return step.kind == CrawlerQueueElem::kLocation;
}

CrawlerQueueElem Marker(uint32_t kind) {
  CrawlerQueueElem marker;
  marker.kind = kind;
  return marker;
}

// Tells the running crawl to stop; the crawler reports the end of the crawl as usual.
void QueueAbortCrawling(Indexer& indexer) {
  CrawlerCommand command;
  command.kind = CrawlerCommand::kSend;
  command.node.reset(XMLHelper::AddElement(nullptr, "AbortCrawling"));
  indexer.mCrawlerCommandQueue.Put(std::move(command));
  indexer.mCrawl.aborted = true;
}

// A paused crawler holds this many reported files per extractor process allowed.
constexpr int32_t kPauseItemsPerExtractor = 12;

// The phase's word in the phase lines (the step's, in the location line, is CrawlStepWord).
const char* PhaseWord(int32_t phase) {
  switch (phase) {
    case kPhaseUpdate:
      return "updating";
    case kPhaseFileNames:
      return "filenames";
    case kPhaseFileContents:
      return "contents";
    default:
      return "";
  }
}

KestrunStatistics EngineStatistics(Kestrun* engine) {
  KestrunStatistics statistics;
  if (engine) engine->GetStatistics(statistics);
  return statistics;
}

std::vector<std::string> UTF8List(const std::vector<std::u16string>& texts) {
  std::vector<std::string> list;
  list.reserve(texts.size());
  for (const std::u16string& text : texts) list.push_back(KsUTF16ToUTF8(text));
  return list;
}

// The crawl request of a step, without its resume point.
CrawlerMessages::StartCrawling StartCrawlingFor(const CrawlerQueueElem& step,
                                                int32_t maxExtractors) {
  const IndexedLocation& location = step.location;
  CrawlerMessages::StartCrawling start;
  start.path = KsUTF16ToUTF8(location.Path);
  start.pathFlags = step.pathFlags;
  start.fileTypeMask = int32_t(location.FileTypes);
  start.onlyExtractable =
      step.phase == kPhaseFileContents || location.OnlyIndexFilenameWhenIndexingContent;
  start.ignoreFolders = UTF8List(location.IgnoredFolders);
  start.onlyIndexInsideFolderPatterns = UTF8List(location.OnlyIndexInsideFolderPatterns);
  start.onlyIndexFilePatterns = UTF8List(location.OnlyIndexFilePatterns);
  start.indexInvisibleFlags = location.IndexInvisibleFlags;
  start.pauseAfterNbItems = kPauseItemsPerExtractor * maxExtractors;
  return start;
}

// The status of a step's phase and the progress it starts from: a step that starts a new
// progress period counts from startProgress (0, or where an interrupted crawl was).
void SetPhaseStatus(Indexer& indexer, const CrawlerQueueElem& step, int32_t startProgress,
                    int64_t now) {
  Indexer::CrawlProgress& progress = indexer.mProgress;
  if (step.resetProgress) {
    progress.itemsDoneAtStart = startProgress;
    progress.itemsDone = startProgress;
  }
  switch (step.phase) {
    case kPhaseFileContents:
      indexer.mStatus = 201;
      if (step.resetProgress) progress.startTime = now;
      progress.itemsTotal = progress.itemsNextPhase;
      break;
    case kPhaseFileNames:
      indexer.mStatus = 200;
      if (step.resetProgress) progress.itemsNextPhase = 0;
      progress.itemsTotal = 0;
      break;
    default: {
      indexer.mStatus = 202;
      const KestrunStatistics statistics = EngineStatistics(indexer.mEngine);
      if (step.resetProgress) progress.startTime = now;
      progress.itemsTotal = int32_t(statistics.documents - statistics.obsoleteDocuments);
      break;
    }
  }
}

// The end of a phase in the indexer log and, with the index's figures, in the benchmark log.
void LogPhaseEnd(Indexer& indexer, int64_t now) {
  const int64_t elapsed = now - indexer.mCrawl.phaseStartTime;
  const KestrunStatistics statistics = EngineStatistics(indexer.mEngine);
  const char* line =
      "Completed indexing phase (%s in %s index) done in %02d:%02d:%02d (%d seconds), using %d "
      "extractor processes (%d allowed)\n";
  for (CLogFile* log : {indexer.mLog, indexer.mBenchmarkLog}) {
    if (!log) continue;
    log->TimedLog(line, PhaseWord(indexer.mCrawl.phase),
                  indexer.mCrawl.phaseOnEmptyIndex ? "empty" : "existing", int(elapsed / 3600),
                  int(elapsed / 60 % 60), int(elapsed % 60), int(elapsed),
                  int(indexer.mExtractors.threads.size()), int(indexer.mExtractors.max));
  }
  CLogFile* bench = indexer.mBenchmarkLog;
  if (!bench) return;
  char digits[27];
  bench->Log("Number of documents in the index: %s\n", groupDigits(statistics.documents, digits));
  bench->Log("Number of obsolete documents in the index: %s\n",
             groupDigits(statistics.obsoleteDocuments, digits));
  bench->Log("Number of active documents in the index: %s\n",
             groupDigits(statistics.documents - statistics.obsoleteDocuments, digits));
  bench->Log("Number of distinct words: %s\n", groupDigits(statistics.distinctWords, digits));
  bench->Log("Index size: %0.3f GB\n", double(statistics.indexSize) / 1e9);
  bench->Log("Temporary (compacting) size: %0.3f GB\n", double(statistics.temporarySize) / 1e9);
  bench->Log("Stored contents: %0.3f GB\n", double(statistics.storedContentsSize) / 1e9);
  bench->Log("Stored documents : %0.3f GB\n", double(statistics.storedDocumentsSize) / 1e9);
  if (indexer.mCrawl.phase != kPhaseFileContents) return;
  // An index without documents has no average.
  if (statistics.documents > 0) {
    bench->Log("Average file content size : %0.3f kB\n",
               double(statistics.storedContentsSize) / 1000.0 / double(statistics.documents));
  }
  if (indexer.mCrawl.phaseOnEmptyIndex) {
    bench->Log("Average indexing speed: %0.3f MB/s\n",
               double(statistics.storedContentsSize) / 1e6 / double(elapsed > 0 ? elapsed : 1));
    indexer.mCrawl.phaseOnEmptyIndex = false;
  }
  struct {
    uint64_t total, available, used, unused;
  } swap{};
  if (SimpleSysCtl("vm.swapusage", &swap, sizeof swap)) {
    bench->Log("Swap: %lld MiB allocated\n", static_cast<long long>(swap.total >> 20));
    bench->Log("Swap: %lld MiB used\n", static_cast<long long>(swap.used >> 20));
  }
}

// The start of a phase: its line in both logs, and whether it runs on an empty index.
void LogPhaseStart(Indexer& indexer) {
  const int32_t phase = indexer.mCrawl.phase;
  if (phase == kPhaseUpdate) {
    indexer.mCrawl.phaseOnEmptyIndex = false;
  } else if (phase == kPhaseFileNames) {
    indexer.mCrawl.phaseOnEmptyIndex = EngineStatistics(indexer.mEngine).documents == 0;
  }
  const char* size = indexer.mCrawl.phaseOnEmptyIndex ? "empty" : "existing";
  indexer.mLog->TimedLog("Starting indexing phase (%s in %s index)\n", PhaseWord(phase), size);
  if (CLogFile* bench = indexer.mBenchmarkLog) {
    bench->Log("------------------------------------\n");
    bench->TimedLog("Starting indexing phase (%s in %s index)\n", PhaseWord(phase), size);
  }
}

// The archive after an update. Its failure is the update's no more than the engine's
// refusal is: logged, and the queue goes on.
void ArchiveAfterUpdateNow(Indexer& indexer) {
  try {
    indexer.HandleArchive();
  } catch (...) {
    indexer.LogException(CurrentHierarchicalException(), "archive after an update");
  }
}

}  // namespace

void Indexer::CheckCrawlerQueue(bool restartPhaseClock) {
  const int64_t now = CDateTime::CurrentSeconds();
  const bool phaseLog = indexer_log::Enabled(mLog, indexer_log::kPhases);

  // A phase ends once the head is no step of it.
  if (mCrawl.phaseStartTime != 0 &&
      (mCrawlerQueue.empty() || !IsLocationStep(mCrawlerQueue.front()) ||
       mCrawlerQueue.front().phase != mCrawl.phase)) {
    if (phaseLog) LogPhaseEnd(*this, now);
    mCrawl.phaseStartTime = 0;
  }

  // A full disk holds the queue. Looking again (the check answers from its last look for
  // 10 s) sets the status back to idle once there is room, so the queue goes on by itself
  // instead of waiting for a command.
  if (mStatus == 1 && !mCrawlerQueue.empty()) CheckAvailbleDiskSpace(false, false);
  if (mStatus != 100 || mCrawl.running) return;

  while (!mCrawlerQueue.empty() && !IsLocationStep(mCrawlerQueue.front())) {
    if (mCrawlerQueue.front().kind == CrawlerQueueElem::kStartMarker) {
      // An update begins: the documents its crawls meet are counted, the others pruned.
      mPruneArmed = true;
      mKeepOrphans = false;
      mSeenDocuments.clear();
    } else {
      // An end marker whose steps were all removed before any ran: it has seen nothing,
      // and pruning with an empty list would remove every document.
      if (mLog) mLog->TimedLog("End of an update that crawled nothing: nothing is pruned\n");
      mPruneArmed = false;
    }
    mCrawlerQueue.pop_front();
  }
  // Before the next step starts: the update it waited for has ended with its last commit.
  TakeArchiveAfterUpdate();
  if (mCrawlerQueue.empty()) return;
  if (!CheckAvailbleDiskSpace(true, false)) return;

  // Without a link the command waits in the queue for the next one.
  if (!CrawlerLinkUp()) {
    try {
      StartCrawlerAndCrawlerThreads();
    } catch (...) {
      LogException(CurrentHierarchicalException(), "Indexer::CheckCrawlerQueue");
    }
  }
  mProgress.locationItemCount = 0;
  mProgress.locationExtractableCount = 0;

  CrawlerQueueElem& step = mCrawlerQueue.front();
  const IndexedLocation& location = step.location;
  CrawlerMessages::StartCrawling start = StartCrawlingFor(step, mExtractors.max);
  int32_t startProgress = 0;
  if (!step.resumePath.empty() || !mResumePath.empty()) {
    // The resume point is handed to the crawler once: Config no longer carries it for
    // this step, and a crawler that exits again saves where the new crawl got to.
    start.resumeAtPath = !step.resumePath.empty() ? KsUTF16ToUTF8(step.resumePath) : mResumePath;
    startProgress = !step.resumePath.empty() ? step.resumeProgress : mResumeProgress;
    step.resumePath.clear();
    step.resumeProgress = 0;
    mResumePath.clear();
    mResumeProgress = 0;
    WriteConfigFile(true);
  }

  if (restartPhaseClock) mCrawl.startTime = now;
  if (mCrawl.phaseStartTime == 0) {
    mCrawl.phaseStartTime = mCrawl.startTime;
    mCrawl.phase = step.phase;
    if (phaseLog) LogPhaseStart(*this);
  }
  if (phaseLog) {
    mLog->TimedLog(
        "Starting indexing %s for location %s: %s (fileTypes=0x%08x, "
        "lastFileTypes=0x%08x)\n",
        CrawlStepWord(step.phase), location.KSDefID.c_str(), start.path.c_str(),
        unsigned(location.FileTypes), unsigned(location.LastIndexedFileTypes));
  }
  mNextCommitTime = mCrawl.startTime + mPeriodicCommitSeconds;
  mProgress.lastCrawled.clear();

  SetPhaseStatus(*this, step, startProgress, now);

  if (mEngine) mEngine->BeginIndexing();
  CrawlerCommand command;
  command.kind = CrawlerCommand::kSend;
  command.node = CrawlerMessages::Build(start);
  mCrawlerCommandQueue.Put(std::move(command));
  mCrawl.running = true;
  mCrawl.done = false;
}

void Indexer::HandleUpdate(bool scheduled) {
  QueueUpdateSteps();
  if (scheduled ? mSettings.ArchiveAfterScheduledUpdate : mSettings.ArchiveAfterManualUpdate) {
    ArchiveAfterQueuedUpdate();
  }
}

void Indexer::ArchiveAfterQueuedUpdate() {
  if (!mCrawlerQueue.empty() && mCrawlerQueue.back().kind == CrawlerQueueElem::kEndMarker) {
    // This update's end marker, or, when its locations were queued already, that of the
    // update that crawls them.
    mCrawlerQueue.back().archiveAfter = true;
    mArchiveAfterUpdate.pending = true;
  } else if (!mCrawlerQueue.empty() || mCrawl.running) {
    mArchiveAfterUpdate.pending = true;
    mArchiveAfterUpdate.untilQueueEmpty = true;
  } else {
    ArchiveAfterUpdateNow(*this);
  }
}

void Indexer::TakeArchiveAfterUpdate() {
  if (!mArchiveAfterUpdate.pending) return;
  if (mArchiveAfterUpdate.untilQueueEmpty && (!mCrawlerQueue.empty() || mCrawl.running)) return;
  for (const CrawlerQueueElem& step : mCrawlerQueue) {
    if (step.archiveAfter) return;
  }
  mArchiveAfterUpdate = {};
  ArchiveAfterUpdateNow(*this);
}

void Indexer::QueueUpdateSteps() {
  ReloadPrefs();
  // An update under way (started after the last stop, steps still queued) keeps its start.
  // Otherwise this update starts now, also when other steps (a single path, a new
  // location) are still queued: its own steps join them and its stop is recorded when the
  // queue runs empty. Left at the old start, the dates would still tell of a finished
  // update, and an interval schedule counted from them would stay due, asking for this
  // update again on every turn of the main loop.
  const bool updateUnderWay =
      !mCrawlerQueue.empty() && mUpdates.lastStart != 0 && mUpdates.lastStart > mUpdates.lastStop;
  if (!updateUnderWay) mUpdates.lastStart = CDateTime::CurrentSeconds();
  if (mSettings.IndexedLocations.empty()) return;

  // An index without active documents gets its first indexing: names of every location
  // first, their contents in a later phase; nothing can be orphaned, so no markers.
  bool emptyIndex = true;
  if (mEngine != nullptr) {
    KestrunStatistics statistics;
    mEngine->GetStatistics(statistics);
    emptyIndex = statistics.documents <= statistics.obsoleteDocuments;
  }
  if (!emptyIndex) mCrawlerQueue.push_back(Marker(CrawlerQueueElem::kStartMarker));

  const size_t lengthBefore = mCrawlerQueue.size();
  bool anyEnabled = false;
  for (const IndexedLocation& location : mSettings.IndexedLocations) {
    if (!location.Enabled) continue;
    anyEnabled = true;
    // The first step appended starts a new progress period; the others continue it.
    const bool appended = mCrawlerQueue.size() > lengthBefore;
    QueueCrawlerSession(location, CrawlerProtocol::kPathFlagsFullLocation,
                        emptyIndex ? kPhaseFileNames : kPhaseUpdate, std::u16string(), 0,
                        !appended);
  }
  const bool appended = mCrawlerQueue.size() > lengthBefore;

  if (!emptyIndex && anyEnabled && !appended) {
    // Every location is queued already: a start marker without its steps would keep the
    // queue from ever becoming empty.
    mCrawlerQueue.pop_back();
    return;
  }
  if (emptyIndex) return;
  if (!anyEnabled) {
    CrawlerQueueElem placeholder;
    placeholder.kind = CrawlerQueueElem::kLocation;
    IndexSettingsXML::LocationForPath(kPlaceholderPath, kPlaceholderFileTypes,
                                      kPlaceholderInvisibleFlags, true, placeholder.location);
    placeholder.pathFlags = CrawlerProtocol::kPathFlagsSinglePath;
    placeholder.phase = kPhaseUpdate;
    mCrawlerQueue.push_back(std::move(placeholder));
  }
  mCrawlerQueue.push_back(Marker(CrawlerQueueElem::kEndMarker));
  // The placeholder did not pass through QueueCrawlerSession; the saved queue follows it.
  if (!anyEnabled) WriteConfigFile(true);
}

void Indexer::QueueCrawlerSession(const IndexedLocation& location, CrawlerProtocol::PathFlags flags,
                                  int32_t phase, const std::u16string& resumePath,
                                  int32_t resumeProgress, bool newSession) {
  if (!location.Enabled) return;
  // The check keeps the disk-full state current (room that came back ends it). A full disk
  // does not drop the step: the queue is not started while the disk is full, and a step
  // dropped here (a resumed crawl, an update asked for) would be lost for good.
  CheckAvailbleDiskSpace(true, false);

  // A location may be queued again while it is being crawled (what changed during its crawl
  // needs another pass), so a running head is not compared. Without a crawl the head only
  // waits like the rest, and the same step again would crawl the location twice.
  const size_t first = mCrawl.running ? 1 : 0;
  for (size_t i = first; i < mCrawlerQueue.size(); ++i) {
    const CrawlerQueueElem& step = mCrawlerQueue[i];
    if (IsLocationStep(step) && step.phase == phase &&
        IndexSettingsXML::IdenticalLocationSignatures(step.location, location)) {
      return;
    }
  }

  CrawlerQueueElem step;
  step.kind = CrawlerQueueElem::kLocation;
  step.location = location;
  step.pathFlags = flags;
  step.phase = phase;
  step.resumePath = resumePath;
  step.resumeProgress = resumeProgress;
  step.resetProgress = newSession;
  mCrawlerQueue.push_back(std::move(step));
  WriteConfigFile(true);
}

void Indexer::ProcessResumeList() {
  if (mResumeList.empty()) return;
  bool first = true;
  for (const ResumeItem& item : mResumeList) {
    if (!item.location.Enabled) continue;
    QueueCrawlerSession(item.location, item.PathFlags, item.Phase, item.ResumePath,
                        item.ResumeProgress, first);
    first = false;
  }
  mResumeList.clear();
  WriteConfigFile(true);
}

void Indexer::AbortAndRemoveAllLocationsFromQueue() {
  if (mLog) mLog->TimedLog("Aborting indexing\n");
  // The update it was to follow will not end: an archive of what it left would be no
  // archive of an update.
  if (mArchiveAfterUpdate.pending && mLog) {
    mLog->TimedLog("The archive after the update is dropped with the update\n");
  }
  mArchiveAfterUpdate = {};
  if (mCrawlerQueue.empty()) return;

  if (!mCrawl.running) {
    // No crawl runs: every step, the head included, is only waiting.
    mCrawlerQueue.clear();
    WriteConfigFile(true);
    return;
  }
  QueueAbortCrawling(*this);
  // The head stays until the crawler reports the end of its crawl; marked aborted, what it
  // indexed is not committed then.
  if (IsLocationStep(mCrawlerQueue.front())) mCrawlerQueue.front().aborted = true;
  mCrawlerQueue.erase(mCrawlerQueue.begin() + 1, mCrawlerQueue.end());
  WriteConfigFile(true);
}

void Indexer::AbortAndRemoveLocationFromQueue(const IndexedLocation& location) {
  if (mCrawlerQueue.empty()) return;

  size_t first = 0;
  if (mCrawl.running) {
    // The running crawl of this location stops; its head is not marked aborted, so what
    // was indexed of it is committed when it ends.
    const CrawlerQueueElem& head = mCrawlerQueue.front();
    if (IsLocationStep(head) &&
        IndexSettingsXML::IdenticalLocationSignatures(head.location, location)) {
      QueueAbortCrawling(*this);
    }
    first = 1;
  }
  // Whatever their phase; markers stay.
  bool removed = false;
  for (size_t i = first; i < mCrawlerQueue.size();) {
    const CrawlerQueueElem& step = mCrawlerQueue[i];
    if (IsLocationStep(step) &&
        IndexSettingsXML::IdenticalLocationSignatures(step.location, location)) {
      mCrawlerQueue.erase(mCrawlerQueue.begin() + std::ptrdiff_t(i));
      removed = true;
    } else {
      ++i;
    }
  }
  if (removed) WriteConfigFile(true);
}
