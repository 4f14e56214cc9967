// The indexer thread's action queue: priority lanes, dispatch by kind, the exception queue
// with its flood limit, the termination request and the next scheduled update time.
//
// Only the indexer thread runs this file, except Terminate (another thread, after SIGTERM),
// which only logs and puts an action.
#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "foundation/UpdateSchedule.h"
#include "indexer/Indexer.h"

#include <array>
#include "indexer/archive/ArchiveFollowUp.h"
#include "indexer/query/QueryListener.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/ProcessServices.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"

namespace {

constexpr int kLanes = 3;
// More exceptions than this within one second are a flood: the process stops.
constexpr int32_t kMaxExceptionsPerSecond = 20;

constexpr char kUnknownException[] = "### UNKNOWN EXCEPTION CAUGHT %s ###\n";

// Continuing actions (index information, logins) handled in one turn at the most, so that
// a connection's burst of them cannot keep lane 0 (a quit among them) waiting.
constexpr int kMaxContinuingActionsPerTurn = 64;

}  // namespace

void Indexer::CalculateNextUpdateTime() {
  mUpdates.next = 0;  // a schedule that cannot be computed plans nothing
  const KsUpdateSchedule schedule{mSettings.UpdateEveryEnabled, mSettings.UpdateEveryDay,
                                  mSettings.UpdateEveryHour, mSettings.UpdateEveryMinute};
  try {
    // The indexer records the end of its own updates, so a running one plans nothing yet.
    const std::optional<int64_t> next =
        KsNextUpdateTime(schedule, mUpdates.lastStart, mUpdates.lastStop,
                         CDateTime::CurrentSeconds(), KsRunningUpdate::kWaitForItsEnd);
    // An interval whose time is past is due at once; the update that the main loop then
    // runs records its start, which moves the next time on.
    if (next) mUpdates.next = *next;
  } catch (const HierarchicalException&) {
    mUpdates.next = 0;
  }
}

void Indexer::LogExceptionPipe() {
  const int64_t now = CDateTime::CurrentSeconds();
  std::unique_ptr<std::exception> failure;
  while (mExceptionQueue.TimedGet(&failure, 0)) {
    if (now == mExceptionSecond) {
      if (mExceptionCount++ >= kMaxExceptionsPerSecond) {
        if (mLog) mLog->TimedLog("### Too many exceptions, aborting process ###\n");
        mQuit = true;
        return;  // taken, so freed here, even though it goes unlogged
      }
    } else {
      mExceptionSecond = now;
      mExceptionCount = 1;
    }
    if (auto* hierarchical = dynamic_cast<HierarchicalException*>(failure.get())) {
      LogException(*hierarchical, "LogExceptionPipe");
    } else if (mLog) {
      mLog->TimedLog(kUnknownException, "LogExceptionPipe");
    }
  }
}

