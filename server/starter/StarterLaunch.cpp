// Launching indexers: one KSServerFileIndexer process per index (source of kind 1). The
// daemon hands the indexer a parameters file, waits until the indexer fills the results
// file with its ports or the error chain that stopped its start-up, and turns that chain
// into the result code administrators receive. Whether an index runs is decided from the
// process identifier its indexer records in the index's Config file.
//
// A launch never stops the daemon: one index whose attempt fails (a file that cannot be
// written, an indexer that neither reports nor ends, anything thrown) is logged and
// answered with its code, and the other indexes go on being served.
//
// The exchange files hold a secret (the encrypted index password) and are of no use once
// the attempt is over, so every attempt removes both, whatever its outcome.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/IndexerErrors.h"
#include "foundation/IndexerLaunchFiles.h"
#include "foundation/StarterSettings.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/CPreferences.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/ProcessStatus.h"
#include "runtime/StandardFolders.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;

constexpr char kPreferencesDomain[] = "com.velmordev.KestrunPro";
constexpr char kCrawlerProgram[] = "KSFileCrawler";
constexpr char kExtractorProgram[] = "KSFileExtractor";
constexpr char kParametersBase[] = "KestrunIndexerParams";
constexpr char kResultsBase[] = "KestrunIndexerResult";

constexpr double kPollSeconds = 0.1;
constexpr int32_t kDefaultStartTimeout = 120;
// Beyond a day an indexer that has not reported will not report; the bound also keeps the
// deadline arithmetic far from overflow.
constexpr int64_t kLongestStartTimeout = 86400;
// How long a stopped indexer gets to end by itself before it is killed.
constexpr double kStopGraceSeconds = 10.0;
// How long the launch waits for a killed indexer to be collected; one stuck in the
// kernel is collected once it has ended (SIGCHLD, or the action loop's next turn).
constexpr double kKillWaitSeconds = 5.0;

constexpr uint32_t kKest = KsClassCode("Kest");
constexpr uint32_t kFile = file_error::kClass;

// Gives up one level of the Starter's mutex for its lifetime: a launch request holds the
// mutex for itself as well, and then the mutex stays held while the launch waits.
class HoldReleased {
 public:
  explicit HoldReleased(CMutex& mutex) : mMutex(mutex) { mMutex.Unlock(); }
  ~HoldReleased() { mMutex.Lock(); }
  HoldReleased(const HoldReleased&) = delete;
  HoldReleased& operator=(const HoldReleased&) = delete;

 private:
  CMutex& mMutex;
};

// The two exchange files of one attempt, removed when the attempt is over.
struct ExchangeFiles {
  std::string parameters;
  std::string results;
  ExchangeFiles() = default;
  ExchangeFiles(const ExchangeFiles&) = delete;
  ExchangeFiles& operator=(const ExchangeFiles&) = delete;
  ~ExchangeFiles() {
    for (const std::string* path : {&parameters, &results}) {
      if (path->empty()) continue;
      try {
        KsDeleteFile(*path);
      } catch (const std::exception&) {
        // Nothing to be done about it here; the folder is private to the daemon's user.
      }
    }
  }
  bool Reported() const {
    try {
      return KsFileExists(results) && KsFileSize(results) != 0;
    } catch (const std::exception&) {
      return false;  // gone or unreadable between the two checks: not yet
    }
  }
};

}  // namespace

std::string Starter::ExecutablePathWithName(const std::string& folder, const std::string& name) {
  return KsJoinPath(folder, name);
}

bool Starter::AdvancedLogLaunchSource() {
  try {
    CPreferences preferences(kPreferencesDomain);
    preferences.AddKestrunSharedPrefsSuite();
    bool value = false;
    return preferences.GetBool("LogLaunchSource", value) && value;
  } catch (const HierarchicalException&) {
    // An unreadable preferences file leaves the detailed trace off, as a missing key does.
    return false;
  }
}

int32_t Starter::IndexerStartTimeout() {
  try {
    CPreferences preferences(kPreferencesDomain);
    preferences.AddKestrunSharedPrefsSuite();
    int64_t seconds = 0;
    if (!preferences.GetInt("IndexerStartTimeout", seconds) || seconds <= 0) {
      return kDefaultStartTimeout;
    }
    return int32_t(seconds > kLongestStartTimeout ? kLongestStartTimeout : seconds);
  } catch (const HierarchicalException&) {
    return kDefaultStartTimeout;
  }
}

int32_t Starter::ProtocolError(const HierarchicalException& chain) {
  if (chain.GetLevelCount() == 0) return 0;
  LogException(chain, "Starter::ProtocolError");
  for (const HierarchicalLevel& level : chain.Levels()) {
    if (level.classCode == kKest) return 1000 + level.what;
  }
  for (const HierarchicalLevel& level : chain.Levels()) {
    if (level.classCode == indexer_error::kClass) return 2000 + level.what;
  }
  for (const HierarchicalLevel& level : chain.Levels()) {
    if (level.classCode == kFile) return level.what == 5 ? 1017 : 1;
  }
  return 1;
}

