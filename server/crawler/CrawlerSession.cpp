// The session with the indexer: the reader (the caller's thread) turns command messages
// into the shared state, the crawl thread turns queued crawls into result batches. The
// crawl thread never blocks on the reader and the reader never writes, so a pause or a
// slow indexer cannot keep a command such as "AbortCrawling" from being seen.
#include "crawler/CrawlerSession.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/HierarchicalException.h"
#include "crawler/CrawlWalk.h"
#include "foundation/CrawlerMessages.h"
#include "foundation/CrawlerProtocol.h"
#include "foundation/LaunchedProgram.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// The indexer reads every result at once and queues it; a minute without room to send
// means it is stuck, and the session ends rather than hold the walk forever.
constexpr int kSendSeconds = 60;
// The rest of a command message once its header line is in.
constexpr int kDocumentSeconds = 10;

struct Job {
  // Empty for a request that was refused: it gets its "CrawlingDone" alone, in its turn.
  std::optional<CrawlerMessages::StartCrawling> request;
  bool aborted = false;  // aborted while still queued
};

// Seconds of the protocol's dates, rounded down also before 1970.
int64_t Seconds(int64_t microseconds) {
  return microseconds >= 0 ? microseconds / 1000000 : -((-microseconds + 999999) / 1000000);
}

}  // namespace

struct KsCrawlerSession::State {
  State(CSSLConnection& c, CLogFile& l) : connection(c), log(l) { wake.SetExternalMutex(&mutex); }

  CSSLConnection& connection;
  CLogFile& log;
  CMutex mutex;
  // Bound to mutex: posted whenever something the crawl thread waits for has changed
  // (a queued crawl, an abort, a resume, the end of the connection); it checks again.
  CSemaphore wake;
  // Posted by the crawl thread's framework once the thread is gone.
  CSemaphore threadEnded;

  // Guarded by mutex.
  std::deque<Job> queue;
  bool crawling = false;      // the crawl thread has taken a job and not finished it
  bool abortCurrent = false;  // the job being crawled is to stop
  bool paused = false;        // "CrawlingPaused" is (being) sent; waiting for a resume
  bool resume = false;
  bool connectionEnded = false;
};

namespace {

using State = KsCrawlerSession::State;

// One crawl: the walk's sink, the current batch and the pause count. Crawl thread only.
class CrawlRun : public KsCrawlSink {
 public:
  explicit CrawlRun(State& state) : mState(state) {}

  void Run(const Job& job) {
    if (job.request) {
      const CrawlerMessages::StartCrawling& request = *job.request;
      mPauseAfter = request.pauseAfterNbItems;
      mState.log.TimedLog(
          "crawl of %s started (path flags %d, file types 0x%08x, only extractable %d, "
          "invisible flags %d, pause after %d items%s%s)\n",
          request.path.c_str(), request.pathFlags, uint32_t(request.fileTypeMask),
          int(request.onlyExtractable), request.indexInvisibleFlags, request.pauseAfterNbItems,
          request.resumeAtPath.empty() ? "" : ", resuming at ", request.resumeAtPath.c_str());
      bool completed = false;
      if (!job.aborted) {
        try {
          completed = KsCrawlWalk(Options(request), *this, [this] { return ShouldStop(); });
        } catch (...) {
          // The crawl still ends with its "CrawlingDone", so that the indexer moves on.
          mState.log.TimedLog("### the crawl of %s failed: %s ###\n", request.path.c_str(),
                              CurrentHierarchicalException().what());
        }
      }
      mState.log.TimedLog("crawl of %s %s: %lld items, %lld privilege errors, %lld skipped\n",
                          request.path.c_str(), completed ? "ended" : "stopped",
                          static_cast<long long>(mItems), static_cast<long long>(mPrivilegeErrors),
                          static_cast<long long>(mSkipped));
    }
    Add(CrawlerMessages::CrawlingDone{});
    Flush();
  }

  void Item(const KsCrawlItem& item) override {
    if (Stopping()) return;
    CrawlerMessages::FileReference reference;
    reference.path = item.path;
    reference.modifDate = Seconds(item.modifiedMicroseconds);
    reference.creationDate = Seconds(item.createdMicroseconds);
    reference.attribDate = Seconds(item.attributesChangedMicroseconds);
    reference.size = int64_t(item.size);
    reference.itemType = int32_t(item.type);
    reference.visible = item.visible;
    reference.extractable = item.extractable;
    reference.keywords = item.keywords;
    reference.tags = item.tags;
    Add(reference);
    ++mItems;
    if (mPauseAfter > 0 && ++mSincePause >= mPauseAfter) Pause();
  }

