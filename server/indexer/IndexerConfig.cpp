// The index's "Config" file: the indexer's memory of the index between runs (settings,
// update dates, the crawl steps still to do, per-location statistics, archive state,
// indexer options) and, while a process runs, that process's identifier.
//
// The daemon reads this file from its own process at any time (the running check reads
// IndexerPID, IndexerPIDBootTime and IndexerPIDLastTime through IndexerLaunchFiles;
// the schedules read LastUpdateStartDate and LastUpdateStopDate under IndexState), so the
// file is always replaced whole: readers see the old or the new document, never a mix.
//
// Both operations run on the indexer thread only (start-up, end, action handlers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/IndexerLaunchFiles.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

constexpr char kConfigFileName[] = "Config";
constexpr char kConfigRoot[] = "Config";
// Owner-only: the index settings carry the (encrypted) upload password.
constexpr uint32_t kConfigFileMode = 0600;

// Older indexers wrote the state element with other capitals.
mxml_node_t* FindIndexState(mxml_node_t* root) {
  for (const char* name : {"IndexState", "indexState", "Indexstate"}) {
    if (mxml_node_t* state = XMLHelper::GetElement(root, name)) return state;
  }
  return nullptr;
}

// The root "Config" of text, or null when the text is not a well-formed document or has
// another root: such a file reads like a document without elements, so that a damaged
// Config never keeps an index from starting (it is kept aside first, KeepDamagedConfig).
// Every other failure (memory, say) passes.
XMLTree ParseConfig(const std::string& text) {
  mxml_node_t* tree = nullptr;
  try {
    tree = XMLHelper::LoadString(text);
  } catch (const HierarchicalException& failure) {
    if (!failure.FirstIs(XMLHelper::kErrorClass, XMLHelper::kMalformedDocument)) throw;
    return XMLTree(nullptr);
  }
  return XMLTree(XMLHelper::RepairAndExtractRoot(tree, kConfigRoot));
}

// Moves the Config at path that cannot be read to a name of its own in the package, so that
// the write that follows the reading does not replace the only copy of the index's
// settings, crawl queue and archive state; someone can still repair it by hand. The name
// carries the local date and a random part and is created exclusively: an earlier kept
// copy is never replaced. Returns the new path. A failure throws with Config untouched,
// which stops the start-up rather than overwrite what could not be kept.
std::string KeepDamagedConfig(const std::string& folder, const std::string& path) {
  const KsCalendarRecord now = CDateTime::ToCalendar(CDateTime::CurrentSeconds());
  char base[64];
  std::snprintf(base, sizeof base, "Config.damaged-%04d%02d%02d-%02d%02d%02d", int(now.year),
                int(now.month), int(now.dayOfMonth), int(now.hours), int(now.minutes),
                int(now.seconds));
  const std::string kept = KsCreateUniqueFile(folder, base, "", kConfigFileMode);
  try {
    KsMoveFile(path, kept);
  } catch (...) {
    // Whatever the move fails with, the empty name made for it must not stay behind.
    KsDeleteFile(kept);
    throw;
  }
  return kept;
}

// Appends the text of each element named itemName under list to values.
void ReadTextChildren(mxml_node_t* list, const char* itemName, std::vector<std::string>& values) {
  for (mxml_node_t* item = XMLHelper::GetElement(list, itemName); item;
       item = XMLHelper::GetNextTwinElement(item)) {
    std::string text;
    if (XMLHelper::GetString(item, nullptr, text)) values.push_back(std::move(text));
  }
}

// Removes every later item whose location has the same path as an earlier one; the earlier
// item keeps the smaller phase, so a location half-way through its first indexing starts
// again with its file names rather than skipping them.
void MergeDuplicateResumeItems(std::vector<ResumeItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = i + 1; j < items.size();) {
      if (items[j].location.Path == items[i].location.Path) {
        if (items[j].Phase < items[i].Phase) items[i].Phase = items[j].Phase;
        items.erase(items.begin() + std::ptrdiff_t(j));
      } else {
        ++j;
      }
    }
  }
}

}  // namespace

std::string Indexer::ConfigFilePath() const { return KsJoinPath(mIndexPath, kConfigFileName); }

