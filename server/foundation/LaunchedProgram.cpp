// The launched programs' shared side of the link with the indexer.
#include "foundation/LaunchedProgram.h"

#include <array>
#include <bit>
#include <memory>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "net/NetErrors.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"

namespace {

// Header lines and greetings are far shorter; a longer line is no greeting.
constexpr int kMaxLineLength = 256;

// Closes the listener unless told within its time that a peer came.
class AcceptWatch : public CThread {
 public:
  // The base class gets ended to signal the thread's end; KsAcceptIndexer waits on it. The
  // listener and both semaphores are held by reference, so they must outlive the thread.
  AcceptWatch(CSSLConnection& listener, CSemaphore& accepted, int seconds, CSemaphore& ended)
      : CThread(nullptr, nullptr, &ended),
        mListener(listener),
        mAccepted(accepted),
        mSeconds(seconds) {}

 protected:
  int Run() override {
    // The wait is in microseconds, widened to 64 bits before multiplying: 3600 s makes
    // 3,600,000,000, which a 32-bit int cannot hold. Closing the listener is what gets the blocked
    // Accept in KsAcceptIndexer to return, by an exception.
    if (!mAccepted.TimedWait(int64_t(mSeconds) * 1000000)) mListener.Close();
    return 0;
  }

 private:
  CSSLConnection& mListener;
  CSemaphore& mAccepted;
  int mSeconds;
};

}  // namespace

void KsWritePortFile(const std::string& path, uint16_t port) {
  // KsWriteFileUInt16 writes its value's bytes high first, so it is given the value whose
  // high byte is our first.
  const auto bytes = std::bit_cast<std::array<uint8_t, 2>>(port);
  // On a little-endian machine port 8080 (0x1F90) lies in memory as 90 1F, so 0x901F is passed and
  // the file receives 90 1F, the same bytes as in memory.
  KsWriteFileUInt16(path, uint16_t((bytes[0] << 8) | bytes[1]));
}

CSSLConnection* KsAcceptIndexer(CSSLConnection& listener, int seconds, CLogFile& log) {
  CSemaphore accepted;
  CSemaphore watchEnded;
  // The watch must run before Accept blocks, since Accept is given no time limit of its own.
  CThread::Launch(std::make_unique<AcceptWatch>(listener, accepted, seconds, watchEnded));
  CSSLConnection* peer = nullptr;
  try {
    peer = listener.Accept();
  } catch (const HierarchicalException& failure) {
    // A closed listener here means that the watch's time ran out, so it is logged as a timeout and
    // not as a failure.
    if (failure.FirstIs(net_error::kClass, net_error::kClosed)) {
      log.TimedLog("### no indexer connected within %d s ###\n", seconds);
    } else {
      log.TimedLog("### waiting for the indexer failed: %s ###\n", failure.what());
    }
  }
  // Posted after a failed Accept too; otherwise the watch would sleep out its remaining seconds
  // and hold up the wait below.
  accepted.Post();
  // The watch uses the two semaphores on this stack frame, so the function may not return before
  // it has ended.
  watchEnded.Wait();
  return peer;
}

std::unique_ptr<CSSLConnection> KsConnectIndexer(CSSLConnection& listener,
                                                 const std::string& resultPath, uint16_t port,
                                                 int seconds, CLogFile& log) {
  try {
    const uint16_t listening = listener.Listen(false, port, port, 1);
    // Written only after Listen has succeeded: with port 0 the real number is known only then, and
    // an indexer may connect as soon as it reads it.
    KsWritePortFile(resultPath, listening);
    log.TimedLog("listening on port %u\n", unsigned(listening));
  } catch (const HierarchicalException& failure) {
    log.TimedLog("### cannot start: %s ###\n", failure.what());
    throw;
  }
  std::unique_ptr<CSSLConnection> peer(KsAcceptIndexer(listener, seconds, log));
  // Also reached without a peer, when the watch may already have closed the listener.
  listener.Close();
  return peer;
}

bool KsAnswerIndexerGreeting(CSSLConnection& connection, int timeoutSeconds, const char* greeting,
                             const char* answer, const char* version, CLogFile& log) {
  std::string line;
  try {
    connection.ReadLine(line, timeoutSeconds, kMaxLineLength);
  } catch (const HierarchicalException& failure) {
    log.TimedLog("### no greeting came: %s ###\n", failure.what());
    connection.Close();
    return false;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // The match is exact apart from trailing spaces: a leading space or other capitals count as a
  // wrong greeting.
  if (line != greeting) {
    log.TimedLog("### a wrong greeting, the connection is closed: \"%s\" ###\n", line.c_str());
    connection.Close();
    return false;
  }
  const std::string lines = std::string(answer) + "\n" + version + "\n";
  try {
    connection.Write(lines.data(), lines.size(), timeoutSeconds);
  } catch (const HierarchicalException& failure) {
    log.TimedLog("### the greeting could not be answered: %s ###\n", failure.what());
    connection.Close();
    return false;
  }
  log.TimedLog("the indexer is connected\n");
  return true;
}

std::optional<KsIndexerMessage> KsReadIndexerMessage(CSSLConnection& connection,
                                                     int documentSeconds, CLogFile& log) {
  for (;;) {
    std::string line;
    try {
      connection.ReadLine(line, 0, kMaxLineLength);
    } catch (const HierarchicalException& failure) {
      if (!failure.FirstIs(net_error::kClass, net_error::kPeerClosed) &&
          !failure.FirstIs(net_error::kClass, net_error::kClosed)) {
        log.TimedLog("the connection ended: %s\n", failure.what());
      }
      return std::nullopt;
    }
    if (!XMLHelper::IsXMLStreamHeaderLine(line)) {
      log.TimedLog("### a line that is not a message header was skipped ###\n");
      continue;
    }
    KsIndexerMessage message;
    try {
      // The header line is already taken off the connection, so it is handed over for the parser
      // to start with.
      message.root.reset(
          XMLHelper::ReceiveXMLFromConnection(&connection, documentSeconds, line, nullptr));
    } catch (const HierarchicalException& failure) {
      // Only a lost connection ends the caller's loop; a document that fails otherwise is returned
      // with a null root and the reason, so the caller can go on reading.
      if (XMLHelper::IsEndOfConnection(failure)) {
        log.TimedLog("the connection ended: %s\n", failure.what());
        return std::nullopt;
      }
      message.refusal = failure.what();
    }
    return message;
  }
}

std::vector<std::string> KsSplitParameterLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // Empty lines are kept, so later lines keep their positions: "a\n\nb" gives "a", "", "b".
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