  void PrivilegeError(const std::string& path) override {
    if (Stopping()) return;
    mState.log.TimedLog("privilege error: %s\n", path.c_str());
    Add(CrawlerMessages::PrivilegeError{path});
    ++mPrivilegeErrors;
  }

  void Skipped(const std::string& path, const std::string& reason) override {
    mState.log.TimedLog("skipped %s: %s\n", path.c_str(), reason.c_str());
    ++mSkipped;
  }

 private:
  static KsCrawlOptions Options(const CrawlerMessages::StartCrawling& request) {
    KsCrawlOptions options;
    options.root = request.path;
    options.pathFlags = request.pathFlags;
    options.fileTypeMask = uint32_t(request.fileTypeMask);
    options.onlyExtractable = request.onlyExtractable;
    options.ignoreFolders = request.ignoreFolders;
    options.onlyInsideFolderPatterns = request.onlyIndexInsideFolderPatterns;
    options.onlyFilePatterns = request.onlyIndexFilePatterns;
    options.indexInvisibleFlags = request.indexInvisibleFlags;
    if (!request.resumeAtPath.empty()) options.resumeAtPath = request.resumeAtPath;
    return options;
  }

  // Asked before each entry of the walk: the place where a slow walk's batch goes out.
  bool ShouldStop() {
    if (mBatch.Count() > 0 && CDateTime::MonotonicMicroseconds() - mFirstAt >=
                                  KsCrawlerSession::kBatchDelayMicroseconds) {
      Flush();
    }
    return Stopping();
  }

  bool Stopping() {
    if (mSendFailed) return true;
    StMutexLocker lock(&mState.mutex);
    return mState.abortCurrent || mState.connectionEnded;
  }

  // Results are written straight into the batch's text (ResultDocument): building a tree
  // for each of them and saving it cost the crawler more than its walk.
  template <typename Result>
  void Add(const Result& result) {
    if (mBatch.Count() == 0) mFirstAt = CDateTime::MonotonicMicroseconds();
    mBatch.Add(result);
    if (mBatch.Count() >= size_t(KsCrawlerSession::kBatchResults)) Flush();
  }

  void Flush() {
    if (mBatch.Count() == 0) return;
    const std::string document = mBatch.Take();
    if (mSendFailed) return;
    try {
      XMLHelper::SendXMLTextToConnection(&mState.connection, kSendSeconds, document);
    } catch (const HierarchicalException& failure) {
      // Nothing more can reach the indexer: end the session (the reader sees the closed
      // connection) and let the walk stop.
      mSendFailed = true;
      if (!failure.Has(net_error::kClass, net_error::kClosed)) {
        mState.log.TimedLog("### results could not be sent, the connection is closed: %s ###\n",
                            failure.what());
      }
      mState.connection.Close();
    }
  }

  void Pause() {
    mSincePause = 0;
    // Marked before the message leaves, so that the indexer's prompt resume is not taken
    // for one that comes while nothing is paused.
    {
      StMutexLocker lock(&mState.mutex);
      mState.paused = true;
      mState.resume = false;
    }
    Add(CrawlerMessages::CrawlingPaused{});
    Flush();
    StMutexLocker lock(&mState.mutex);
    while (!mState.resume && !mState.abortCurrent && !mState.connectionEnded && !mSendFailed) {
      mState.wake.Wait();
    }
    mState.paused = false;
    mState.resume = false;
  }

  State& mState;
  CrawlerMessages::ResultDocument mBatch;
  int64_t mFirstAt = 0;
  int32_t mPauseAfter = 0;
  int32_t mSincePause = 0;
  bool mSendFailed = false;
  int64_t mItems = 0;
  int64_t mPrivilegeErrors = 0;
  int64_t mSkipped = 0;
};

class CrawlThread : public CThread {
 public:
  explicit CrawlThread(State& state)
      : CThread(nullptr, nullptr, &state.threadEnded), mState(state) {}

