// The life of an indexer process on the indexer thread: start-up, main loop, shutdown;
// and the disk-space guard that the start-up and the crawl use.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "engine/Kestrun.h"
#include "foundation/IndexerErrors.h"
#include "foundation/IndexerLaunchFiles.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/StarterSettingsWatcher.h"
#include "indexer/archive/ArchiveUploader.h"
#include "indexer/query/QueryListener.h"
#include "indexer/query/QueryReceiver.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/ProcessStatus.h"
#include "runtime/StandardFolders.h"
#include "runtime/SystemFigures.h"
#include "runtime/VolumeInfo.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"

namespace {

constexpr uint64_t kLogCap = 8388608;  // 8 MiB
constexpr int64_t kSortInterval = 600;
// How long the end of a run waits for the crawler link's threads (a send under way may
// hold the sender up to its own time-out; the process then ends without it).
constexpr int64_t kCrawlerLinkEndMicroseconds = 5000000;
const std::string kRunOpening(71, '>');
const std::string kRunClosing(71, '<');

// Lives for the process: the watcher thread clears it when it ends.
StarterSettingsWatcher* sSettingsWatcher = nullptr;

// The machine's description at the head of a run in the benchmark log; a line whose
// figure cannot be read here is left out.
void LogSystemDescription(CLogFile* log, const std::string& indexPath) {
  std::string text;
  if (SimpleSysCtlString("hw.model", text) && text.size() <= 1024) {
    log->Log("Mac model: %s\n", text.c_str());
  }
  if (SimpleSysCtlString("machdep.cpu.brand_string", text) && text.size() <= 1024) {
    log->Log("CPU: %s\n", text.c_str());
  }
  int32_t cores = 0;
  if (SimpleSysCtl("hw.physicalcpu_max", &cores, sizeof cores)) {
    log->Log("# of physical CPU cores: %d\n", int(cores));
  }
  if (SimpleSysCtl("hw.logicalcpu_max", &cores, sizeof cores)) {
    log->Log("# of logical CPU cores: %d\n", int(cores));
  }
  int64_t frequency = 0;
  const bool haveFrequency = SimpleSysCtl("hw.cpufrequency", &frequency, sizeof frequency);
  if (haveFrequency) log->Log("CPU frequency: %0.2f GHz\n", double(frequency) / 1e9);
  for (const auto& [name, label] : {std::pair{"hw.cpufrequency_max", "CPU max frequency"},
                                    std::pair{"hw.cpufrequency_min", "CPU min frequency"}}) {
    int64_t bound = 0;
    if (SimpleSysCtl(name, &bound, sizeof bound) && (!haveFrequency || bound != frequency)) {
      log->Log("%s: %lld.%02lld\n", label, (long long)(bound / 1000000000),
               (long long)((bound % 1000000000) / 10000000));
    }
  }
  int64_t memory = 0;
  if (SimpleSysCtl("hw.memsize", &memory, sizeof memory)) {
    log->Log("RAM: %lld GiB\n", (long long)(memory / 1073741824));
  }
  uint64_t swap[4] = {0, 0, 0, 0};  // total, available, used, unused
  if (SimpleSysCtl("vm.swapusage", swap, sizeof swap)) {
    log->Log("Swap: %lld MiB allocated\n", (long long)(swap[0] / 1048576));
    log->Log("Swap: %lld MiB used\n", (long long)(swap[2] / 1048576));
  }
  try {
    const KsVolumeDescription volume = KsDescribeVolume(indexPath);
    log->Log("Index file's filesystem: %s (%s)\n", volume.fileSystem.c_str(),
             volume.medium.c_str());
  } catch (const HierarchicalException&) {
    // A volume that cannot be described only leaves its line out.
  }
}

// The indexer that Config names as running, when it is another live indexer process of
// this boot; 0 otherwise. Two indexers on one index would each take the other's pid for an
// unexpected stop and remove it from Config, so the daemon would think the index stopped.
int32_t OtherRunningIndexer(const std::string& indexPath) {
  IndexerRunRecord record;
  if (!ReadIndexerRunRecord(indexPath, record)) return 0;  // ReadConfigFile reports why
  if (record.pid == KsProcessID() || !IndexerRunRecordIsLive(record, KsBootTime())) return 0;
  return record.pid;
}

}  // namespace

