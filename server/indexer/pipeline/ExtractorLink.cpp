// The extractor link: an extractor thread's two hand-over files, the launch of its
// extractor as a child process, the wait for its port, the connection on 127.0.0.1 and
// the greeting with the version check. The same steps serve the first launch and every
// relaunch; the port wait and the connection attempts are bounded each
// (mLinkTimeoutMicroseconds), so that an extractor that hangs cannot hold its thread, and
// every process given up on is stopped and collected.
//
// Threads: the extractor thread that owns the link; several threads may launch at once
// (each hand-over file has a unique name).
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/HierarchicalException.h"
#include "foundation/ExtractorProtocol.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/pipeline/ExtractorThread.h"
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
// The pause between two connection attempts. The first comes at once: the extractor listens
// before it writes its port, and one that does not yet is tried again after the pause.
constexpr double kConnectPauseSeconds = 1.0;
constexpr int kConnectSeconds = 15;
constexpr int kAnswerSeconds = 15;
constexpr int kVersionSeconds = 10;
constexpr int kLineMaxLength = 256;
constexpr char kContext[] = "ExtractorThread::LaunchAndConnectToExtractor";

// What a launch failed on (class "ExtT", when 2).
constexpr int32_t kExitedEarly = 1;
constexpr int32_t kGreetingRefused = 2;
constexpr int32_t kVersionTooNew = 3;

void WriteLine(CLogFile* log, uint32_t bit, const char* format, va_list arguments) {
  if (log == nullptr || (bit != 0 && !indexer_log::Enabled(log, bit))) return;
  char line[2048];
  std::vsnprintf(line, sizeof line, format, arguments);
  log->TimedLog("%s", line);
}

