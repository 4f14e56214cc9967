// What the indexer thread does with the items the crawler reports: for each file, what
// the index needs of it (nothing, its name, new dates in its record, or its contents
// through an extraction) and the counts of the crawl; and the folders the crawler could
// not read.
//
// Threads: the indexer thread only.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/CrawlerMessages.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/pipeline/FileRefDecision.h"
#include "runtime/CLogFile.h"
#include "runtime/ProcessServices.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"

namespace {

// System folders whose refusals are the system's business, not the administrator's: they
// are never listed.
constexpr std::array<std::string_view, 2> kIgnoredPrivilegeErrorPrefixes = {
    "/private/var/", "/System/Library/Templates/"};

// What a file's handling needs of the crawl step that governs it: the queue's head when
// that is a location step; otherwise a step of no location, in the updates phase, whose
// file types never changed.
struct GoverningStep {
  bool isLocation = false;
  int32_t phase = kPhaseUpdate;
  bool fileTypesUnchanged = true;
  std::u16string locationPath;
};

GoverningStep GoverningStepOf(const std::deque<CrawlerQueueElem>& queue) {
  GoverningStep step;
  if (queue.empty() || queue.front().kind != CrawlerQueueElem::kLocation) return step;
  const CrawlerQueueElem& head = queue.front();
  step.isLocation = true;
  step.phase = head.phase;
  step.fileTypesUnchanged = head.location.FileTypes == head.location.LastIndexedFileTypes;
  step.locationPath = head.location.Path;
  return step;
}

// A document's stored record, decoded: the texts point into bytes, so it stays where it
// was filled.
struct StoredRecord {
  StoredRecord() = default;
  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  std::string bytes;
  const char* path = "";
  const char* title = "";
  const char* author = "";
  int64_t modified = 0;
  int64_t created = 0;
  int64_t attributes = 0;
  int64_t fourth = 0;
  int64_t size = 0;
  int32_t itemType = 0;
  bool contentFlag = false;
  bool visible = true;
  const char* language = "";
  const char* tags = "";
  uint32_t label = 0;
  const char* displayName = "";
};

// One file's handling under way: what the crawler reported, what the index holds for it
// and what is to be done.
struct FileWork {
  CrawlerMessages::FileReference file;
  GoverningStep step;
  bool extractable = false;  // after the ignore lists and the extractor check
  Indexer::DocData record;   // the file's record, also the key of its document
  bool found = false;
  int32_t id = -1;  // the document found
  StoredRecord stored;
  file_ref::Outcome outcome;
};

// The file's reference; false when the element is not a complete one: a malformed report
// of the crawler is dropped, it does not fail the crawl.
bool ReadReference(mxml_node_t* element, CrawlerMessages::FileReference& file) {
  try {
    file = CrawlerMessages::ReadFileReference(element);
    return true;
  } catch (const HierarchicalException& failure) {
    if (failure.Has(crawler_error::kClass)) return false;
    throw;
  }
}

bool Listed(const std::vector<std::u16string>& list, const std::u16string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Whether the extractor program can be started, asked once per process (its path comes
// with the parameters): without one every extraction would fail after its time-out, so
// files are indexed by name instead, and the log says why once.
bool ExtractorProgramUsable(Indexer& indexer) {
  Indexer::ExtractorPool& pool = indexer.mExtractors;
  if (!pool.programChecked) {
    pool.programChecked = true;
    const std::string program = KsUTF16ToUTF8(pool.path);
    pool.programUsable = KsIsExecutableFile(program);
    if (!pool.programUsable && indexer.mLog != nullptr) {
      indexer.mLog->TimedLog(
          "### No usable extractor program (%s): file contents are not indexed ###\n",
          program.c_str());
    }
  }
  return pool.programUsable;
}

bool Extractable(Indexer& indexer, const FileWork& work) {
  if (!work.file.extractable) return false;
  const IndexSettings& settings = indexer.mSettings;
  // The lists are usually empty: the path is converted only when there is one to look in.
  if (!settings.IgnoredFiles.empty() || !settings.ManualIgnoredFiles.empty()) {
    const std::u16string path = KsUTF8ToUTF16(work.file.path);
    if (Listed(settings.IgnoredFiles, path) || Listed(settings.ManualIgnoredFiles, path)) {
      return false;
    }
  }
  return ExtractorProgramUsable(indexer);
}

void LogModificationDate(CLogFile* log, const std::string& path, int64_t modified) {
  using std::chrono::days;
  using std::chrono::seconds;
  const std::chrono::sys_seconds time{seconds(modified)};
  const std::chrono::sys_days day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<seconds> clock(time - day);
  log->Log("%s, modified on %02u/%02u/%04d at %02d:%02d:%02d UTC\n", path.c_str(),
           unsigned(date.day()), unsigned(date.month()), int(date.year()),
           int(clock.hours().count()), int(clock.minutes().count()), int(clock.seconds().count()));
}

// The record of a crawled file: no title, author or contents yet.
void BuildRecord(const Indexer& indexer, const CrawlerMessages::FileReference& file,
                 Indexer::DocData& record) {
  indexer.AllocDocData(file.path.c_str(), "", "", file.modifDate, file.creationDate,
                       file.attribDate, 0, file.size, file.itemType, false, file.visible, "", "",
                       uint32_t(file.label), "", record);
}

// Engine failures (a record that cannot be read among them) are thrown.
void ReadStoredRecord(const Indexer& indexer, int32_t id, StoredRecord& stored) {
  const int32_t length = indexer.mEngine->GetDocDataLength(id);
  stored.bytes.assign(size_t(std::max(length, 0)), '\0');
  indexer.mEngine->GetDocData(id, stored.bytes.data(), int32_t(stored.bytes.size()));
  indexer.ExtractDocData(stored.bytes.data(), int32_t(stored.bytes.size()), stored.path,
                         stored.title, stored.author, stored.modified, stored.created,
                         stored.attributes, stored.fourth, stored.size, stored.itemType,
                         stored.contentFlag, stored.visible, stored.language, stored.tags,
                         stored.label, stored.displayName);
}

file_ref::Facts FactsOf(const Indexer& indexer, const FileWork& work) {
  file_ref::Facts facts;
  facts.modified = work.file.modifDate;
  facts.attributesChanged = work.file.attribDate;
  facts.size = work.file.size;
  facts.extractable = work.extractable;
  facts.found = work.found;
  if (work.found) {
    facts.storedModified = work.stored.modified;
    facts.storedAttributesChanged = work.stored.attributes;
    facts.storedSize = work.stored.size;
    facts.storedContents = work.stored.contentFlag;
  }
  // Index versions before 2.2 did not keep the attribute date reliably.
  const bool recentIndex = indexer.mIndexVersionMajor > 2 ||
                           (indexer.mIndexVersionMajor == 2 && indexer.mIndexVersionMinor >= 2);
  facts.attributeDateCounts = recentIndex && !indexer.mIgnoreAttributesModificationDate;
  facts.phase = work.step.phase;
  facts.fileTypesUnchanged = work.step.fileTypesUnchanged;
  facts.headIsLocationStep = work.step.isLocation;
  return facts;
}

void LogOutcome(CLogFile* log, const FileWork& work) {
  const file_ref::Outcome& outcome = work.outcome;
  if (outcome.contentsNote != file_ref::ContentsNote::kNone) {
    const char* phase = work.step.phase == kPhaseFileContents ? "phase 2" : "single phase";
    if (outcome.contentsNote == file_ref::ContentsNote::kKept) {
      log->Log("  %s: keeping contents (fileTypeMaks unchanged)\n", phase);
    } else {
      log->Log("  %s: dropping contents (fileTypeMaks changed)\n", phase);
    }
  }
  if (outcome.nameOnly) {
    log->Log(work.found ? "  document changed, indexing name\n"
                        : "  new document, indexing name\n");
  } else if (outcome.extraction) {
    log->Log(work.found ? "  document changed, will soon extract contents\n"
                        : "  new document, will soon extract contents\n");
  }
  if (outcome.countedForContentsPhase) log->Log("  contents will be indexed on phase 2\n");
  if (outcome.datesOnly) {
    log->Log("  document changed, but content not indexable, updating modification date\n");
  }
}

// Writes the received dates and size into the found document's record, all else kept.
// False when the new record would not have the stored one's length: the record is then
// left as it is.
bool RewriteDatesInPlace(Indexer& indexer, const FileWork& work) {
  const StoredRecord& stored = work.stored;
  Indexer::DocData record;
  indexer.AllocDocData(stored.path, stored.title, stored.author, work.file.modifDate,
                       work.file.creationDate, work.file.attribDate, stored.fourth, work.file.size,
                       stored.itemType, stored.contentFlag, stored.visible, stored.language,
                       stored.tags, stored.label, stored.displayName, record);
  if (record.bytes.size() != stored.bytes.size()) return false;
  indexer.mEngine->SetDocData(work.id, record.Data(), record.Length());
  return true;
}

int32_t AddByName(Indexer& indexer, const FileWork& work, int64_t& commitSeconds) {
  const CrawlerMessages::FileReference& file = work.file;
  return indexer.AddToIndex(file.path, false, u"", u"", u"", KsUTF8ToUTF16(file.keywords),
                            KsUTF8ToUTF16(file.otherMetadata),
                            KsUTF8ToUTF16(file.spotlightAttributes), "", KsUTF8ToUTF16(file.tags),
                            u"", work.record, work.outcome.rawFile, commitSeconds,
                            work.step.locationPath, work.outcome.existed ? work.id : -1);
}

void QueueExtraction(Indexer& indexer, FileWork& work) {
  // A crawl that resumes where its crawler died meets again the files whose extraction is
  // still out: the queued one delivers their contents. Sent twice, a file would take two
  // extractors, and one that fails would be listed twice among the ignored files.
  for (const Indexer::DocExtraction& queued : indexer.mExtractionQueue) {
    if (queued.path == work.file.path) {
      if (indexer_log::Enabled(indexer.mLog, indexer_log::kExtractionQueue)) {
        indexer.mLog->TimedLog("  document extraction %s already queued\n", work.file.path.c_str());
      }
      return;
    }
  }
  if (indexer.mCrawlExtractionsOut.insert(work.file.path).second) {
    indexer.SendExtractCommand(work.file.path, indexer.GetExtractionTimeout(work.file.size));
  }
  const int position = int(indexer.mExtractionQueue.size());
  CLogFile* log = indexer.mLog;
  if (indexer_log::Enabled(log, indexer_log::kFiles)) {
    log->Log("  queuing document extraction %s (position %d)\n", work.file.path.c_str(), position);
  } else if (indexer_log::Enabled(log, indexer_log::kExtractionQueue)) {
    log->TimedLog("  queuing document extraction %s (position %d)\n", work.file.path.c_str(),
                  position);
  }
  Indexer::DocExtraction extraction;
  extraction.existedBefore = work.found;
  extraction.oldDocumentId = work.found ? work.id : -1;
  extraction.path = work.file.path;
  extraction.record = std::move(work.record);
  extraction.locationPath = work.step.locationPath;
  indexer.mExtractionQueue.push_back(std::move(extraction));
}

// The found document stays in the index: an update that prunes what it did not meet must
// keep it.
void NoteSeen(Indexer& indexer, const FileWork& work) {
  if (indexer.mPruneArmed && !indexer.mKeepOrphans && work.found && work.step.isLocation &&
      work.step.phase == kPhaseUpdate) {
    indexer.mSeenDocuments.push_back(work.id);
  }
}

// Gives the index what the outcome says, then counts the file for the contents phase and
// notes the document met. A replaced document goes only once its successor was added, in
// the same commit (AddToIndex removes it): a refused add (or a periodic commit that met a
// full disk) keeps it, and nothing else is done for the file. One waiting for its contents
// stays until they come.
void ApplyOutcome(Indexer& indexer, FileWork& work, std::string& name) {
  file_ref::Outcome& outcome = work.outcome;
  if (outcome.datesOnly && !RewriteDatesInPlace(indexer, work)) {
    outcome.datesOnly = false;
    outcome.nameOnly = true;
    outcome.existed = true;
    outcome.rawFile = false;
  }
  bool removed = false;
  if (outcome.nameOnly) {
    int64_t commitSeconds = 0;
    if (AddByName(indexer, work, commitSeconds) == -1) {
      NoteSeen(indexer, work);
      return;
    }
    removed = outcome.existed;
    if (commitSeconds > 0) name.insert(0, "(commit " + std::to_string(commitSeconds) + " s) ");
  } else if (outcome.extraction) {
    QueueExtraction(indexer, work);
  }
  if (outcome.countedForContentsPhase) ++indexer.mProgress.itemsNextPhase;
  if (!removed) NoteSeen(indexer, work);
}

}  // namespace

void Indexer::HandleFileRef(mxml_node_t* element, std::string& name) {
  if (!CheckAvailbleDiskSpace(false, false) || mCrawl.aborted) return;
  FileWork work;
  if (!ReadReference(element, work.file)) return;
  work.step = GoverningStepOf(mCrawlerQueue);
  work.extractable = Extractable(*this, work);

  ++mProgress.locationItemCount;
  if (work.extractable) ++mProgress.locationExtractableCount;
  const bool logged = indexer_log::Enabled(mLog, indexer_log::kFiles);
  if (logged) LogModificationDate(mLog, work.file.path, work.file.modifDate);

  BuildRecord(*this, work.file, work.record);
  work.found = mEngine->FindDocument(work.id, work.record.Data(), work.record.Length(),
                                     Kestrun::kFindConfirmAlways);
  if (work.found) {
    ReadStoredRecord(*this, work.id, work.stored);
  } else {
    work.id = -1;
  }
  work.outcome = file_ref::Decide(FactsOf(*this, work));
  if (logged) LogOutcome(mLog, work);
  ApplyOutcome(*this, work, name);

  if (mStatus == 200 || mStatus == 202) ++mProgress.itemsDone;
  mProgress.lastCrawled = work.file.path;
}

void Indexer::HandlePrivilegeError(mxml_node_t* element) {
  std::string path;
  if (!XMLHelper::GetString(element, "Path", path)) return;
  for (std::string_view prefix : kIgnoredPrivilegeErrorPrefixes) {
    if (path.starts_with(prefix)) return;
  }
  if (std::find(mPathsHavingPrivilegeError.begin(), mPathsHavingPrivilegeError.end(), path) !=
      mPathsHavingPrivilegeError.end()) {
    return;
  }
  mPathsHavingPrivilegeError.push_back(path);
  WriteConfigFile(true);
}
