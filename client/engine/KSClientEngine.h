// KSClientEngine: the library through which the administration apps reach Kestrun servers:
// the daemon of another machine or of this user (the local starter) and the indexes it
// shares. Plain KS functions on handles of distinct incomplete types.
//
// Threads: every KS function is called on one thread, the caller's main thread. The three
// callbacks (idle, source notification, launch failure) come from engine threads and must
// only post to the main thread; an idle callback may come without anything to collect,
// and none comes once KSReleaseSearchCenter has returned.
//
// Requests answer at once: one whose result comes later returns a command tag (never 0,
// unique within its search center); KSIdle moves the finished results to the result
// queues, and the KSGetNext... getters pop them in the order they finished. A failed
// request (refused, connection lost, time-out) still yields its result, marked failed.
// Calls ending in WithTimeout wait at most their seconds, keep receiving meanwhile, and
// report whether the data came.
//
// Texts are UTF-8. A const char* that a call returns lives until the next call on the same
// handle (for KSSourceInfos: until the next KSGetSourceInfos of that source). Handles stay
// valid, and are never reused for another object, until KSReleaseSearchCenter.
//
// Failures of wrong use (a null handle, a handle of another search center) throw
// HierarchicalException of class "KSCE"; network failures never throw: they reach the
// caller as source changes with a reason, or as failed results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KSSearchCenter;
struct KSSource;
struct KSServerSettings;
struct KSCollection;
struct KSTrust;

using KSSearchCenterRef = KSSearchCenter*;
using KSSourceRef = KSSource*;
using KSServerSettingsRef = KSServerSettings*;
using KSCollectionRef = KSCollection*;
// A certificate trust decision; owned by whoever received it, freed with KSReleaseTrust.
using KSTrustRef = KSTrust*;

using KSCommandTag = int32_t;

// Why a source is not (or no longer) connected, or what its login met.
enum KSDisconnectReason : int32_t {
  kKSReasonNone = 0,
  kKSReasonUserRequest = 1,         // disconnected on request
  kKSReasonResolve = 2,             // the host name cannot be resolved
  kKSReasonConnect = 3,             // no connection (refused, unreachable, no daemon)
  kKSReasonProtocol = 4,            // a wrong greeting or a reply out of the protocol
  kKSReasonBadLogin = 5,            // unknown login name or wrong password
  kKSReasonClosed = 6,              // the server closed the connection
  kKSReasonNotAdministrator = 7,    // the login has no administrator rights
  kKSReasonOtherAdministrator = 8,  // another administrator is logged in (force to replace)
  kKSReasonLoginNeeded = 9,         // no credentials were given
  kKSReasonNotAuthorized = 10,      // the login may not use this source
  kKSReasonServerNewer = 17,        // the server's protocol major version is newer
  kKSReasonServerOlder = 18,        // the server's protocol major version is older
  kKSReasonUntrusted = 19,          // the certificate did not verify and is not pinned
  kKSReasonNameMismatch = 20,       // the certificate verified but names another host
  kKSReasonTLS = 21,                // TLS could not be set up
  kKSReasonTooManyAttempts = 22,    // too many wrong passwords: the server delays logins
};

// Error codes of launches and indexes (the server's own codes pass through unchanged).
enum KSErrorCode : int32_t {
  kKSErrorNone = 0,
  kKSErrorPortUnavailable = 100,
  kKSErrorConnectionFailed = 101,
  kKSErrorCannotLaunch = 102,
};

enum KSSourceKind : int32_t {
  kKSSourceServer = 1,
  kKSSourceIndex = 2,
};

enum KSSourceState : int32_t {
  kKSStateDisconnected = 0,
  kKSStateConnecting = 1,
  kKSStateConnected = 2,
};

// The description of a source (KSGetSourceInfos). Texts and the trust object belong to the
// source and live until its next KSGetSourceInfos.
struct KSSourceInfos {
  int32_t collectionID = 0;  // an index's ID on its server; 0 for a server
  const char* name = "";     // engine name (the local starter: kKSLocalStarterName)
  KSSourceRef parent = nullptr;
  int32_t loginKind = 0;  // the server's LoginType: 1 guest, 2 users, 3 none
  bool allowsPasswordChange = false;
  int32_t subState = kKSStateDisconnected;       // KSSourceState
  int32_t kind = kKSSourceServer;                // KSSourceKind
  KSServerSettingsRef serverSettings = nullptr;  // servers only
  KSCollectionRef collection = nullptr;          // indexes only
  bool encrypted = false;                        // the connection runs under TLS
  bool trusted = false;  // its certificate verified for the host, or is pinned
  // OpenSSL's names of what the TLS handshake settled on ("TLSv1.3", the cipher suite, the
  // key-exchange group); empty without TLS.
  const char* tlsProtocol = "";
  const char* tlsCipher = "";
  const char* tlsGroup = "";
  KSTrustRef trust = nullptr;  // borrowed: do not release
  bool noIndexShared = false;  // connected, but no index is shared with this login
  // Beyond what the apps read: for tools and tests.
  bool running = false;  // an index: its indexer runs; a server: its daemon answers
  const char* host = "";
  uint16_t port = 0;
  const char* user = "";
  bool administrator = false;      // logged in with administrator rights
  int32_t reason = kKSReasonNone;  // the last reason the source met
  int32_t error = kKSErrorNone;    // the last login or server error code it met
  int32_t connectCount = 0;        // completed connections so far
  bool indexesKnown = false;       // a server: its list of indexes came since it connected
  bool discovered = false;         // a server found on the local network
  // What the settings window reads (KSSourceState values above are subState's).
  bool isLocal = false;      // the source runs on this machine
  int32_t state = 0;         // KSRunState
  int32_t runningState = 0;  // while state is running: subState (0 running, 1 connecting,
                             // 2 connected)
  bool removable = false;    // a server the user added or found, not the local starter
  KSServerSettingsRef collectionServerSettings = nullptr;  // an index: its server's settings
};

