#include "indexer/StarterSettingsWatcher.h"

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"

namespace {
constexpr char kSettingsFileName[] = "Kestrun Starter Settings.kssstg";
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
    if (indexer->mServerSettings.GetSettingsSpec(kSettingsFileName, true, false, path)) {
      mWatcher = std::make_unique<KsFileChangeWatcher>(path);
    }
  } catch (...) {
    mStartFailure = std::current_exception();  // reported by the thread, which then ends
  }
}

StarterSettingsWatcher::~StarterSettingsWatcher() = default;

void StarterSettingsWatcher::Stop() {
  mStop = true;
  if (mWatcher) mWatcher->Stop();
}

void StarterSettingsWatcher::PostFailure(std::exception_ptr failure) {
  HierarchicalException* queued = new HierarchicalException(ToHierarchicalException(failure));
  queued->AddLevel(kClass, 100, 1, 0, "");
  try {
    mExceptionQueue->Put(queued);
  } catch (...) {
    delete queued;  // the queue is gone with the process's end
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
      PostFailure(std::current_exception());
      // A failure that repeats at once still reaches the flood limit (more than 20 a
      // second stop the indexer), without spinning the processor meanwhile.
      CThread::Sleep(0.01);
    }
  }
  return 0;
}
