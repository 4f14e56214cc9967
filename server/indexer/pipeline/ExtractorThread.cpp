// The extractor thread's body: its first launch, the commands it takes from the shared
// queue, the one outcome it posts for each, and its end.
//
// Threads: the extractor thread; RequestStop comes from the indexer thread.
#include "indexer/pipeline/ExtractorThread.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "foundation/ExceptionQueue.h"
#include "foundation/ExtractorProtocol.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/ProcessServices.h"
#include "runtime/SharedMemory.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;

// How long an extractor whose connection was closed may take to end by itself, how long a
// stopped one may take before it is killed, and how long a killed one may take to be
// collected.
constexpr double kOwnEndSeconds = 1.0;
constexpr double kStopGraceSeconds = 0.5;
constexpr double kKilledEndSeconds = 5.0;
constexpr double kReapPollSeconds = 0.01;

}  // namespace

ExtractorThread::ExtractorThread(ExtractorThread** slot, CMutex* mutex, Indexer* indexer,
                                 std::u16string extractorPath, std::string indexPath,
                                 int32_t number, bool daemonMode)
    : CThread(slot, mutex, nullptr),
      mIndexer(indexer),
      mIndexPath(std::move(indexPath)),
      mExtractorPath(std::move(extractorPath)),
      mNumber(number),
      mDaemonMode(daemonMode),
      mCommandQueue(&indexer->mExtractorCommandQueue),
      mActionQueue(&indexer->mActionQueue),
      mCompressor(std::make_unique<CDataCompressor>()) {}

ExtractorThread::~ExtractorThread() {
  // A thread deleted before it ran has started nothing; one that ran has ended its
  // process already. Either way no child is left behind.
  CloseConnection();
  EndProcess(0);
}

int ExtractorThread::Run() {
  // A first launch that fails, however, leaves a thread that launches again before each
  // command: ending here would leave it counted as available for good.
  try {
    LaunchExtractor();
  } catch (...) {
    QueueFailure();
  }
  sAvailableExtractors.fetch_sub(1);

  for (;;) {
    Command command;
    sAvailableExtractors.fetch_add(1);
    bool taken = false;
    try {
      mCommandQueue->Get(&command);
      taken = true;
    } catch (...) {
      // An aborted queue ends the thread quietly; any other failure of the take is
      // reported, and the queue is of no use afterwards either.
      if (!CurrentHierarchicalException().FirstIs(KsClassCode("thre"), 5)) QueueFailure();
    }
    sAvailableExtractors.fetch_sub(1);
    if (!taken || Stopping()) break;
    HandleCommand(command);
    if (command.kind == Command::kQuit) break;
  }
  CloseConnection();
  EndProcess(kOwnEndSeconds);
  return 0;
}

void ExtractorThread::HandleCommand(Command& command) {
  if (!command.node) return;
  std::string path;
  X::GetString(command.node.get(), ExtractorProtocol::extractPath, path);
  mOutcomePosted = false;
  try {
    XMLTree result;
    switch (SendCommandAndGetResult(std::move(command.node), command.timeoutSeconds, result)) {
      case ExchangeEnd::kResult:
        if (!PostResult(std::move(result), path)) PostNoExtraction(path);
        // An extractor that announced its exit ends by itself after this answer: it is
        // collected now, not once the next command finds it gone, which after an update's
        // last file would leave it a zombie for as long as the indexer runs.
        if (mExchange.willExit) EndProcess(kStopGraceSeconds);
        break;
      case ExchangeEnd::kNoExtraction:
        PostNoExtraction(path);
        break;
      case ExchangeEnd::kBlacklisted:
      case ExchangeEnd::kStopped:
        break;
    }
  } catch (...) {
    // The command is dropped, and the thread goes on with the connection it has; the file
    // still gets its one outcome, or its extraction would wait for ever.
    QueueFailure();
    if (!mOutcomePosted) {
      try {
        PostNoExtraction(path);
      } catch (...) {
        QueueFailure();
      }
    }
  }
}

