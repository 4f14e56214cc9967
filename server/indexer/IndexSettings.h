// The records of an index's settings and of its crawl queue, as the indexer holds them in
// memory and saves them in the index's Config file: plain values, used by the indexer
// thread (a copy may travel elsewhere). Their XML forms are in IndexSettingsXML.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CrawlerProtocol.h"
#include "xml/XMLNode.h"

// A system version, or a bound of one: major, minor, patch.
struct OSVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
  friend bool operator==(const OSVersion&, const OSVersion&) = default;
};

// One indexed location: a folder an administrator chose (custom: KSDefID empty) or one a
// file-type definition contributed. Path is always a full path in memory.
struct IndexedLocation {
  bool Enabled = false;
  std::string SortOrder;
  std::string KSDefID;
  int32_t Version = 0;
  int32_t CustomLocationVersion = 0;  // format generation of a custom location; 1 current
  OSVersion MinOS;
  OSVersion MaxOS;
  XMLNode Languages;  // the definition's "Languages" element, kept and written back
  std::u16string IconPath;
  std::u16string Path;
  std::vector<std::u16string> OnlyIndexInsideFolderPatterns;
  std::vector<std::u16string> OnlyIndexFilePatterns;
  std::vector<std::u16string> IgnoredFolders;
  uint32_t FileTypes = 0;
  uint32_t LastIndexedFileTypes = 0;
  int32_t IndexInvisibleFlags = 0;
  bool OnlyIndexFilenameWhenIndexingContent = false;
};

// An index's settings, as the Config file and the administration commands carry them.
struct IndexSettings {
  bool StoreContents = true;
  bool StoreRawFiles = false;
  std::vector<IndexedLocation> IndexedLocations;  // definition locations first, by sort string
  std::vector<std::u16string> IgnoredFiles;
  int32_t IgnoredFilesNewChangeCount = 0;
  int32_t IgnoredFilesOldChangeCount = 0;
  int32_t ConsecutiveUnexpectedStops = 0;
  int32_t ConsecutiveUnexpectedStopsNotified = 0;
  std::vector<std::u16string> ManualIgnoredFiles;
  bool UpdateEveryEnabled = false;
  int32_t UpdateEveryDay = -1;
  int32_t UpdateEveryHour = 3;
  int32_t UpdateEveryMinute = 0;
  std::u16string ArchivePath;
  bool ArchiveAfterManualUpdate = false;
  bool ArchiveAfterScheduledUpdate = false;
  int32_t ArchiveAction = 0;
  std::string ArchiveActionScriptPath;
  std::string ArchiveActionServer;
  std::string ArchiveActionUsername;
  std::string ArchiveActionPassword;  // plain in memory only; stored encrypted
  int32_t ArchiveActionPort = 0;
  std::string ArchiveActionUploadPath;
};

// A crawl step read back from Config, to be queued again.
struct ResumeItem {
  IndexedLocation location;
  int32_t PathFlags = CrawlerProtocol::kPathFlagsFullLocation;
  int32_t Phase = 0;
  std::u16string ResumePath;
  int32_t ResumeProgress = 0;
};

// Statistics of one location's last crawl; -1 means unknown.
struct IndexInfo {
  std::u16string Signature;
  int32_t NumberOfItems = -1;
  int32_t NumberOfExtractable = -1;
};

// The crawl queue's records (the pipeline's; the core saves and restores them).

enum IndexingPhase : int32_t { kPhaseUpdate = 0, kPhaseFileNames = 1, kPhaseFileContents = 2 };

// The step's word in the log lines of a location's crawl ("?" for no phase of these).
inline const char* CrawlStepWord(int32_t phase) {
  switch (phase) {
    case kPhaseUpdate:
      return "updates";
    case kPhaseFileNames:
      return "filenames";
    case kPhaseFileContents:
      return "file contents";
    default:
      return "?";
  }
}

// One crawl step. A default step is a start marker.
struct CrawlerQueueElem {
  static constexpr uint32_t kStartMarker = 0;
  static constexpr uint32_t kLocation = 1;
  static constexpr uint32_t kEndMarker = 2;
  uint32_t kind = kStartMarker;
  IndexedLocation location;  // empty in markers
  CrawlerProtocol::PathFlags pathFlags = 0;
  int32_t phase = kPhaseUpdate;
  std::u16string resumePath;  // empty: from the start
  int32_t resumeProgress = 0;
  bool resetProgress = false;  // starting this step starts a new progress period
  std::u16string markerPath;   // end marker of a single-path update: that path
  bool aborted = false;        // the whole queue was aborted while this step ran
  bool archiveAfter = false;   // end marker: an archive waits for this update to end
};
