// The inside of the client engine: the objects behind the public handles and the threads
// that serve them.
//
// Threads: the caller's main thread makes every KS call; each server source has one
// connection thread (SourceWorker) that connects, logs in, polls and carries the requests.
// Everything the two share sits under SearchCenter::mutex; the callbacks are called by the
// connection threads with no lock held.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/HierarchicalException.h"
#include "client/engine/EngineTrust.h"
#include "client/engine/KSClientEngine.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

class CSSLConnection;
struct KSDiscovery;

// ---- Logs, the server's files and paths ----

// An entry of a server folder's listing (GetFolderContents).
struct ServerFolderItem {
  std::string path;
  std::string name;
  bool folder = false;
  bool realFile = false;
  bool alias = false;
  bool diskImage = false;
  bool visible = false;
};

// What the file and address calls of a server keep for their getters (main thread, or the
// connection thread under the lock), with their out-strings.
struct ServerFilesState {
  std::vector<std::string> ipAddresses;
  std::vector<ServerFolderItem> folderItems;  // the last KSServerGetFolderContents
  std::string displayNameOut, folderOut, volumeNameOut, urlOut, itemPathOut, itemNameOut;
};

// An index's logs as its server last sent them (under the lock), with the out-string.
struct SourceLogsState {
  std::vector<std::string> names;
  bool found = false;  // the last log request found its log
  int32_t totalSize = 0;
  std::string text;
  std::string textOut;
};

// The TLS protocol, cipher and group of a source's connection.
struct SourceTLSNames {
  std::string protocol, cipher, group;
};

// ---- end of logs, files and paths ----

// ---- Server settings ----
// The engine's copy of a server's settings: the whole Settings element it last sent (so
// that what the engine does not know goes back unchanged), with the local edits. Under the
// search center's mutex.
struct ServerRelocation {
  int32_t collectionID = 0;
  std::string from, to;
  bool replace = false;
};

struct KSServerSettings {
  KSSource* server = nullptr;
  bool available = false;
  XMLTree document;  // the Settings element; null before any came
  // Counts the local edits: a read-back after a save applies only over the copy it saved.
  uint64_t edits = 0;
  bool secretsEdited = false;  // a password, key or passphrase waits for the save
  bool secretsKnown = false;   // the copy came with the server's secrets (TLS or this machine)
  std::vector<ServerRelocation> relocations;  // packages the next save moves first
  // From the daemon's greeting information, on each connection.
  std::string softwareVersion, softwareBuild;
  // Saves that ended answered, with their outcome (for the wait on one tag).
  std::map<KSCommandTag, bool> savesEnded;
  // The out-strings of the getters (a call with several fills several).
  std::array<std::string, 6> out;
  ServerFilesState files;  // the file and address calls
};

// ---- Collections: an index's settings (EngineCollectionSettings.cpp) ----
// The engine's copy of an index's settings: the IndexSettings element as the index sent it,
// so that whatever the engine does not edit goes back to the index unchanged. Under the
// search center's mutex.
struct CollectionSettingsState {
  XMLTree settings;  // null until a GetSettings answer came
  // The out-strings of the last call on the collection that returned some.
  std::string out[8];
};

// ---- Commands and progress: what the engine keeps of an index --------------------------

// An enabled location of the index's settings, for the updates of one path inside it.
struct IndexLocation {
  std::string path;
  bool hasFileTypes = false;
  int64_t fileTypes = 0;
  int32_t invisibleFlags = 2;
  bool nameOnly = false;
  std::vector<std::string> ignoredFolders;
};