 protected:
  int Run() override {
    try {
      for (;;) {
        Job job;
        {
          StMutexLocker lock(&mState.mutex);
          while (!mState.connectionEnded && mState.queue.empty()) mState.wake.Wait();
          if (mState.connectionEnded) break;
          job = std::move(mState.queue.front());
          mState.queue.pop_front();
          mState.crawling = true;
          mState.abortCurrent = job.aborted;
        }
        CrawlRun(mState).Run(job);
        StMutexLocker lock(&mState.mutex);
        mState.crawling = false;
        mState.abortCurrent = false;
      }
    } catch (...) {
      mState.log.TimedLog("### the crawl thread stopped: %s ###\n",
                          CurrentHierarchicalException().what());
      mState.connection.Close();
    }
    return 0;
  }

 private:
  State& mState;
};

void HandleCommand(State& state, mxml_node_t* element) {
  CrawlerMessages::CrawlerCommand command;
  try {
    command = CrawlerMessages::ReadCrawlerCommand(element);
  } catch (const HierarchicalException& failure) {
    if (XMLHelper::GetElementName(element) == CrawlerProtocol::startCrawling) {
      state.log.TimedLog("### a crawl request was refused: %s ###\n", failure.what());
      StMutexLocker lock(&state.mutex);
      state.queue.push_back(Job{});
      state.wake.Post();
    } else {
      state.log.TimedLog("### a command that does not read was ignored: %s ###\n", failure.what());
    }
    return;
  }
  StMutexLocker lock(&state.mutex);
  if (auto* start = std::get_if<CrawlerMessages::StartCrawling>(&command)) {
    state.queue.push_back(Job{std::move(*start)});
    state.wake.Post();
  } else if (std::holds_alternative<CrawlerMessages::AbortCrawling>(command)) {
    // The oldest crawl not yet answered with "CrawlingDone" is the one the indexer means.
    if (state.crawling) {
      state.abortCurrent = true;
      state.wake.Post();
    } else if (!state.queue.empty()) {
      state.queue.front().aborted = true;
    } else {
      state.log.TimedLog("an abort while no crawl runs was ignored\n");
    }
  } else if (state.crawling && state.paused) {
    state.resume = true;
    state.wake.Post();
  } else {
    state.log.TimedLog("a resume while no crawl is paused was ignored\n");
  }
}

void HandleMessage(State& state, mxml_node_t* root) {
  if (XMLHelper::GetElementName(root) != CrawlerProtocol::crawlerCommand) {
    state.log.TimedLog("### a message that is not a command was ignored: <%s> ###\n",
                       std::string(XMLHelper::GetElementName(root)).c_str());
    return;
  }
  mxml_node_t* element = XMLHelper::GetFirstChildElement(root);
  if (element == nullptr) state.log.TimedLog("### an empty command message was ignored ###\n");
  for (; element != nullptr; element = XMLHelper::GetNextSiblingElement(element)) {
    HandleCommand(state, element);
  }
}

// Until the connection ends: the only place that reads it after the greeting.
void ReadCommands(State& state) {
  while (auto message = KsReadIndexerMessage(state.connection, kDocumentSeconds, state.log)) {
    if (message->root) {
      HandleMessage(state, message->root.get());
    } else {
      state.log.TimedLog("### a command message that does not read was ignored: %s ###\n",
                         message->refusal.c_str());
    }
  }
}

}  // namespace

KsCrawlerSession::KsCrawlerSession(CSSLConnection& connection, CLogFile& log)
    : mState(std::make_unique<State>(connection, log)) {}

KsCrawlerSession::~KsCrawlerSession() {
  if (mThreadRunning) (void)mState.release();
}

bool KsCrawlerSession::Greet(int timeoutSeconds) {
  return KsAnswerIndexerGreeting(mState->connection, timeoutSeconds, CrawlerProtocol::greating,
                                 CrawlerProtocol::greatingAnswer, CrawlerProtocol::currentVersion,
                                 mState->log);
}

bool KsCrawlerSession::Serve(double stopSeconds) {
  State& state = *mState;
  CThread::Launch(std::make_unique<CrawlThread>(state));
  mThreadRunning = true;
  ReadCommands(state);
  {
    StMutexLocker lock(&state.mutex);
    state.connectionEnded = true;
    state.wake.Post();
  }
  // Ends a write of the crawl thread that the gone peer would never let finish.
  state.connection.Close();
  if (!state.threadEnded.TimedWait(int64_t(stopSeconds * 1e6))) return false;
  mThreadRunning = false;
  return true;
}
