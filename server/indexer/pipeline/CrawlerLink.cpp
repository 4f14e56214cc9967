// The crawler link: the crawler's two hand-over files, its launch as a child process, the
// wait for its port, the connection to it on 127.0.0.1 and the greeting, and the start of
// the link's two threads. Everything here runs on the indexer thread, which is blocked
// while it runs; the port wait and the connection attempts together have
// mCrawlerLinkTimeoutMicroseconds, so that a crawler that hangs cannot hold it for good.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/CrawlerProtocol.h"
#include "foundation/IndexerErrors.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/pipeline/CrawlerCommandSender.h"
#include "indexer/pipeline/CrawlerResultReceiver.h"
#include "indexer/pipeline/ProgramLink.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/StandardFolders.h"
#include "runtime/TextConversion.h"
#include "threads/CThread.h"

namespace {

// The port is written within milliseconds of the start; every launch waits for it.
constexpr double kPortPollSeconds = 0.02;
// The pause between two connection attempts. The first comes at once: the crawler listens
// before it writes its port, and one that does not yet is tried again after the pause.
constexpr double kConnectPauseSeconds = 1.0;
constexpr int kConnectSeconds = 15;
constexpr int kAnswerSeconds = 15;
constexpr int kVersionSeconds = 10;
constexpr int kLineMaxLength = 256;
// How long a crawler whose link has ended may take to end by itself before it is killed,
// and how long a killed one may take to be collected.
constexpr double kOwnEndSeconds = 1.0;
constexpr double kKilledEndSeconds = 5.0;
constexpr double kReapPollSeconds = 0.01;

void LinkLine(Indexer& indexer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LinkLine(Indexer& indexer, const char* format, ...) {
  if (!indexer_log::Enabled(indexer.mLog, indexer_log::kLinks)) return;
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  indexer.mLog->Log("%s", line);
}

// Polls until the child has ended and been collected, at most seconds.
bool AwaitReaped(int32_t pid, double seconds) {
  const int64_t end = CDateTime::MonotonicMicroseconds() + int64_t(seconds * 1e6);
  for (;;) {
    if (KsReapChild(pid)) return true;
    if (CDateTime::MonotonicMicroseconds() >= end) return false;
    CThread::Sleep(kReapPollSeconds);
  }
}

HierarchicalException LinkFailure(int32_t what, const std::string& name) {
  return HierarchicalException(indexer_error::kClass, what, indexer_error::kCrawlerLink, 0, name);
}

}  // namespace

void Indexer::WriteCrawlerParams(std::string& paramsPath) {
  paramsPath = KsCreateUniqueFile(KsStandardFolder(kKsTemporaryFolder, true),
                                  "KestrunCrawlerParams", "", 0600);
  char portLine[16];
  std::snprintf(portLine, sizeof portLine, "%d\n", mCrawler.portFixed ? int(mCrawler.port) : 0);
  const std::string text = portLine + KsUTF16ToUTF8(mIndexName) + "\n" + mIndexPath + "\n" +
                           (mServerSettings.DaemonMode ? "1" : "0") + "\n";
  KsWriteFileAtomic(paramsPath, text, 0600);
}

namespace {

// Ends and collects the indexer's crawler, giving it graceSeconds to end by itself first.
void EndCrawler(Indexer& indexer, double graceSeconds) {
  const int32_t pid = indexer.mCrawler.pid;
  indexer.mCrawler.pid = 0;
  if (pid > 0 && !AwaitReaped(pid, graceSeconds)) {
    KsTerminateProcess(pid, true);
    if (!AwaitReaped(pid, kKilledEndSeconds)) indexer.mCrawlersToReap.push_back(pid);
  }
  std::erase_if(indexer.mCrawlersToReap, [](int32_t earlier) { return KsReapChild(earlier); });
}

}  // namespace

void Indexer::ReapCrawlerProcess() {
  // A crawler whose link has ended normally ends with it; one that stays has nothing left
  // to do, and a new one takes its place.
  EndCrawler(*this, kOwnEndSeconds);
}

namespace {

// The launched crawler is gone (ended and collected) when this returns true; its pid is
// then of no use any more.
bool CrawlerEnded(Indexer& indexer) {
  if (indexer.mCrawler.pid == 0 || !KsReapChild(indexer.mCrawler.pid)) return false;
  indexer.mCrawler.pid = 0;
  return true;
}

void GiveUp(Indexer& indexer, const KsLinkDeadline& deadline, const char* waitedFor) {
  LinkLine(indexer, "    no %s from the crawler within %d s, giving up\n", waitedFor,
           deadline.BoundSeconds());
  EndCrawler(indexer, 0);
}

// Waits for the launched crawler's port; false when the bound passed first.
bool AwaitPort(Indexer& indexer, const std::string& resultPath, const KsLinkDeadline& deadline) {
  // Only once both bytes are there: a port read from a file caught half-written would be
  // a wrong one.
  while (indexer.mCrawler.pid != 0 && indexer.mCrawler.port == 0) {
    CThread::Sleep(kPortPollSeconds);
    if (CrawlerEnded(indexer)) {
      LinkLine(indexer, "crawler has exited immediately!\n");
      throw LinkFailure(indexer_error::kCrawlerExitedBeforeLink,
                        "the crawler ended before it gave its port");
    }
    if (KsFileExists(resultPath) && KsFileSize(resultPath) >= 2) {
      indexer.mCrawler.port = KsPortFromResultFile(resultPath);
    }
    if (indexer.mCrawler.port == 0 && deadline.RemainingSeconds() <= 0) return false;
  }
  return true;
}

// Tries to connect once a second while the crawler refuses; false when the bound passed.
bool Connect(Indexer& indexer, CSSLConnection& connection, const KsLinkDeadline& deadline) {
  connection.SetPeer("127.0.0.1", indexer.mCrawler.port);
  for (bool first = true;; first = false) {
    if (!first) {
      CThread::Sleep(std::min(kConnectPauseSeconds, std::max(0.0, deadline.RemainingSeconds())));
    }
    if (CrawlerEnded(indexer)) {
      LinkLine(indexer, "crawler has exited before connecting!\n");
      throw LinkFailure(indexer_error::kCrawlerExitedBeforeLink,
                        "the crawler ended before it took the connection");
    }
    const double remaining = deadline.RemainingSeconds();
    if (remaining <= 0) return false;
    LinkLine(indexer, "trying to connect to crawler\n");
    try {
      // At least a second: 0 would mean no limit at all.
      connection.Connect(std::clamp(int(remaining + 0.999), 1, kConnectSeconds));
      LinkLine(indexer, "    OK\n");
      return true;
    } catch (...) {
      const HierarchicalException failure = CurrentHierarchicalException();
      LinkLine(indexer, "    failed\n");
      if (!failure.FirstIs(net_error::kClass, net_error::kRefused)) throw;
      LinkLine(indexer, "    connection refused, retrying\n");
    }
  }
}

// The greeting, the crawler's answer and its version line.
void Greet(CSSLConnection& connection) {
  const std::string greeting = std::string(CrawlerProtocol::greating) + "\n";
  connection.Write(greeting.data(), greeting.size(), kConnectSeconds);
  std::string answer;
  connection.ReadLine(answer, kAnswerSeconds, kLineMaxLength);
  if (answer != CrawlerProtocol::greatingAnswer) {
    throw LinkFailure(indexer_error::kCrawlerGreetingRefused,
                      "the crawler answered \"" + answer + "\"");
  }
  std::string version;
  connection.ReadLine(version, kVersionSeconds, kLineMaxLength);
  // The minor version plays no part: a crawler of the same major version speaks ours.
  if (KsLeadingNumber(version) > int32_t(CrawlerProtocol::currentMajorVersion)) {
    throw LinkFailure(indexer_error::kCrawlerVersionTooNew,
                      "the crawler speaks version " + version);
  }
}

}  // namespace

std::unique_ptr<CSSLConnection> Indexer::LaunchAndConnectToCrawler(const std::string& paramsPath,
                                                                   const std::string& resultPath) {
  const KsLinkDeadline deadline(mCrawlerLinkTimeoutMicroseconds);
  if (mCrawler.path.empty()) {
    // A crawler started by hand listens on the fixed port; without one there is nothing
    // to connect to, and port 0 would be refused for ever.
    mCrawler.pid = 0;
    LinkLine(*this, "crawler already launched (in theory)\n");
    if (!mCrawler.portFixed || mCrawler.port == 0) {
      LinkLine(*this, "    no crawler port to connect to: no crawler path and no fixed port\n");
      return nullptr;
    }
  } else {
    LinkLine(*this, "launching crawler\n");
    mCrawler.pid = KsStartProcess(KsUTF16ToUTF8(mCrawler.path), {paramsPath, resultPath},
                                  !mServerSettings.DaemonMode);
    if (mCrawler.pid == 0) {
      LinkLine(*this, "    failed\n");
      return nullptr;
    }
    LinkLine(*this, "    OK (pid=%d)\n", int(mCrawler.pid));
  }

  try {
    if (!AwaitPort(*this, resultPath, deadline)) {
      GiveUp(*this, deadline, "port");
      return nullptr;
    }
    auto connection = std::make_unique<CSSLConnection>();
    if (!Connect(*this, *connection, deadline)) {
      GiveUp(*this, deadline, "connection");
      return nullptr;
    }
    Greet(*connection);
    return connection;
  } catch (...) {
    // The crawler of a link that failed is of no use: it goes, and is collected.
    EndCrawler(*this, 0);
    throw;
  }
}

bool Indexer::CrawlerLinkUp() {
  StMutexLocker locker(&mCrawlerCommandSenderMutex);
  return mCrawlerCommandSender != nullptr;
}

bool Indexer::CrawlerLinkThreadsGone() {
  if (CrawlerLinkUp()) return false;
  StMutexLocker locker(&mCrawlerResultReceiverMutex);
  return mCrawlerResultReceiver == nullptr;
}

bool Indexer::StartCrawlerAndCrawlerThreads() {
  ReapCrawlerProcess();
  if (!mCrawler.portFixed) mCrawler.port = 0;

  // The crawler has read its parameters and written its port once it greets us, and a
  // failed one is gone: either way the files have served.
  std::string paramsPath;
  std::string resultPath;
  struct HandOverFiles {
    std::string& params;
    std::string& result;
    ~HandOverFiles() {
      KsDeleteHandOverFile(params, "crawler");
      KsDeleteHandOverFile(result, "crawler");
    }
  } handOver{paramsPath, resultPath};

  WriteCrawlerParams(paramsPath);
  resultPath = KsCreateUniqueFile(KsStandardFolder(kKsTemporaryFolder, true),
                                  "KestrunCrawlerResult", "", 0600);
  std::unique_ptr<CSSLConnection> connection = LaunchAndConnectToCrawler(paramsPath, resultPath);
  if (!connection) return false;

  CSSLConnection* borrowed = connection.get();
  auto sender = std::make_unique<CrawlerCommandSender>(
      &mCrawlerCommandSender, &mCrawlerCommandSenderMutex, this, std::move(connection));
  auto receiver = std::make_unique<CrawlerResultReceiver>(
      &mCrawlerResultReceiver, &mCrawlerResultReceiverMutex, this, borrowed);
  try {
    CThread::Launch(std::move(sender));
  } catch (...) {
    // The sender went with the connection; the receiver, never started, clears its slot.
    receiver.reset();
    EndCrawler(*this, 0);
    throw;
  }
  try {
    CThread::Launch(std::move(receiver));
  } catch (...) {
    // The sender runs, but without a receiver nobody would see the crawler go: the
    // crawler-exited action tears the link down and relaunches, as after a real exit.
    IndexerAction::Action exited;
    exited.kind = IndexerAction::kActionCrawlerExited;
    exited.priority = 2;
    mActionQueue.Put(std::move(exited));
    throw;
  }
  return true;
}
