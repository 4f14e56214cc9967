// Starter: the one object of the daemon KSServerStarter. It reads the command line, runs
// the starter thread's action loop (start-up, connection bookkeeping, scheduled updates,
// launch requests, logging of other threads' failures, shutdown) and holds what the
// administration connections share: the settings store, the login records and the queues.
//
// Threads: Run, HandleNextAction and the launch operations belong to the starter thread.
// Connection threads call the handlers (GetPublicInfos, Login, GetSources, ...) on their
// own threads; each handler takes the Starter's mutex. Lock order: the Starter's mutex,
// then the listener mutex, then the listener's connection-list mutex. Other threads reach
// the starter thread only through the action queue, a connection's own reply queue and the
// exception queue.
//
// Lifetime: built once by the starter thread and kept until the process ends. Run stops
// the listener and every administration connection before it returns, so that nothing of
// the daemon still runs against a Starter that its owner may then destroy.
//
// Files: Starter.cpp the run loop and the any-thread operations; StarterCommandLine.cpp
// the command line (usage, ParseCommandLine, the constructors); StarterCertificates.cpp
// the certificate names checked at start-up; StarterLaunch.cpp launching indexers and
// whether one runs; StarterLogins.cpp the login handlers; StarterCommands.cpp the
// administration commands; StarterLogs.cpp log serving; StarterStartup.cpp the start at
// login or boot; StarterSharing.cpp the file-sharing suggestions.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/CPipe.h"
#include "foundation/ExceptionQueue.h"
#include "foundation/LoginBackoff.h"
#include "foundation/StarterSettings.h"
#include "runtime/ProcessServices.h"
#include "threads/CMutex.h"
#include "xml/XMLTreeHolder.h"

class CLogFile;
class ConnectionListener;
class StarterListener;
class StarterServer;

class Starter {
 public:
  // An item of the action queue.
  struct Action {
    int32_t kind = 0;                // an ActionKind
    mxml_node_t* element = nullptr;  // kind 3: the request; the posting connection keeps it
                                     // until its reply has come
    bool logged = false;             // kind 3: the posting connection is logged in
    bool admin = false;              // kind 3: ... and holds the administrator login
    // kind 3: where the reply goes; each connection has its own so that a reply can never
    // reach a connection that did not ask for it. Null: the Starter's shared reply queue.
    CPipe<XMLTree>* replyQueue = nullptr;
  };
  enum ActionKind : int32_t {
    kQuitAction = 0,
    kClientConnectedAction = 1,
    kClientDisconnectedAction = 2,
    kAdminRequestAction = 3,
  };

  // Why an indexer is started; LaunchReasonName gives the text of the log lines.
  enum LaunchReason : int32_t {
    kLaunchCommand = 0,
    kLaunchAll = 1,
    kLaunchBackground = 2,
    kLaunchScheduled = 3,
  };
  static const char* LaunchReasonName(int32_t reason);

  // One back-off record per (peer host, user) that tried to log in; the rule is the one
  // the indexer's query logins follow too.
  using LoginAttempt = LoginBackoff::Attempt;
  // Beyond this many records the oldest one not in its delay is dropped.
  static constexpr size_t kMaxLoginAttempts = LoginBackoff::kMaxRecords;
  // How much of a user name a back-off record and a log line keep.
  static constexpr size_t kMaxRecordedUserName = LoginBackoff::kMaxRecordedUserName;

  // What the command line asks for. ParseCommandLine never ends the process; the
  // constructor does (usage text, status 1 or 0) when wrong or help is set.
  struct CommandLine {
    std::string path;  // the daemon's own path, absolute
    bool wrong = false;
    bool help = false;
    bool noArguments = false;       // print the two hint lines and start
    bool passNotEncrypted = false;  // a "-pass" value that is not our encrypted form
    bool quitAfterStartup = false;
    StarterSettings::CertificateFlag certificateFlag = StarterSettings::RenewIfNeeded;
    std::string login;
    std::string passwordHash;  // salted SHA3-512 text of the decrypted "-pass" value
    bool portsGiven = false;
    bool firstPortGiven = false;
    bool lastPortGiven = false;
    int32_t firstPort = 0;
    int32_t lastPort = 0;
    bool quitWhenOrphaned = false;
    bool launchAll = false;
    bool startupOptionGiven = false;
    bool disableStartup = false;
    std::string launcher;
    // "-localloginkey KEY" gives the key; "-localloginkey -" has the constructor read it
    // from the first line of standard input, so that it is on no command line.
    std::string localLoginKey;
    bool localLoginKeyFromInput = false;
  };
  static CommandLine ParseCommandLine(int argc, const char* const* argv);
  // The thirteen lines printed for "-h" and for a wrong command line.
  static const char* UsageText();