// The state of KSSourceInfos: for an index its indexer's, for a server its daemon's as far
// as the engine knows it (docs/client-engine.md, "Commands and progress").
enum KSRunState : int32_t {
  kKSRunStopped = 0,
  kKSRunLaunching = 1,
  kKSRunRunning = 2,
  kKSRunFailed = 3,
  kKSRunQuitting = 4,
};

// Indexing progress of an index, or of several (KSGetSyntheticIndexingProgress); sizes in
// KiB, 64-bit; dates in seconds since 1970 (0: none). The caller owns the record.
struct KSIndexingProgress {
  int32_t status = 0;  // 0 unknown, 1 disk full, 100 idle, 200 file names, 201 contents,
                       // 202 updating, 203 finishing, 204 another phase
  int32_t task = 0;    // background work: 0 none, 1 sorting, 2 optimizing
  int32_t filesTotal = 0;
  int32_t filesDone = 0;
  std::string nextExtractedFile;
  int32_t remainingSeconds = 0;   // 0: no estimate
  bool locationsMissing = false;  // the last update left documents of missing files
  int64_t lastUpdateDate = 0;
  int64_t fileCount = 0;
  int64_t indexSizeKB = 0;
  int64_t temporarySizeKB = 0;  // what only a finished compaction gives back
  int64_t contentsSizeKB = 0;
  int64_t rawFilesSizeKB = 0;
  int32_t archiveStatus = 0;  // 0 outdated, 1 waiting for flush, 2 for compact, 3 running,
                              // 4 archived (see uploadStatus), 5 failed
  int32_t pauseReason = 0;    // 3 busy, 4 disk almost full, 5 battery, 7 another index busy
  int64_t archiveDate = 0;
  int64_t archivedKB = 0;
  int64_t missingDiskSpaceKB = 0;
  uint32_t warningFlags = 0;  // bit 0 maintenance required, bit 1 index limits reached
  int32_t uploadStatus = 0;   // 0 up to date, 1 uploading, 2 uploaded, 3 failed, 4 aborted
  int32_t uploadFailure = 0;  // 1 connection, 2 authentication, 3 script, else the library's
  int32_t curlCode = 0;
  std::string curlMessage;
  int64_t uploadDone = 0;
  int64_t uploadTotal = 0;
  // Files went to the blacklist since the last progress read (read-and-clear).
  bool blacklistUpdated = false;
  // Paths the indexer could not read for lack of privilege, until they are reset.
  std::vector<std::string> pathsHavingPrivilegeError;
};

struct KSQuery {
  const char* text = "";
  int32_t fields = -1;
  int32_t searchOperator = 0;
};

// A bookmark of the engine settings (KSGetBookmarks); kind 1 is a search template. Its
// texts and criteria live until the next KSGetBookmarks.
struct KSBookmark {
  const char* name = "";
  const char* host = "";
  uint16_t port = 0;
  int32_t kind = 0;
  bool isDefault = false;            // the template used when none is named
  const char* searchFolder = "";     // empty: everywhere
  const KSQuery* queries = nullptr;  // the criteria; the first one's text is searched
  int32_t queryCount = 0;
};

// A document that looks like garbage (random tokens, binary read as text): the share of
// its distinct words that no other document holds, in (0, 1].
struct KSGarbageDocument {
  std::string path;
  float garbageFactor = 0;
};

// The engine name of the local starter.
inline constexpr char kKSLocalStarterName[] = "!KSCategorySearchSource!Local!";
// The engine name of a server's default index: the one its daemon lists without a name, or
// with this name (what an administrator's empty name is stored as).
inline constexpr char kKSDefaultIndexName[] = "!KSCategorySearchSource!IndexedFiles!";
// The daemon's port when the caller gives none.
inline constexpr uint16_t kKSDefaultServerPort = 50000;

using KSIdleCallback = void (*)(KSSearchCenterRef searchCenter, void* userData);
using KSSourceNotificationCallback = void (*)(KSSearchCenterRef searchCenter, void* userData);
using KSLaunchNotificationCallback = void (*)(KSSearchCenterRef searchCenter, void* userData,
                                              KSErrorCode error, KSDisconnectReason reason);

// The text the apps show for a reason; empty for a reason that has none.
const char* KSDisconnectReasonText(int32_t reason);

// ---- The search center -----------------------------------------------------------------

// The engine. The two flags: bit 1 administration client (logins ask for administrator
// rights), local starter wanted (the local starter source exists). A maximum of concurrent
// index updates below 1 counts as 1.
KSSearchCenterRef KSInitSearchCenter(KSIdleCallback idle, void* userData, bool administration,
                                     bool withLocalStarter, int32_t maxConcurrentIndexUpdates);
// Reads the engine settings (servers, pins). A missing file is an empty one. With a local
// starter, *outLocalStale (may be null) is set to 1 when this user's daemon settings record
// a running daemon of this user whose program is a KSServerStarter other than the one this
// engine launches (KSSetLocalStarterProgram): another installation, to be stopped before
// ours starts (KSGetStaleLocalStarter); else 0.
void KSReadSearchCenterSettings(KSSearchCenterRef searchCenter, const char* path,
                                uint8_t* outLocalStale);