uint64_t Indexer::DiskSpaceThreshold(bool onStartupVolume, uint64_t indexSize) {
  // The products are taken only below the caps, so that a huge size cannot wrap.
  if (onStartupVolume) {
    constexpr uint64_t kCap = 1000000000;
    return indexSize > kCap / 10 ? kCap : 10 * indexSize;
  }
  constexpr uint64_t kCap = 100000000;
  return indexSize > kCap / 3 ? kCap : 3 * indexSize;
}

bool Indexer::CheckAvailbleDiskSpace(bool force, bool assumeFull) {
  const bool previous = mDiskFull;
  const int64_t now = CDateTime::CurrentSeconds();
  if (!force && !assumeFull && now < mLastDiskCheck + kDiskCheckSeconds) return !mDiskFull;

  std::string volumePath = mIndexPath;
  uint64_t indexSize = 0;
  if (mEngine) {
    const std::vector<std::string> paths = mEngine->GetIndexFilePaths();
    if (!paths.empty()) volumePath = paths.front();
    KestrunStatistics statistics;
    mEngine->GetStatistics(statistics);
    indexSize = statistics.indexSize > 0 ? uint64_t(statistics.indexSize) : 0;
  }
  const uint64_t freeBytes = KsVolumeFreeBytes(volumePath);
  mDiskFull = assumeFull || freeBytes < DiskSpaceThreshold(mOnStartupVolume, indexSize);
  if (!previous && mDiskFull) {
    mStatus = 1;
    // Only a running crawl has a crawler to tell; a command queued without one would
    // reach the next crawler, which has nothing to do with this full disk.
    if (mCrawl.running) {
      CrawlerCommand command;
      command.kind = CrawlerCommand::kSend;
      command.node.reset(XMLHelper::AddElement(nullptr, "AbortCrawling"));
      mCrawlerCommandQueue.Put(std::move(command));
    }
  } else if (!mDiskFull && mStatus == 1) {
    mStatus = 100;
  }
  mLastDiskCheck = now;
  return !mDiskFull;
}

void Indexer::RefreshStatusAfterTurn() {
  const int64_t now = CDateTime::MonotonicMicroseconds();
  if (mTurnOnlyResults && now < mStatusRefreshDue) {
    mStatusStale = true;
    return;
  }
  PrepareGetStatus(0);
  mStatusStale = false;
  mStatusRefreshDue = now + kStatusRefreshMicroseconds;
}

void Indexer::StopServingAndCloseIndex() {
  // Each step runs whatever happened to the one before: a failure of one must not leave
  // the index's uncommitted work unsaved, nor connection threads running while the
  // process ends. Failures are logged like those of the main loop.
  auto step = [this](auto&& action) {
    try {
      action();
    } catch (...) {
      // Whatever a step fails with, the steps after it must still run.
      LogException(CurrentHierarchicalException(), "Indexer::Run main");
    }
  };
  // The sender ends on the abort and closes the connection once the receiver has gone; the
  // crawler then ends by itself. None of ours may outlive its indexer.
  step([this] {
    mCrawlerCommandQueue.Abort();
    const int64_t deadline = CDateTime::MonotonicMicroseconds() + kCrawlerLinkEndMicroseconds;
    while (!CrawlerLinkThreadsGone() && CDateTime::MonotonicMicroseconds() < deadline) {
      CThread::Sleep(0.01);
    }
    ReapCrawlerProcess();
  });
  // The extractor threads post into the queues and log through this object: they end, with
  // their extractors, before the index closes.
  step([this] { StopExtractorThreads(); });

  // The listener's thread clears the slot under its mutex when it ends.
  auto listenerRuns = [this] {
    StMutexLocker locker(&mQueryListenerMutex);
    return mQueryListener != nullptr;
  };
  step([&] {
    {
      StMutexLocker locker(&mQueryListenerMutex);
      if (mQueryListener != nullptr) mQueryListener->Abort();
    }
    if (listenerRuns()) {
      mLog->Log("waiting for query listener thread to terminate\n");
      while (listenerRuns()) CThread::Sleep(0.1);
      mLog->Log("query listener thread terminated\n");
    } else {
      mLog->Log("query listener thread terminated immediately\n");
    }
  });
  // Query connections end before the process does: their threads must not be inside the
  // TLS library or the queues while the process tears them down.
  step([this] {
    {
      StMutexLocker locker(&mQueryConnectionsMutex);
      for (KestrunCommandReceiver* receiver : mQueryConnections) {
        receiver->GetConnection()->Close();
      }
    }
    for (int i = 0; i < 50 && CountKestrunCommandReceivers() > 0; ++i) CThread::Sleep(0.1);
  });
  step([this] {
    if (mEngine != nullptr) CloseIndex();
  });
}

