// The indexer thread's side of the crawler's results: the dispatch of each result element
// (and of the extractors' results, which come the same way), the two tests that follow
// every result (resume a paused crawler, end a finished crawl), and the crawler-exited
// action that relaunches the crawler and resumes the interrupted crawl.
//
// Threads: everything here runs on the indexer thread. The link's two threads only post
// actions; the exited action waits for both to be gone before it relaunches.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/ExtractorProtocol.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"

namespace {

// A paused crawler goes on once at most this many extractions per extractor process wait.
constexpr uint32_t kQueuedExtractionsPerExtractor = 3;

constexpr double kSlotPollSeconds = 0.01;

CLogFile* LinkLog(CLogFile* log) {
  return indexer_log::Enabled(log, indexer_log::kLinks) ? log : nullptr;
}

// Lowers the count of extractor results not yet handled when the result has been handled,
// whether its handler succeeded or not: a count left high would keep the pool from ever
// growing again.
class UnprocessedResultDone {
 public:
  UnprocessedResultDone() = default;
  UnprocessedResultDone(const UnprocessedResultDone&) = delete;
  UnprocessedResultDone& operator=(const UnprocessedResultDone&) = delete;
  ~UnprocessedResultDone() { ExtractorThread::sUnprocessedExtractorResults.fetch_sub(1); }
};

}  // namespace

void Indexer::HandleCrawlerResult(IndexerAction::Action& action, std::string& name) {
  mxml_node_t* element = action.node.get();
  const std::string_view elementName =
      element != nullptr ? XMLHelper::GetElementName(element) : std::string_view();
  name = "kActionCrawlerResult ";
  name += elementName;

  // The resume and end tests, after the result whatever became of it.
  auto afterResult = [this] {
    if (mCrawl.paused && uint32_t(mExtractionQueue.size()) <=
                             kQueuedExtractionsPerExtractor * uint32_t(mExtractors.max)) {
      mCrawl.paused = false;
      CrawlerCommand command;
      command.kind = CrawlerCommand::kSend;
      command.node.reset(XMLHelper::AddElement(nullptr, "ResumeCrawling"));
      mCrawlerCommandQueue.Put(std::move(command));
    }
    if (mCrawl.done && mExtractionQueue.empty()) {
      TerminateCrawlerSession();
      CheckCrawlerQueue(true);
      QuitAfterUpdateOnLaunch();
    }
  };

  try {
    if (elementName == "FileReference") {
      HandleFileRef(element, name);
    } else if (elementName == "PrivilegeError") {
      HandlePrivilegeError(element);
    } else if (elementName == "CrawlingPaused") {
      mCrawl.paused = true;
    } else if (elementName == "CrawlingDone") {
      mCrawl.done = true;
    } else if (elementName == "FileContent") {
      UnprocessedResultDone handled;
      StartAnExtractorIfNeeded();
      HandleFileContent(element, name);
    } else if (elementName == ExtractorProtocol::blacklistFile) {
      HandleBlacklist(element);
    } else if (elementName == ExtractorProtocol::noExtraction) {
      HandleNoExtraction(element);
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      afterResult();
    } catch (...) {
      // The handler's failure is the one thrown on; this one is only logged.
      LogException(CurrentHierarchicalException(), "Indexer::HandleCrawlerResult");
    }
    std::rethrow_exception(failure);
  }
  afterResult();
}

void Indexer::HandleCrawlerExited(std::string& name) {
  name = "kActionCrawlerExited";
  CLogFile* log = LinkLog(mLog);
  if (log) {
    log->TimedLog("### The crawler has exited; extraction queue size=%d ###\n",
                  int(mExtractionQueue.size()));
  }
  if (mEngine) mEngine->EndIndexing();

  // The crawl resumes at the first document still waiting for its contents: the ones
  // queued behind it were reported by the crawler but never indexed, and the relaunched
  // crawler must report them again. With none waiting, everything up to the last path
  // crawled is in the index.
  std::string resumeAt =
      !mExtractionQueue.empty() ? mExtractionQueue.front().path : mProgress.lastCrawled;
  // What was indexed before that point is committed first: saved ahead of the last commit,
  // the point would have an indexer killed before its next commit resume past files whose
  // documents went with the process. A commit that failed dropped them: the step is crawled
  // again from its start, and the update prunes nothing (what it met is no longer known).
  bool committed = mEngine == nullptr;
  try {
    committed = committed || Commit();
  } catch (...) {
    LogException(CurrentHierarchicalException(), "Indexer::HandleCrawlerExited");
  }
  if (!committed) {
    resumeAt.clear();
    mPruneArmed = false;
    if (mLog) mLog->TimedLog("### Commit failed; the interrupted crawl starts again ###\n");
  }
  if (log) log->Log("    will resume at path %s\n", resumeAt.c_str());
  mResumePath = resumeAt;
  mResumeProgress = mProgress.itemsDone;
  WriteConfigFile(true);

  // Stop what is left of the link: the sender ends on the abort (closing the connection
  // once the receiver is gone), the receiver has ended already or ends with the connection.
  mCrawlerCommandQueue.Abort();
  while (!CrawlerLinkThreadsGone()) CThread::Sleep(kSlotPollSeconds);
  mCrawlerCommandQueue.Unabort();

  // The relaunch collects the old crawler first.
  bool relaunched = false;
  try {
    relaunched = StartCrawlerAndCrawlerThreads();
  } catch (...) {
    // A crawler that started but could not be linked counts as a failed relaunch.
    LogException(CurrentHierarchicalException(), "Indexer::HandleCrawlerExited");
  }
  if (!relaunched && log) log->Log("    failed to relaunch the crawler\n");

  // The documents waiting for contents come again from the relaunched crawl.
  mExtractionQueue.clear();
  mCrawl.done = false;
  mCrawl.paused = false;  // the new crawler has not paused
  mCrawl.running = false;
  mCrawlerQueue.clear();
  mResumeList.clear();
  mStatus = mDiskFull ? 1 : 100;
  ReadConfigFile();
  ProcessResumeList();
  CheckCrawlerQueue(false);
  // The process ends: the content requests waiting for extractions are answered now.
  if (!relaunched) AnswerAllContentQueriesFromStoredFields();
  if (!relaunched) mQuit = true;
}