  // Reads the command line; a wrong one or "-h" prints the usage text and ends the process
  // (status 1 or 0). Nothing else is done before Run.
  Starter(int argc, char** argv);
  // For in-process use (tests): the command line already parsed, never ends the process.
  explicit Starter(const CommandLine& commandLine);
  virtual ~Starter();
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  // ---- Starter thread ----
  // The body of the starter thread; returns when the daemon stops.
  void Run();
  // The daemon could not serve: half of the TLS material, or a start-up (listener,
  // certificate, settings) that failed. The process then ends with status 1.
  bool StartupFailed() const { return mStartupFailed; }
  // Why a "-quit" run could not save the settings (its whole purpose); empty when it did,
  // and always empty without "-quit". Read it once Run has returned. The process then ends
  // with status 2.
  const std::string& SettingsNotSaved() const { return mSettingsNotSaved; }
  // Waits for one action (at most until the next scheduled update) and handles it, then
  // launches the scheduled updates that are due.
  void HandleNextAction();
  void LaunchScheduledSources(bool rebuild);
  // Starts the indexer of one source and waits until it reports; returns the launch
  // result code: 0 started without error or already running; 1 nothing launched or
  // nothing known; 1000 + what for an engine failure, 2000 + what for an indexer failure,
  // 1017 for a file that could not be moved into place (ProtocolError). A failure of one
  // attempt is logged and answered by its code; it never stops the daemon. Takes the
  // Starter's mutex, and gives up its own hold on it while it waits. Starter thread only.
  int32_t LaunchSource(int32_t sourceID, int32_t extractorCount, bool rebuild, bool update,
                       LaunchReason reason);
  // The administrators' launch request; returns "LaunchSourcesResult" with its "Error"
  // (3 unless logged in as an administrator). Holds the Starter's mutex for the whole
  // request. Starter thread only.
  XMLTree LaunchSources(bool logged, bool admin, mxml_node_t* request);
  // The launch result code of an indexer's start-up error chain (0 for none); a chain
  // with levels is logged under "Starter::ProtocolError".
  int32_t ProtocolError(const HierarchicalException& chain);
  // The path of an auxiliary program that lies beside the daemon's executable.
  static std::string ExecutablePathWithName(const std::string& folder, const std::string& name);
  // How long a launch waits for the indexer's report before it stops the indexer:
  // the integer preference "IndexerStartTimeout" in seconds, else 120.
  static int32_t IndexerStartTimeout();

  // ---- Any thread ----
  // SIGTERM, served outside the signal handler: logs it and queues the quit.
  void Terminate();
  // Queues the quit ("Quit" command).
  void Quit();
  // Collects the indexers started here that have ended, so that none stays a zombie
  // (which would still answer to its identifier). The daemon calls it on every SIGCHLD; it
  // takes none of the Starter's locks, so it never waits for a launch or a request.
  void ReapChildren();
  // Writes the failure as a header line with context and one line per level.
  void LogException(const HierarchicalException& failure, const char* context);
  // What a settings write achieved.
  struct SettingsWrite {
    bool complete = true;     // the settings file and its side files hold the store
    bool fileWritten = true;  // the settings file itself holds the store
    std::string reason;       // why not complete, for the administrator
  };
  // Writes the settings file under the Starter's mutex. A write that the store refuses (it
  // could not read the file, and will not overwrite what it did not understand) or that
  // fails is logged and told in the result, and the daemon keeps running; callers that
  // answer a client pass the reason on. Other failures reach the caller.
  SettingsWrite WriteSettingsFile(bool running);
  // Runs an administration request on the starter thread ("LaunchSources") and waits for
  // its reply (null when there is none). Connection threads only; call it without holding
  // the Starter's mutex.
  XMLTree RequestOnStarterThread(StarterServer* connection, mxml_node_t* element);
  // Tells the listener whether peers of other machines are accepted from now on; nothing
  // when it does not run.
  void SetAcceptRemoteConnections(bool accept);
  // Brings the start at login or boot in line with DisableLaunchAtStartup: a system unit
  // when allowed (root, a program only root can change), else a user unit; both removed
  // when disabled; the older label's unit removed. Sets the startup-process flag and the
  // settings' DaemonMode from what is in place, and logs the outcome in one line (kept for
  // the log when it is not open yet). Takes the Starter's mutex (StarterStartup.cpp).
  void UpdateStartupProcessStatus();
  // Whether the daemon is registered to start at boot (DaemonMode).
  bool IsStartupProcess();