// Writes the engine settings to the path read (mode 0600) when they changed.
void KSWriteSearchCenterSettings(KSSearchCenterRef searchCenter);
// The engine's log; nothing secret is ever written to it.
void KSSetLogPath(KSSearchCenterRef searchCenter, const char* path);
void KSTimedLog(KSSearchCenterRef searchCenter, const char* text);
// A listener of source changes: each listener (by userData) has its own change queue.
void KSRegisterSourceNotification(KSSearchCenterRef searchCenter,
                                  KSSourceNotificationCallback callback, void* userData);
// Stops every engine thread, closes every connection and frees every handle.
void KSReleaseSearchCenter(KSSearchCenterRef searchCenter);

// ---- The pump ----------------------------------------------------------------------------

// Moves the finished results to the result queues.
void KSIdle(KSSearchCenterRef searchCenter);
bool KSGetNextCollectionCommandResult(KSSearchCenterRef searchCenter,
                                      KSCollectionRef* outCollection, KSCommandTag* outTag,
                                      bool* outSucceeded);
// outSucceeded (optional) tells a failed request from an answered one.
bool KSGetNextServerCommandResult(KSSearchCenterRef searchCenter,
                                  KSServerSettingsRef* outServerSettings, KSCommandTag* outTag,
                                  bool* outSucceeded = nullptr);
// Counts of sources; any output may be null. Busy: connecting, or about to (the local
// starter also while KSLaunchLocalStarter starts its daemon).
void KSGetSyntheticSourceInfo(KSSearchCenterRef searchCenter, int32_t* outServers,
                              int32_t* outIndexes, int32_t* outConnected, int32_t* outRunning,
                              int32_t* outBusy);

// ---- Sources ----------------------------------------------------------------------------

// The next change for this listener, null when none is pending. A returned trust object is
// the caller's. The two flags tell an added and a removed source; the texts are the
// reason's detail and the server's name; the number is the source's connect count.
KSSourceRef KSGetSourceChangeAndUserInteractions(KSSearchCenterRef searchCenter, void* listener,
                                                 bool* outAdded, bool* outRemoved,
                                                 KSDisconnectReason* outReason,
                                                 KSTrustRef* outTrust, KSErrorCode* outError,
                                                 const char** outDetail, const char** outServerName,
                                                 int32_t* outNumber);
KSSourceRef KSGetSourceChange(KSSearchCenterRef searchCenter, void* listener);
// Every source in the order they became known: servers, each followed by its indexes.
int32_t KSCountSources(KSSearchCenterRef searchCenter);
KSSourceRef KSGetSourceAt(KSSearchCenterRef searchCenter, int32_t position);
void KSGetSourceInfos(KSSourceRef source, KSSourceInfos* outInfos);

// A server by address; port 0 is kKSDefaultServerPort. connect: connect now; administrator:
// log in with administrator rights; remember: keep it in the engine settings. A server
// already known (same host and port) is returned as it is.
KSSourceRef KSAddSource(KSSearchCenterRef searchCenter, const char* host, uint16_t port,
                        bool connect, bool administrator, bool remember);
// Connects (connect 1) or disconnects; forceAdmin replaces another administrator's login.
void KSConnectSource(KSSourceRef source, bool connect, bool forceAdmin);
// The credentials of the next connection; an empty user is a guest login. newPassword, when
// not empty, is sent as the login's new password. The password is kept in memory only.
void KSSetSourceLogin(KSSourceRef source, const char* user, const char* password,
                      const char* newPassword, bool remember);
// TLS to this machine on request; to another machine it is always on.
void KSSetSourceUseTLS(KSSourceRef source, bool useTLS);
// The local starter source (null when the search center has none).
KSSourceRef KSGetLocalStarter(KSSearchCenterRef searchCenter);
// Starts looking for daemons on the local network (DNS-SD "_kestrun-serv._tcp" through the
// Avahi daemon); each one found is added as a server source, marked discovered, and
// reported as an added source. False when discovery is not possible here, with the reason
// in *outProblem (an out-string of the search center). A discovered server's certificate
// that does not verify is pinned at first use; a later, different one is reason 19.
bool KSStartDiscovery(KSSearchCenterRef searchCenter, const char** outProblem);

// ---- Server settings ----------------------------------------------------------------------

// Asks the server for its settings (GetStarterSettings); the result comes as a server
// command result with this tag. The settings that come replace the engine's copy, local
// edits not yet saved included.
KSCommandTag KSGetServerSettings(KSServerSettingsRef serverSettings);
// The same, waiting at most seconds: true when the settings came.
bool KSGetServerSettingsWithTimeout(KSServerSettingsRef serverSettings, double seconds);
// Whether settings were received; the server's name from them.
bool KSServerSettingsAvailable(KSServerSettingsRef serverSettings);
const char* KSServerSettingsGetName(KSServerSettingsRef serverSettings);

// The handle while it belongs to a known server (one not removed); null otherwise, also for
// a null handle.
KSServerSettingsRef KSValidateServer(KSServerSettingsRef serverSettings);

// The getters read the engine's copy of the settings (empty or 0 before any came); the
// setters change only that copy, until KSSaveServerSettings sends it whole.
void KSServerSettingsSetName(KSServerSettingsRef serverSettings, const char* name);
// The daemon's port range; 0 and 0: its default port. A fixed port is a range of one.
void KSServerSettingsGetStarterPortRange(KSServerSettingsRef serverSettings, int32_t* outFirst,
                                         int32_t* outLast);
void KSServerSettingsSetStarterPortRange(KSServerSettingsRef serverSettings, int32_t first,
                                         int32_t last);
// The indexers' query ports; 0 and 0: any free port.
void KSServerSettingsGetIndexersPortRange(KSServerSettingsRef serverSettings, int32_t* outFirst,
                                          int32_t* outLast);
