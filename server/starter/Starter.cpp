// The Starter's run loop on the starter thread (start-up, actions, scheduled updates,
// shutdown) and the operations that other threads use to reach it (quit, requests,
// exceptions, settings writes). See Starter.h for the files of the other parts.
#include "starter/Starter.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "foundation/ConnectionListener.h"
#include "net/NetErrors.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/StandardFolders.h"
#include "starter/StarterListener.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"

namespace {

constexpr char kLogFileName[] = "KestrunStarter.log";
constexpr uint64_t kLogCap = 8388608;
constexpr uint32_t kLogCategory = 197;
constexpr int32_t kPortInUseErrorCode = 100;

// How long the shutdown waits for the listener and for the connections to end; past that
// it goes on, and the process end takes what is left.
constexpr double kListenerStopSeconds = 20.0;
constexpr double kConnectionsStopSeconds = 10.0;
constexpr double kStopPollSeconds = 0.02;

const std::string kRunOpening(71, '>');
const std::string kRunClosing(71, '<');

// The names of a failed write's levels, outermost first: what was not done, then why.
std::string WriteFailureText(const HierarchicalException& failure) {
  std::string text;
  const auto& levels = failure.Levels();
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    if (level->name.empty()) continue;
    if (!text.empty()) text += ": ";
    text += level->name;
  }
  return text.empty() ? failure.what() : text;
}

}  // namespace

// ---- Launch reasons --------------------------------------------------------------------

const char* Starter::LaunchReasonName(int32_t reason) {
  switch (reason) {
    case kLaunchCommand:
      return "launch command";
    case kLaunchAll:
      return "launch all";
    case kLaunchBackground:
      return "launch background";
    case kLaunchScheduled:
      return "launch scheduled";
    default:
      return "unknown reason";
  }
}

Starter::~Starter() {
  // Run has stopped every thread that could still queue something. The exception and
  // reply queues free what is left in them themselves.
  delete mLog.load();
}

// ---- Clock -----------------------------------------------------------------------------

void Starter::SetClock(std::function<int64_t()> clock) {
  StMutexLocker locker(&mMutex);
  if (clock) {
    mClock = std::move(clock);
  } else {
    mClock = [] { return CDateTime::CurrentSeconds(); };
  }
}

int64_t Starter::Now() const { return mClock(); }

// ---- Any thread ------------------------------------------------------------------------

void Starter::Terminate() {
  if (CLogFile* log = GetLog()) log->TimedLog("SIGTERM (pid=%d)\n", KsProcessID());
  Quit();
}

void Starter::Quit() {
  Action action;
  action.kind = kQuitAction;
  mActionQueue.Put(action);
}

void Starter::LogException(const HierarchicalException& failure, const char* context) {
  CLogFile* log = GetLog();
  if (!log) {
    // Before the log is open (or in a Starter that never ran) the failure still shows.
    std::fprintf(stderr, "KSStarter: %s: %s\n", context ? context : "", failure.what());
    return;
  }
  if (context && *context) {
    log->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT (%s) ###\n", context);
  } else {
    log->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT ###\n");
  }
  for (const HierarchicalLevel& level : failure.Levels()) {
    log->Log("    class=%s, what=%ld, when=%ld, err=%ld, name=%s\n",
             KsClassCodeText(level.classCode).c_str(), long(level.what), long(level.when),
             long(level.error), level.name.c_str());
  }
}

Starter::SettingsWrite Starter::WriteSettingsFile(bool running) {
  StMutexLocker locker(&mMutex);
  SettingsWrite result;
  try {
    mSettings.WriteStarterSettings(true, running);
  } catch (const HierarchicalException& failure) {
    if (!failure.Has(StarterSettings::kErrorClass)) throw;
    LogException(failure, "settings file not written");
    result.complete = false;
    result.fileWritten = StarterSettings::SettingsFileWrittenDespite(failure);
    result.reason = WriteFailureText(failure);
    if (mQuitAfterStartup && mSettingsNotSaved.empty()) mSettingsNotSaved = result.reason;
  }
  return result;
}

XMLTree Starter::RequestOnStarterThread(StarterServer* connection, mxml_node_t* element) {
  {
    StMutexLocker locker(&mRequestMutex);
    if (mStopping) return XMLTree();
    Action action;
    action.kind = kAdminRequestAction;
    action.element = element;
    action.logged = connection->IsLogged();
    action.admin = connection->IsAdmin();
    action.replyQueue = &connection->GetReplyQueue();
    mActionQueue.Put(action);
  }
  XMLTree reply;
  connection->GetReplyQueue().Get(&reply);
  return reply;
}