void Indexer::WriteConfigFile(bool running) {
  using namespace XMLHelper;
  try {
    if (!KsIsFolder(mIndexPath)) KsCreateFolder(mIndexPath);

    XMLTree document(NewXML(AddElement(nullptr, kConfigRoot)));
    mxml_node_t* root = GetElement(document.get(), kConfigRoot);
    if (running) {
      IndexerRunRecord record;
      record.pid = KsProcessID();
      record.bootTime = KsBootTime();
      record.lastTime = CDateTime::CurrentSeconds();
      AddIndexerRunRecord(root, record);
    }
    AdoptElement(root, IndexSettingsXML::ExportSettings(mSettings, true).release());

    mxml_node_t* state = AddElement(root, "IndexState");
    mxml_node_t* privilegeErrors = AddElement(state, "PathsHavingPrivilegeError");
    for (const std::string& path : mPathsHavingPrivilegeError) {
      AddString(privilegeErrors, "Path", path);
    }

    // Markers are not saved: an update resumed from here has no start or end marker and
    // so prunes nothing at its end, which is right since it did not see every location.
    mxml_node_t* queue = AddElement(state, "CrawlerQueue");
    for (size_t i = 0; i < mCrawlerQueue.size(); ++i) {
      const CrawlerQueueElem& step = mCrawlerQueue[i];
      if (step.kind != CrawlerQueueElem::kLocation) continue;
      mxml_node_t* item = AddElement(queue, "CrawlerQueueItem");
      IndexSettingsXML::WriteLocationToNode(AddElement(item, "Location"), step.location, true);
      AddInt(item, "PathFlags", step.pathFlags);
      AddInt(item, "Phase", step.phase);
      if (i != 0) continue;
      // The resume point belongs to the step at the head only. The point the last crawler
      // reached comes first; otherwise the head's own point, not yet handed to a crawler,
      // is kept so that a resumed crawl that has not started yet still resumes next time.
      if (!mResumePath.empty()) {
        AddString(item, "ResumePath", mResumePath);
        AddInt(item, "ResumeProgress", mResumeProgress);
      } else if (!step.resumePath.empty()) {
        AddString16(item, "ResumePath", step.resumePath);
        AddInt(item, "ResumeProgress", step.resumeProgress);
      }
    }

    mxml_node_t* infos = AddElement(state, "IndexInfos");
    for (const IndexInfo& info : mIndexInfos) {
      mxml_node_t* signature = AddElement(infos, "LocationSignature");
      AddString16(signature, "Signature", info.Signature);
      AddInt(signature, "NumberOfItems", info.NumberOfItems);
      AddInt(signature, "NumberOfExtractable", info.NumberOfExtractable);
    }
    AddConditionalBool(state, "OrphanFilesNotPruned", mOrphanFilesNotPruned);
    AddDateTime(state, "FirstUpdateStopDate", mUpdates.firstStop);
    AddConditionalDateTime(state, "LastUpdateStartDate", mUpdates.lastStart);
    AddConditionalDateTime(state, "LastUpdateStopDate", mUpdates.lastStop);
    AddInt(state, "ArchiveUploaderStatus", mUpload.status);
    AddInt(state, "ArchiveUploaderErrorKind", mUpload.failure.kind);
    AddInt(state, "ArchiveUploaderLibcurlError", mUpload.failure.libcurlError);
    AddString(state, "ArchiveUploaderLibcurlErrorDescription", mUpload.failure.description);

    mxml_node_t* options = AddElement(root, "IndexerOptions");
    AddBool(options, "LogQuery", mLogQuery);
    AddInt(options, "CrawlerPort", mCrawler.portFixed ? int32_t(mCrawler.port) : 0);
    AddInt(options, "CrawlerMinTimeout.v7", mCrawler.minTimeout);
    AddInt(options, "CrawlerMaxTimeout.v7", mCrawler.maxTimeout);
    AddInt(options, "CrawlerTimeoutByMegabyte.v7", mCrawler.timeoutByMegabyte);
    AddBool(options, "IgnoreAttributesModificationDate", mIgnoreAttributesModificationDate);

    CleanupWhiteSpace(document.get());
    // A temporary file in the same folder, synced and renamed over Config.
    SaveFile(ConfigFilePath(), document.get(), kConfigFileMode);

    if (mEngine != nullptr && mUpdates.lastStop != 0) {
      const uint32_t stop = uint32_t(uint64_t(mUpdates.lastStop));
      const unsigned char bytes[4] = {uint8_t(stop >> 24), uint8_t(stop >> 16), uint8_t(stop >> 8),
                                      uint8_t(stop)};
      mEngine->SetLastUpdateDate(int32_t(sizeof bytes), bytes);
    }
  } catch (...) {
    // Never throws, whatever fails: the old Config stays as it was and the caller goes on
    // with what it holds in memory.
    LogException(CurrentHierarchicalException(), "WriteConfigFile");
  }
}