  // ---- Login handlers (connection threads) ----
  // "GetPublicInfosResult"; stores a fresh challenge in challenge.
  XMLTree GetPublicInfos(std::string& challenge);
  // "LoginResult"; sets the connection's flags and user. The challenge is used once.
  XMLTree Login(mxml_node_t* request, StarterServer* connection, std::string& challenge,
                bool& logged, bool& admin, std::string& user);
  // "ChangePasswordResult": "Success", then "ErrorDescription" when a verified change could
  // not be saved (the old password then stays), then "Tag".
  XMLTree ChangePassword(StarterServer* connection, mxml_node_t* request);

  // ---- Administration commands (connection threads) ----
  XMLTree GetSources(StarterServer* connection);   // "GetSourcesResult"
  XMLTree GetSettings(StarterServer* connection);  // settings element or "NotLoggedIn"
  // Adds "NotLoggedIn", or "Success" (followed by "ErrorDescription" when false) to items.
  void SetSettings(StarterServer* connection, mxml_node_t* settings, std::vector<XMLTree>& items);
  void GetSourceLogs(StarterServer* connection, int32_t sourceID, int32_t maxTail,
                     std::vector<XMLTree>& items);
  void GetSourceLogList(StarterServer* connection, int32_t sourceID, std::vector<XMLTree>& items);
  void GetSourceLog(StarterServer* connection, int32_t sourceID, const std::string& logName,
                    int32_t maxTail, std::vector<XMLTree>& items);
  void ProcessLogFile(const std::string& indexPath, const char* fileName, int32_t maxTail,
                      const char* pathElement, const char* sizeElement, const char* tailElement,
                      std::vector<XMLTree>& items);
  void ProcessLogList(const std::string& indexPath, const char* baseName,
                      std::vector<XMLTree>& items);
  // Whether the source's indexer runs: the process recorded in the index's Config (or,
  // when it cannot be read, the one last read) runs in this boot and is an indexer. An
  // index found not running loses its port. Takes the Starter's mutex.
  bool IsSourceRunning(int32_t sourceID);

  // ---- Accessors ----
  CMutex& GetMutex() { return mMutex; }
  // The settings; use them with GetMutex() held.
  StarterSettings& GetSettingsStore() { return mSettings; }
  // Null until Run has opened the log.
  CLogFile* GetLog() const { return mLog.load(std::memory_order_acquire); }
  // The listener while it runs, else null. Use it with GetListenerMutex() held: the
  // listener cannot end and delete itself meanwhile.
  ConnectionListener* GetListener();
  CMutex& GetListenerMutex() { return mListenerMutex; }
  CPipe<Action>& GetActionQueue() { return mActionQueue; }
  CPipe<XMLTree>& GetReplyQueue() { return mReplyQueue; }
  ExceptionQueue& GetExceptionQueue() { return mExceptionQueue; }
  const std::string& GetPath() const { return mPath; }
  // Always empty in the daemon: the local login route admits nobody.
  const std::string& GetLocalLoginKey() const { return mLocalLoginKey; }
  // The port the listener bound; 0 until the listener runs.
  uint16_t GetCurrentPort() const { return mCurrentPort.load(std::memory_order_acquire); }
  // True once start-up is over and the action loop runs.
  bool IsServing() const { return mServing.load(std::memory_order_acquire); }
  int32_t GetConnectedClients() const { return mConnectedClients.load(std::memory_order_relaxed); }