void KSServerSettingsSetIndexersPortRange(KSServerSettingsRef serverSettings, int32_t first,
                                          int32_t last);
// Whether users may change their own passwords.
bool KSServerSettingsGetAllowPasswordChange(KSServerSettingsRef serverSettings);
void KSServerSettingsSetAllowPasswordChange(KSServerSettingsRef serverSettings, bool allow);
// The daemon's software version and build, as its greeting's information gave them (known
// once the server connected).
void KSServerSettingsGetSoftwareVersion(KSServerSettingsRef serverSettings, const char** outVersion,
                                        const char** outBuild);
// The TLS material: PEM texts, the key's passphrase in plain text, and the host name the
// certificate is meant for. Over a clear connection to another machine the server sends no
// private key and no passphrase: those come back empty.
void KSServerSettingsGetTLSCertificate(KSServerSettingsRef serverSettings,
                                       const char** outDescription, const char** outCertificate,
                                       const char** outPrivateKey, const char** outPassphrase,
                                       const char** outCustomHostName);
// Five empty texts ask the server for a self-signed certificate of its own. *outChanged
// (optional) tells whether the certificate, its key or its passphrase differ from the copy's.
void KSServerSettingsSetTLSCertificate(KSServerSettingsRef serverSettings, const char* description,
                                       const char* certificate, const char* privateKey,
                                       const char* passphrase, const char* customHostName,
                                       bool* outChanged);
// The password an index's data is encrypted with (empty for none); *outEncrypted (optional)
// tells whether there is one. An index the copy does not list gives "" and false.
const char* KSServerSettingsGetEncryptionPassword(KSServerSettingsRef serverSettings,
                                                  int32_t collectionID, bool* outEncrypted);
// encrypted false (or an empty password) leaves the index unencrypted.
void KSServerSettingsSetEncryptionPassword(KSServerSettingsRef serverSettings, int32_t collectionID,
                                           bool encrypted, const char* password);
// The server's data folder, where new indexes go by default.
const char* KSServerSettingsGetKestrunFolder(KSServerSettingsRef serverSettings);

// Sends the engine's copy (SetStarterSettings); the result comes as a server command result
// with this tag. The copy is read again after a successful save, unless it was edited
// meanwhile, so that the IDs the server gave new indexes show. A save that holds a secret
// (a password, a private key, a passphrase) over a clear connection to another machine is
// not sent: its result is failed. Relocations with move set are done first (MovePath); when
// one fails the settings are not sent and the result is failed.
KSCommandTag KSSaveServerSettings(KSServerSettingsRef serverSettings);
// Waits at most seconds for the result with this tag of one of this server's requests,
// receiving meanwhile; true when it came and succeeded. The result stays queued for
// KSGetNextServerCommandResult.
bool KSWaitSpecificServerCommandResultWithTimeout(KSServerSettingsRef serverSettings,
                                                  KSCommandTag tag, double seconds);

// ---- Users and collections of the server's settings ---------------------------------------

// Users by position from 0, in the order of the server's list.
int32_t KSServerSettingsCountUsers(KSServerSettingsRef serverSettings);
// False for a position past the end. Every output is optional. *outHasPassword tells a user
// with a password; *outSecretsKnown is false when the server left the password hashes out
// (a clear connection to another machine), so that *outHasPassword is not known.
bool KSServerSettingsGetUser(KSServerSettingsRef serverSettings, uint32_t position, int32_t* outUID,
                             const char** outName, bool* outHasPassword, bool* outAdmin,
                             bool* outRemoteAdmin, bool* outSecretsKnown);
// Writes the user at position; the position equal to the count adds a user (with a new UID).
// passwordChanged: password replaces the user's password (empty: none), sent as the hash the
// server keeps; otherwise the user keeps the one it has. remoteAdmin: the administrator
// rights hold from other machines too.
void KSServerSettingsSetUser(KSServerSettingsRef serverSettings, uint32_t position,
                             const char* name, bool passwordChanged, const char* password,
                             bool admin, bool remoteAdmin);
void KSServerSettingsRemoveUser(KSServerSettingsRef serverSettings, uint32_t position);

// The indexes the server lists, by their collection ID. A new one has no ID until the save
// gave it one (read back after the save).
void KSServerSettingsNewCollection(KSServerSettingsRef serverSettings, const char* name,
                                   const char* path);
// Takes the index out of the copy; with deleteFiles its package is deleted on the server
// first (DeletePath), waiting at most seconds. False when the index is not in the copy or its
// files could not be deleted: the copy then keeps it.
bool KSServerSettingsDeleteCollection(KSServerSettingsRef serverSettings, int32_t collectionID,
                                      bool deleteFiles, double seconds);
// False (outputs left as they are) for an index the copy does not list.
bool KSServerSettingsGetCollectionNameAndLocation(KSServerSettingsRef serverSettings,
                                                  int32_t collectionID, const char** outName,
                                                  const char** outPath);
// move: the save moves the package from its old path to the new one first; replace: it
// deletes what is at the new path before.
void KSServerSettingsSetCollectionNameAndLocation(KSServerSettingsRef serverSettings,
                                                  int32_t collectionID, const char* name,
                                                  const char* path, bool move, bool replace);
// shared: search clients of other machines may use the index (AllowRemoteConnection);
// usersOnly: no anonymous login (anonymous logins follow shared otherwise); the anonymous
// password, the shared folder, its volume name and its mount URL. The password never comes
// back: only whether there is one.
bool KSServerSettingsGetCollectionSharing(KSServerSettingsRef serverSettings, int32_t collectionID,
                                          bool* outShared, bool* outUsersOnly, bool* outHasPassword,
                                          const char** outFolder, const char** outVolumeName,
                                          const char** outURL);