// Under the search center's mutex.
struct CollectionCommands {
  // The last IndexStatus, and the blacklist flag kept for the next progress read.
  bool statusKnown = false;
  KSIndexingProgress status;
  bool statusSaidBlacklist = false;
  bool blacklistPending = false;
  // The enabled locations, read with the poll now and then.
  bool locationsKnown = false;
  std::vector<IndexLocation> locations;
  int32_t pollsUntilSettings = 0;
  int32_t settingsConnectCount = -1;  // the connection they were read on
  // The last garbage documents' answer.
  bool garbageKnown = false;
  std::vector<KSGarbageDocument> garbage;
  // The indexer's state as the engine's requests leave it.
  bool launching = false;
  bool quitting = false;
  int32_t launchError = 0;
  bool updateWhenConnected = false;
  // A launch that waits for the running index to stop (relaunch, rebuild).
  KSCommandTag relaunchTag = 0;
  KSCommandTag relaunchQuitTag = 0;
  bool relaunchQuitFailed = false;
  bool relaunchRebuild = false;
  int32_t relaunchExtractors = 0;
  std::chrono::steady_clock::time_point relaunchDeadline;
  // The turn of this index among the updates of KSUpdateAllRunningIndices.
  bool allWaiting = false;
  uint64_t allOrder = 0;
  bool allRunning = false;
  bool allSawUpdating = false;
  std::chrono::steady_clock::time_point allStarted;
};

struct KSCollection {
  KSSource* index = nullptr;
  std::unique_ptr<CollectionSettingsState> settingsState =
      std::make_unique<CollectionSettingsState>();
  // Made at its first use, under the search center's mutex.
  std::unique_ptr<CollectionCommands> commands;
};

// A request carried by a source's connection thread: a sub-command of a "StarterAdmin"
// batch on a server's connection, a command of a "KestrunAdmin" document on an index's.
// Its result goes to the server's settings handle or to the index's collection handle.
struct EngineRequest {
  KSCommandTag tag = 0;
  std::string command;  // the element's name; its Tag is added by the carrier
  bool quiet = false;   // a blocking form's: its end goes to no result queue
  // Adds the command's children, on the connection thread without the lock: whatever it
  // reads must be its own copy, taken when the request was made.
  std::function<void(mxml_node_t* command)> fill;
  // Reads the reply's Result element, on the connection thread with the lock held: keeps
  // what it holds in the handles and tells whether the request succeeded. Without it a
  // request succeeded when its Result says Success true.
  std::function<bool(mxml_node_t* result)> answer;
  // Whose handle's queue gets the result (null: the carrier's), e.g. an index launched by
  // its server.
  KSSource* resultSource = nullptr;
  // Called at its end, answered or failed, with the lock held.
  std::function<void(bool succeeded)> ended;
  // Sent and not answered (an index's Quit): it succeeds once sent, and its connection ends.
  bool noReply = false;
};

// ---- The local starter, remembered logins, history and bookmarks ----

// A server's wish to have its login kept in the desktop's secret store.
struct RememberedLogin {
  bool wanted = false;     // KSSetSourceLogin or KSAddSource asked for it
  bool fromStore = false;  // the credentials of the next connection came from the store
};

// A bookmark of the engine settings file, with the texts the public record points into.
struct EngineBookmark {
  int32_t kind = 0;
  std::string name;
  std::string host;
  uint16_t port = 0;
  bool isDefault = false;
  std::string searchFolder;
  struct Query {
    std::string text;
    int32_t fields = -1;
    int32_t searchOperator = 0;
  };
  std::vector<Query> queries;
};

// What the engine keeps for its user: the history and the bookmarks of the settings file,
// and the local starter this engine launched.
struct PersonalState {
  int32_t historyDays = 30;  // how long the history is kept; 0 or less: not kept
  bool historyFlags[5] = {true, true, true, true, true};
  std::vector<std::string> history;  // the searched texts, newest last
  std::vector<EngineBookmark> bookmarks;
  // The out-records of KSGetBookmarks (main thread only).
  std::vector<KSBookmark> bookmarksOut;
  std::vector<std::vector<KSQuery>> queriesOut;
  // The launch of the local starter (KSLaunchLocalStarter): one thread at a time.
  std::thread launcher;
  bool launching = false;  // under way, until connected or failed (the center's lock)
  std::chrono::steady_clock::time_point launchEnded;  // when the last launch ended
  int32_t launchedPid = 0;   // the daemon this engine started, until it is collected
  std::string localProgram;  // KSSetLocalStarterProgram's; empty: the one beside us
  // The daemon of another installation that KSReadSearchCenterSettings found.
  int32_t stalePid = 0;
  std::string staleProgram;
  std::string pinOut;  // the out-string of KSGetTrustedCertificate
};

