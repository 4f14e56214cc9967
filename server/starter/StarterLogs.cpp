// Log serving: administrators read the size and the end of an index's logs through the
// daemon ("GetIndexLogs", "GetIndexLogList", "GetIndexLog").
//
// Only the index's own logs are served. A requested name must be one of the log names the
// index's programs write ("KestrunIndexer.log", "KestrunExtractor-3.log", ...,
// "UploadScript.log"), either bare, for the file of that name in the index folder, or as a
// full path, which the administration application sends for the archive script's log.
// Either way the file, with every link resolved, must lie inside the index folder; any
// other name is answered like a missing log. Otherwise a client could read any file the
// daemon may read ("/etc/shadow", "../../settings", a link planted in the index folder).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StarterSettings.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;

// The log families, in the order in which the list names them.
constexpr const char* kLogFamilies[] = {"KestrunBenchmark",       "KestrunIndexer",
                                        "KestrunCrawlerOnly",     "KestrunExtractor-",
                                        "KestrunExtractorFiles-", "auto-compact"};
constexpr int kHighestLogNumber = 127;
constexpr std::string_view kLogExtension = ".log";
constexpr char kScriptLogName[] = "UploadScript.log";
constexpr char kIndexerLogName[] = "KestrunIndexer.log";
constexpr char kCrawlerLogName[] = "KestrunCrawlerOnly.log";

// "1" to "127", without leading zeros.
bool IsLogNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= kHighestLogNumber;
}

bool IsIndexLogName(std::string_view name) {
  if (name == kScriptLogName) return true;
  if (name.size() <= kLogExtension.size() ||
      name.substr(name.size() - kLogExtension.size()) != kLogExtension) {
    return false;
  }
  const std::string_view stem = name.substr(0, name.size() - kLogExtension.size());
  for (std::string_view family : kLogFamilies) {
    if (stem.substr(0, family.size()) != family) continue;
    const std::string_view number = stem.substr(family.size());
    if (number.empty() || IsLogNumber(number)) return true;
  }
  return false;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct LogLocation {
  std::string shown;     // the path as the client knows it
  std::string resolved;  // the file itself, every link resolved
};

// Where the log that name denotes lies; false when it denotes none of the index's logs or
// the log does not exist.
bool LocateIndexLog(const std::string& indexPath, const std::string& name, LogLocation& out) {
  if (indexPath.empty() || name.empty()) return false;
  std::string folder;
  if (!KsResolvePath(indexPath, folder) || !KsIsFolder(folder)) return false;
  std::string candidate;
  if (name[0] == '/') {
    candidate = name;
  } else {
    if (name.find('/') != std::string::npos) return false;
    candidate = KsJoinPath(indexPath, name);
  }
  if (!IsIndexLogName(LastComponent(candidate))) return false;
  std::string resolved;
  if (!KsResolvePath(candidate, resolved)) return false;
  if (resolved == folder || !KsPathIsInside(resolved, folder)) return false;
  if (!KsDescribePath(resolved).isRegularFile) return false;
  out.shown = candidate;
  out.resolved = resolved;
  return true;
}

// Owned before the push, so that a push that fails frees the item.
void Push(std::vector<XMLTree>& items, mxml_node_t* item) { items.push_back(XMLTree(item)); }

bool MayReadLogs(StarterServer* connection, std::vector<XMLTree>& items) {
  if (connection->IsLogged() && connection->IsAdmin()) return true;
  Push(items, X::AddString(nullptr, P::notLoggedIn, ""));
  return false;
}

// The paths of the sources with that ID, any kind.
std::vector<std::string> IndexPathsOf(StarterSettings& settings, int32_t sourceID) {
  std::vector<std::string> paths;
  for (const StarterSettings::Source& source : settings.Sources) {
    if (source.ID == sourceID) paths.push_back(source.Path);
  }
  return paths;
}

}  // namespace

void Starter::ProcessLogFile(const std::string& indexPath, const char* fileName, int32_t maxTail,
                             const char* pathElement, const char* sizeElement,
                             const char* tailElement, std::vector<XMLTree>& items) {
  if (fileName == nullptr) return;
  LogLocation log;
  if (!LocateIndexLog(indexPath, fileName, log)) return;
  const uint64_t maximum = maxTail < 0 ? 0 : uint64_t(maxTail);
  uint64_t size = 0;
  std::string tail = KsReadFileTail(log.resolved, maximum, size);
  if (maximum < size) {
    // A cut text starts at the next whole line, when it holds one.
    const size_t lineFeed = tail.find('\n');
    if (lineFeed != std::string::npos) tail.erase(0, lineFeed + 1);
  }
  // The tail goes out as a text, which ends at its first NUL.
  const size_t nul = tail.find('\0');
  if (nul != std::string::npos) tail.resize(nul);
  const int32_t shownSize = size > uint64_t(std::numeric_limits<int32_t>::max())
                                ? std::numeric_limits<int32_t>::max()
                                : int32_t(size);
  if (pathElement != nullptr) Push(items, X::AddString(nullptr, pathElement, log.shown));
  Push(items, X::AddInt(nullptr, sizeElement, shownSize));
  Push(items, X::AddString(nullptr, tailElement, tail));
}

void Starter::ProcessLogList(const std::string& indexPath, const char* baseName,
                             std::vector<XMLTree>& items) {
  if (baseName == nullptr || !KsIsFolder(indexPath)) return;
  LogLocation log;
  const std::string plain = std::string(baseName) + std::string(kLogExtension);
  if (LocateIndexLog(indexPath, plain, log)) Push(items, X::AddString(nullptr, P::logName, plain));
  // The numbered logs are written one after the other, so the first missing number ends
  // the family.
  for (int number = 1; number <= kHighestLogNumber; ++number) {
    const std::string name =
        std::string(baseName) + std::to_string(number) + std::string(kLogExtension);
    if (!LocateIndexLog(indexPath, name, log)) break;
    Push(items, X::AddString(nullptr, P::logName, name));
  }
}

void Starter::GetSourceLogs(StarterServer* connection, int32_t sourceID, int32_t maxTail,
                            std::vector<XMLTree>& items) {
  StMutexLocker locker(&GetMutex());
  if (!MayReadLogs(connection, items)) return;
  for (const std::string& path : IndexPathsOf(GetSettingsStore(), sourceID)) {
    ProcessLogFile(path, kIndexerLogName, maxTail, P::indexerLogPath, P::indexerLogSize,
                   P::indexerLogTail, items);
    ProcessLogFile(path, kCrawlerLogName, maxTail, P::crawlerLogPath, P::crawlerLogSize,
                   P::crawlerLogTail, items);
  }
}

void Starter::GetSourceLogList(StarterServer* connection, int32_t sourceID,
                               std::vector<XMLTree>& items) {
  StMutexLocker locker(&GetMutex());
  if (!MayReadLogs(connection, items)) return;
  for (const std::string& path : IndexPathsOf(GetSettingsStore(), sourceID)) {
    for (const char* family : kLogFamilies) ProcessLogList(path, family, items);
  }
}

void Starter::GetSourceLog(StarterServer* connection, int32_t sourceID, const std::string& logName,
                           int32_t maxTail, std::vector<XMLTree>& items) {
  StMutexLocker locker(&GetMutex());
  if (!MayReadLogs(connection, items)) return;
  for (const std::string& path : IndexPathsOf(GetSettingsStore(), sourceID)) {
    ProcessLogFile(path, logName.c_str(), maxTail, nullptr, P::logSize, P::logTail, items);
  }
}