// passwordChanged: password replaces the anonymous password (empty: none).
void KSServerSettingsSetCollectionSharing(KSServerSettingsRef serverSettings, int32_t collectionID,
                                          bool shared, bool usersOnly, bool passwordChanged,
                                          const char* password, const char* folder,
                                          const char* volumeName, const char* url);
// The UIDs of the users allowed to use the index, by position from 0.
int32_t KSServerSettingsCollectionCountUserUIDs(KSServerSettingsRef serverSettings,
                                                int32_t collectionID);
// 0 for a position past the end.
int32_t KSServerSettingsCollectionGetUserUID(KSServerSettingsRef serverSettings,
                                             int32_t collectionID, uint32_t position);
// The position equal to the count appends.
void KSServerSettingsCollectionSetUserUID(KSServerSettingsRef serverSettings, int32_t collectionID,
                                          uint32_t position, int32_t uid);
void KSServerSettingsCollectionRemoveUserUID(KSServerSettingsRef serverSettings,
                                             int32_t collectionID, uint32_t position);
// Whether the daemon runs the index in the background (RunInBackground).
bool KSServerSettingsGetCollectionBackgroundMode(KSServerSettingsRef serverSettings,
                                                 int32_t collectionID);
void KSServerSettingsSetCollectionBackgroundMode(KSServerSettingsRef serverSettings,
                                                 int32_t collectionID, bool background);
// Moves the index to that position of the server's list (past the end: the last).
void KSServerSettingsSetCollectionPositionIndex(KSServerSettingsRef serverSettings,
                                                int32_t collectionID, uint32_t position);
// base when no index of the copy has that name, else "base 2", "base 3", ...
void KSServerSettingsMakeUniqueCollectionName(KSServerSettingsRef serverSettings, const char* base,
                                              const char** outName);
// Asks the server whether the index may move to newPath, waiting at most seconds: allowed
// when the folder that would hold it exists and no other index of the copy is there; move
// when the index's present package exists (so that moving it keeps its data); exists when
// something is at newPath already. False when the server did not answer.
bool KSServerSettingsCheckNewCollectionLocation(KSServerSettingsRef serverSettings,
                                                int32_t collectionID, const char* newPath,
                                                bool* outAllowed, bool* outMove, bool* outExists,
                                                double seconds);

// ---- Collections: an index's settings -----------------------------------------------------

// An index's settings live on its indexer; the collection handle holds the engine's copy,
// read with KSGetCollectionSettings while the index runs. The getters read that copy (false,
// 0 or empty before it came); the setters change it only (false when it has not come, or
// for a position out of range) until KSSetCollectionSettings sends it whole. Positions count
// from 0. The texts a call returns live until the next call on the collection.

// The collection of this user's index: the first index of the local starter; null when
// there is none (yet).
KSCollectionRef KSGetUniqueCollection(KSSearchCenterRef searchCenter);
// Asks the index for its settings (GetSettings); the result comes as a collection command
// result with this tag, and then the getters give the new values.
KSCommandTag KSGetCollectionSettings(KSCollectionRef collection);
// The same, waiting at most seconds: true when the settings came.
bool KSGetCollectionSettingsWithTimeout(KSCollectionRef collection, double seconds);
// Sends the engine's copy to the index (SetSettings); the result, a collection command
// result with this tag, fails when the index refused it (nothing changed there) and when
// no settings had been received to send.
KSCommandTag KSSetCollectionSettings(KSCollectionRef collection);

// Indexed locations. A predefined location has a KSDefID (its label and comments come from
// its definition); a folder of the administrator's has an empty one.
int32_t KSCollectionSettingsCountIndexedLocations(KSCollectionRef collection);
// Any output may be null. fileTypes: bit n set, file type n is indexed; hiddenFlags: the
// hidden-file flags (2 when unset, 31 for the older form that only says hidden files count).
bool KSCollectionSettingsIndexedLocationGetInfo(KSCollectionRef collection, int32_t position,
                                                bool* outEnabled, const char** outKSDefID,
                                                const char** outLabel, const char** outComments,
                                                const char** outIcon, const char** outPath,
                                                int32_t* outIgnoredFolderCount,
                                                uint32_t* outFileTypes, uint32_t* outHiddenFlags,
                                                bool* outOnlyFilenameWhenIndexingContent);
bool KSCollectionSettingsIndexedLocationGetIgnoredFolder(KSCollectionRef collection,
                                                         int32_t position, int32_t folder,
                                                         const char** outPath);
// Updates a location in place (a predefined one keeps its path).
bool KSCollectionSettingsIndexedLocationSetEnabled(KSCollectionRef collection, int32_t position,
                                                   bool enabled, uint32_t fileTypes,
                                                   uint32_t hiddenFlags,
                                                   bool onlyFilenameWhenIndexingContent);
// Appends an empty, disabled folder location; the new count, or -1 when the settings have
// not come.
int32_t KSCollectionSettingsAddIndexedLocation(KSCollectionRef collection);
// Fills a folder location.
bool KSCollectionSettingsIndexedLocationSetInfo(KSCollectionRef collection, int32_t position,
                                                bool enabled, const char* path, uint32_t fileTypes,
                                                uint32_t hiddenFlags,
                                                bool onlyFilenameWhenIndexingContent);
// Replaces the location's ignored folders with count paths.
bool KSCollectionSettingsIndexedLocationSetIgnoredFolders(KSCollectionRef collection,
                                                          int32_t position,
                                                          const char* const* paths, int32_t count);
bool KSCollectionSettingsRemoveIndexedLocation(KSCollectionRef collection, int32_t position);