ConnectionListener* Starter::GetListener() { return mListener; }

void Starter::SetAcceptRemoteConnections(bool accept) {
  StMutexLocker locker(&mListenerMutex);
  if (mListener) mListener->SetAcceptRemoteConnections(accept);
}

void Starter::RegisterConnection(StarterServer* connection) {
  StMutexLocker locker(&mConnectionsMutex);
  mConnections.push_back(connection);
}

void Starter::UnregisterConnection(StarterServer* connection) {
  StMutexLocker locker(&mConnectionsMutex);
  mConnections.erase(std::remove(mConnections.begin(), mConnections.end(), connection),
                     mConnections.end());
}

// ---- Starter thread --------------------------------------------------------------------

void Starter::Run() {
  // Steps before the log exists have no handler: a failure here ends the daemon at once.
  mSettings.ReadStarterSettings(true, true, mCertificateFlag);
  if (mStartupOptionGiven) mSettings.DisableLaunchAtStartup = mDisableStartup;

  if (!mLogin.empty()) {
    StarterSettings::User* user = mSettings.SearchUserWithName(mLogin);
    if (!user) {
      StarterSettings::User added;
      added.UID = ++mSettings.LastUserUID;
      added.Name = mLogin;
      mSettings.Users.push_back(added);
      user = &mSettings.Users.back();
    }
    user->PasswordHash.clear();
    user->PasswordHashSHA3_512 = mPasswordHash;
    user->Admin = true;
    user->RemoteAdmin = true;
  }

  if (mPortsGiven) {
    // An end of the range that was not given keeps its value, unless that would leave
    // the range empty; then the range is the one port given.
    if (mFirstPortGiven) mSettings.StarterPortRangeFirst = mFirstPortOption;
    if (mLastPortGiven) mSettings.StarterPortRangeLast = mLastPortOption;
    if (mSettings.StarterPortRangeFirst > mSettings.StarterPortRangeLast) {
      if (mFirstPortGiven) {
        mSettings.StarterPortRangeLast = mSettings.StarterPortRangeFirst;
      } else {
        mSettings.StarterPortRangeFirst = mSettings.StarterPortRangeLast;
      }
    }
  }

  try {
    UpdateStartupProcessStatus();
  } catch (...) {
    // Only a lack of memory gets here; the daemon still serves, registered or not.
    mStartupStatusText =
        std::string("start at login or boot not updated: ") + CurrentHierarchicalException().what();
  }

  mSettings.ErrorCode = 0;
  mConnectedClients = 0;

  auto opened = std::make_unique<CLogFile>();
  opened->Open(KsJoinPath(KsProductFolder(true), kLogFileName), kLogCap);
  opened->SetCategory(kLogCategory);
  // The Starter's from here on; its destructor frees it.
  CLogFile* log = opened.release();
  mLog.store(log, std::memory_order_release);
  log->Log("%s\n", kRunOpening.c_str());
  log->TimedLog("Starting Starter %s %s (pid=%d, boot time=%s)\n", StarterProtocol::softwareVersion,
                StarterProtocol::softwareBuildNumber, KsProcessID(),
                KsUTCTimeText(KsBootTime()).c_str());
  log->TimedLog("Launched by %s\n", mLauncher.c_str());
  {
    StMutexLocker locker(&mMutex);
    if (!mStartupStatusText.empty()) log->TimedLog("%s\n", mStartupStatusText.c_str());
    mStartupStatusText.clear();
  }
  if (!mSettings.CanWriteSettingsFile()) {
    log->TimedLog(
        "### the settings file could not be read completely; it is left unchanged "
        "while the daemon runs: %s ###\n",
        mSettings.GetReadProblem().c_str());
  }
  if (!mSettings.GetTLSProblem().empty()) {
    log->TimedLog("### TLS certificate: %s ###\n", mSettings.GetTLSProblem().c_str());
  }

  if (mSettings.TLSUnusable) {
    log->TimedLog("### SSL/TLS CAN'T BE USED ###\n");
    mStartupFailed = true;
    return;
  }

  mQuit = false;
  mFirstPort = mSettings.StarterPortRangeFirst;
  mLastPort = mSettings.StarterPortRangeLast;

  bool written = false;
  try {
    StartUp();
  } catch (...) {
    // Whatever keeps the daemon from serving is logged and ends it with status 1; the
    // shutdown below must still record the port in use.
    const HierarchicalException failure = CurrentHierarchicalException();
    mQuit = true;
    mStartupFailed = true;
    LogException(failure, "Starter::Run() preamble");
    if (failure.FirstIs(net_error::kClass, net_error::kNoFreePort)) {
      StMutexLocker locker(&mMutex);
      mSettings.ErrorCode = kPortInUseErrorCode;
      written = true;
    }
  }

  try {
    {
      StMutexLocker locker(&mMutex);
      mSettings.StarterCurrentPort = GetCurrentPort();
      if (!mQuit) {
        mSettings.StarterPath = mPath;
        written = true;
        // Before the settings name this daemon: an engine that finds them finds the key.
        KeepLocalLoginKey();
        WriteSettingsFile(true);
      }
    }

    LaunchAtStart();
    {
      StMutexLocker locker(&mMutex);
      mSettings.CalculateAllSchedules();
    }
    mServing.store(!mQuit, std::memory_order_release);
    while (!mQuit) {
      LogExceptionQueue();
      ReapChildren();
      HandleNextAction();
    }
  } catch (...) {
    // The top of the starter thread's loop: whatever ends it is logged, and the shutdown
    // below must still stop the connections and record that the daemon stopped.
    LogException(CurrentHierarchicalException(), "Starter::Run() loop");
  }
  mServing.store(false, std::memory_order_release);

  // The listener and the connections end first, so that nobody reaches a daemon whose
  // settings already say that it stopped.
  StopServing();
  ForgetLocalLoginKey();
  if (written) {
    try {
      WriteSettingsFile(false);
    } catch (...) {
      // The last lines of the log must still be written, whatever the write threw.
      LogException(CurrentHierarchicalException(), "Starter::Run() shutdown");
    }
  }
  LogExceptionQueue();
  {
    StMutexLocker locker(&mMutex);
    if (!mSettingsNotSaved.empty()) {
      log->TimedLog("### the settings were not saved: %s ###\n", mSettingsNotSaved.c_str());
    }
  }
  log->TimedLog("Stopping Starter (pid=%d)\n", KsProcessID());
  log->Log("%s\n", kRunClosing.c_str());
}

