#include "indexer/StarterSettingsWatcher.h"

#include <memory>
#include <utility>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "indexer/Indexer.h"

namespace {
// How long one wait lasts before the stop request is looked at again.
constexpr int kWaitSliceMilliseconds = 1000;
}  // namespace

StarterSettingsWatcher::StarterSettingsWatcher(StarterSettingsWatcher** slot, CMutex* mutex,
                                               Indexer* indexer)
    : CThread(slot, mutex, nullptr),
      mActionQueue(&indexer->mActionQueue),
      mExceptionQueue(&indexer->mExceptionQueue) {
  try {
    std::string path;
    if (indexer->mServerSettings.GetSettingsSpec(kStarterSettingsFileName, true, false, path)) {
      mWatcher = std::make_unique<KsFileChangeWatcher>(path);
    }
  } catch (...) {
    // Any failure, of whatever type, is kept for the thread to report; a constructor that
    // threw would leave the start-up without its watcher and without a word why.
    mStartFailure = std::current_exception();  // reported by the thread, which then ends
  }
}

StarterSettingsWatcher::~StarterSettingsWatcher() = default;

void StarterSettingsWatcher::Stop() {
  mStop = true;
  if (mWatcher) mWatcher->Stop();
}

void StarterSettingsWatcher::PostFailure(std::exception_ptr failure) {
  auto queued = std::make_unique<HierarchicalException>(ToHierarchicalException(failure));
  queued->AddLevel(kClass, 100, 1, 0, "");
  try {
    mExceptionQueue->Put(std::move(queued));
  } catch (...) {
    // The queue is gone with the process's end: nobody is left to tell, and the watcher's
    // thread must end quietly whatever the put failed with.
  }
}

int StarterSettingsWatcher::Run() {
  if (mStartFailure) {
    PostFailure(mStartFailure);
    return 0;
  }
  if (!mWatcher) return 0;
  while (!mStop) {
    try {
      if (!mWatcher->WaitForChange(kWaitSliceMilliseconds) || mStop) continue;
      // The daemon's rewrite is a rename of a complete file; the pause lets a burst of
      // events of one rewrite settle before the indexer reads.
      CThread::Sleep(0.1);
      IndexerAction::Action action;
      action.kind = IndexerAction::kStarterSettingsFileChanged;
      action.priority = 1;
      mActionQueue->Put(std::move(action));
    } catch (...) {
      // The watcher's thread must not end on a failure: every one is reported, of whatever
      // type, and the watch goes on.
      PostFailure(std::current_exception());
      // A failure that repeats at once still reaches the flood limit (more than 20 a
      // second stop the indexer), without spinning the processor meanwhile.
      CThread::Sleep(0.01);
    }
  }
  return 0;
}