// The blacklist: files the indexer added (ignored files) and files the administrator added
// (manual ignored files). The indexer takes a sent list of its own entries only when the
// sent new change count is not below its own, so an entry it added meanwhile is not lost.
// Returns the count of ignored files, also in *outCount; the change counts are the index's
// (new) and the last one acknowledged (old). Any output may be null.
int32_t KSCollectionSettingsCountIgnoredFiles(KSCollectionRef collection, int32_t* outCount,
                                              uint32_t* outNewChangeCount,
                                              uint32_t* outOldChangeCount);
bool KSCollectionSettingsGetIgnoredFile(KSCollectionRef collection, int32_t position,
                                        const char** outPath);
bool KSCollectionSettingsAddIgnoredFile(KSCollectionRef collection, const char* path);
// Removes count entries from first on (those past the end are ignored).
bool KSCollectionSettingsRemoveIgnoredFiles(KSCollectionRef collection, int32_t first,
                                            int32_t count);
int32_t KSCollectionSettingsCountManualIgnoredFiles(KSCollectionRef collection);
bool KSCollectionSettingsGetManualIgnoredFile(KSCollectionRef collection, int32_t position,
                                              const char** outPath);
bool KSCollectionSettingsAddManualIgnoredFile(KSCollectionRef collection, const char* path);
bool KSCollectionSettingsRemoveManualIgnoredFiles(KSCollectionRef collection, int32_t first,
                                                  int32_t count);
bool KSCollectionSettingsSetIgnoredFilesOldChangeCount(KSCollectionRef collection, uint32_t count);

// The index's own update schedule: day 0-6 weekly (Sunday first), -1 daily, -N (N >= 2)
// every N minutes; hour and minute of the daily and weekly forms. Values pass unchanged.
bool KSCollectionSettingsGetUpdateSettings(KSCollectionRef collection, bool* outEvery,
                                           int32_t* outDay, int32_t* outHour, int32_t* outMinute);
bool KSCollectionSettingsSetUpdateSettings(KSCollectionRef collection, bool every, int32_t day,
                                           int32_t hour, int32_t minute);

// The archive and its upload. kind: 0 none, 2 web folder, 1000-1005 ftp, ftps, ftp with
// TLS, sftp, http, https, 1100 and above a script; port 0 is the kind's default. The
// password is never in clear here: the getter gives the encrypted form the index sent
// (empty when it sent none: over a connection that is neither TLS nor local it never
// does); the setter sends that form back when given it again, keeps the index's password
// for an empty text when none was sent (clears it when one was), and encrypts any other
// text as the new password.
bool KSCollectionSettingsGetArchiveSettings(KSCollectionRef collection, const char** outFolder,
                                            bool* outAfterManualUpdate,
                                            bool* outAfterScheduledUpdate, int32_t* outKind,
                                            const char** outScript, const char** outServer,
                                            const char** outUser, const char** outPassword,
                                            int32_t* outPort, const char** outServerPath);
bool KSCollectionSettingsSetArchiveSettings(KSCollectionRef collection, const char* folder,
                                            bool afterManualUpdate, bool afterScheduledUpdate,
                                            int32_t kind, const char* script, const char* server,
                                            const char* user, const char* password, int32_t port,
                                            const char* serverPath);

// Whether the index stores its documents' texts and copies of the files themselves.
bool KSCollectionSettingsGetStoreContents(KSCollectionRef collection);
bool KSCollectionSettingsSetStoreContents(KSCollectionRef collection, bool store);
bool KSCollectionSettingsGetStoreRawFiles(KSCollectionRef collection);
bool KSCollectionSettingsSetStoreRawFiles(KSCollectionRef collection, bool store);

// How many times in a row the indexer ended unexpectedly, and the count already told.
bool KSCollectionSettingsGetConsecutiveUnexpectedStops(KSCollectionRef collection,
                                                       int32_t* outCount, int32_t* outNotified);
bool KSCollectionSettingsSetConsecutiveUnexpectedStopsNotified(KSCollectionRef collection,
                                                               int32_t notified);

// ---- Commands and progress ------------------------------------------------------------------

// The last indexing status of the index, at once (status 0 when none came yet), and asks
// for a fresh one: its result comes as a collection command result with the tag (failed at
// once when the index is not connected). Reads and clears the blacklist flag.
KSCommandTag KSGetIndexingProgress(KSCollectionRef collection, KSIndexingProgress* outProgress);
// Every connected index of server (null: of every server) in one record, at once, by the
// rule of docs/client-engine.md; reads and clears their blacklist flags.
void KSGetSyntheticIndexingProgress(KSSearchCenterRef searchCenter, KSIndexingProgress* outProgress,
                                    KSSourceRef server);

// Commands on a running index's connection; each result comes as a collection command
// result with the tag, failed at once when the index is not connected.
KSCommandTag KSUpdateIndex(KSCollectionRef collection);
KSCommandTag KSAbortUpdateIndex(KSCollectionRef collection);
KSCommandTag KSCompactIndex(KSCollectionRef collection);
// Archives into the folder of the index's archive settings; KSAbortArchive stops it.
KSCommandTag KSArchiveIndex(KSCollectionRef collection);
KSCommandTag KSAbortArchive(KSCollectionRef collection);
// Empties the index's list of paths having a privilege error.
KSCommandTag KSResetPathsHavingPrivilegeError(KSCollectionRef collection);
// Asks for the documents holding at least uniqueWordsCount words that no other document
// holds; KSGetGarbageDocuments gives the list of the last answer (false before one came).
KSCommandTag KSRequestGarbageDocuments(KSCollectionRef collection, int32_t uniqueWordsCount);
bool KSGetGarbageDocuments(KSCollectionRef collection,
                           std::vector<KSGarbageDocument>* outDocuments);

