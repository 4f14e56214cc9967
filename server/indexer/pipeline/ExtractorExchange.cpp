// The exchange of one Extract command and its recovery (ExtractorExchange.h), and the
// extractor thread's side of it: the link operations over its connection.
//
// Threads: the extractor thread that owns the link.
#include "indexer/pipeline/ExtractorExchange.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "foundation/ExtractorProtocol.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;

constexpr int kSendSeconds = 60;
constexpr int kReceiveSeconds = 10;
constexpr int kLineMaxLength = 256;

// The lines of the recovery are always written: each one is an extractor in trouble.
void Line(ExtractorExchangeLink& link, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Line(ExtractorExchangeLink& link, const char* format, ...) {
  CLogFile* log = link.Log();
  if (log == nullptr) return;
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  log->TimedLog("%s", line);
}

const char* QuitConsequence(int quitCount) {
  return quitCount >= kQuitsToBlacklist ? "blacklist file and relaunch extractor"
                                        : "relaunch extractor and retry once";
}

}  // namespace

ExchangeEnd RunExtractorExchange(ExtractorExchangeLink& link, ExchangeState& state, XMLTree extract,
                                 uint32_t timeoutSeconds, XMLTree& result) {
  result.reset();
  std::string path;
  X::GetString(extract.get(), ExtractorProtocol::extractPath, path);
  const int number = int(link.Number());
  const int shownTimeout = int(std::min<uint32_t>(timeoutSeconds, INT_MAX));
  // The document is kept for every resend.
  XMLTree document(X::AddElement(nullptr, ExtractorProtocol::extractorCommand));
  X::AdoptElement(document.get(), extract.release());

  int quitCount = 0;
  int launches = 0;
  // One place launches: before a send without a connection, which also covers a thread
  // whose extractor never started. A launch that gives no connection ends the command
  // rather than count against the file: the file was never handed to an extractor.
  auto launch = [&]() -> bool {
    if (launches >= kMaxLaunchesPerCommand) {
      Line(link, "### Extractor %d launched %d times while extracting %s; giving up on the file\n",
           number, launches, path.c_str());
      return false;
    }
    ++launches;
    state.willExit = false;
    link.Relaunch();
    return true;
  };

  bool launchFirst = !link.HasConnection();
  for (;;) {
    if (link.Stopping()) return ExchangeEnd::kStopped;
    if (launchFirst) {
      if (!launch()) return ExchangeEnd::kNoExtraction;
      if (link.Stopping()) return ExchangeEnd::kStopped;
      if (!link.HasConnection()) {
        Line(link, "### Extractor %d could not be reached; no extraction of %s\n", number,
             path.c_str());
        return ExchangeEnd::kNoExtraction;
      }
    }
    launchFirst = true;

    bool sending = true;
    bool unreadable = false;
    try {
      link.Send(document.get());
      sending = false;
      const std::string line = link.ReadLine(timeoutSeconds);
      if (X::IsXMLStreamHeaderLine(line)) {
        result = link.Receive(line);
        return ExchangeEnd::kResult;
      }
      // An answer that is no result leaves the stream out of step, and resending on it
      // would go on for ever: it counts like an exit while the result was awaited.
      unreadable = true;
    } catch (...) {
      const HierarchicalException failure = CurrentHierarchicalException();
      if (failure.GetLevelCount() == 0 || failure.First().classCode != net_error::kClass) throw;
      // A stop kills the extractor under the exchange: the failure is the stop's.
      if (link.Stopping()) return ExchangeEnd::kStopped;
      if (failure.First().what == net_error::kTimeOut) {
        Line(link, "### Extractor %d timed out (%d s)\n", number, shownTimeout);
      }
    }
    link.StopExtractor();
    if (link.Stopping()) return ExchangeEnd::kStopped;

    if (unreadable) {
      ++quitCount;
      Line(link, "### Extractor %d gave an unreadable answer (quit #%d) while extracting %s; %s\n",
           number, quitCount, path.c_str(), QuitConsequence(quitCount));
    } else if (state.willExit) {
      Line(link, "### Extractor %d quit voluntarily (%s); relaunch extractor\n", number,
           state.willExitReason.c_str());
    } else if (sending) {
      Line(link, "### Extractor %d quit unexpectedly; relaunch extractor\n", number);
    } else {
      ++quitCount;
      Line(link, "### Extractor %d quit unexpectedly (quit #%d) while extracting %s; %s\n", number,
           quitCount, path.c_str(), QuitConsequence(quitCount));
    }

    if (quitCount >= kQuitsToBlacklist) {
      XMLTree blacklist(X::AddElement(nullptr, ExtractorProtocol::blacklistFile));
      X::SetString(blacklist.get(), nullptr, path);
      link.Post(std::move(blacklist));
      // The next command finds an extractor ready; within the cap, like every launch.
      if (!link.Stopping() && launches < kMaxLaunchesPerCommand) launch();
      return ExchangeEnd::kBlacklisted;
    }
  }
}

// ---- The extractor thread's link ---------------------------------------------------------

ExchangeEnd ExtractorThread::SendCommandAndGetResult(XMLTree extract, uint32_t timeoutSeconds,
                                                     XMLTree& result) {
  return RunExtractorExchange(*this, mExchange, std::move(extract), timeoutSeconds, result);
}

void ExtractorThread::Send(mxml_node_t* document) {
  X::SendXMLToConnection(mConnection.get(), kSendSeconds, CompressionMethod::None,
                         mCompressor.get(), false, document, nullptr);
}

std::string ExtractorThread::ReadLine(uint32_t seconds) {
  // 0 would mean no limit at all to the connection.
  const int limit = int(std::clamp<uint32_t>(seconds, 1, INT_MAX));
  std::string line;
  mConnection->ReadLine(line, limit, kLineMaxLength);
  return line;
}

XMLTree ExtractorThread::Receive(const std::string& headerLine) {
  return XMLTree(X::ReceiveXMLFromConnection(mConnection.get(), kReceiveSeconds, headerLine,
                                             mCompressor.get()));
}

void ExtractorThread::StopExtractor() { EndProcess(0); }

void ExtractorThread::Relaunch() {
  CloseConnection();
  EndProcess(0);
  LaunchExtractor();
}