void Indexer::Run() {
  if (mArguments.size() < 2) {
    std::fprintf(stderr, "usage: %s paramsFile resultsFile\n", mProgramPath.c_str());
    mExitStatus = 2;
    return;
  }
  ArchiveUploader::Init();

  // Until the index package is known, the log lives in the product folder.
  mTemporaryLog = new CLogFile();
  mTemporaryLog->Open(KsJoinPath(KsProductFolder(true), "KestrunIndexer temp.log"), kLogCap);
  SetLog(mTemporaryLog);

  bool configWrittenRunning = false;
  try {
    ReadParams();
    if (mParametersSecretUnreadable) {
      // An empty password would create or open the index without its encryption.
      throw HierarchicalException(indexer_error::kClass, indexer_error::kParametersSecretUnreadable,
                                  indexer_error::kStart, 0,
                                  "a secret of the parameters file does not decrypt with the "
                                  "shared key");
    }
    mServerSettings.ReadStarterSettings(true, true, StarterSettings::CheckOnly);
    PublishTLSMaterial();

    CThread::Launch(std::make_unique<StarterSettingsWatcher>(&sSettingsWatcher, nullptr, this));

    const std::string indexFolder = KsParentFolder(mIndexPath);
    if (indexFolder.empty() || !KsIsFolder(indexFolder)) {
      throw HierarchicalException(indexer_error::kClass, indexer_error::kIndexFolderMissing,
                                  indexer_error::kStart, 0,
                                  "no folder for the index " + mIndexPath);
    }

    if (const int32_t other = OtherRunningIndexer(mIndexPath)) {
      throw HierarchicalException(
          indexer_error::kClass, indexer_error::kIndexAlreadyRunning, indexer_error::kStart, other,
          "the index is in use by the indexer with pid " + std::to_string(other));
    }
    ReadConfigFile();
    if (mPIDInConfig == 0 || mRebuild) {
      mSettings.ConsecutiveUnexpectedStops = 0;
    } else {
      ++mSettings.ConsecutiveUnexpectedStops;
    }
    WriteConfigFile(true);
    configWrittenRunning = true;
    PrepareGetSettings();

    const int32_t pid = KsProcessID();
    // The temporary log stays until the index's log is open, so a failure to open it is
    // still written somewhere.
    {
      auto indexLog = std::make_unique<CLogFile>();
      indexLog->Open(KsJoinPath(mIndexPath, "KestrunIndexer.log"), kLogCap);
      SetLog(indexLog.release());  // kept for the process: other threads write to it
      mTemporaryLog->Close();
    }
    mLog->SetCategory(indexer_log::kDefault);
    mLog->Log("%s\n", kRunOpening.c_str());
    mLog->TimedLog("Starting Indexer %s %s (pid=%d, boot time=%s)\n",
                   KestrunProtocol::softwareVersion, KestrunProtocol::softwareBuildNumber, int(pid),
                   KsUTCTimeText(KsBootTime()).c_str());

    mBenchmarkLog = new CLogFile();
    mBenchmarkLog->Open(KsJoinPath(mIndexPath, "KestrunBenchmark.log"), kLogCap);
    mBenchmarkLog->Log("%s\n", kRunOpening.c_str());
    mBenchmarkLog->TimedLog("Kestrun %s %s\n", KestrunProtocol::softwareVersion,
                            KestrunProtocol::softwareBuildNumber);
    mBenchmarkLog->TimedLog("Starting Indexer (pid=%d) for index ID %d\n", int(pid),
                            int(mSourceID));
    LogSystemDescription(mBenchmarkLog, mIndexPath);

    const bool tlsUnusable = mServerSettings.TLSUnusable;
    if (tlsUnusable) mLog->TimedLog("### SSL/TLS CAN'T BE USED ###\n");

    OpenIndex(mIndexPath);
    if (!CheckAvailbleDiskSpace(true, false)) mStatus = 1;
    mCrawler.minTimeout = 30;
    mCrawler.maxTimeout = 300;
    mCrawler.timeoutByMegabyte = 60;
    PrepareExtractors();

    if (tlsUnusable) {
      // Half of the TLS material: serving without it would expose what it protects. The
      // daemon sees the process end without a report. The index was opened: it is closed
      // like on every other way out.
      StopServingAndCloseIndex();
      WriteConfigFile(false);
      for (CLogFile* log : {mLog, mBenchmarkLog}) {
        log->TimedLog("Stopping Indexer (pid=%d)\n", int(pid));
        log->Log("%s\n", kRunClosing.c_str());
      }
      mExitStatus = 1;
      return;
    }

    {
      StMutexLocker locker(&mQueryListenerMutex);
      auto listener = std::make_unique<KestrunListener>(&mQueryListener, &mQueryListenerMutex, this,
                                                        AcceptsRemoteConnections());
      mQueryPort = listener->GetCurrentPort();
      listener->SetLog(mLog);
      CThread::Launch(std::move(listener));
    }
    mLog->Log("crawler port = %d\n", int(mCrawler.port));
    mLog->Log("query server port = %d\n", int(mQueryPort));
    WriteResultFile(nullptr);
  } catch (...) {
    // Any failure of the start-up, whatever its type, must reach the results file, or the
    // daemon would wait for an answer that never comes.
    const HierarchicalException failure = CurrentHierarchicalException();
    LogException(failure, "Indexer::Run preamble");
    WriteResultFile(&failure);
    mQuit = true;
    mExitStatus = 1;
  }

  if (mEngine != nullptr) {
    try {
      if (mUpdateOnLaunch) HandleUpdate(false);
      ProcessResumeList();
      if (!mQuit) {
        int64_t sortTime = CDateTime::CurrentSeconds() + kSortInterval;
        do {
          if (mUpdates.next != 0 && CDateTime::CurrentSeconds() >= mUpdates.next) {
            mUpdates.next = 0;
            HandleUpdate(true);
          }
          CalculateNextUpdateTime();
          CheckCrawlerQueue(true);
          long seconds = 0;
          std::string name;
          // Returns after mMaxIdleWaitMicroseconds at the latest, so the checks below run
          // on an idle index too.
          HandleNextActionByPriority(seconds, name);
          GrowPoolForWaitingCommands();
          const int64_t now = CDateTime::CurrentSeconds();
          if (now >= sortTime) {
            if (mEngine->IndexNeedsSorting()) {
              PrepareGetStatus(1);
              mEngine->SortIndex(false, false);
              PrepareGetStatus(0);
            }
            sortTime = now + kSortInterval;
          }
          RefreshStatusAfterTurn();
        } while (!mQuit);
      }
    } catch (...) {
      // Whatever ends the main loop, the index must still be closed and its work saved.
      LogException(CurrentHierarchicalException(), "Indexer::Run main");
    }
    StopServingAndCloseIndex();
  }

  // A start-up that failed after Config was marked running still ends in order: leaving
  // the identifier behind would count as an unexpected stop at the next launch.
  if (mEngine != nullptr || configWrittenRunning) WriteConfigFile(false);
  LogExceptionPipe();
  const int32_t pid = KsProcessID();
  for (CLogFile* log : {mLog, mBenchmarkLog}) {
    if (log == nullptr) continue;
    log->TimedLog("Stopping Indexer (pid=%d)\n", int(pid));
    log->Log("%s\n", kRunClosing.c_str());
  }
}
