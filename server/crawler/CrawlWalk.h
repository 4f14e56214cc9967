// CrawlWalk: the walk over one location's root that the crawler reports: depth first,
// names in byte order, a folder before its contents, with the filters of a crawl request.
// Every reported item and every folder it may not read goes to a sink; the walk resolves
// no path twice and opens no file (each entry is looked up relative to its folder's open
// descriptor), reports links without following them and mount points without entering
// them, and never enters a folder that is its own ancestor.
//
// Threads: the sink and the stop test are called on the caller's thread only, in the walk's
// order. Worker threads (readAheadThreads) open, list and look at folders ahead of it; they
// never call the sink or the stop test, and have all ended when KsCrawlWalk returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crawler/ItemTypes.h"

// PathFlags bit of a whole location: its root is walked but not reported itself, and a
// missing root gives nothing.
inline constexpr int32_t kKsPathFlagLocation = 4;
// IndexInvisibleFlags bit that has invisible items (a name starting with ".") reported,
// with visible false, and entered; without it they are skipped altogether.
inline constexpr int32_t kKsInvisibleFlagIndex = 1;

// The most read-ahead threads a walk starts by itself (readAheadThreads -1).
inline constexpr int kKsMaxReadAheadThreads = 8;
// The most folders that worker threads read ahead of the walk (each keeps its descriptor open
// until the walk has come to it), so a walk's descriptors and memory stay bounded.
inline constexpr size_t kKsMaxFoldersReadAhead = 128;

struct KsCrawlOptions {
  std::string root;  // absolute path of the location or single item
  int32_t pathFlags = 0;
  uint32_t fileTypeMask = 0xFFFFFFFFu;  // KsItemTypeBit of the types to report
  bool onlyExtractable = false;
  std::vector<std::string> ignoreFolders;             // exact paths: neither reported nor entered
  std::vector<std::string> onlyInsideFolderPatterns;  // report only below a folder so named
  std::vector<std::string> onlyFilePatterns;          // report only items so named (not folders)
  int32_t indexInvisibleFlags = 0;
  std::optional<std::string> resumeAtPath;  // skip what comes before it in the walk's order
  // Threads that read folders ahead of the walk: -1 one fewer than the processors, at most
  // kKsMaxReadAheadThreads; 0 none (everything on the caller's thread). What the sink is
  // told does not change.
  int readAheadThreads = -1;
};

struct KsCrawlItem {
  std::string path;
  std::string name;
  KsItemType type = KsItemType::kOtherFile;
  int64_t modifiedMicroseconds = 0;
  int64_t attributesChangedMicroseconds = 0;
  int64_t createdMicroseconds = 0;  // the birth time, else the modification time
  uint64_t size = 0;
  bool visible = true;
  bool extractable = false;
  std::string tags;      // user.xdg.tags
  std::string keywords;  // user.xdg.comment
  bool isFolder = false;
  bool isLink = false;
};

class KsCrawlSink {
 public:
  virtual ~KsCrawlSink() = default;
  virtual void Item(const KsCrawlItem& item) = 0;
  // The walk may not read path (a folder it cannot list, an entry it cannot look at).
  virtual void PrivilegeError(const std::string& path) = 0;
  // Something passed over for a reason worth a log line (a name that is not UTF-8, a
  // failure other than a refusal); what is filtered out by the options is not told.
  virtual void Skipped(const std::string& path, const std::string& reason) = 0;
};

// Walks options.root, calling sink on this thread. shouldStop (may be empty) is asked
// before each entry; true ends the walk at once. Returns false when it was stopped.
bool KsCrawlWalk(const KsCrawlOptions& options, KsCrawlSink& sink,
                 const std::function<bool()>& shouldStop = {});
