// The KS functions: the main thread's side of the engine.
#include "client/engine/KSClientEngine.h"

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/HierarchicalException.h"
#include "client/engine/EngineInternals.h"
#include "foundation/StarterSettings.h"
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace X = XMLHelper;
using namespace client_engine;

namespace {

// The engine settings file's words.
constexpr char kEngineSettings[] = "KSSearchCenterSettings";
constexpr char kServer[] = "Server";
constexpr char kHost[] = "Host";
constexpr char kPort[] = "Port";
constexpr char kPin[] = "TrustedCertificate";
constexpr char kSHA256[] = "SHA256";

void Wake(KSSearchCenter* center) { center->changed.notify_all(); }

// Callers hold center->mutex, because the list grows here and because they go on setting fields
// such as local, discovered or remember on a source whose thread already runs. The thread starts
// last, once the source is complete and listed. The source lives on the heap, so the pointer stays
// good when the list grows.
KSSource* MakeServer(KSSearchCenter* center, const std::string& host, uint16_t port) {
  auto made = std::make_unique<KSSource>();
  made->center = center;
  made->kind = kKSSourceServer;
  made->host = host;
  made->port = port;
  made->name = host;
  made->settings = std::make_unique<KSServerSettings>();
  made->settings->server = made.get();
  KSSource* source = made.get();
  center->sources.push_back(std::move(made));
  source->worker = std::thread(RunSourceWorker, source);
  return source;
}

// A deep copy, so that each holder can free its own; null stays null.
void CopyTrust(const std::unique_ptr<KSTrust>& from, std::unique_ptr<KSTrust>& to) {
  to = from ? std::make_unique<KSTrust>(*from) : std::unique_ptr<KSTrust>();
}

}  // namespace