// Starts an index (its server's LaunchSources), or every index of a server: rebuild deletes
// and rebuilds it, extractorCount 0 is the server's default, update asks for an update once
// the engine is connected to the started index. The result comes as a collection command
// result for an index, a server command result for a server; a launch error is also a
// change of the index with that error code (state failed).
KSCommandTag KSLaunchSource(KSSourceRef source, bool rebuild, int32_t extractorCount, bool update);
// Stops an index (its indexer's Quit; state quitting until its server lists it stopped).
// On a server: withIndexes stops each of its connected indexes, daemon stops the daemon
// (its other indexers keep running). The tag is the last request's (0 when none was made).
KSCommandTag KSQuitSource(KSSourceRef source, bool withIndexes, bool daemon);
// A running index is stopped first, then started again (with rebuild for KSRebuildIndex);
// the result (collection command result) comes once it was started, or failed.
KSCommandTag KSRebuildIndex(KSSourceRef index, int32_t extractorCount);
KSCommandTag KSRelaunchIndex(KSSourceRef index);
// Asks a connected index again at once for its status (and with its next poll for its
// locations); a server's sources are asked every 2 s anyway.
void KSUpdateSourceStatus(KSSourceRef source);

// Updates every connected index of server (null: of every server); at most the maximum of
// concurrent updates of KSInitSearchCenter run at once, the others wait their turn.
// Returns how many indexes were asked.
int32_t KSUpdateAllRunningIndices(KSSearchCenterRef searchCenter, KSSourceRef server);
// Aborts those updates, and drops the ones still waiting.
void KSAbortUpdateAllRunningIndices(KSSearchCenterRef searchCenter);
// Updates path alone in each connected index of server (null: of every server) whose
// enabled locations hold it (an absolute path, "." and ".." resolved by name first); false
// when none does.
bool KSUpdatePathForRelevantCollections(KSSearchCenterRef searchCenter, KSSourceRef server,
                                        const char* path);
bool KSUpdatePathsForRelevantCollections(KSSearchCenterRef searchCenter, KSSourceRef server,
                                         const std::vector<std::string>& paths);

// ---- Logs, the server's files and paths -----------------------------------------------------

// An index's logs, asked of its server: the results come as server command results of the
// index's server settings handle. The list request returns 0 for a source that is not an
// index of a server.
KSCommandTag KSRequestSourceLogList(KSSourceRef index);
// The names of the index's logs as last received, in the server's order; returns their count.
int32_t KSGetSourceLogList(KSSourceRef index, std::vector<std::string>* outNames);
// At most truncateSize bytes of the log's end (the server starts a cut text at a whole line).
KSCommandTag KSRequestSourceLog(KSSourceRef index, const char* logName, int32_t truncateSize);
// The last log text received and the log's whole size in bytes; false when the last log
// request found no log (the text is then empty).
bool KSGetSourceLog(KSSourceRef index, int32_t* outTotalSize, const char** outText);

// The server machine's addresses (GetIPAddresses): the request, then its answer.
KSCommandTag KSServerRequestIPAddresses(KSServerSettingsRef serverSettings);
int32_t KSServerFetchIPAddresses(KSServerSettingsRef serverSettings,
                                 std::vector<std::string>* outAddresses);

// Server paths: absolute POSIX paths on the server machine, acted on as its daemon's user.
// The blocking file calls below wait at most seconds and return true when the server
// answered and the operation succeeded; every output may be null.

// What is at path, in the daemon's order: exists, folder, plain file, alias (a symbolic
// link), disk image, visible, inside a Library folder, access denied (the item or its
// listing was refused for lack of permission); then the display name.
bool KSServerCheckPath(KSServerSettingsRef serverSettings, const char* path, bool* outExists,
                       bool* outIsFolder, bool* outIsFile, bool* outIsAlias, bool* outIsDiskImage,
                       bool* outIsVisible, bool* outIsInAnyLibrary, bool* outAccessDenied,
                       const char** outDisplayName, double seconds);
// Creates the folder and the missing ones above it.
bool KSServerCreateFolders(KSServerSettingsRef serverSettings, const char* path, double seconds);
// Deletes a file, a folder with its contents, or a symbolic link itself; a missing path
// counts as deleted.
bool KSServerDeletePath(KSServerSettingsRef serverSettings, const char* path, double seconds);
// Writes a file of byteCount bytes. flags: kKSCreateFileReplace replaces an existing file
// (in one step, keeping its permissions); without it an existing file is refused.
inline constexpr int32_t kKSCreateFileReplace = 1;
bool KSServerCreateFile(KSServerSettingsRef serverSettings, const char* path, int32_t flags,
                        const void* bytes, int64_t byteCount, double seconds);
// Lists a folder (an empty path: the mounted volumes), sorted by name bytes; returns the
// number of entries, or -1 when the server did not answer in time or the path is not a
// folder. The entries stay for KSServerGetFolderContentsItem until the next listing.
int32_t KSServerGetFolderContents(KSServerSettingsRef serverSettings, const char* path,
                                  double seconds);
// An entry of the last listing; false for a position out of range.
bool KSServerGetFolderContentsItem(KSServerSettingsRef serverSettings, int32_t position,
                                   const char** outPath, bool* outIsFolder, bool* outIsFile,
                                   bool* outIsAlias, bool* outIsDiskImage, bool* outIsVisible,
                                   const char** outName);
// The sharing the server suggests for a folder: its volume name and auto-mount URL.
bool KSSuggestVolumeNameAndURLForSharedPath(KSServerSettingsRef serverSettings, const char* path,
                                            const char** outVolumeName, const char** outURL,
                                            double seconds);