bool ExtractorThread::PostResult(XMLTree document, const std::string& path) {
  mxml_node_t* root = document.get();
  if (X::GetElementName(root) != ExtractorProtocol::extractorResult) return false;
  bool found = false;
  for (mxml_node_t* child = X::GetFirstChildElement(root); child != nullptr;) {
    mxml_node_t* next = X::GetNextSiblingElement(child);
    const std::string_view name = X::GetElementName(child);
    if (name == ExtractorProtocol::extractorWillExit) {
      mExchange.willExit = true;
      mExchange.willExitReason.clear();
      X::GetString(child, nullptr, mExchange.willExitReason);
    } else {
      const bool content = name == ExtractorProtocol::fileContent;
      std::string contentPath;
      const bool forPath = content &&
                           X::GetString(child, ExtractorProtocol::fileContentPath, contentPath) &&
                           contentPath == path;
      PostOutcome(XMLTree(X::DetachElement(child)), content);
      if (forPath) {
        found = true;
        mOutcomePosted = true;
      }
    }
    child = next;
  }
  return found;
}

void ExtractorThread::PostOutcome(XMLTree element, bool counted) {
  std::string segment;
  if (counted) {
    X::GetString(element.get(), ExtractorProtocol::fileContentContentSharedMem, segment);
  }
  if (Stopping()) {
    // Nobody will handle it: its text segment must not stay behind in memory.
    if (!segment.empty()) KsRemoveSharedMemory(segment);
    return;
  }
  if (!segment.empty()) mSentSegments.insert(segment);
  IndexerAction::Action action;
  action.kind = IndexerAction::kActionCrawlerResult;
  action.priority = 2;
  action.node = std::move(element);
  if (counted) sUnprocessedExtractorResults.fetch_add(1);
  try {
    mActionQueue->Put(std::move(action));
  } catch (...) {
    if (counted) sUnprocessedExtractorResults.fetch_sub(1);
    throw;
  }
}

void ExtractorThread::Post(XMLTree element) {
  PostOutcome(std::move(element), false);
  mOutcomePosted = true;
}

void ExtractorThread::PostNoExtraction(const std::string& path) {
  XMLTree element(X::AddElement(nullptr, ExtractorProtocol::noExtraction));
  X::SetString(element.get(), nullptr, path);
  PostOutcome(std::move(element), false);
  mOutcomePosted = true;
}

void ExtractorThread::QueueFailure() {
  KsQueueFailure(mIndexer->mExceptionQueue, CurrentHierarchicalException(), kClass,
                 "ExtractorThread");
}

CLogFile* ExtractorThread::Log() { return mIndexer->LogForOtherThreads(); }

void ExtractorThread::RequestStop() {
  mStopping.store(true);
  StMutexLocker locker(&mProcessMutex);
  if (mProcessID > 0) KsTerminateProcess(mProcessID, true);
}

int32_t ExtractorThread::ProcessID() const {
  StMutexLocker locker(&mProcessMutex);
  return mProcessID;
}

void ExtractorThread::SetProcessID(int32_t pid) {
  StMutexLocker locker(&mProcessMutex);
  mProcessID = pid;
}

bool ExtractorThread::ProcessEnded() {
  // Collected under the mutex, so that RequestStop never signals an id that the system
  // may already have given to another process.
  StMutexLocker locker(&mProcessMutex);
  if (mProcessID <= 0) return true;
  if (!KsReapChild(mProcessID)) return false;
  // What it sent is the indexer thread's to take; what it made and never sent (killed
  // between the two) nobody would ever take.
  KsRemoveUnsentSharedMemory(mProcessID, mSentSegments);
  mSentSegments.clear();
  mProcessID = 0;
  return true;
}

bool ExtractorThread::AwaitProcessEnd(double seconds) {
  const int64_t end = CDateTime::MonotonicMicroseconds() + int64_t(seconds * 1e6);
  for (;;) {
    if (ProcessEnded()) return true;
    if (CDateTime::MonotonicMicroseconds() >= end) return false;
    CThread::Sleep(kReapPollSeconds);
  }
}

void ExtractorThread::EndProcess(double graceSeconds) {
  if (AwaitProcessEnd(graceSeconds)) return;
  {
    StMutexLocker locker(&mProcessMutex);
    if (mProcessID > 0) KsTerminateProcess(mProcessID, false);
  }
  if (AwaitProcessEnd(kStopGraceSeconds)) return;
  {
    StMutexLocker locker(&mProcessMutex);
    if (mProcessID > 0) KsTerminateProcess(mProcessID, true);
  }
  if (AwaitProcessEnd(kKilledEndSeconds)) return;
  std::fprintf(stderr, "extractor %d (pid %d) did not end after it was killed\n", int(mNumber),
               int(ProcessID()));
  SetProcessID(0);
}

void ExtractorThread::CloseConnection() {
  if (!mConnection) return;
  mConnection->Close();
  mConnection.reset();
}