XMLTree Starter::LaunchSources(bool logged, bool admin, mxml_node_t* request) {
  StMutexLocker locker(&mMutex);
  XMLTree reply(X::AddElement(nullptr, P::launchSourcesResult));
  int32_t error = 0;
  if (!logged || !admin) {
    error = 3;
  } else {
    int32_t extractorCount = 0;
    X::GetInt(request, P::extractorCount, extractorCount);
    bool rebuild = false;
    X::GetBool(request, P::rebuildIndex, rebuild);
    // A "SourceID" that is no number names no source: it fails on its own and never turns
    // the request into one for every index.
    std::vector<std::optional<int32_t>> ids;
    for (mxml_node_t* child = X::GetFirstChildElement(request); child != nullptr;
         child = X::GetNextSiblingElement(child)) {
      if (X::GetElementName(child) != P::sourceID) continue;
      int32_t id = 0;
      ids.push_back(X::GetInt(child, nullptr, id) ? std::optional<int32_t>(id) : std::nullopt);
    }
    if (!ids.empty()) {
      for (const std::optional<int32_t>& id : ids) {
        const int32_t result =
            id ? LaunchSource(*id, extractorCount, rebuild, false, kLaunchCommand) : 1;
        if (result != 0) error = result;
      }
    } else {
      std::vector<int32_t> all;
      for (const StarterSettings::Source& source : mSettings.Sources) all.push_back(source.ID);
      for (int32_t id : all) LaunchSource(id, extractorCount, rebuild, false, kLaunchAll);
    }
  }
  X::AddInt(reply.get(), P::launchError, error);
  return reply;
}

int32_t Starter::LaunchSource(int32_t sourceID, int32_t extractorCount, bool rebuild, bool update,
                              LaunchReason reason) {
  const bool detailed = AdvancedLogLaunchSource();
  CLogFile* log = GetLog();
  if (detailed && log) {
    log->TimedLog("Starter::LaunchSource(srcID=%d, rebuild=%d, update=%d, reason=%d)\n",
                  int(sourceID), rebuild ? 1 : 0, update ? 1 : 0, int(reason));
  }
  StMutexLocker locker(&mMutex);
  int32_t result = 1;
  // The sources may change while an attempt waits; the count is read again each turn.
  for (size_t i = 0; i < mSettings.Sources.size(); ++i) {
    const int32_t kind = mSettings.Sources[i].Kind;
    const int32_t id = mSettings.Sources[i].ID;
    if (detailed && log) log->Log("    src #%d: kind=%d, id=%d\n", int(i), int(kind), int(id));
    if (kind != 1 || id != sourceID) continue;
    try {
      LaunchIndexer(sourceID, extractorCount, rebuild, update, reason, detailed, result);
    } catch (...) {
      // A launch never stops the daemon: whatever one attempt throws is logged and
      // answered by its code.
      const HierarchicalException failure = CurrentHierarchicalException();
      LogException(failure, "Starter::LaunchSource()");
      result = ProtocolError(failure);
    }
  }
  WriteSettingsFile(true);
  return result;
}

