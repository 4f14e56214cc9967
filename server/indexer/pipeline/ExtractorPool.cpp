// The extractor pool: its growth while the indexer runs, and its end with the run.
//
// Threads: the indexer thread. The threads' owner slots are read under their mutexes.
#include <memory>
#include <utility>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"

namespace {

constexpr double kStopPollSeconds = 0.01;

bool ThreadLives(ExtractorThreadInfo& info) {
  StMutexLocker locker(&info.mutex);
  return info.thread != nullptr;
}

}  // namespace

void Indexer::StartAnExtractorIfNeeded() {
  if (!ExtractorNeeded()) return;
  // Counted before it runs: until its first launch is over it is the extractor that the
  // request it was started for will find.
  ExtractorThread::sAvailableExtractors.fetch_add(1);
  ++mExtractors.running;
  auto info = std::make_unique<ExtractorThreadInfo>();
  try {
    auto thread = std::make_unique<ExtractorThread>(
        &info->thread, &info->mutex, this, mExtractors.path, mIndexPath, mExtractors.running,
        mServerSettings.DaemonMode);
    CThread::Launch(std::move(thread));
  } catch (...) {
    // No thread (the system would not make one): nothing counts it, and a later request
    // tries again.
    ExtractorThread::sAvailableExtractors.fetch_sub(1);
    --mExtractors.running;
    LogException(CurrentHierarchicalException(), "Indexer::StartAnExtractorIfNeeded");
    return;
  }
  mExtractors.threads.push_back(info.release());
  mExtractors.waitStart = 0;
}

bool Indexer::PoolMayGrowForWaitingCommands() {
  return mExtractors.running > 0 && mExtractors.running < mExtractors.max &&
         mExtractorCommandQueue.Count() > 0;
}

void Indexer::GrowPoolForWaitingCommands() {
  if (PoolMayGrowForWaitingCommands()) StartAnExtractorIfNeeded();
}

// No extractor may outlive its indexer, and no thread may still use the Indexer once the
// run is over. The queue is emptied rather than aborted for good (it stays usable): an
// abort wakes every idle thread, and a quit command per thread reaches one that was busy
// and comes back to the queue afterwards. A busy thread is told to stop first, which kills
// its extractor, so that its exchange ends at once instead of after its time-out, and it
// posts nothing more. Each thread closes its connection and collects its process as it
// ends. A thread still running after the wait keeps its record (slot and mutex), which it
// still uses.
void Indexer::StopExtractorThreads() {
  if (mExtractors.threads.empty()) return;
  for (ExtractorThreadInfo* info : mExtractors.threads) {
    StMutexLocker locker(&info->mutex);
    if (info->thread != nullptr) info->thread->RequestStop();
  }
  mExtractorCommandQueue.Abort();
  mExtractorCommandQueue.Unabort();
  for (size_t i = 0; i < mExtractors.threads.size(); ++i) {
    ExtractorCommand quit;
    quit.kind = ExtractorCommand::kQuit;
    mExtractorCommandQueue.Put(std::move(quit));
  }

  const int64_t deadline = CDateTime::MonotonicMicroseconds() + mExtractors.stopMicroseconds;
  auto anyLives = [this] {
    for (ExtractorThreadInfo* info : mExtractors.threads) {
      if (ThreadLives(*info)) return true;
    }
    return false;
  };
  while (anyLives() && CDateTime::MonotonicMicroseconds() < deadline) {
    CThread::Sleep(kStopPollSeconds);
  }

  // The quit commands that no thread took.
  ExtractorCommand left;
  while (mExtractorCommandQueue.TimedGet(&left, 0)) left = ExtractorCommand();
  mCrawlExtractionsOut.clear();

  int remaining = 0;
  for (auto it = mExtractors.threads.begin(); it != mExtractors.threads.end();) {
    if (ThreadLives(**it)) {
      ++remaining;
      ++it;
    } else {
      delete *it;
      it = mExtractors.threads.erase(it);
    }
  }
  if (remaining == 0) mExtractors.running = 0;
  if (remaining > 0 && mLog != nullptr) {
    mLog->TimedLog("%d extractor threads did not end in time\n", remaining);
  }
}