struct KSSource {
  KSSearchCenter* center = nullptr;
  int32_t kind = kKSSourceServer;
  KSSource* parent = nullptr;
  bool local = false;  // the local starter: its port comes from the daemon's settings file
  std::string host;
  uint16_t port = 0;
  bool remember = false;
  bool administrator = true;
  bool discovered = false;  // found by DNS-SD: its first certificate is pinned at first use

  // Under the search center's mutex from here on.
  std::string name;
  int32_t collectionID = 0;
  // An index: the query port its server lists, and the server connection (its connect
  // count) for which a connection to it was last asked, so that each is asked once.
  uint16_t queryPort = 0;
  int32_t armedForConnect = -1;
  int32_t state = kKSStateDisconnected;
  bool running = false;
  bool removed = false;
  int32_t reason = kKSReasonNone;
  int32_t error = kKSErrorNone;
  int32_t connectCount = 0;
  int32_t loginKind = 0;
  bool allowsPasswordChange = false;
  bool encrypted = false;
  bool trusted = false;
  bool noIndexShared = false;
  bool indexesKnown = false;
  bool loggedAdmin = false;
  std::string loggedUser;
  std::unique_ptr<KSTrust> trust;
  // The credentials and wishes of the next connection.
  std::string user;
  std::string password;
  std::string newPassword;
  bool useTLS = false;
  bool wantConnected = false;
  bool forceAdmin = false;
  bool connectionWanted = false;  // a connection attempt is due (set by KSConnectSource)
  std::deque<EngineRequest> requests;
  CSSLConnection* connection = nullptr;  // while the thread holds one: for Close
  std::thread worker;

  RememberedLogin remembered;                  // servers
  std::unique_ptr<KSServerSettings> settings;  // servers
  std::unique_ptr<KSCollection> collection;    // indexes

  // The out-strings of KSGetSourceInfos (main thread only).
  std::string nameOut, hostOut, userOut;
  std::unique_ptr<KSTrust> trustOut;

  // Logs, files and paths: what the connection settled on (under the lock), its copy for
  // KSGetSourceInfos, and an index's logs.
  SourceTLSNames tlsNames, tlsNamesOut;
  SourceLogsState logs;
};

// One change of a source as a listener sees it.
struct EngineChange {
  KSSource* source = nullptr;
  bool added = false;
  bool removed = false;
  int32_t reason = kKSReasonNone;
  int32_t error = kKSErrorNone;
  std::unique_ptr<KSTrust> trust;
  std::string detail;
  std::string serverName;
  int32_t number = 0;
};

struct EngineListener {
  KSSourceNotificationCallback callback = nullptr;
  void* userData = nullptr;
  std::deque<EngineChange> changes;
};

struct EngineResult {
  KSServerSettings* serverSettings = nullptr;
  KSCollection* collection = nullptr;
  KSCommandTag tag = 0;
  bool succeeded = false;
};

struct KSSearchCenter {
  KSIdleCallback idle = nullptr;
  void* idleUserData = nullptr;
  bool administration = true;
  int32_t maxConcurrentUpdates = 1;

  std::mutex mutex;
  std::condition_variable changed;  // wakes connection threads and blocking forms
  bool quitting = false;
  KSCommandTag lastTag = 0;
  std::vector<std::unique_ptr<KSSource>> sources;  // every source ever made, in order
  std::list<EngineListener> listeners;  // a list: a queue of changes does not move cheaply
  std::deque<EngineResult> finished;    // by the connection threads, before KSIdle
  std::deque<EngineResult> serverResults;
  std::deque<EngineResult> collectionResults;
  // Tags of quiet requests that ended, with their outcome.
  std::map<KSCommandTag, bool> quietEnded;
  // Tags of quiet requests that nobody waits for any more (a blocking form that timed out,
  // a request sent for its effect alone): their ends are not kept.
  std::set<KSCommandTag> quietForgotten;
  std::map<std::string, std::string> pins;  // "host:port" -> SHA-256
  std::string settingsPath;
  bool settingsChanged = false;
  std::string logPath;
  KSSource* localStarter = nullptr;
  // Set by KS calls that queued a change or a result: a connection thread calls the
  // callbacks, so that none ever runs on the caller's thread.
  bool notifyDue = false;
  bool idleDue = false;
  // Discovery (main thread: started once, stopped by release before anything else).
  KSDiscovery* discovery = nullptr;
  std::string discoveryProblem;

