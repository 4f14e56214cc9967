// The crawl-queue calls that add or remove crawl steps and keep the saved queue in Config
// up to date: updates, single steps, the resume list read back from Config, and aborts.
//
// The queue is the indexer thread's alone. Its head is the step being crawled once a
// crawl has started; a crawl can only run while the crawler link exists (its command
// sender thread), so without that link the head is just the next step waiting and no
// crawler has anything to abort.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/Kestrun.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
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

}  // namespace

void Indexer::HandleUpdate(bool /*scheduled*/) {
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
  const size_t first = CrawlerLinkUp() ? 1 : 0;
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
  if (mCrawlerQueue.empty()) return;

  if (!CrawlerLinkUp()) {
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
  if (CrawlerLinkUp()) {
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
