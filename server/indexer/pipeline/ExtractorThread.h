// ExtractorThread: one thread of the extractor pool, driving one extractor process
// (KSFileExtractor) over a loopback connection, and the exchange of one command with it.
//
// Threads: built and started by the indexer thread (Indexer::StartAnExtractorIfNeeded), then
// runs on its own and disposes of itself; the thread library clears its owner slot (in the
// pool's ExtractorThreadInfo) under the slot's mutex. All threads of the pool take their
// commands from the indexer's one extractor command queue and put what they get on its
// action queue; they never touch the index. Their own fields are theirs alone, except the
// stop flag and the process id, which the indexer thread reaches through RequestStop while
// it holds the slot's mutex (ExtractorStopMutex guards the id).
//
// One outcome per Extract command, each an action of kind 2000 on the action queue: the
// result's "FileContent" children, a "BlacklistFile" after the second unexpected exit (or
// unreadable answer) of the extractor on the file, or a "NoExtraction" for the command's
// path whenever the command ends without a "FileContent" for it (no extractor could be
// started or reached, the launch cap, an error, a result without it). A thread that stops
// (RequestStop) posts nothing more.
//
// The pool's two process-wide counters, read by its growth rule (Indexer::ExtractorNeeded)
// without a lock and changed only by atomic increment and decrement:
//
//   sAvailableExtractors: extractor threads that wait for work on the extractor command
//     queue. Raised by the indexer thread when it creates a thread, before starting it
//     (a new thread counts as available until its first launch is over, however it ended),
//     and by an extractor thread each time it goes back to wait on the queue; lowered by an
//     extractor thread once its first launch is over and each time it has taken a command.
//   sUnprocessedExtractorResults: "FileContent" results posted to the action queue that the
//     indexer thread has not handled yet. Raised by an extractor thread right before it
//     posts one; lowered by the indexer thread once it has handled it. Other elements do
//     not count: nothing would lower the count again.
//
// The indexer thread is the only one that starts extractor threads, so a figure it reads
// can only grow behind its back by threads it already counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "indexer/Indexer.h"
#include "indexer/pipeline/ExtractorExchange.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"
#include "xml/XMLTreeHolder.h"

class CDataCompressor;
class CSSLConnection;

class ExtractorThread : public CThread, private ExtractorExchangeLink {
 public:
  using Command = ExtractorCommand;
  using ThreadInfo = ExtractorThreadInfo;
  // Class code of the level added to a failure the thread queues.
  static constexpr uint32_t kClass = KsClassCode("ExtT");
  // The longest the port wait, and then the connection attempts, of one launch may take.
  static constexpr int64_t kDefaultLinkTimeoutMicroseconds = 30000000;

  static inline std::atomic<int32_t> sAvailableExtractors{0};
  static inline std::atomic<int32_t> sUnprocessedExtractorResults{0};

  // slot and mutex: the pool's record of this thread. number: from 1.
  ExtractorThread(ExtractorThread** slot, CMutex* mutex, Indexer* indexer,
                  std::u16string extractorPath, std::string indexPath, int32_t number,
                  bool daemonMode);
  ~ExtractorThread() override;

  // Any thread, under the slot's mutex while the slot holds this thread: from now on the
  // thread posts nothing, relaunches nothing, and ends at its next step; a running
  // extractor is killed, so that an exchange waiting on it ends at once.
  void RequestStop();

  // ---- The link (ExtractorLink.cpp) ---------------------------------------------------

  // Creates the parameters file (index path, number, daemon mode: three lines) in the
  // private hand-over folder and gives its path.
  void WriteExtractorParams(std::string& paramsPath, int32_t number);
  // Writes both hand-over files, launches and connects (LaunchAndConnectToExtractor) and
  // keeps the connection; none when the launch failed. The files are gone when it returns.
  // Throws what leaves the launch (the files could not be made, the result file could not
  // be read), the process then stopped and collected.
  void LaunchExtractor();
  // Starts the extractor, waits for its port, connects and checks greeting and version.
  // Null when the launch failed (logged; the process, if any, stopped and collected). An
  // empty program path starts nothing and gives null at once. The port wait and the
  // connection attempts have mLinkTimeoutMicroseconds each.
  std::unique_ptr<CSSLConnection> LaunchAndConnectToExtractor(const std::string& paramsPath,
                                                              const std::string& resultPath);