namespace client_engine {

// The key of center->pins. Host "alpha" with port 700 gives "alpha:700";
// KSWriteSearchCenterSettings takes the key apart again at its last colon, so the port must stay
// at the end.
std::string PinKey(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

// Under the lock: a copy of change in every listener's queue.
void EnqueueChange(KSSearchCenter* center, const EngineChange& change) {
  // Copied field by field because the trust is held by a unique_ptr. With a copy of its own, each
  // listener can read its changes at its own pace; one registered later doesn't see this change.
  for (EngineListener& listener : center->listeners) {
    EngineChange copy;
    copy.source = change.source;
    copy.added = change.added;
    copy.removed = change.removed;
    copy.reason = change.reason;
    copy.error = change.error;
    CopyTrust(change.trust, copy.trust);
    copy.detail = change.detail;
    copy.serverName = change.serverName;
    copy.number = change.number;
    listener.changes.push_back(std::move(copy));
  }
}

// Entered with the lock held and left with it released. The callbacks are copied first, so they
// run without the mutex and may call KS functions that take it, even one that changes the listener
// list.
void CallListeners(KSSearchCenter* center, std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<KSSourceNotificationCallback, void*>> callbacks;
  for (const EngineListener& listener : center->listeners) {
    callbacks.emplace_back(listener.callback, listener.userData);
  }
  lock.unlock();
  for (const auto& [callback, userData] : callbacks) {
    if (callback) callback(center, userData);
  }
}

// Gives up the caller's lock: it is released on return, and anything read under it before may have
// changed.
void PostChange(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, EngineChange change) {
  EnqueueChange(center, change);
  CallListeners(center, lock);
}

// The result is queued before the idle callback runs, so a callback that calls KSIdle finds it. As
// in PostChange, the lock is released on return.
void PostResult(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, EngineResult result) {
  center->finished.push_back(result);
  center->changed.notify_all();
  lock.unlock();
  if (center->idle) center->idle(center, center->idleUserData);
}

// For callers that must keep the lock: the change is queued now, but the listeners are called only
// when a thread reaches DeliverDue. AddDiscoveredServer and KSAddSource report new servers this
// way.
void QueueChange(KSSearchCenter* center, EngineChange change) {
  EnqueueChange(center, change);
  center->notifyDue = true;
  center->changed.notify_all();
}

// The counterpart of PostResult for callers that keep the lock; DeliverDue makes the idle call.
void QueueResult(KSSearchCenter* center, EngineResult result) {
  center->finished.push_back(result);
  center->idleDue = true;
  center->changed.notify_all();
}

// Entered and left with the lock held, but it is released around the callbacks, so the caller must
// check again whatever it read before. Several changes queued since the last delivery lead to one
// round of calls, and the listeners are expected to drain their queues.
void DeliverDue(KSSearchCenter* center, std::unique_lock<std::mutex>& lock) {
  if (center->notifyDue) {
    // Cleared before the calls: a change queued while they run sets the flag again and gets its
    // own delivery instead of being lost.
    center->notifyDue = false;
    CallListeners(center, lock);
    lock.lock();
  }
  if (center->idleDue) {
    center->idleDue = false;
    lock.unlock();
    if (center->idle) center->idle(center, center->idleUserData);
    lock.lock();
  }
}

// Does nothing while no path is set. The KS functions call it with center->mutex held, which
// guards logPath and keeps their lines from mixing. The file is opened for appending at each call,
// and the time is in UTC.
void Log(KSSearchCenter* center, const std::string& text) {
  if (center->logPath.empty()) return;
  std::ofstream out(center->logPath, std::ios::app);
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  out << stamp << " " << text << "\n";
}

void AddDiscoveredServer(KSSearchCenter* center, const std::string& name, const std::string& host,
                         uint16_t port) {
  std::lock_guard<std::mutex> lock(center->mutex);
  // Once the release has begun no further source may be made, as its thread would have to be
  // joined too.
  if (center->quitting) return;
  // The same host and port count as known whatever the name, so repeated announcements add
  // nothing. An entry marked removed counts too, unlike in KSAddSource.
  for (const auto& known : center->sources) {
    if (known->kind == kKSSourceServer && !known->local && known->host == host &&
        known->port == port) {
      return;
    }
  }
  KSSource* source = MakeServer(center, host, port);
  source->discovered = true;
  // MakeServer used the host as the name; the announced name replaces it while the lock is still
  // held.
  source->name = name;
  EngineChange change;
  change.source = source;
  change.added = true;
  QueueChange(center, std::move(change));
}

// Finds the port of a running local daemon in the settings file it writes. A missing or unreadable
// file, an unusable port or a dead process all give false, without an exception. port is written
// only on success, while pid may already hold the recorded number when the result is false.
bool ReadLocalStarter(uint16_t& port, int32_t& pid) {
  const std::string path = KsJoinPath(KsProductFolder(false), kStarterSettingsFileName);
  try {
    if (!KsFileExists(path)) return false;
    XMLTree document(X::LoadFile(path));
    mxml_node_t* settings = X::GetElement(document.get(), "Settings");
    // Without a Settings element, the values are looked up in the document's top node itself.
    if (!settings) settings = document.get();
    int32_t current = 0;
    pid = 0;
    X::GetConditionalInt(settings, "StarterCurrentPort", current);
    X::GetConditionalInt(settings, "StarterPID", pid);
    // The daemon leaves its pid behind when it is killed: only a live process counts.
    if (current <= 0 || current > 65535 || pid <= 0) return false;
    // Signal 0 delivers nothing and only tests whether the process exists. Just ESRCH counts as
    // dead: a daemon of another user fails with EPERM, yet it is running.
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
    port = uint16_t(current);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace client_engine

// The texts are literals, so the caller never frees them. Reasons without a text of their own,
// such as kKSReasonNone and kKSReasonUserRequest, give an empty string, not null.
const char* KSDisconnectReasonText(int32_t reason) {
  switch (reason) {
    case kKSReasonResolve:
      return "The address can’t be resolved";
    case kKSReasonConnect:
      return "The connection can’t be established";
    case kKSReasonProtocol:
      return "Protocol error";
    case kKSReasonBadLogin:
      return "Unknown login name, or invalid password";
    case kKSReasonClosed:
      return "The server has disconnected";
    case kKSReasonNotAdministrator:
      return "The specified login name does not have administrator privileges";
    case kKSReasonOtherAdministrator:
      return "An administrator is already logged in";
    case kKSReasonLoginNeeded:
      return "A login is needed";
    case kKSReasonNotAuthorized:
      return "The specified login name is not authorized";
    case kKSReasonServerNewer:
      return "A newer version is required to connect to this server";
    case kKSReasonServerOlder:
      return "The server version is no longer supported";
    case kKSReasonUntrusted:
      return "Can’t establish a secured SSL/TLS connection because the server’s "
             "certificate verification failed, or the certificate is not trusted.";
    case kKSReasonNameMismatch:
      return "Can’t establish a secured SSL/TLS connection because the server’s "
             "certificate address does not match the expected address";
    case kKSReasonTLS:
      return "Can’t establish a secured SSL/TLS connection";
    case kKSReasonTooManyAttempts:
      return "Sorry, too many password errors for this name.";
    default:
      return "";
  }
}

// ---- The search center -------------------------------------------------------------------

KSSearchCenterRef KSInitSearchCenter(KSIdleCallback idle, void* userData, bool administration,
                                     bool withLocalStarter, int32_t maxConcurrentIndexUpdates) {
  auto center = std::make_unique<KSSearchCenter>();
  center->idle = idle;
  center->idleUserData = userData;
  center->administration = administration;
  // At least one update must be allowed: 0 or -3 becomes 1.
  center->maxConcurrentUpdates = maxConcurrentIndexUpdates < 1 ? 1 : maxConcurrentIndexUpdates;
  if (withLocalStarter) {
    // MakeServer starts the thread before local and name are set; holding the mutex keeps a thread
    // that takes it from seeing the half-made source. The port is 0 here, since the daemon's real
    // one comes from its settings file.
    std::unique_lock<std::mutex> lock(center->mutex);
    KSSource* local = MakeServer(center.get(), "127.0.0.1", 0);
    local->local = true;
    local->name = kKSLocalStarterName;
    center->localStarter = local;
  }
  // Ownership passes to the caller, who gives it back with KSReleaseSearchCenter.
  return center.release();
}

// The order matters: discovery stops first, then quitting is set and the connections are closed,
// then the threads are woken and joined, and only then is the center they use deleted. Null is
// accepted. It must not be called from a callback, because that runs on one of the threads to be
// joined.
void KSReleaseSearchCenter(KSSearchCenterRef center) {
  if (!center) return;
  StopDiscovery(center);
  {
    std::lock_guard<std::mutex> lock(center->mutex);
    center->quitting = true;
    for (const auto& source : center->sources) {
      if (source->connection) source->connection->Close();
    }
  }
  // Threads asleep on the condition variable would otherwise not notice quitting, and the joins
  // below would wait for them.
  center->changed.notify_all();
  // Every callback comes from these threads: once they are joined, none can follow. A
  // server's thread may still list new indexes, and start their threads, until it sees
  // the release: the list is read under the lock, one thread at a time, until none is left.
  for (;;) {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(center->mutex);
      for (const auto& source : center->sources) {
        if (source->worker.joinable()) {
          // Moved out under the lock but joined outside it, since the thread may need the mutex to
          // finish. A moved-from std::thread is no longer joinable, so the next pass skips this
          // source and the loop comes to an end.
          worker = std::move(source->worker);
          break;
        }
      }
    }
    if (!worker.joinable()) break;
    worker.join();
  }
  StopLocalLaunch(center);
  delete center;
}

void KSSetLogPath(KSSearchCenterRef center, const char* path) {
  Require(center, "KSSetLogPath");
  std::lock_guard<std::mutex> lock(center->mutex);
  // Null or an empty path turns the log off.
  center->logPath = path ? path : "";
}

void KSTimedLog(KSSearchCenterRef center, const char* text) {
  Require(center, "KSTimedLog");
  std::lock_guard<std::mutex> lock(center->mutex);
  Log(center, text ? text : "");
}

void KSRegisterSourceNotification(KSSearchCenterRef center, KSSourceNotificationCallback callback,
                                  void* userData) {
  Require(center, "KSRegisterSourceNotification");
  std::lock_guard<std::mutex> lock(center->mutex);
  for (EngineListener& listener : center->listeners) {
    // userData is the listener's identity. Registering it again replaces the callback and keeps
    // the changes already queued; a different userData makes a second listener with a queue of its
    // own.
    if (listener.userData == userData) {
      listener.callback = callback;
      return;
    }
  }
  EngineListener listener;
  listener.callback = callback;
  listener.userData = userData;
  center->listeners.push_back(std::move(listener));
}

// Merges the file's servers and pins into the center. Servers loaded here raise no change
// notification, so the app finds them by listing the sources. A missing file is not an error, but
// one that can't be parsed throws.
void KSReadSearchCenterSettings(KSSearchCenterRef center, const char* path,
                                uint8_t* outLocalStale) {
  Require(center, "KSReadSearchCenterSettings");
  if (outLocalStale) *outLocalStale = 0;
  std::unique_lock<std::mutex> lock(center->mutex);
  // Whether or not this engine kept settings before: the daemon is another program's.
  if (center->localStarter) {
    FindStaleLocalStarter(center);
    if (outLocalStale && center->personal->stalePid > 0) *outLocalStale = 1;
  }
  // Kept even when the file doesn't exist yet, so that a later KSWriteSearchCenterSettings can
  // create it.
  center->settingsPath = path ? path : "";
  if (center->settingsPath.empty() || !KsFileExists(center->settingsPath)) return;
  XMLTree document;
  try {
    document.reset(X::LoadFile(center->settingsPath));
  } catch (const HierarchicalException& failure) {
    // The failure is copied and given one more level, so that the message names the settings file
    // as well as the original cause. Level code 1 marks reading here; the writing function uses 2.
    HierarchicalException raised(failure);
    raised.AddLevel(kEngineClass, kSettingsFile, 1, 0, center->settingsPath);
    throw raised;
  }
  mxml_node_t* root = X::GetElement(document.get(), kEngineSettings);
  if (!root) root = document.get();
  for (mxml_node_t* child = X::GetFirstChildElement(root); child;
       child = X::GetNextSiblingElement(child)) {
    std::string host;
    int32_t port = 0;
    X::GetConditionalString(child, kHost, host);
    X::GetConditionalInt(child, kPort, port);
    // Checked before the casts to uint16_t below, where 65536 would turn into 0. An unusable entry
    // is skipped and the rest of the file is still read.
    if (host.empty() || port <= 0 || port > 65535) continue;
    if (X::GetElementName(child) == kServer) {
      bool known = false;
      for (const auto& source : center->sources) {
        known = known || (source->kind == kKSSourceServer && !source->local &&
                          source->host == host && source->port == port);
      }
      // remember is set directly, without settingsChanged: the entry comes from the file, so there
      // is nothing to write back.
      if (!known) MakeServer(center, host, uint16_t(port))->remember = true;
    } else if (X::GetElementName(child) == kPin) {
      std::string sha;
      X::GetConditionalString(child, kSHA256, sha);
      if (!sha.empty()) center->pins[PinKey(host, uint16_t(port))] = sha;
    }
  }
  ReadPersonalSettings(center, root);
}

// Rebuilds the whole document from memory rather than editing the file, and does so only when
// something changed. The local starter and servers not marked to be remembered are left out.
void KSWriteSearchCenterSettings(KSSearchCenterRef center) {
  Require(center, "KSWriteSearchCenterSettings");
  std::lock_guard<std::mutex> lock(center->mutex);
  if (center->settingsPath.empty() || !center->settingsChanged) return;
  XMLTree document(X::AddElement(nullptr, kEngineSettings));
  for (const auto& source : center->sources) {
    if (source->kind != kKSSourceServer || source->local || !source->remember) continue;
    mxml_node_t* server = X::AddElement(document.get(), kServer);
    X::AddString(server, kHost, source->host);
    X::AddInt(server, kPort, source->port);
  }
  for (const auto& [key, sha] : center->pins) {
    // The last colon, because a host may hold colons itself: "a:b:700" is host "a:b" and port 700.
    const size_t colon = key.rfind(':');
    mxml_node_t* pin = X::AddElement(document.get(), kPin);
    X::AddString(pin, kHost, key.substr(0, colon));
    X::AddInt(pin, kPort, std::atoi(key.c_str() + colon + 1));
    X::AddString(pin, kSHA256, sha);
  }
  WritePersonalSettings(center, document.get());
  try {
    // Mode 0600 limits the file to its owner.
    KsWriteFileAtomic(center->settingsPath, X::SaveAllocString(document.get()), 0600);
  } catch (const HierarchicalException& failure) {
    HierarchicalException raised(failure);
    raised.AddLevel(kEngineClass, kSettingsFile, 2, 0, center->settingsPath);
    throw raised;
  }
  // Cleared only after a successful write, so that after a failure the next call tries again.
  center->settingsChanged = false;
}

// ---- The pump --------------------------------------------------------------------------------

void KSIdle(KSSearchCenterRef center) {
  Require(center, "KSIdle");
  std::lock_guard<std::mutex> lock(center->mutex);
  while (!center->finished.empty()) {
    EngineResult result = center->finished.front();
    center->finished.pop_front();
    (result.collection ? center->collectionResults : center->serverResults).push_back(result);
  }
}

// Takes the oldest result and is meant to be called until it returns false. On false the out
// parameters are untouched; any of them may be null.
bool KSGetNextCollectionCommandResult(KSSearchCenterRef center, KSCollectionRef* outCollection,
                                      KSCommandTag* outTag, bool* outSucceeded) {
  Require(center, "KSGetNextCollectionCommandResult");
  std::lock_guard<std::mutex> lock(center->mutex);
  if (center->collectionResults.empty()) return false;
  const EngineResult result = center->collectionResults.front();
  center->collectionResults.pop_front();
  if (outCollection) *outCollection = result.collection;
  if (outTag) *outTag = result.tag;
  if (outSucceeded) *outSucceeded = result.succeeded;
  return true;
}

bool KSGetNextServerCommandResult(KSSearchCenterRef center, KSServerSettingsRef* outServerSettings,
                                  KSCommandTag* outTag, bool* outSucceeded) {
  Require(center, "KSGetNextServerCommandResult");
  std::lock_guard<std::mutex> lock(center->mutex);
  if (center->serverResults.empty()) return false;
  const EngineResult result = center->serverResults.front();
  // Removed from the queue even when the caller passes null for the outputs, so each result is
  // handed out once.
  center->serverResults.pop_front();
  if (outServerSettings) *outServerSettings = result.serverSettings;
  if (outTag) *outTag = result.tag;
  if (outSucceeded) *outSucceeded = result.succeeded;
  return true;
}

void KSGetSyntheticSourceInfo(KSSearchCenterRef center, int32_t* outServers, int32_t* outIndexes,
                              int32_t* outConnected, int32_t* outRunning, int32_t* outBusy) {
  Require(center, "KSGetSyntheticSourceInfo");
  std::lock_guard<std::mutex> lock(center->mutex);
  int32_t servers = 0, indexes = 0, connected = 0, running = 0, busy = 0;
  for (const auto& source : center->sources) {
    if (source->removed) continue;
    (source->kind == kKSSourceServer ? servers : indexes) += 1;
    if (source->state == kKSStateConnected) ++connected;
    // One source adds at most 1, even when it is connecting and also has a connection wanted. The
    // launch test after the loop excludes both conditions for the same reason: a local starter
    // already counted here must not count twice.
    if (source->state == kKSStateConnecting || source->connectionWanted) ++busy;
    if (source->running) ++running;
  }
  // A local starter being launched connects once its daemon serves.
  if (center->personal->launching && center->localStarter &&
      center->localStarter->state != kKSStateConnecting && !center->localStarter->connectionWanted)
    ++busy;
  if (outServers) *outServers = servers;
  if (outIndexes) *outIndexes = indexes;
  if (outConnected) *outConnected = connected;
  if (outRunning) *outRunning = running;
  if (outBusy) *outBusy = busy;
}

// ---- Sources -----------------------------------------------------------------------------------

KSSourceRef KSGetSourceChangeAndUserInteractions(KSSearchCenterRef center, void* listener,
                                                 bool* outAdded, bool* outRemoved,
                                                 KSDisconnectReason* outReason,
                                                 KSTrustRef* outTrust, KSErrorCode* outError,
                                                 const char** outDetail, const char** outServerName,
                                                 int32_t* outNumber) {
  // Hands out the listener's oldest change, and null once its queue is empty. The texts are kept
  // in the center, so their pointers hold only until the next call for any listener.
  Require(center, "KSGetSourceChangeAndUserInteractions");
  std::lock_guard<std::mutex> lock(center->mutex);
  // Set before the search, so that a caller who releases the trust after each call never gets a
  // stale pointer, even when there is no change.
  if (outTrust) *outTrust = nullptr;
  for (EngineListener& registered : center->listeners) {
    if (registered.userData != listener || registered.changes.empty()) continue;
    EngineChange change = std::move(registered.changes.front());
    registered.changes.pop_front();
    // The change dies at the end of this function; the returned pointers need strings that outlive
    // it.
    center->detailOut = change.detail;
    center->serverNameOut = change.serverName;
    if (outAdded) *outAdded = change.added;
    if (outRemoved) *outRemoved = change.removed;
    if (outReason) *outReason = KSDisconnectReason(change.reason);
    if (outError) *outError = KSErrorCode(change.error);
    // Ownership goes to the caller, who must call KSReleaseTrust. When outTrust is null, the copy
    // is freed with the change.
    if (outTrust) *outTrust = change.trust.release();
    if (outDetail) *outDetail = center->detailOut.c_str();
    if (outServerName) *outServerName = center->serverNameOut.c_str();
    if (outNumber) *outNumber = change.number;
    return change.source;
  }
  return nullptr;
}

// For callers who only need to know which source changed: the change is consumed, and its reason,
// trust and texts are dropped.
KSSourceRef KSGetSourceChange(KSSearchCenterRef center, void* listener) {
  return KSGetSourceChangeAndUserInteractions(center, listener, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
}

int32_t KSCountSources(KSSearchCenterRef center) {
  Require(center, "KSCountSources");
  std::lock_guard<std::mutex> lock(center->mutex);
  int32_t count = 0;
  // Removed sources stay in the list with a flag, so the list's size is not the count.
  for (const auto& source : center->sources) count += source->removed ? 0 : 1;
  return count;
}

KSSourceRef KSGetSourceAt(KSSearchCenterRef center, int32_t position) {
  Require(center, "KSGetSourceAt");
  std::lock_guard<std::mutex> lock(center->mutex);
  // Servers in the order added, each followed by its indexes.
  std::vector<KSSource*> ordered;
  // Rebuilt at each call. With A, B and a1 stored in that order, and A the parent of a1, the
  // result is A, a1, B, so position 1 gives a1. Positions shift when sources come or go between
  // calls, and one past the end gives null.
  for (const auto& server : center->sources) {
    if (server->kind != kKSSourceServer || server->removed) continue;
    ordered.push_back(server.get());
    for (const auto& index : center->sources) {
      if (index->parent == server.get() && !index->removed) ordered.push_back(index.get());
    }
  }
  if (position < 0 || size_t(position) >= ordered.size()) return nullptr;
  return ordered[size_t(position)];
}

void KSGetSourceInfos(KSSourceRef source, KSSourceInfos* outInfos) {
  Require(source, "KSGetSourceInfos");
  Require(outInfos, "KSGetSourceInfos");
  std::lock_guard<std::mutex> lock(source->center->mutex);
  // The struct carries bare pointers that are read after the lock is gone, while other threads may
  // change the live strings. They point to these copies instead, which hold until the next call
  // for the same source.
  source->nameOut = source->name;
  source->hostOut = source->host;
  source->userOut = source->loggedUser;
  // This copy stays with the source: unlike the trust of a source change, it must not be passed to
  // KSReleaseTrust.
  CopyTrust(source->trust, source->trustOut);
  KSSourceInfos infos;
  infos.collectionID = source->collectionID;
  infos.name = source->nameOut.c_str();
  infos.parent = source->parent;
  infos.loginKind = source->loginKind;
  infos.allowsPasswordChange = source->allowsPasswordChange;
  infos.subState = source->state;
  infos.kind = source->kind;
  infos.serverSettings = source->settings.get();
  infos.collection = source->collection.get();
  infos.encrypted = source->encrypted;
  infos.trusted = source->trusted;
  source->tlsNamesOut = source->tlsNames;
  infos.tlsProtocol = source->tlsNamesOut.protocol.c_str();
  infos.tlsCipher = source->tlsNamesOut.cipher.c_str();
  infos.tlsGroup = source->tlsNamesOut.group.c_str();
  infos.trust = source->trustOut.get();
  infos.noIndexShared = source->noIndexShared;
  infos.running = source->running;
  infos.host = source->hostOut.c_str();
  infos.port = source->port;
  infos.user = source->userOut.c_str();
  infos.administrator = source->loggedAdmin;
  infos.reason = source->reason;
  infos.error = source->error;
  infos.connectCount = source->connectCount;
  infos.indexesKnown = source->indexesKnown;
  infos.discovered = source->discovered;
  // An index has no address of its own to judge by, so it is local when its server is.
  const KSSource* server = source->kind == kKSSourceServer ? source : source->parent;
  infos.isLocal = server && (server->local || CSSLConnection::IsLocalAddress(server->host));
  infos.removable = source->kind == kKSSourceServer && !source->local;
  infos.runningState = source->state;
  if (source->kind == kKSSourceIndex && source->collection) {
    infos.collectionServerSettings = source->parent ? source->parent->settings.get() : nullptr;
    infos.state = IndexRunState(source);
  } else if (source->state != kKSStateDisconnected || source->connectionWanted) {
    // A wanted connection already counts as running. A disconnected source with connectionWanted
    // set reports kKSRunRunning and kKSStateConnecting here, while subState still gives the plain
    // state.
    infos.state = kKSRunRunning;
    infos.runningState =
        source->state == kKSStateConnected ? kKSStateConnected : kKSStateConnecting;
  } else if (source->reason != kKSReasonNone && source->reason != kKSReasonUserRequest) {
    // A disconnection the user asked for is no failure: it falls through to the last branch, where
    // its reason is not kKSReasonNone, and so ends as stopped.
    infos.state = kKSRunFailed;
  } else {
    // Known to run without a connection yet: the local starter's daemon, or a server
    // announced on the network, before any attempt (so that the apps' automatic
    // connection is tried once, not again after a failure or a disconnection).
    uint16_t port = 0;
    int32_t pid = 0;
    // The conditions are ordered by cost: the daemon's file is read and its process probed only
    // for a local starter that has not been tried yet.
    const bool known = source->reason == kKSReasonNone &&
                       (source->discovered || (source->local && ReadLocalStarter(port, pid)));
    infos.state = known ? kKSRunRunning : kKSRunStopped;
  }
  *outInfos = infos;
}

KSSourceRef KSAddSource(KSSearchCenterRef center, const char* host, uint16_t port, bool connect,
                        bool administrator, bool remember) {
  Require(center, "KSAddSource");
  Require(host, "KSAddSource");
  // Replaced before the search, so that port 0 and the default port given outright find the same
  // server.
  if (port == 0) port = kKSDefaultServerPort;
  std::lock_guard<std::mutex> lock(center->mutex);
  KSSource* source = nullptr;
  for (const auto& known : center->sources) {
    // A removed server is gone for good: adding it again makes a new source.
    if (known->kind == kKSSourceServer && !known->local && !known->removed && known->host == host &&
        known->port == port) {
      source = known.get();
    }
  }
  // A known server is reused: its administrator flag takes the new value, but remember false
  // doesn't undo an earlier true. Only a new one is announced to the listeners.
  const bool added = !source;
  if (!source) source = MakeServer(center, host, port);
  source->administrator = administrator;
  if (remember && !source->remember) {
    source->remember = true;
    // Set only when the flag really turns on, so adding a remembered server again doesn't cause
    // the file to be rewritten.
    center->settingsChanged = true;
  }
  // Its login, once one succeeds, goes to the secret store too.
  if (remember) source->remembered.wanted = true;
  if (connect) {
    source->wantConnected = true;
    source->connectionWanted = true;
    Wake(center);
  }
  if (added) {
    EngineChange change;
    // Listeners aren't called from inside this function, since the lock is held; DeliverDue calls
    // them later.
    change.source = source;
    change.added = true;
    QueueChange(center, std::move(change));
  }
  return source;
}

// Only records the request and wakes the threads; the outcome arrives later as a source change.
// Passing an index throws, because connections belong to servers.
void KSConnectSource(KSSourceRef source, bool connect, bool forceAdmin) {
  Require(source, "KSConnectSource");
  std::lock_guard<std::mutex> lock(source->center->mutex);
  if (source->kind != kKSSourceServer) {
    throw HierarchicalException(kEngineClass, kWrongUse, 0, 0,
                                "KSConnectSource: an index is reached through its server");
  }
  source->wantConnected = connect;
  // Tied to connect, so that a disconnection clears an earlier request to force the administrator
  // login.
  source->forceAdmin = connect && forceAdmin;
  source->connectionWanted = connect;
  // Closed after the flags are set, so that a thread that then takes the lock finds the connection
  // no longer wanted.
  if (!connect && source->connection) source->connection->Close();
  Wake(source->center);
}

void KSSetSourceLogin(KSSourceRef source, const char* user, const char* password,
                      const char* newPassword, bool remember) {
  Require(source, "KSSetSourceLogin");
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(source->center->mutex);
    // A login belongs to the server, so one given for an index is stored on its parent.
    KSSource* server = source->kind == kKSSourceServer ? source : source->parent;
    server->user = user ? user : "";
    server->password = password ? password : "";
    server->newPassword = newPassword ? newPassword : "";
    // Kept in the secret store once a login with it succeeds (SourceWorker).
    server->remembered.wanted = remember;
    // This login comes from the caller, even if an earlier one had been read from the store.
    server->remembered.fromStore = false;
    if (remember) return;
    // Copied under the lock for ForgetLoginOf, which is called after the mutex is released.
    host = server->host;
    port = LoginPort(server);
  }
  // Not to be remembered: a login kept earlier is forgotten (the apps' "reset login").
  ForgetLoginOf(source->center, host, port);
}

// Only stores the choice: nothing is woken here and an open connection is left alone.
void KSSetSourceUseTLS(KSSourceRef source, bool useTLS) {
  Require(source, "KSSetSourceUseTLS");
  std::lock_guard<std::mutex> lock(source->center->mutex);
  source->useTLS = useTLS;
}

bool KSStartDiscovery(KSSearchCenterRef center, const char** outProblem) {
  Require(center, "KSStartDiscovery");
  std::string problem;
  // Called without the mutex, which AddDiscoveredServer takes for itself. The lock is taken
  // afterwards for the stored text and the log.
  const bool started = StartDiscovery(center, problem);
  std::lock_guard<std::mutex> lock(center->mutex);
  // Kept in the center so that outProblem stays readable after the return; the next call replaces
  // it.
  center->discoveryProblem = problem;
  if (outProblem) *outProblem = center->discoveryProblem.c_str();
  if (!started) Log(center, "no discovery: " + problem);
  return started;
}

// Null when the center was made without a local starter.
KSSourceRef KSGetLocalStarter(KSSearchCenterRef center) {
  Require(center, "KSGetLocalStarter");
  return center->localStarter;
}

// ---- Trust --------------------------------------------------------------------------------------

void KSReleaseTrust(KSTrustRef trust) { delete trust; }

bool KSTrustIsTrusted(KSTrustRef trust) {
  Require(trust, "KSTrustIsTrusted");
  return trust->trusted;
}

// As with the other text getters, the string belongs to the trust and is gone after
// KSReleaseTrust; a caller who needs it longer must copy it.
const char* KSTrustGetHost(KSTrustRef trust) {
  Require(trust, "KSTrustGetHost");
  return trust->host.c_str();
}

const char* KSTrustGetSHA256(KSTrustRef trust) {
  Require(trust, "KSTrustGetSHA256");
  return trust->sha256.c_str();
}

const char* KSTrustGetVerificationText(KSTrustRef trust) {
  Require(trust, "KSTrustGetVerificationText");
  return trust->verification.c_str();
}

int32_t KSTrustCountCertificates(KSTrustRef trust) {
  Require(trust, "KSTrustCountCertificates");
  return int32_t(trust->certificates.size());
}

// Position 0 is the server's own certificate, followed by the rest of its chain. A position out of
// range gives an empty string rather than null, and KSTrustCountCertificates gives the limit.
const char* KSTrustGetCertificatePEM(KSTrustRef trust, int32_t position) {
  Require(trust, "KSTrustGetCertificatePEM");
  if (position < 0 || size_t(position) >= trust->certificates.size()) return "";
  return trust->certificates[size_t(position)].c_str();
}

const char* KSTrustGetSubject(KSTrustRef trust) {
  Require(trust, "KSTrustGetSubject");
  return trust->subject.c_str();
}

// Stores one pin per host and port: a second call for the same pair replaces the first.
void KSAddTrustedCertificate(KSSearchCenterRef center, const char* host, uint16_t port,
                             const char* sha256) {
  Require(center, "KSAddTrustedCertificate");
  Require(host, "KSAddTrustedCertificate");
  Require(sha256, "KSAddTrustedCertificate");
  std::string pin;
  for (const char* c = sha256; *c; ++c) {
    // Colons are dropped and letters lowered, so "AB:CD" becomes "abcd". That is the form
    // EvaluateTrust computes, and its comparison is exact.
    if (*c != ':') pin += char(std::tolower(static_cast<unsigned char>(*c)));
  }
  // A SHA-256 has 32 bytes, hence 64 digits. Anything else could never match a certificate, so it
  // is refused before the pins are touched.
  if (pin.size() != 64 || pin.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw HierarchicalException(kEngineClass, kWrongUse, 0, 0,
                                "KSAddTrustedCertificate: not a SHA-256 in hexadecimal");
  }
  std::lock_guard<std::mutex> lock(center->mutex);
  // Port 0 stands for the default port, and the removal below makes the same substitution, so both
  // build the same key.
  center->pins[PinKey(host, port == 0 ? kKSDefaultServerPort : port)] = pin;
  center->settingsChanged = true;
}

void KSRemoveTrustedCertificate(KSSearchCenterRef center, const char* host, uint16_t port) {
  Require(center, "KSRemoveTrustedCertificate");
  Require(host, "KSRemoveTrustedCertificate");
  std::lock_guard<std::mutex> lock(center->mutex);
  // Removing a pin that isn't there is no error and leaves the settings unchanged, so no needless
  // write follows.
  if (center->pins.erase(PinKey(host, port == 0 ? kKSDefaultServerPort : port)) > 0) {
    center->settingsChanged = true;
  }
}