// A line of the link (option bit kLinks).
void LinkLine(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LinkLine(CLogFile* log, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLine(log, indexer_log::kLinks, format, arguments);
  va_end(arguments);
}

// A line written whatever the option bits.
void AlwaysLine(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AlwaysLine(CLogFile* log, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLine(log, 0, format, arguments);
  va_end(arguments);
}

HierarchicalException LaunchFailure(int32_t what, const std::string& name) {
  return HierarchicalException(ExtractorThread::kClass, what, 2, 0, name);
}

}  // namespace

void ExtractorThread::WriteExtractorParams(std::string& paramsPath, int32_t number) {
  paramsPath = KsCreateUniqueFile(KsStandardFolder(kKsTemporaryFolder, true),
                                  "KestrunExtractorParams", "", 0600);
  char lines[64];
  std::snprintf(lines, sizeof lines, "%d\n%d\n", int(number), mDaemonMode ? 1 : 0);
  try {
    KsWriteFileAtomic(paramsPath, mIndexPath + "\n" + lines, 0600);
  } catch (...) {
    // An extractor that finds no parameters ends at once, and the launch fails then.
  }
}

void ExtractorThread::LaunchExtractor() {
  // The extractor has read its parameters and written its port once it greets us, and a
  // failed one is gone: either way the files have served.
  std::string paramsPath;
  std::string resultPath;
  struct HandOverFiles {
    std::string& params;
    std::string& result;
    ~HandOverFiles() {
      KsDeleteHandOverFile(params, "extractor");
      KsDeleteHandOverFile(result, "extractor");
    }
  } handOver{paramsPath, resultPath};

  WriteExtractorParams(paramsPath, mNumber);
  resultPath = KsCreateUniqueFile(KsStandardFolder(kKsTemporaryFolder, true),
                                  "KestrunExtractorResult", "", 0600);
  mConnection = LaunchAndConnectToExtractor(paramsPath, resultPath);
}

std::unique_ptr<CSSLConnection> ExtractorThread::LaunchAndConnectToExtractor(
    const std::string& paramsPath, const std::string& resultPath) {
  CLogFile* log = Log();
  const int number = int(mNumber);
  if (mExtractorPath.empty()) {
    // Nothing to start, so nothing could ever write a port or take a connection.
    AlwaysLine(log, "invalid extractor %d path\n", number);
    return nullptr;
  }
  LinkLine(log, "launching extractor %d\n", number);
  const int32_t pid =
      KsStartProcess(KsUTF16ToUTF8(mExtractorPath),
                     {paramsPath, resultPath, std::to_string(number)}, !mDaemonMode);
  SetProcessID(pid);
  if (pid == 0) {
    LinkLine(log, "    extractor %d failed\n", number);
    return nullptr;
  }
  LinkLine(log, "    extractor %d OK (pid=%d)\n", number, int(pid));

  try {
    if (!AwaitExtractorPort(resultPath)) return nullptr;
  } catch (...) {
    // The result file could not be read: the error leaves the launch, the process does not
    // stay behind.
    EndProcess(0);
    throw;
  }
  AlwaysLine(log, "got data in result file for extractor %d\n", number);

  auto connection = std::make_unique<CSSLConnection>();
  try {
    if (!ConnectToExtractor(*connection)) return nullptr;
    GreetExtractor(*connection);
    return connection;
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    connection.reset();
    EndProcess(0);
    mIndexer->LogException(failure, kContext);
    return nullptr;
  }
}

bool ExtractorThread::AwaitExtractorPort(const std::string& resultPath) {
  CLogFile* log = Log();
  const int number = int(mNumber);
  AlwaysLine(log, "waiting for data in result file %s for extractor %d\n", resultPath.c_str(),
             number);
  mPort = 0;
  const KsLinkDeadline deadline(mLinkTimeoutMicroseconds);
  for (;;) {
    CThread::Sleep(kPortPollSeconds);
    if (Stopping()) {
      EndProcess(0);
      return false;
    }
    if (ProcessEnded()) {
      LinkLine(log, "extractor %d has exited immediately!\n", number);
      mIndexer->LogException(
          LaunchFailure(kExitedEarly, "the extractor ended before it gave its port"), kContext);
      return false;
    }
    // Only once both bytes are there: a port read from a file caught half-written would be
    // a wrong one.
    if (KsFileExists(resultPath) && KsFileSize(resultPath) >= 2) {
      AlwaysLine(log, "reading data for extractor %d\n", number);
      mPort = KsPortFromResultFile(resultPath);
      AlwaysLine(log, "    port=%d (extractor %d)\n", int(mPort), number);
      if (mPort != 0) return true;
    }
    if (deadline.RemainingSeconds() <= 0) {
      LinkLine(log, "    no port from extractor %d within %d s, giving up\n", number,
               deadline.BoundSeconds());
      EndProcess(0);
      return false;
    }
  }
}

bool ExtractorThread::ConnectToExtractor(CSSLConnection& connection) {
  CLogFile* log = Log();
  const int number = int(mNumber);
  connection.SetPeer("127.0.0.1", mPort);
  const KsLinkDeadline deadline(mLinkTimeoutMicroseconds);
  for (bool first = true;; first = false) {
    if (!first) {
      CThread::Sleep(std::min(kConnectPauseSeconds, std::max(0.0, deadline.RemainingSeconds())));
    }
    if (Stopping()) {
      EndProcess(0);
      return false;
    }
    if (ProcessEnded()) {
      LinkLine(log, "extractor %d has exited before connecting!\n", number);
      throw LaunchFailure(kExitedEarly, "the extractor ended before it took the connection");
    }
    const double remaining = deadline.RemainingSeconds();
    if (remaining <= 0) {
      LinkLine(log, "    no connection from extractor %d within %d s, giving up\n", number,
               deadline.BoundSeconds());
      EndProcess(0);
      return false;
    }
    LinkLine(log, "trying to connect to extractor %d\n", number);
    try {
      // At least a second: 0 would mean no limit at all.
      connection.Connect(std::clamp(int(remaining + 0.999), 1, kConnectSeconds));
      LinkLine(log, "    extractor %d connection OK\n", number);
      return true;
    } catch (...) {
      LinkLine(log, "    extractor %d connection failed\n", number);
      if (!CurrentHierarchicalException().FirstIs(net_error::kClass, net_error::kRefused)) {
        throw;
      }
      LinkLine(log, "    extractor %d connection refused, retrying\n", number);
    }
  }
}

void ExtractorThread::GreetExtractor(CSSLConnection& connection) {
  const std::string greeting = std::string(ExtractorProtocol::greating) + "\n";
  connection.Write(greeting.data(), greeting.size(), kConnectSeconds);
  std::string answer;
  connection.ReadLine(answer, kAnswerSeconds, kLineMaxLength);
  if (answer != ExtractorProtocol::greatingAnswer) {
    throw LaunchFailure(kGreetingRefused, "the extractor answered \"" + answer + "\"");
  }
  std::string version;
  connection.ReadLine(version, kVersionSeconds, kLineMaxLength);
  mMajorVersion = KsLeadingNumber(version);
  const size_t dot = version.find('.');
  mMinorVersion = dot == std::string::npos ? 0 : KsLeadingNumber(version.substr(dot + 1));
  // A lower major version, and any minor one, speaks a protocol we read.
  if (mMajorVersion > ExtractorProtocol::currentMajorVersion) {
    throw LaunchFailure(kVersionTooNew, "the extractor speaks version " + version);
  }
}