void Indexer::ReadConfigFile() {
  using namespace XMLHelper;
  // Both marks of a rebuild are for the first reading after it only, whatever that reading
  // finds: a later reading (after a crawler exit) must neither drop the queue saved since
  // nor forget the date of the first update that ended meanwhile.
  const bool skipCrawlQueue = mSkipCrawlQueue;
  const bool skipFirstUpdateDate = mUpdates.skipFirstDate;
  mSkipCrawlQueue = false;
  mUpdates.skipFirstDate = false;
  try {
    if (!KsIsFolder(mIndexPath)) KsCreateFolder(mIndexPath);
    const std::string path = ConfigFilePath();
    if (!KsFileExists(path)) return;

    const XMLTree config = ParseConfig(KsReadFile(path));
    mxml_node_t* root = config.get();
    if (!root) {
      const std::string kept = KeepDamagedConfig(mIndexPath, path);
      if (mLog) {
        mLog->TimedLog(
            "### The index's Config %s cannot be read; it is kept as %s and the "
            "index goes on without its saved settings and state ###\n",
            path.c_str(), kept.c_str());
      }
    }

    mPIDInConfig = 0;
    if (root) GetConditionalInt(root, "IndexerPID", mPIDInConfig);
    if (root) IndexSettingsXML::ImportSettings(root, mSettings);

    mIndexInfos.clear();
    mOrphanFilesNotPruned = false;
    mUpdates.firstStop = 0;
    mUpdates.lastStart = 0;
    mUpdates.lastStop = 0;
    mUpload.status = ArchiveUpload::kNone;
    mUpload.failure = {};

    if (mxml_node_t* state = root ? FindIndexState(root) : nullptr) {
      mPathsHavingPrivilegeError.clear();
      ReadTextChildren(GetElement(state, "PathsHavingPrivilegeError"), "Path",
                       mPathsHavingPrivilegeError);

      if (!skipCrawlQueue) {
        for (mxml_node_t* item = GetElement(GetElement(state, "CrawlerQueue"), "CrawlerQueueItem");
             item; item = GetNextTwinElement(item)) {
          ResumeItem resume;
          IndexSettingsXML::ReadLocationFromNode(GetElement(item, "Location"), resume.location);
          GetInt(item, "PathFlags", resume.PathFlags);
          GetInt(item, "Phase", resume.Phase);
          GetString16(item, "ResumePath", resume.ResumePath);
          GetInt(item, "ResumeProgress", resume.ResumeProgress);
          mResumeList.push_back(std::move(resume));
        }
      }
      if (mResumeList.size() >= 2) MergeDuplicateResumeItems(mResumeList);

      for (mxml_node_t* signature =
               GetElement(GetElement(state, "IndexInfos"), "LocationSignature");
           signature; signature = GetNextTwinElement(signature)) {
        IndexInfo info;
        GetString16(signature, "Signature", info.Signature);
        GetInt(signature, "NumberOfItems", info.NumberOfItems);
        GetInt(signature, "NumberOfExtractable", info.NumberOfExtractable);
        mIndexInfos.push_back(std::move(info));
      }

      GetConditionalBool(state, "OrphanFilesNotPruned", mOrphanFilesNotPruned);
      if (!skipFirstUpdateDate) GetDateTime(state, "FirstUpdateStopDate", mUpdates.firstStop);
      GetDateTime(state, "LastUpdateStartDate", mUpdates.lastStart);
      if (!GetDateTime(state, "LastUpdateStopDate", mUpdates.lastStop)) {
        GetDateTime(state, "LastUpdateDate", mUpdates.lastStop);
      }

      GetConditionalInt(state, "ArchiveUploaderStatus", mUpload.status);
      // A follow-up still in progress when the last process ended never finished.
      if (mUpload.status == ArchiveUpload::kUploading) {
        mUpload.status = ArchiveUpload::kInterrupted;
      }
      GetConditionalInt(state, "ArchiveUploaderErrorKind", mUpload.failure.kind);
      GetConditionalInt(state, "ArchiveUploaderLibcurlError", mUpload.failure.libcurlError);
      GetConditionalString(state, "ArchiveUploaderLibcurlErrorDescription",
                           mUpload.failure.description);
    }

    if (mxml_node_t* options = root ? GetElement(root, "IndexerOptions") : nullptr) {
      GetConditionalBool(options, "LogQuery", mLogQuery);
      int32_t port = 0;
      // A number that is no port is ignored like an absent one rather than cut to 16 bits.
      // Only a port Config names is fixed: one learned from the running crawler stays
      // learned.
      if (GetInt(options, "CrawlerPort", port) && port >= 0 && port <= 0xFFFF) {
        mCrawler.port = uint16_t(port);
        mCrawler.portFixed = port != 0;
      }
      GetInt(options, "CrawlerMinTimeout.v7", mCrawler.minTimeout);
      GetInt(options, "CrawlerMaxTimeout.v7", mCrawler.maxTimeout);
      GetInt(options, "CrawlerTimeoutByMegabyte.v7", mCrawler.timeoutByMegabyte);
      GetBool(options, "IgnoreAttributesModificationDate", mIgnoreAttributesModificationDate);
    }
  } catch (...) {
    // Every failure, of whatever type, is logged here once and goes on as the one type
    // the start-up reports.
    HierarchicalException failure = CurrentHierarchicalException();
    LogException(failure, "ReadConfigFile");
    throw failure;
  }
}