void Indexer::HandleNextActionByPriority(long& seconds, std::string& name) {
  seconds = 0;
  name.clear();
  mTurnOnlyResults = false;
  LogExceptionPipe();
  // A flood of exceptions has just ended the process: waiting for an action now could
  // keep it alive without limit.
  if (mQuit) return;

  // An action that no lane takes is dropped here, with what it carries.
  auto sort = [this](IndexerAction::Action action) {
    if (action.priority >= 0 && action.priority < kLanes) {
      mActionLanes[size_t(action.priority)].push_back(std::move(action));
    }
  };

  IndexerAction::Action action;
  while (mActionQueue.TimedGet(&action, 0)) sort(std::move(action));

  bool lanesEmpty = true;
  for (const std::deque<IndexerAction::Action>& lane : mActionLanes) {
    if (!lane.empty()) lanesEmpty = false;
  }
  if (lanesEmpty) {
    // Nothing to do: wait for an action, but no longer than until the next scheduled
    // update, nor than the idle bound, so that the main loop's periodic work (sort check,
    // status snapshot, the exception queue) runs on an idle index too.
    int64_t wait = mMaxIdleWaitMicroseconds;
    if (mUpdates.next != 0) {
      const int64_t now = CDateTime::CurrentSeconds();
      if (mUpdates.next <= now) return;  // due: the main loop runs it at once
      wait = std::min<int64_t>(wait, (mUpdates.next - now) * 1000000);
    }
    if (mStatus == 1 && !mCrawlerQueue.empty()) {
      // Steps wait for room on the disk: the scheduler looks again once the last look is
      // old, so the queue goes on by itself when room is back.
      const int64_t due = mLastDiskCheck + kDiskCheckSeconds - CDateTime::CurrentSeconds();
      wait = std::min<int64_t>(wait, std::max<int64_t>(due, 1) * 1000000);
    }
    if (PoolMayGrowForWaitingCommands()) {
      // Commands wait for an extractor: the pool's growth rule is asked again soon.
      wait = std::min<int64_t>(wait, kPoolGrowthCheckMicroseconds);
    }
    if (mStatusStale) {
      // The snapshot left stale by the last turns is refreshed once this wait ends.
      wait = std::min(wait,
                      std::max<int64_t>(mStatusRefreshDue - CDateTime::MonotonicMicroseconds(), 0));
    }
    if (!mActionQueue.TimedGet(&action, wait)) return;
    sort(std::move(action));
  }

  const int64_t now = CDateTime::MonotonicMicroseconds();
  std::array<size_t, kLanes> order = {0, 1, 2};
  if (mActionLanes[2].empty()) {
    mResultsWaitingSince = 0;
  } else {
    if (mResultsWaitingSince == 0) mResultsWaitingSince = now;
    if (now >= mResultsSliceEnd && !mActionLanes[1].empty() &&
        now - mResultsWaitingSince >= kResultsWaitMicroseconds) {
      mResultsSliceEnd = now + kResultsSliceMicroseconds;
    }
    if (now < mResultsSliceEnd) order = {0, 2, 1};
  }

  int continued = 0;
  bool first = true;
  for (const size_t lane : order) {
    std::deque<IndexerAction::Action>& queue = mActionLanes[lane];
    while (!queue.empty()) {
      // The results that stay wait from this turn on.
      if (lane == 2) mResultsWaitingSince = queue.size() > 1 ? now : 0;
      bool continueFlag = false;
      IndexerAction::Action next = std::move(queue.front());
      queue.pop_front();
      const bool result = next.kind == IndexerAction::kActionCrawlerResult;
      mTurnOnlyResults = (first || mTurnOnlyResults) && result;
      first = false;
      const int64_t start = CDateTime::MonotonicMicroseconds();
      try {
        HandleAction(std::move(next), name, continueFlag);
      } catch (...) {
        // The top of the indexer thread's work: whatever a handler throws ends this
        // turn only, logged, so that one bad request never stops the process.
        seconds = long((CDateTime::MonotonicMicroseconds() - start) / 1000000);
        try {
          LogException(CurrentHierarchicalException(), "HandleNextActionByPriority");
        } catch (...) {
          // Converting the failure failed in turn (no memory): the turn still ends
          // normally, with the one line that needs no conversion.
          if (mLog) mLog->TimedLog(kUnknownException, "HandleNextActionByPriority");
        }
        return;
      }
      seconds = long((CDateTime::MonotonicMicroseconds() - start) / 1000000);
      if (!continueFlag || ++continued >= kMaxContinuingActionsPerTurn) return;
    }
  }
}