  // Indexer facts read from each index's Config, kept for when it cannot be read.
  struct SourceCaches {
    std::map<int32_t, int32_t> pid;
    std::map<int32_t, int64_t> bootTime;
    std::map<int32_t, int64_t> lastTime;
  };
  // Use with GetMutex() held.
  SourceCaches& GetSourceCaches() { return mSourceCaches; }

  // The clock of the login back-off, in seconds; tests replace it.
  void SetClock(std::function<int64_t()> clock);
  int64_t Now() const;

  // Login records, for tests and diagnostics; use with GetMutex() held.
  const std::vector<LoginAttempt>& GetLoginAttempts() const { return mLoginBackoff.Records(); }

 private:
  friend class StarterServer;

  void Apply(const CommandLine& commandLine);
  // The key's file while the daemon serves (StarterCommandLine.cpp); failures are logged.
  void KeepLocalLoginKey();
  void ForgetLocalLoginKey();
  void StartUp();
  std::string CheckCertificateNames();
  void LaunchAtStart();
  void LogExceptionQueue();
  // One launch attempt of LaunchSource for a source of kind 1; changes result as the
  // attempt decides. Called with the Starter's mutex held once.
  void LaunchIndexer(int32_t sourceID, int32_t extractorCount, bool rebuild, bool update,
                     LaunchReason reason, bool detailed, int32_t& result);
  // Stops an indexer that did not report in time; the Starter's mutex is held once.
  void StopIndexer(int32_t pid);
  void StopServing();
  void AnswerPendingRequests();
  bool AdvancedLogLaunchSource();
  // Every live administration connection, so that the shutdown can end them even after
  // the listener is gone. StarterServer registers and unregisters itself.
  void RegisterConnection(StarterServer* connection);
  void UnregisterConnection(StarterServer* connection);

  // From the command line.
  std::string mPath;
  bool mQuitAfterStartup = false;
  StarterSettings::CertificateFlag mCertificateFlag = StarterSettings::RenewIfNeeded;
  std::string mLogin;
  std::string mPasswordHash;
  bool mPortsGiven = false;
  bool mFirstPortGiven = false;
  bool mLastPortGiven = false;
  int32_t mFirstPortOption = 0;
  int32_t mLastPortOption = 0;
  bool mQuitWhenOrphaned = false;
  std::string mLocalLoginKey;
  std::string mLocalLoginKeyFile;  // where the key is kept while the daemon serves; or empty
  bool mLaunchAll = false;
  bool mStartupProcess = false;    // under mMutex
  std::string mStartupStatusText;  // the last outcome, until the log is open
  bool mStartupOptionGiven = false;
  bool mDisableStartup = false;
  std::string mLauncher;

  std::atomic<CLogFile*> mLog{nullptr};
  StarterListener* mListener = nullptr;  // filled and cleared by the listener thread
  CMutex mListenerMutex;
  CPipe<Action> mActionQueue{-1};
  CPipe<XMLTree> mReplyQueue{-1};
  ExceptionQueue mExceptionQueue{-1};
  bool mQuit = false;
  bool mStartupFailed = false;
  std::string mSettingsNotSaved;  // starter thread and writers, under mMutex
  int32_t mFirstPort = 0;
  int32_t mLastPort = 0;
  std::atomic<uint16_t> mCurrentPort{0};
  std::atomic<bool> mServing{false};

  CMutex mMutex;
  StarterSettings mSettings;
  std::atomic<int32_t> mConnectedClients{0};
  SourceCaches mSourceCaches;
  KsChildProcesses mIndexers;  // started here and not collected yet; locks itself
  LoginBackoff mLoginBackoff;
  std::function<int64_t()> mClock;

  CMutex mConnectionsMutex;  // guards mConnections; taken after every other lock
  std::vector<StarterServer*> mConnections;

  // Once the shutdown has begun no request is queued for the starter thread any more:
  // nobody would answer it, and its connection would wait for ever.
  CMutex mRequestMutex;
  bool mStopping = false;  // guarded by mRequestMutex
};