  // ---- The exchange (ExtractorExchange.cpp) -------------------------------------------

  // Exchanges one Extract element (RunExtractorExchange over this thread's link); the
  // result document, when one came, goes to result.
  ExchangeEnd SendCommandAndGetResult(XMLTree extract, uint32_t timeoutSeconds, XMLTree& result);

  // ---- Read by tests -------------------------------------------------------------------

  int32_t ProcessID() const;
  bool Connected() const { return mConnection != nullptr; }
  int32_t MajorVersion() const { return mMajorVersion; }
  int32_t MinorVersion() const { return mMinorVersion; }
  uint16_t Port() const { return mPort; }
  bool ExtractorWillExit() const { return mExchange.willExit; }
  const std::string& WillExitReason() const { return mExchange.willExitReason; }

  int64_t mLinkTimeoutMicroseconds = kDefaultLinkTimeoutMicroseconds;

  // The body's handling of one result document of the command for path: posts the
  // elements, remembers ExtractorWillExit; true when a "FileContent" for path was among
  // them. Public so that tests feed it documents.
  bool PostResult(XMLTree document, const std::string& path);

 protected:
  int Run() override;

 private:
  // ExtractorExchangeLink over the connection and the process services.
  bool HasConnection() override { return mConnection != nullptr; }
  void Send(mxml_node_t* document) override;
  std::string ReadLine(uint32_t seconds) override;
  XMLTree Receive(const std::string& headerLine) override;
  void StopExtractor() override;
  void Relaunch() override;
  bool Stopping() override { return mStopping.load(); }
  void Post(XMLTree element) override;
  CLogFile* Log() override;
  int32_t Number() override { return mNumber; }

  // The launch's steps: the port (false when the process ended, the bound passed or the
  // thread stops), the connection attempts (the same; throws a failure that is no
  // refusal), the greeting and version check (throws).
  bool AwaitExtractorPort(const std::string& resultPath);
  bool ConnectToExtractor(CSSLConnection& connection);
  void GreetExtractor(CSSLConnection& connection);

  void HandleCommand(Command& command);
  void PostOutcome(XMLTree element, bool counted);
  void PostNoExtraction(const std::string& path);
  void QueueFailure();
  // Stops the current process (after graceSeconds to end by itself) and collects it.
  void EndProcess(double graceSeconds);
  void SetProcessID(int32_t pid);
  // Whether the process has ended and was collected (also without one).
  bool ProcessEnded();
  bool AwaitProcessEnd(double seconds);
  void CloseConnection();

  Indexer* mIndexer;
  std::string mIndexPath;
  std::u16string mExtractorPath;
  int32_t mNumber;
  bool mDaemonMode;
  CPipe<Command>* mCommandQueue;
  CPipe<IndexerAction::Action>* mActionQueue;
  std::unique_ptr<CSSLConnection> mConnection;
  std::unique_ptr<CDataCompressor> mCompressor;
  // Guards mProcessID between this thread and RequestStop: an id is signalled only while
  // this thread has not collected its process.
  mutable CMutex mProcessMutex;
  int32_t mProcessID = 0;
  uint16_t mPort = 0;
  int32_t mMajorVersion = 0;
  int32_t mMinorVersion = 0;
  ExchangeState mExchange;
  bool mOutcomePosted = false;  // the current command has had its outcome
  // The segments that the current process's results named: once it has ended, any other
  // segment it made for us was never sent and is removed.
  std::unordered_set<std::string> mSentSegments;
  std::atomic<bool> mStopping{false};
};