// The file share of the server that holds path: its shared folder, volume name and URL;
// false without such a share.
bool KSServerSuggestFileSharingIntegration(KSServerSettingsRef serverSettings, const char* path,
                                           const char** outSharedFolder, const char** outVolumeName,
                                           const char** outURL, double seconds);

// Server paths by the servers' path type (POSIX, the "posix" of every index's PathType):
// the path of name inside folder, with one "/" between; and a path's folder and last
// component ("/a/b" gives "/a" and "b"; "/b" gives "/" and "b"; a trailing "/" is ignored).
// The texts are out-strings of the search center.
void KSConcatPathAndFilename(KSSearchCenterRef searchCenter, const char* folder, const char* name,
                             const char** outPath);
void KSSplitPathname(KSSearchCenterRef searchCenter, const char* path, const char** outFolder,
                     const char** outName);

// ---- The local starter, remembered logins, history and bookmarks ---------------------------

// Starts this user's daemon (KSServerStarter) and connects to it as the local starter; then
// asks it to launch its indexes (rebuilt when rebuild is set). programPath names the
// program or the folder holding it; null or empty: the program beside the running one. The
// daemon gets a fresh local login key on its standard input, never on its command line. A
// daemon of this user that runs already is connected to instead. Returns at once; a failure
// comes later through callback, from an engine thread: 100 the daemon's port is taken, 101
// no connection after the launch (reason says why), 102 the program cannot be started, or
// the daemon's launch code of an index (1006 to 1010 a damaged index). No call on success.
void KSLaunchLocalStarter(KSSearchCenterRef searchCenter, const char* programPath, bool rebuild,
                          KSLaunchNotificationCallback callback, void* userData);
// The program (or its folder) KSLaunchLocalStarter starts when given none, and the one
// KSReadSearchCenterSettings takes for this installation's; null or empty: the program
// beside the running one.
void KSSetLocalStarterProgram(KSSearchCenterRef searchCenter, const char* programPath);
// The daemon of another installation that the last KSReadSearchCenterSettings found: its
// pid, and in *outProgram (may be null; valid until the next read) the program it runs; 0
// and "" when none. The engine does not stop it: the caller checks the process again and
// decides.
int32_t KSGetStaleLocalStarter(KSSearchCenterRef searchCenter, const char** outProgram);
// Leaves nothing half-started behind a failed launch: the local starter's indexes and the
// daemon are quit as by KSQuitLocalStarterAndIndexers, and a daemon that this engine
// started and that never answered is ended.
void KSAbortLocalFilesystemIndexer(KSSearchCenterRef searchCenter);
// Quits the local starter's indexers, then the daemon itself, waiting at most 10 s in all
// (connecting first when needed); nothing happens when this user's daemon does not run.
void KSQuitLocalStarterAndIndexers(KSSearchCenterRef searchCenter);
// Whether a login for the source's server is kept in the desktop's secret store.
bool KSHasSourcePersistentLogin(KSSourceRef source);
// Removes a server added or discovered: it is disconnected, reported removed with its
// indexes, no longer kept in the engine settings, and its remembered login is forgotten.
// The handle stays valid. The local starter and indexes cannot be removed (wrong use).
void KSRemoveSource(KSSourceRef source);
// The listener (by userData) gets no further changes; its queue is dropped. A callback
// already under way on an engine thread may still arrive.
void KSUnregisterSourceNotification(KSSearchCenterRef searchCenter, void* userData);
// The history settings of the engine settings file: how many days the history is kept (0 or
// less: the apps clear it at quit) and whether searches, opened documents, search folders,
// move-to folders and servers are kept in it. Any output may be null.
void KSSearchCenterGetHistorySettings(KSSearchCenterRef searchCenter, int32_t* outDays,
                                      bool* outSearches, bool* outDocuments, bool* outFolders,
                                      bool* outMoveFolders, bool* outServers);
// Empties the history; saved by the next KSWriteSearchCenterSettings.
void KSClearHistory(KSSearchCenterRef searchCenter);
// The bookmarks of that kind, in the order of the settings file; their count, and the
// first in *outBookmarks (null when none).
int32_t KSGetBookmarks(KSSearchCenterRef searchCenter, int32_t kind,
                       const KSBookmark** outBookmarks);
// The certificate pinned for host:port (port 0: kKSDefaultServerPort) as SHA-256 in
// hexadecimal, empty when none; an out-string of the search center.
const char* KSGetTrustedCertificate(KSSearchCenterRef searchCenter, const char* host,
                                    uint16_t port);

// ---- Trust ----------------------------------------------------------------------------------

void KSReleaseTrust(KSTrustRef trust);
bool KSTrustIsTrusted(KSTrustRef trust);
// The host the certificate was checked for.
const char* KSTrustGetHost(KSTrustRef trust);
// Lower-case hexadecimal SHA-256 of the first certificate's DER form.
const char* KSTrustGetSHA256(KSTrustRef trust);
// OpenSSL's verification result as text ("ok", or why not).
const char* KSTrustGetVerificationText(KSTrustRef trust);
int32_t KSTrustCountCertificates(KSTrustRef trust);
const char* KSTrustGetCertificatePEM(KSTrustRef trust, int32_t position);
const char* KSTrustGetSubject(KSTrustRef trust);
// Pins a certificate (by SHA-256) for host:port: trusted there whatever its names. Kept in
// the engine settings.
void KSAddTrustedCertificate(KSSearchCenterRef searchCenter, const char* host, uint16_t port,
                             const char* sha256);
void KSRemoveTrustedCertificate(KSSearchCenterRef searchCenter, const char* host, uint16_t port);