void Starter::LaunchIndexer(int32_t sourceID, int32_t extractorCount, bool rebuild, bool update,
                            LaunchReason reason, bool detailed, int32_t& result) {
  CLogFile* log = GetLog();
  if (IsSourceRunning(sourceID)) {
    result = 0;
    if (detailed && log) log->Log("    IsSourceRunning = true\n");
    return;
  }
  if (detailed && log) log->Log("    IsSourceRunning = false\n");

  const std::string folder = KsParentFolder(mPath);
  const std::string indexer = ExecutablePathWithName(folder, kIndexerProgramName);
  if (!KsFileExists(indexer)) {
    if (log) log->TimedLog("Launching indexer: indexer does not exist at %s\n", indexer.c_str());
    return;
  }
  if (detailed && log) log->Log("    indexerSpec.Exist() = true (%s)\n", indexer.c_str());

  // The running check never removes a source, so it is still there; the mutex is given up
  // while the indexer starts, so what the launch needs of it is copied now.
  const StarterSettings::Source* source = mSettings.SearchSourceWithID(sourceID);
  if (source == nullptr) return;
  IndexerLaunchParameters parameters;
  parameters.crawlerPath = ExecutablePathWithName(folder, kCrawlerProgram);
  parameters.extractorPath = ExecutablePathWithName(folder, kExtractorProgram);
  parameters.extractorCount = extractorCount;
  parameters.indexPath = source->Path;
  parameters.rebuild = rebuild;
  parameters.update = update;
  parameters.sourceID = sourceID;
  parameters.name = source->Name;
  parameters.localLoginKey = mLocalLoginKey;
  parameters.encryptionPassword = source->EncryptionPassword;

  ExchangeFiles files;
  const std::string temporary = KsStandardFolder(kKsTemporaryFolder, true);
  try {
    files.parameters = KsCreateUniqueFile(temporary, kParametersBase, "");
    WriteIndexerParametersFile(files.parameters, parameters);
  } catch (...) {
    // An indexer started with an empty or partial file would open the default index
    // instead of this one: whatever the failure, it is not started at all.
    LogException(CurrentHierarchicalException(), "Starter::LaunchSource()");
    result = 1;
    return;
  }
  files.results = KsCreateUniqueFile(temporary, kResultsBase, "");

  const int32_t pid = mIndexers.Start(indexer, {files.parameters, files.results}, !mStartupProcess);
  if (log) {
    log->TimedLog("Launching indexer (%s) -> pid=%d (index: %s)\n", LaunchReasonName(reason),
                  int(pid), parameters.indexPath.c_str());
  }
  if (pid == 0) return;

  const int32_t bound = IndexerStartTimeout();
  const int64_t deadline = CDateTime::MonotonicMicroseconds() + int64_t(bound) * 1000000;
  bool reported = false;
  for (;;) {
    // The SIGCHLD reaper or another thread's running check may have collected the child
    // meanwhile; it counts as ended all the same.
    if (mIndexers.HasEnded(pid)) {
      // A report written just before the end still counts.
      reported = files.Reported();
      break;
    }
    {
      HoldReleased released(mMutex);
      CThread::Sleep(kPollSeconds);
    }
    if (files.Reported()) {
      reported = true;
      break;
    }
    if (CDateTime::MonotonicMicroseconds() > deadline) {
      if (log) {
        log->TimedLog("Launching indexer: no report from pid=%d after %d s, stopping it\n",
                      int(pid), int(bound));
      }
      StopIndexer(pid);
      result = 1;
      return;
    }
  }
  if (!reported) {
    result = 1;  // ended before it reported: nothing is known about why
    return;
  }

  uint16_t crawlerPort = 0;
  uint16_t queryPort = 0;
  HierarchicalException chain;
  ReadIndexerResultFile(files.results, crawlerPort, queryPort, chain);
  if (detailed && log) log->Log("    indexer port = %d\n", int(queryPort));
  // The settings may have been replaced while the mutex was given up.
  if (StarterSettings::Source* current = mSettings.SearchSourceWithID(sourceID)) {
    current->Port = queryPort;
  }
  result = ProtocolError(chain);
}

void Starter::StopIndexer(int32_t pid) {
  // Only an indexer not collected yet is signalled: once collected (by the SIGCHLD reaper
  // too) its pid may name another process by now.
  mIndexers.Signal(pid, false);
  const int64_t graceEnd = CDateTime::MonotonicMicroseconds() + int64_t(kStopGraceSeconds * 1e6);
  while (!mIndexers.HasEnded(pid)) {
    if (CDateTime::MonotonicMicroseconds() > graceEnd) {
      mIndexers.Signal(pid, true);
      const int64_t killEnd = CDateTime::MonotonicMicroseconds() + int64_t(kKillWaitSeconds * 1e6);
      while (!mIndexers.HasEnded(pid)) {
        if (CDateTime::MonotonicMicroseconds() > killEnd) return;  // collected once it ends
        HoldReleased released(mMutex);
        CThread::Sleep(kPollSeconds);
      }
      return;
    }
    HoldReleased released(mMutex);
    CThread::Sleep(kPollSeconds);
  }
}

void Starter::ReapChildren() { mIndexers.ReapEnded(); }

bool Starter::IsSourceRunning(int32_t sourceID) {
  StMutexLocker locker(&GetMutex());
  // An ended indexer of ours would otherwise stay a zombie, which still answers to its
  // identifier.
  ReapChildren();
  StarterSettings& settings = GetSettingsStore();
  StarterSettings::Source* source = settings.SearchSourceWithID(sourceID);
  if (source == nullptr) return false;
  // Only indexes of kind 1 are the daemon's to run; the port of any other kind is not
  // its to clear.
  if (source->Kind != 1) return false;

  IndexerRunRecord record;
  SourceCaches& caches = GetSourceCaches();
  if (ReadIndexerRunRecord(source->Path, record)) {
    caches.pid[sourceID] = record.pid;
    caches.bootTime[sourceID] = record.bootTime;
    caches.lastTime[sourceID] = record.lastTime;
  } else {
    auto cached = [sourceID](const auto& cache) {
      const auto found = cache.find(sourceID);
      return found == cache.end() ? 0 : found->second;
    };
    record.pid = cached(caches.pid);
    record.bootTime = cached(caches.bootTime);
    record.lastTime = cached(caches.lastTime);
  }

  if (IndexerRunRecordIsLive(record, settings.GetServices().bootTime())) return true;
  if (record.pid != 0) {
    caches.pid.erase(sourceID);
    caches.bootTime.erase(sourceID);
    caches.lastTime.erase(sourceID);
  }
  if (source->Port != 0) {
    source->Port = 0;
    WriteSettingsFile(true);
  }
  return false;
}