void Indexer::HandleAction(IndexerAction::Action action, std::string& name, bool& continueFlag) {
  continueFlag = false;
  name.clear();  // a kind without a handler names nothing, not the previous action
  switch (action.kind) {
    case IndexerAction::kActionAdminCommand:
      HandleAdmin(action, name, continueFlag);
      break;

    case IndexerAction::kActionQuery:
      HandleQuery(action, name, continueFlag);
      break;

    case IndexerAction::kExceptionCaught:
      continueFlag = true;
      name = "kExceptionCaught";
      if (auto* hierarchical = dynamic_cast<HierarchicalException*>(action.exception.get())) {
        LogException(*hierarchical, "IndexerAction::kExceptionCaught");
      } else if (mLog) {
        mLog->TimedLog(kUnknownException, "IndexerAction::kExceptionCaught");
      }
      break;

    case IndexerAction::kQueryConnectionsClosed:
      // The connection list is the receivers'; what decides is the indexer thread's.
      name = "kQueryConnectionsClosed";
      QuitAfterUpdateOnLaunch();
      break;

    case IndexerAction::kStarterSettingsFileChanged: {
      name = "kStarterSettingsFileChanged";
      mServerSettings.ReadStarterSettings(true, true, StarterSettings::CheckOnly);
      PublishTLSMaterial();
      StMutexLocker locker(&mQueryListenerMutex);
      if (mQueryListener) mQueryListener->SetAcceptRemoteConnections(AcceptsRemoteConnections());
      break;
    }

    case IndexerAction::kArchiveCreated:
      name = "kArchiveCreated";
      HandleArchiveCreated(action.path);
      break;

    case IndexerAction::kArchiveUploaderMessage: {
      name = "kArchiveUploaderMessage";
      // Every report is logged; the catalogue's progress and success leave the status as
      // its archive's upload set it, so that they never hide a failed archive.
      const bool counts =
          archive_follow_up::StatusCounts(action.path, action.status, mUpload.status);
      switch (action.status) {
        case ArchiveUpload::kFailed:
          if (mLog) {
            mLog->TimedLog("kArchiveUploaderMessage failed %s : %i (libcurl error %d : %s)\n",
                           action.path.c_str(), int(action.errorKind), int(action.libcurlError),
                           action.description.c_str());
          }
          if (!counts) break;
          mUpload.status = ArchiveUpload::kFailed;
          mUpload.failure = {action.errorKind, action.libcurlError, action.description};
          break;
        case ArchiveUpload::kDone:
          if (mLog) mLog->TimedLog("kArchiveUploaderMessage success %s\n", action.path.c_str());
          if (!counts) break;
          mUpload.status = ArchiveUpload::kDone;
          mUpload.failure = {};
          break;
        case ArchiveUpload::kUploading: {
          const double total = action.bytesTotal != 0 ? double(action.bytesTotal) : 1.0;
          const int percent = int(double(action.bytesDone) / total * 100.0);
          if (mLog) {
            mLog->TimedLog("kArchiveUploaderMessage uploading %s : %ld of %ld (%d %%)\n",
                           action.path.c_str(), long(action.bytesDone), long(action.bytesTotal),
                           percent);
          }
          if (!counts) break;
          mUpload = {ArchiveUpload::kUploading, {}, action.bytesDone, action.bytesTotal};
          break;
        }
        default:
          break;
      }
      break;
    }

    // One result per turn: a crawl's results never hold up the queries behind them.
    case IndexerAction::kActionCrawlerResult:
      HandleCrawlerResult(action, name);
      break;

    case IndexerAction::kActionCrawlerExited:
      HandleCrawlerExited(name);
      break;

    default:
      break;
  }
}

void Indexer::Terminate() {
  // The signal thread: the start-up may be replacing the log meanwhile.
  if (CLogFile* log = LogForOtherThreads()) {
    log->TimedLog("SIGTERM (pid=%d)\n", int(KsProcessID()));
  }
  IndexerAction::Action action;
  action.kind = IndexerAction::kActionAdminCommand;
  action.priority = 0;
  action.node.reset(XMLHelper::AddElement(nullptr, "Quit"));
  mActionQueue.Put(std::move(action));  // an aborted queue frees it with the failure
}