void Starter::StartUp() {
  CLogFile* log = GetLog();
  // Until it starts, the listener belongs to this thread.
  auto listener = std::make_unique<StarterListener>(
      &mListener, &mListenerMutex, this, mSettings.AllowsRemoteConnectionForAnySourceOrForStarter(),
      mFirstPort, mLastPort);
  listener->SetLog(log);
  const std::string chosenName = CheckCertificateNames();
  listener->SetServiceNameAndType(mSettings.Name.c_str(), StarterProtocol::serviceType,
                                  chosenName.empty() ? nullptr : chosenName.c_str());
  mCurrentPort.store(listener->GetCurrentPort(), std::memory_order_release);
  CThread::Launch(std::move(listener));
  log->Log("starter server port = %d\n", int(GetCurrentPort()));
}

void Starter::LaunchAtStart() {
  std::vector<int32_t> ids;
  LaunchReason reason = kLaunchAll;
  {
    StMutexLocker locker(&mMutex);
    if (mQuitAfterStartup) mQuit = true;
    const bool all = mLaunchAll;
    if (!all && mQuitAfterStartup) return;
    if (!all) reason = kLaunchBackground;
    for (StarterSettings::Source& source : mSettings.Sources) {
      if (all) {
        ids.push_back(source.ID);
      } else {
        StarterSettings::Source* record = mSettings.SearchSourceWithID(source.ID);
        if (record && record->RunInBackground) ids.push_back(source.ID);
      }
    }
  }
  for (int32_t id : ids) LaunchSource(id, 0, false, false, reason);
}

void Starter::LogExceptionQueue() {
  std::unique_ptr<std::exception> failure;
  while (mExceptionQueue.TimedGet(&failure, 0)) {
    if (auto* hierarchical = dynamic_cast<HierarchicalException*>(failure.get())) {
      LogException(*hierarchical, "Starter::LogExceptionPipe");
    } else if (CLogFile* log = GetLog()) {
      log->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT (%s) ###\n", "Starter::LogExceptionPipe");
    }
  }
}