  // Out-strings of KSGetSourceChangeAndUserInteractions.
  std::string detailOut, serverNameOut;
  // Logs, files and paths: out-strings of KSConcatPathAndFilename and KSSplitPathname.
  std::string joinedPathOut, folderOut, fileNameOut;

  // History, bookmarks and the launch of the local starter.
  std::unique_ptr<PersonalState> personal = std::make_unique<PersonalState>();
};

namespace client_engine {

// Wrong use of the engine throws HierarchicalException of this class ("KSCE"); its what:
// 1 a null or foreign handle, 2 a call that does not fit the handle, 3 the engine settings
// file cannot be read or written.
inline constexpr uint32_t kEngineClass = KsClassCode("KSCE");
inline constexpr int32_t kWrongHandle = 1;
inline constexpr int32_t kWrongUse = 2;
inline constexpr int32_t kSettingsFile = 3;

[[noreturn]] void WrongHandle(const char* call);
[[noreturn]] void WrongUse(const std::string& text);

template <typename Handle>
void Require(Handle handle, const char* call) {
  if (!handle) WrongHandle(call);
}

// Seconds for connecting, for the greeting, and for each reply of a connected server.
inline constexpr int kConnectSeconds = 10;
inline constexpr int kReplySeconds = 30;
// How often a connected server's sources are asked again.
inline constexpr int kPollMilliseconds = 2000;

// The connection thread of a server source; returns when the search center quits.
void RunSourceWorker(KSSource* source);

// Queues a change for every listener and calls their callbacks. Called with lock held on
// center->mutex by the caller through `lock`, which it unlocks before the callbacks.
void PostChange(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, EngineChange change);
// A finished result for KSIdle; calls the idle callback without the lock.
void PostResult(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, EngineResult result);
// The same two for the main thread: the callbacks are left to a connection thread.
void QueueChange(KSSearchCenter* center, EngineChange change);
void QueueResult(KSSearchCenter* center, EngineResult result);
// Under the lock, on a connection thread: calls the callbacks that KS calls left due.
void DeliverDue(KSSearchCenter* center, std::unique_lock<std::mutex>& lock);

// Appends a line to the engine's log, when it has one.
void Log(KSSearchCenter* center, const std::string& text);

// The port and pid that this user's daemon recorded in its settings file; false when it
// records no running daemon (pid is then the one recorded, or 0).
bool ReadLocalStarter(uint16_t& port, int32_t& pid);
// Under the lock: looks for a daemon of this user recorded in its settings file that runs a
// KSServerStarter other than the one this engine launches (another installation, most
// likely an older version), and keeps it in the personal state.
void FindStaleLocalStarter(KSSearchCenter* center);

std::string PinKey(const std::string& host, uint16_t port);

// Under the lock: the next command tag of the search center (never 0).
KSCommandTag NextTag(KSSearchCenter* center);
// Under the lock: gives the request a tag and queues it on its source (a server or an
// index); one that cannot be carried (the source neither connected nor connecting) ends at
// once, failed. Returns the tag.
KSCommandTag QueueRequest(KSSearchCenter* center, KSSource* source, EngineRequest request);
// Under the lock: queues the request quiet and waits at most seconds for its end, the
// connection thread receiving meanwhile; true when it ended and succeeded.
bool RunQuietRequest(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* source,
                     EngineRequest request, double seconds);
// Under the lock: a quiet request ended (its waiter, if it still waits, is woken).
void EndQuiet(KSSearchCenter* center, KSCommandTag tag, bool succeeded);
// Under the lock: nobody will wait for the quiet request of tag: its end, kept or to come,
// is dropped.
void ForgetQuiet(KSSearchCenter* center, KSCommandTag tag);
// Under the lock: the result of a request of source, for the queue of its handle.
EngineResult ResultOf(KSSource* source, KSCommandTag tag, bool succeeded);

// A server source for host:port (made when it is new), marked discovered; any thread
// without the lock.
void AddDiscoveredServer(KSSearchCenter* center, const std::string& name, const std::string& host,
                         uint16_t port);
// Browses for daemons through the Avahi daemon; false with the reason when there is none.
bool StartDiscovery(KSSearchCenter* center, std::string& problem);
// Without the lock.
void StopDiscovery(KSSearchCenter* center);

// ---- Commands and progress ----------------------------------------------------------------

// Under the lock: the commands' record of an index's collection, made at its first use.
CollectionCommands& CommandsOf(KSCollection* collection);
// Under the lock: an index's KSRunState.
int32_t IndexRunState(KSSource* index);
// Under the lock: starts the waiting updates of KSUpdateAllRunningIndices for which the
// maximum of concurrent updates leaves room.
void StartWaitingUpdates(KSSearchCenter* center);
// Under the lock: a request whose result nobody waits for (a quiet one that leaves no
// trace once ended); returns its tag.
KSCommandTag QueueSilentRequest(KSSearchCenter* center, KSSource* source, EngineRequest request);
// Under the lock, on an index's connection thread: the IndexStatus (and, when asked,
// IndexSettings) of its poll; either may be null.
void KeepIndexPoll(KSSearchCenter* center, KSSource* index, mxml_node_t* status,
                   mxml_node_t* settings);
// Under the lock: whether the index's next poll should also read its settings (for the
// locations that the path updates look at).
bool IndexPollWantsSettings(KSSource* index);
// Under the lock, on a server's connection thread: its sources were polled (connected) or
// its connection ended; the index launches that wait for their index to stop move on.
void ServerPolled(KSSearchCenter* center, KSSource* server, bool connected);
// ---- The local starter, remembered logins, history and bookmarks ----

// The local login key that this user's daemon of that pid keeps in the private temporary
// folder; empty when it keeps none.
std::string ReadLocalLoginKey(int32_t pid);
// Ends the launch of the local starter and collects the daemon this engine started when
// it has ended; without the lock, at release (after quitting is set).
void StopLocalLaunch(KSSearchCenter* center);

// The desktop's secret store (the Secret Service), any thread without the lock. False with
// the reason in problem (never a secret) when the store cannot be reached or fails.
bool StoreLogin(const std::string& host, uint16_t port, const std::string& user,
                const std::string& password, std::string& problem);
// found tells whether a login is kept for host:port.
bool LookUpLogin(const std::string& host, uint16_t port, std::string& user, std::string& password,
                 bool& found, std::string& problem);
bool ForgetLogin(const std::string& host, uint16_t port, std::string& problem);
// The same three as the engine uses them, logging what became of the login (never the
// secret); without the lock.
void RememberLoginOf(KSSearchCenter* center, const std::string& host, uint16_t port,
                     const std::string& user, const std::string& password);
bool RecallLoginOf(KSSearchCenter* center, const std::string& host, uint16_t port,
                   std::string& user, std::string& password);
void ForgetLoginOf(KSSearchCenter* center, const std::string& host, uint16_t port);
// The port a server's remembered login is kept under: the local starter's changes from one
// run to the next, so its logins are kept under port 0.
inline uint16_t LoginPort(const KSSource* server) { return server->local ? 0 : server->port; }

// Under the lock: the history and bookmarks of the engine settings file (its root).
void ReadPersonalSettings(KSSearchCenter* center, mxml_node_t* root);
void WritePersonalSettings(KSSearchCenter* center, mxml_node_t* root);

}  // namespace client_engine