void Starter::HandleNextAction() {
  int64_t next = 0;
  bool scheduled = false;
  int64_t now = 0;
  {
    StMutexLocker locker(&mMutex);
    scheduled = mSettings.GetNextSourceSchedule(next);
    // The clock of the schedules, so that the wait and the due test agree.
    now = mSettings.GetServices().now();
  }
  long timeout = -1;
  Action action;
  bool received = false;
  if (scheduled) {
    int64_t wait = next - now;
    if (wait < 2) wait = 1;
    if (wait > 60) wait = 60;
    timeout = long(wait);
    received = mActionQueue.TimedGet(&action, (long long)wait * 1000000LL);
  } else {
    mActionQueue.Get(&action);
    received = true;
  }
  if (AdvancedLogLaunchSource()) {
    if (CLogFile* log = GetLog()) {
      log->TimedLog("Starter::HandleNextAction: timeout=%ld, received=%d, kind=%d\n", timeout,
                    received ? 1 : 0, received ? int(action.kind) : -1);
    }
  }
  if (received) {
    switch (action.kind) {
      case kQuitAction:
        mQuit = true;
        break;
      case kClientConnectedAction:
        ++mConnectedClients;
        break;
      case kClientDisconnectedAction:
        if (--mConnectedClients == 0 && mQuitWhenOrphaned) {
          StMutexLocker locker(&mMutex);
          int64_t pending = 0;
          if (!mSettings.HasBackgroundSource() && !mSettings.GetNextSourceSchedule(pending)) {
            mQuit = true;
          }
        }
        break;
      case kAdminRequestAction: {
        XMLTree reply;
        // The asking connection waits for exactly one reply, whatever happens here, so
        // every failure is logged and answered by the empty reply.
        try {
          if (XMLHelper::GetElementName(action.element) == StarterProtocol::launchSources) {
            reply = LaunchSources(action.logged, action.admin, action.element);
          }
        } catch (...) {
          LogException(CurrentHierarchicalException(), "Starter::HandleNextAction");
        }
        CPipe<XMLTree>* queue = action.replyQueue ? action.replyQueue : &mReplyQueue;
        queue->Put(std::move(reply));
        break;
      }
      default:
        break;
    }
  }
  LaunchScheduledSources(false);
}

void Starter::LaunchScheduledSources(bool rebuild) {
  std::vector<int32_t> due;
  {
    StMutexLocker locker(&mMutex);
    const int64_t now = mSettings.GetServices().now();
    for (size_t i = 0; i < mSettings.Sources.size(); ++i) {
      StarterSettings::Source* record = mSettings.SearchSourceWithID(mSettings.Sources[i].ID);
      if (record && record->ScheduledUpdate && record->NextScheduledUpdate < now) {
        mSettings.CalculateSourceSchedule(*record, true);
        due.push_back(record->ID);
      }
    }
  }
  for (int32_t id : due) LaunchSource(id, 0, rebuild, true, kLaunchScheduled);
}

void Starter::AnswerPendingRequests() {
  Action action;
  while (mActionQueue.TimedGet(&action, 0)) {
    if (action.kind == kAdminRequestAction) {
      CPipe<XMLTree>* queue = action.replyQueue ? action.replyQueue : &mReplyQueue;
      queue->Put(XMLTree());
    }
  }
}

void Starter::StopServing() {
  {
    StMutexLocker locker(&mRequestMutex);
    mStopping = true;
  }
  AnswerPendingRequests();

  {
    StMutexLocker locker(&mListenerMutex);
    if (mListener) mListener->Abort();
  }
  const int64_t listenerDeadline =
      CDateTime::MonotonicMicroseconds() + int64_t(kListenerStopSeconds * 1e6);
  for (;;) {
    {
      StMutexLocker locker(&mListenerMutex);
      if (!mListener) break;
    }
    if (CDateTime::MonotonicMicroseconds() > listenerDeadline) {
      if (CLogFile* log = GetLog()) log->TimedLog("### the listener did not stop in time ###\n");
      break;
    }
    CThread::Sleep(kStopPollSeconds);
  }

  const int64_t connectionsDeadline =
      CDateTime::MonotonicMicroseconds() + int64_t(kConnectionsStopSeconds * 1e6);
  for (;;) {
    size_t left = 0;
    {
      StMutexLocker locker(&mConnectionsMutex);
      left = mConnections.size();
      for (StarterServer* connection : mConnections) connection->CloseConnection();
    }
    if (left == 0) break;
    // A connection that queued a request just before the shutdown began waits for its
    // reply; it gets none.
    AnswerPendingRequests();
    if (CDateTime::MonotonicMicroseconds() > connectionsDeadline) {
      if (CLogFile* log = GetLog()) {
        log->TimedLog("### %d administration connections did not end in time ###\n", int(left));
      }
      break;
    }
    CThread::Sleep(kStopPollSeconds);
  }
}
