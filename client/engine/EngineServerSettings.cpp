// The server's settings: the engine's copy of the Settings element that GetStarterSettings
// gave, its getters and setters, and the save (SetStarterSettings) with what must run
// before it. The copy is the server's own document, edited in place, so that whatever this
// engine does not know goes back to the server unchanged.
#include <mxml.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/engine/EngineInternals.h"
#include "client/engine/LoginAnswer.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "net/CSSLConnection.h"
#include "starter/StarterProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace P = StarterProtocol;
using namespace client_engine;

namespace {

// The settings document's words that the daemon's vocabulary header does not spell.
constexpr char kName[] = "Name";
constexpr char kStarterFixedPort[] = "StarterFixedPort";
constexpr char kStarterPortFirst[] = "StarterPortRangeFirst";
constexpr char kStarterPortLast[] = "StarterPortRangeLast";
constexpr char kIndexerPortFirst[] = "IndexerPortRangeFirst";
constexpr char kIndexerPortLast[] = "IndexerPortRangeLast";
constexpr char kAllowPasswordChange[] = "AllowPasswordChange";
constexpr char kKestrunFolder[] = "KestrunFolder";
constexpr char kCertificateDescription[] = "TLSCertificateDescription";
constexpr char kCertificate[] = "TLSCertificateData";
constexpr char kPrivateKey[] = "TLSPrivateKeyData";
constexpr char kPassphrase[] = "TLSPrivateKeyPassphrase2";
// The names with Older, and the plain password ones, are other forms of the same values. The
// setters remove them when they write the current form, so that the document does not carry two
// answers.
constexpr char kOlderPassphrase[] = "TLSPrivateKeyPassphrase";
constexpr char kCustomHostName[] = "TLSCustomDomainName";
constexpr char kLastUserUID[] = "LastUserUID";
constexpr char kUsers[] = "Users";
constexpr char kUser[] = "User";
constexpr char kUID[] = "UID";
constexpr char kPasswordHash[] = "PasswordHashSHA3_512";
constexpr char kOlderPasswordHash[] = "PasswordHash";
constexpr char kPlainPassword[] = "Password";
constexpr char kAdmin[] = "Admin";
constexpr char kRemoteAdmin[] = "RemoteAdmin";
constexpr char kSources[] = "Sources";
constexpr char kSource[] = "Source";
constexpr char kID[] = "ID";
constexpr char kKind[] = "Kind";
constexpr char kPath[] = "Path";
constexpr char kUserUIDs[] = "UserUIDs";
constexpr char kAnonymousLogin[] = "AnonymousLogin";
constexpr char kAnonymousHash[] = "AnonymousPasswordHashSHA3_512";
constexpr char kOlderAnonymousHash[] = "AnonymousPasswordHash";
constexpr char kPlainAnonymous[] = "AnonymousPassword";
constexpr char kRemoteConnection[] = "AllowRemoteConnection";
constexpr char kSharedRoot[] = "SharedRoot";
constexpr char kSharedVolumeName[] = "SharedVolumeName";
constexpr char kSharedVolumeURL[] = "SharedVolumeURL";
constexpr char kRunInBackground[] = "RunInBackground";
constexpr char kEncryptionPassword[] = "EncryptionPasswordAES256";
constexpr char kOlderEncryptionPassword[] = "EncryptionPassword";
// The Kind that KSServerSettingsNewCollection writes into a new Source element.
constexpr int32_t kIndexKind = 1;

// The settings have no mutex of their own: the center's guards them, as it guards the request
// queues. Code that already holds the center's lock must not lock this one again.
std::mutex& MutexOf(KSServerSettings* settings) { return settings->server->center->mutex; }

// Lets the setters take a null string as an empty one.
const char* Text(const char* text) { return text ? text : ""; }

// Under the lock: the copy's Settings element, an empty one before the server sent any.
mxml_node_t* Copy(KSServerSettings* settings) {
  // Because the element is made on demand, getters work before the first answer and find nothing
  // in it, and setters have a place to write. KSServerSettingsAvailable tells such a copy from a
  // received one.
  if (!settings->document) settings->document.reset(X::AddElement(nullptr, P::settings));
  return settings->document.get();
}

// Under the lock: the copy is about to change.
mxml_node_t* Edit(KSServerSettings* settings) {
  // A save notes this count, and its read-back leaves the copy alone when the count has moved on.
  // A change made without passing here could be overwritten by the server's older state.
  ++settings->edits;
  return Copy(settings);
}

// The returned pointer is to text owned by the settings and holds until the same slot is written
// again. A getter with several strings must give each its own slot. Most getters start at slot 0,
// so a caller copies a string before asking for the next.
const char* Out(KSServerSettings* settings, size_t slot, std::string text) {
  settings->out[slot] = std::move(text);
  return settings->out[slot].c_str();
}

// The value starts out empty, as it starts at 0 and false in the two helpers below, so callers
// need no separate test for a missing element.
std::string StringOf(mxml_node_t* parent, const char* name) {
  std::string value;
  X::GetConditionalString(parent, name, value);
  return value;
}

int32_t IntOf(mxml_node_t* parent, const char* name) {
  int32_t value = 0;
  X::GetConditionalInt(parent, name, value);
  return value;
}

bool BoolOf(mxml_node_t* parent, const char* name) {
  bool value = false;
  X::GetConditionalBool(parent, name, value);
  return value;
}

// Goes on until the helper finds no more, so that repeated elements of the same name go too.
void RemoveAll(mxml_node_t* parent, const char* name) {
  while (X::Delete(parent, name)) {
  }
}

// The daemon keeps its secrets encrypted with the key both sides share.
std::string Decrypt(const std::string& stored) {
  // Empty text stands for no secret and is not given to the cipher.
  if (stored.empty()) return {};
  std::string plain;
  try {
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                          stored, plain);
  } catch (const HierarchicalException&) {
    return {};  // a secret this engine cannot read is shown as none
  }
  return plain;
}

// Unlike Decrypt this catches nothing: a failure to encrypt reaches the caller of the setter,
// instead of an empty secret being stored unnoticed.
std::string Encrypt(const std::string& plain) {
  std::string stored;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey, plain,
                                                        stored);
  return stored;
}

// The n-th child of that name, null past the end.
mxml_node_t* NthChild(mxml_node_t* parent, const char* name, uint32_t position) {
  // Positions count from 0 and cover just the children of that name. With two of them, 0 gives the
  // first without entering the loop, 1 the second, and 2 runs off the end and gives null.
  mxml_node_t* child = X::GetElement(parent, name);
  for (uint32_t i = 0; child && i < position; ++i) child = X::GetNextTwinElement(child);
  return child;
}

uint32_t CountChildren(mxml_node_t* parent, const char* name) {
  uint32_t count = 0;
  for (mxml_node_t* child = X::GetElement(parent, name); child;
       child = X::GetNextTwinElement(child))
    ++count;
  return count;
}

// Under the lock: the index's Source element in the copy, null when it lists none.
mxml_node_t* FindCollection(KSServerSettings* settings, int32_t collectionID) {
  // A Source without an ID is passed over; a new index is in that state until the server has
  // numbered it. The returned element belongs to the copy, so it is good just while the lock is
  // held: an answer from the server can replace the whole tree.
  for (mxml_node_t* source = X::GetElement(X::GetElement(Copy(settings), kSources), kSource);
       source; source = X::GetNextTwinElement(source)) {
    int32_t id = 0;
    if (X::GetInt(source, kID, id) && id == collectionID) return source;
  }
  return nullptr;
}

// For the setters, where an unknown index is a mistake of the caller; the getters use
// FindCollection and report nothing found. The setters call this before Edit, so a refused call
// does not count as a change.
mxml_node_t* RequireCollection(KSServerSettings* settings, int32_t collectionID, const char* call) {
  mxml_node_t* source = FindCollection(settings, collectionID);
  if (!source) {
    WrongUse(std::string(call) + ": the server's settings list no index " +
             std::to_string(collectionID));
  }
  return source;
}

// A password as the server keeps it: the stored hash, or an empty element for none (an
// element left out would keep the old one).
void SetPasswordHash(mxml_node_t* parent, const char* hashName, const char* olderName,
                     const char* plainName, const std::string& password) {
  // The other forms are removed even when the password is cleared, or one of them could still
  // speak for the old password.
  RemoveAll(parent, olderName);
  RemoveAll(parent, plainName);
  X::SetString(parent, hashName, password.empty() ? std::string() : StoredPasswordHash(password));
}

// Whether the server is this machine, where secrets may travel without TLS. The host is
// fixed when the source is made, so this needs no lock.
bool HostIsLocal(KSSource* server) {
  return server->local || CSSLConnection::IsLocalAddress(server->host);
}

// The request for the server's settings; its answer replaces the copy, unless keep()
// says that the copy must stay (it was edited since a save asked for this read-back).
EngineRequest GetStarterSettingsRequest(KSServerSettings* settings, bool hostLocal,
                                        const std::function<bool()>& keep = nullptr) {
  // The answer keeps a plain pointer to the settings, which must therefore outlive the request. An
  // answer without a Settings element counts as failed and leaves the copy as it was.
  EngineRequest request;
  request.command = P::getStarterSettings;
  request.answer = [settings, hostLocal, keep](mxml_node_t* result) {
    mxml_node_t* received = result ? X::GetElement(result, P::settings) : nullptr;
    if (!received) return false;
    // Keeping the copy still counts as success, and it leaves the flags and the planned moves
    // alone too, since they belong to the copy that stays.
    if (keep && keep()) return true;
    // Duplicated because the received element is part of the answer's tree, while the copy must
    // live on after it. Edits not yet saved are lost here, and the resets below drop what was
    // noted about them.
    settings->document.reset(X::DuplicateTree(received));
    settings->available = true;
    // Over a clear connection to another machine the server leaves its secrets out.
    settings->secretsKnown = settings->server->encrypted || hostLocal;
    settings->secretsEdited = false;
    settings->relocations.clear();
    return true;
  };
  return request;
}

// A command with one Path child, or with the two paths of a move; its answer is the
// Result's Success.
EngineRequest PathRequest(const char* command, const std::string& path,
                          const std::string& destination = {}) {
  // The paths are captured by value, as the element is filled later, when the caller's strings may
  // be gone. An empty destination chooses the form with one path, so a move must not be requested
  // with an empty target.
  EngineRequest request;
  request.command = command;
  request.fill = [path, destination](mxml_node_t* element) {
    if (destination.empty()) {
      X::AddString(element, P::path, path);
    } else {
      X::AddString(element, P::sourcePath, path);
      X::AddString(element, P::destinationPath, destination);
    }
  };
  return request;
}

// Both facts start false, so a path that was not asked about counts as absent.
struct PathFacts {
  bool exists = false;
  bool folder = false;
};

// Under the lock: CheckPath, waiting at most until the deadline; false when unanswered.
bool CheckPath(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* server,
               const std::string& path, std::chrono::steady_clock::time_point deadline,
               PathFacts& facts) {
  // Shared with the answer, because a reply can arrive after the wait was given up, when the
  // caller's own PathFacts may no longer exist. It is copied out only after an answer in time.
  auto found = std::make_shared<PathFacts>();
  EngineRequest request = PathRequest(P::checkPath, path);
  request.answer = [found](mxml_node_t* result) {
    // An answer without this element says nothing about the path, so it counts as unanswered and
    // not as a path that does not exist.
    if (!result || !X::GetElement(result, P::pathExists)) return false;
    X::GetConditionalBool(result, P::pathExists, found->exists);
    X::GetConditionalBool(result, P::pathIsFolder, found->folder);
    return true;
  };
  // Several checks can share one deadline, each getting what is left: of 5 seconds, a first check
  // that took 3 leaves 2 for the next. Once the deadline has passed this is negative, and
  // RunQuietRequest treats it as 0.
  const double seconds =
      std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  if (!RunQuietRequest(center, lock, server, std::move(request), seconds)) return false;
  facts = *found;
  return true;
}

// Trailing slashes are dropped first, except one that is the whole path. "/data/index/" gives
// "/data", "/data" gives "/", "/" gives itself, and a name without a slash gives an empty string,
// which the caller takes as no usable location.
std::string ParentFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- Server settings ------------------------------------------------------------------

KSCommandTag KSGetServerSettings(KSServerSettingsRef settings) {
  Require(settings, "KSGetServerSettings");
  const bool hostLocal = HostIsLocal(settings->server);
  KSSearchCenter* center = settings->server->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  // The request is not quiet, so its outcome is reported as a result under the returned tag. When
  // the answer comes it replaces the copy, unsaved edits included.
  return QueueRequest(center, settings->server, GetStarterSettingsRequest(settings, hostLocal));
}

bool KSGetServerSettingsWithTimeout(KSServerSettingsRef settings, double seconds) {
  Require(settings, "KSGetServerSettingsWithTimeout");
  const bool hostLocal = HostIsLocal(settings->server);
  KSSearchCenter* center = settings->server->center;
  std::unique_lock<std::mutex> lock(center->mutex);
  // A late reply still fills the settings.
  return RunQuietRequest(center, lock, settings->server,
                         GetStarterSettingsRequest(settings, hostLocal), seconds);
}

// The flag is set by a received answer and not by the empty element that Copy makes, so it tells
// whether the getters speak for the server.
bool KSServerSettingsAvailable(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsAvailable");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return settings->available;
}

// Gives the settings back while their server is still in use and null once it was removed. Null is
// accepted, but the mutex is reached through the settings, so the object itself must still exist.
KSServerSettingsRef KSValidateServer(KSServerSettingsRef settings) {
  if (!settings) return nullptr;
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return settings->server->removed ? nullptr : settings;
}

const char* KSServerSettingsGetName(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsGetName");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return Out(settings, 0, StringOf(Copy(settings), kName));
}

void KSServerSettingsSetName(KSServerSettingsRef settings, const char* name) {
  Require(settings, "KSServerSettingsSetName");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  X::SetString(Edit(settings), kName, Text(name));
}

void KSServerSettingsGetStarterPortRange(KSServerSettingsRef settings, int32_t* outFirst,
                                         int32_t* outLast) {
  Require(settings, "KSServerSettingsGetStarterPortRange");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  // Either result may be left out by passing null. A range the copy does not hold reads as 0 to 0.
  if (outFirst) *outFirst = IntOf(Copy(settings), kStarterPortFirst);
  if (outLast) *outLast = IntOf(Copy(settings), kStarterPortLast);
}

void KSServerSettingsSetStarterPortRange(KSServerSettingsRef settings, int32_t first,
                                         int32_t last) {
  Require(settings, "KSServerSettingsSetStarterPortRange");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* copy = Edit(settings);
  // The range says it all; a fixed port beside it would be a second opinion.
  RemoveAll(copy, kStarterFixedPort);
  X::SetInt(copy, kStarterPortFirst, first);
  X::SetInt(copy, kStarterPortLast, last);
}

void KSServerSettingsGetIndexersPortRange(KSServerSettingsRef settings, int32_t* outFirst,
                                          int32_t* outLast) {
  Require(settings, "KSServerSettingsGetIndexersPortRange");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  if (outFirst) *outFirst = IntOf(Copy(settings), kIndexerPortFirst);
  if (outLast) *outLast = IntOf(Copy(settings), kIndexerPortLast);
}

void KSServerSettingsSetIndexersPortRange(KSServerSettingsRef settings, int32_t first,
                                          int32_t last) {
  Require(settings, "KSServerSettingsSetIndexersPortRange");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* copy = Edit(settings);
  X::SetInt(copy, kIndexerPortFirst, first);
  X::SetInt(copy, kIndexerPortLast, last);
}

bool KSServerSettingsGetAllowPasswordChange(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsGetAllowPasswordChange");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return BoolOf(Copy(settings), kAllowPasswordChange);
}

void KSServerSettingsSetAllowPasswordChange(KSServerSettingsRef settings, bool allow) {
  Require(settings, "KSServerSettingsSetAllowPasswordChange");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  X::SetBool(Edit(settings), kAllowPasswordChange, allow);
}

void KSServerSettingsGetSoftwareVersion(KSServerSettingsRef settings, const char** outVersion,
                                        const char** outBuild) {
  Require(settings, "KSServerSettingsGetSoftwareVersion");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  // Version and build are kept beside the copy, not in it, so a save does not send them. They use
  // two slots so that both pointers hold at the same time.
  if (outVersion) *outVersion = Out(settings, 0, settings->softwareVersion);
  if (outBuild) *outBuild = Out(settings, 1, settings->softwareBuild);
}

void KSServerSettingsGetTLSCertificate(KSServerSettingsRef settings, const char** outDescription,
                                       const char** outCertificate, const char** outPrivateKey,
                                       const char** outPassphrase, const char** outCustomHostName) {
  Require(settings, "KSServerSettingsGetTLSCertificate");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  // Five strings in five slots, so one call can return them all. The passphrase alone is
  // decrypted; certificate and key are handed out as the document has them.
  mxml_node_t* copy = Copy(settings);
  if (outDescription) *outDescription = Out(settings, 0, StringOf(copy, kCertificateDescription));
  if (outCertificate) *outCertificate = Out(settings, 1, StringOf(copy, kCertificate));
  if (outPrivateKey) *outPrivateKey = Out(settings, 2, StringOf(copy, kPrivateKey));
  if (outPassphrase) *outPassphrase = Out(settings, 3, Decrypt(StringOf(copy, kPassphrase)));
  if (outCustomHostName) *outCustomHostName = Out(settings, 4, StringOf(copy, kCustomHostName));
}

// Reports through outChanged whether the certificate, key or passphrase differ from before; a new
// description or host name alone does not count. The old values must be compared before the writes
// below replace them.
void KSServerSettingsSetTLSCertificate(KSServerSettingsRef settings, const char* description,
                                       const char* certificate, const char* privateKey,
                                       const char* passphrase, const char* customHostName,
                                       bool* outChanged) {
  Require(settings, "KSServerSettingsSetTLSCertificate");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* copy = Edit(settings);
  const bool keyChanged = StringOf(copy, kPrivateKey) != Text(privateKey);
  // Compared in plain text, since what the caller passes is plain while the copy holds the
  // encrypted form.
  const bool passphraseChanged = Decrypt(StringOf(copy, kPassphrase)) != Text(passphrase);
  const bool changed =
      StringOf(copy, kCertificate) != Text(certificate) || keyChanged || passphraseChanged;
  X::SetString(copy, kCertificateDescription, Text(description));
  // Must be read before the next line writes the certificate, or it would be true every time.
  const bool certificateKept = StringOf(copy, kCertificate) == Text(certificate);
  X::SetString(copy, kCertificate, Text(certificate));
  // With secrets unknown, the same certificate and both secrets empty, the caller has merely
  // handed back what the getter showed. A different certificate takes the other branch even with
  // an empty key, because the old key does not belong to it.
  if (!settings->secretsKnown && certificateKept && !*Text(privateKey) && !*Text(passphrase)) {
    // The server left its key and passphrase out of this copy: an empty key would delete
    // its own, so they stay out and the server keeps them.
    RemoveAll(copy, kPrivateKey);
    RemoveAll(copy, kPassphrase);
  } else {
    X::SetString(copy, kPrivateKey, Text(privateKey));
    X::SetString(copy, kPassphrase, Encrypt(Text(passphrase)));
  }
  RemoveAll(copy, kOlderPassphrase);
  X::SetString(copy, kCustomHostName, Text(customHostName));
  // Marks a new secret that must not travel in clear, which KSSaveServerSettings checks. Clearing
  // a key or passphrase sets no mark, as there is nothing to protect in an empty value.
  if ((keyChanged && *Text(privateKey)) || (passphraseChanged && *Text(passphrase))) {
    settings->secretsEdited = true;
  }
  if (outChanged) *outChanged = changed;
}

const char* KSServerSettingsGetEncryptionPassword(KSServerSettingsRef settings,
                                                  int32_t collectionID, bool* outEncrypted) {
  Require(settings, "KSServerSettingsGetEncryptionPassword");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source = FindCollection(settings, collectionID);
  // The encrypted flag is derived from the password: non-empty means encrypted. An index the copy
  // does not list gives an empty string and false, without an exception.
  const std::string password = source ? Decrypt(StringOf(source, kEncryptionPassword)) : "";
  if (outEncrypted) *outEncrypted = !password.empty();
  return Out(settings, 0, password);
}

void KSServerSettingsSetEncryptionPassword(KSServerSettingsRef settings, int32_t collectionID,
                                           bool encrypted, const char* password) {
  Require(settings, "KSServerSettingsSetEncryptionPassword");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source =
      RequireCollection(settings, collectionID, "KSServerSettingsSetEncryptionPassword");
  // Counts the change; the element found above stays valid, because Edit does not replace an
  // existing document.
  Edit(settings);
  // Switching encryption off discards whatever password was passed along, and the empty text is
  // written in its place.
  const std::string plain = encrypted ? Text(password) : "";
  RemoveAll(source, kOlderEncryptionPassword);
  // Always sent, an empty one too: a source without it keeps the password it had.
  X::SetString(source, kEncryptionPassword, Encrypt(plain));
  if (!plain.empty()) settings->secretsEdited = true;
}

const char* KSServerSettingsGetKestrunFolder(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsGetKestrunFolder");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return Out(settings, 0, StringOf(Copy(settings), kKestrunFolder));
}

// Queues, in this order, a deletion and a move for each planned relocation as needed, then the
// save, then a read-back of what the server made of it. The lock is held throughout, so no other
// request gets in between and no edit changes the copy halfway. The returned tag is that of the
// save; the other steps are quiet.
KSCommandTag KSSaveServerSettings(KSServerSettingsRef settings) {
  Require(settings, "KSSaveServerSettings");
  KSSource* server = settings->server;
  const bool hostLocal = HostIsLocal(server);
  KSSearchCenter* center = server->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  // All three must hold: a secret was set since the last exchange, the connection is not
  // encrypted, and the server is another machine. On a local connection the same settings go out.
  const bool secretInClear = settings->secretsEdited && !server->encrypted && !hostLocal;
  if (secretInClear) {
    Log(center, "server settings of " + server->host +
                    " not saved: they hold a secret and the connection is not encrypted");
  }
  // Nothing is sent, and the moves stay for the next save.
  if (secretInClear || server->removed ||
      (server->state == kKSStateDisconnected && !server->connectionWanted)) {
    // The caller gets a valid tag and a failed result under it, as with a save that the server
    // refused.
    const KSCommandTag tag = NextTag(center);
    QueueResult(center, ResultOf(server, tag, false));
    return tag;
  }
  // The connection thread runs the moves, the save and the read-back in that order; what
  // each learns is for the next, on that same thread, or under the lock.
  auto moved = std::make_shared<bool>(true);
  auto saved = std::make_shared<bool>(false);
  // Shared because the save's answer needs its own tag, which is known only after the request has
  // been queued. It is filled in below while the lock is still held.
  auto tag = std::make_shared<KSCommandTag>(0);
  for (const ServerRelocation& relocation : settings->relocations) {
    if (relocation.replace) {
      EngineRequest remove = PathRequest(P::deletePath, relocation.to);
      remove.quiet = true;
      // Nothing there to delete is no failure; a move onto it would tell.
      remove.answer = [](mxml_node_t*) { return true; };
      // Nobody waits for this request, so its tag is given up at once; otherwise its outcome would
      // stay in quietEnded for good. The same goes for the moves and the read-back.
      ForgetQuiet(center, QueueRequest(center, server, std::move(remove)));
    }
    // An empty source path stands for a change of location without a move, where a deletion at the
    // target was all there was to do.
    if (relocation.from.empty() || relocation.from == relocation.to) continue;
    EngineRequest move = PathRequest(P::movePath, relocation.from, relocation.to);
    move.quiet = true;
    // The relocation is captured by value, as the list it comes from is cleared before the answer
    // arrives. A missing answer counts as a failed move.
    move.answer = [moved, settings, relocation](mxml_node_t* result) {
      bool success = false;
      if (result) X::GetConditionalBool(result, P::success, success);
      if (success) return true;
      *moved = false;
      // The copy still names the new path: the next save tries the move again, unless the
      // index was relocated once more meanwhile.
      const bool newer = std::any_of(settings->relocations.begin(), settings->relocations.end(),
                                     [&](const ServerRelocation& other) {
                                       return other.collectionID == relocation.collectionID;
                                     });
      // Keeps the list at one entry for each index. A change made while the move was under way has
      // its own entry, and that one is left as it is.
      if (!newer) settings->relocations.push_back(relocation);
      return false;
    };
    ForgetQuiet(center, QueueRequest(center, server, std::move(move)));
  }
  // Cleared before the lock is released, so that a move that fails later can put its entry back
  // without it being wiped here.
  settings->relocations.clear();

  // A snapshot, so edits made after this call wait for the next save. It is held by a shared
  // pointer because the request's function object must be copyable, and the tree is freed with its
  // last holder.
  std::shared_ptr<mxml_node_t> document(X::DuplicateTree(Copy(settings)), X::FreeTree);
  EngineRequest save;
  save.command = P::setStarterSettings;
  save.fill = [document, moved](mxml_node_t* command) {
    // Without its Settings element the server refuses the save and changes nothing.
    if (*moved) X::AdoptElement(command, X::DuplicateTree(document.get()));
  };
  // The outcome is also kept under the tag in savesEnded, where
  // KSWaitSpecificServerCommandResultWithTimeout finds it without depending on the result queues.
  save.answer = [settings, saved, tag](mxml_node_t* result) {
    bool success = false;
    if (result) X::GetConditionalBool(result, P::success, success);
    *saved = success;
    settings->savesEnded[*tag] = success;
    if (success) settings->secretsEdited = false;
    return success;
  };
  *tag = QueueRequest(center, server, std::move(save));

  // If the count is 7 here and 8 when the read-back arrives, someone edited meanwhile and the copy
  // stays. It also stays after a failed save, so the user's changes and the moves to be tried
  // again are not lost.
  const uint64_t editsAtSave = settings->edits;
  EngineRequest readBack = GetStarterSettingsRequest(
      settings, hostLocal,
      [settings, saved, editsAtSave] { return !*saved || settings->edits != editsAtSave; });
  readBack.quiet = true;
  ForgetQuiet(center, QueueRequest(center, server, std::move(readBack)));
  return *tag;
}

// Waits for the end of one command by its tag. False means that it failed or that the time ran
// out; the two are not told apart. Nothing is taken from the queues, so the result can still be
// collected in the usual way afterwards.
bool KSWaitSpecificServerCommandResultWithTimeout(KSServerSettingsRef settings, KSCommandTag tag,
                                                  double seconds) {
  Require(settings, "KSWaitSpecificServerCommandResultWithTimeout");
  KSSearchCenter* center = settings->server->center;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(int64_t(std::clamp(seconds, 0.0, 1e9) * 1e6));
  std::unique_lock<std::mutex> lock(center->mutex);
  bool succeeded = false;
  auto ended = [&] {
    // Looked at first, because a save's outcome stays here even when its result has left the
    // queues.
    const auto saved = settings->savesEnded.find(tag);
    if (saved != settings->savesEnded.end()) {
      succeeded = saved->second;
      return true;
    }
    for (const auto* queue : {&center->finished, &center->serverResults}) {
      for (const EngineResult& result : *queue) {
        // The settings are compared as well as the tag, so a result that belongs to another server
        // or to an index does not match.
        if (result.serverSettings == settings && result.tag == tag) {
          succeeded = result.succeeded;
          return true;
        }
      }
    }
    return false;
  };
  // The predicate fills succeeded, so it may be read only after the wait has returned, which the
  // order of the && ensures.
  return center->changed.wait_until(lock, deadline, ended) && succeeded;
}

// ---- Users and collections of the server's settings -----------------------------------

int32_t KSServerSettingsCountUsers(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsCountUsers");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return int32_t(CountChildren(X::GetElement(Copy(settings), kUsers), kUser));
}

// Positions run from 0 to the count less one. Past the end the result is false and the outputs are
// left untouched, so a caller can also loop until false.
bool KSServerSettingsGetUser(KSServerSettingsRef settings, uint32_t position, int32_t* outUID,
                             const char** outName, bool* outHasPassword, bool* outAdmin,
                             bool* outRemoteAdmin, bool* outSecretsKnown) {
  Require(settings, "KSServerSettingsGetUser");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* user = NthChild(X::GetElement(Copy(settings), kUsers), kUser, position);
  if (!user) return false;
  if (outUID) *outUID = IntOf(user, kUID);
  if (outName) *outName = Out(settings, 0, StringOf(user, kName));
  if (outHasPassword) {
    *outHasPassword =
        !StringOf(user, kPasswordHash).empty() || !StringOf(user, kOlderPasswordHash).empty();
  }
  if (outAdmin) *outAdmin = BoolOf(user, kAdmin);
  if (outRemoteAdmin) *outRemoteAdmin = BoolOf(user, kRemoteAdmin);
  // Tells the caller how to read a missing password: with secrets unknown, the server may hold one
  // that it did not send.
  if (outSecretsKnown) *outSecretsKnown = settings->secretsKnown;
  return true;
}

// Changes the user at that position, or adds one when the position equals the count. With 2 users,
// 0 and 1 change, 2 adds, and 3 is refused, as it would leave a gap. Without passwordChanged an
// existing user's stored hash stays as it is.
void KSServerSettingsSetUser(KSServerSettingsRef settings, uint32_t position, const char* name,
                             bool passwordChanged, const char* password, bool admin,
                             bool remoteAdmin) {
  Require(settings, "KSServerSettingsSetUser");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* copy = Edit(settings);
  mxml_node_t* users = X::GetElement(copy, kUsers);
  if (!users) users = X::AddElement(copy, kUsers);
  const uint32_t count = CountChildren(users, kUser);
  if (position > count) {
    WrongUse("KSServerSettingsSetUser: position " + std::to_string(position) + " of " +
             std::to_string(count) + " users");
  }
  mxml_node_t* user = NthChild(users, kUser, position);
  if (!user) {
    // UIDs are never handed out twice: past the last one given and every one in the list.
    int32_t uid = IntOf(copy, kLastUserUID);
    for (mxml_node_t* other = X::GetElement(users, kUser); other;
         other = X::GetNextTwinElement(other)) {
      uid = std::max(uid, IntOf(other, kUID));
    }
    ++uid;
    X::SetInt(copy, kLastUserUID, uid);
    user = X::AddElement(users, kUser);
    X::AddInt(user, kUID, uid);
    passwordChanged = true;  // a new user has the password given, none when empty
  }
  X::SetString(user, kName, Text(name));
  if (passwordChanged) {
    SetPasswordHash(user, kPasswordHash, kOlderPasswordHash, kPlainPassword, Text(password));
    if (*Text(password)) settings->secretsEdited = true;
  }
  X::SetBool(user, kAdmin, admin);
  X::SetBool(user, kRemoteAdmin, remoteAdmin);
}

void KSServerSettingsRemoveUser(KSServerSettingsRef settings, uint32_t position) {
  Require(settings, "KSServerSettingsRemoveUser");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* user = NthChild(X::GetElement(Copy(settings), kUsers), kUser, position);
  // A position past the end is no error and does not count as an edit. After a removal the later
  // users move down by one, so several are best removed from the last to the first.
  if (!user) return;
  Edit(settings);
  X::FreeTree(user);
}

void KSServerSettingsNewCollection(KSServerSettingsRef settings, const char* name,
                                   const char* path) {
  Require(settings, "KSServerSettingsNewCollection");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* copy = Edit(settings);
  mxml_node_t* sources = X::GetElement(copy, kSources);
  if (!sources) sources = X::AddElement(copy, kSources);
  // No ID: the server gives one, read back after the save.
  mxml_node_t* source = X::AddElement(sources, kSource);
  // Until the read-back brings its ID, the new index cannot be found by the functions that take a
  // collectionID.
  X::AddInt(source, kKind, kIndexKind);
  X::AddString(source, kName, Text(name));
  X::AddString(source, kPath, Text(path));
}

// The files are deleted on the server at once, while the entry leaves just the copy and needs a
// save to take effect. If the deletion fails or is not answered in time, the entry stays. Without
// deleteFiles nothing is sent and the time is not used.
bool KSServerSettingsDeleteCollection(KSServerSettingsRef settings, int32_t collectionID,
                                      bool deleteFiles, double seconds) {
  Require(settings, "KSServerSettingsDeleteCollection");
  KSSearchCenter* center = settings->server->center;
  std::unique_lock<std::mutex> lock(center->mutex);
  mxml_node_t* source = FindCollection(settings, collectionID);
  if (!source) return false;
  if (deleteFiles) {
    // Copied out of the element, which may be gone once the wait below has released the lock.
    const std::string path = StringOf(source, kPath);
    if (!path.empty() && !RunQuietRequest(center, lock, settings->server,
                                          PathRequest(P::deletePath, path), seconds)) {
      return false;
    }
    // The lock was let go meanwhile: the copy may have been read again.
    source = FindCollection(settings, collectionID);
    // The entry went away during the wait, which is what the caller wanted.
    if (!source) return true;
  }
  Edit(settings);
  X::FreeTree(source);
  return true;
}

bool KSServerSettingsGetCollectionNameAndLocation(KSServerSettingsRef settings,
                                                  int32_t collectionID, const char** outName,
                                                  const char** outPath) {
  // Name and path use separate slots, so both pointers hold together. For an unknown index the
  // result is false and neither output is written.
  Require(settings, "KSServerSettingsGetCollectionNameAndLocation");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source = FindCollection(settings, collectionID);
  if (!source) return false;
  if (outName) *outName = Out(settings, 0, StringOf(source, kName));
  if (outPath) *outPath = Out(settings, 1, StringOf(source, kPath));
  return true;
}

// Writes the new name and path into the copy at once and notes what must happen to the files,
// which the next save carries out. The move itself is not attempted here, so a failure shows up in
// the result of the save.
void KSServerSettingsSetCollectionNameAndLocation(KSServerSettingsRef settings,
                                                  int32_t collectionID, const char* name,
                                                  const char* path, bool move, bool replace) {
  Require(settings, "KSServerSettingsSetCollectionNameAndLocation");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source =
      RequireCollection(settings, collectionID, "KSServerSettingsSetCollectionNameAndLocation");
  Edit(settings);
  // Must be read before the path is overwritten below, as it tells where the package is now.
  const std::string from = StringOf(source, kPath);
  const std::string to = Text(path);
  X::SetString(source, kName, Text(name));
  X::SetString(source, kPath, to);
  if (from == to || (!move && !replace)) return;
  for (ServerRelocation& relocation : settings->relocations) {
    if (relocation.collectionID != collectionID) continue;
    // A second change before the save: the package still sits where the first one found it.
    relocation.to = to;
    relocation.replace = replace;
    if (!move) relocation.from.clear();
    return;
  }
  // The source path is left empty when the files are not to be moved; the save then skips the move
  // and handles the replacement alone.
  settings->relocations.push_back({collectionID, move ? from : std::string(), to, replace});
}

bool KSServerSettingsGetCollectionSharing(KSServerSettingsRef settings, int32_t collectionID,
                                          bool* outShared, bool* outUsersOnly, bool* outHasPassword,
                                          const char** outFolder, const char** outVolumeName,
                                          const char** outURL) {
  Require(settings, "KSServerSettingsGetCollectionSharing");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source = FindCollection(settings, collectionID);
  if (!source) return false;
  const bool shared = BoolOf(source, kRemoteConnection);
  if (outShared) *outShared = shared;
  // Of an index that is not shared this says false, whatever its login setting, so the value has
  // meaning only together with outShared.
  if (outUsersOnly) *outUsersOnly = shared && !BoolOf(source, kAnonymousLogin);
  if (outHasPassword) {
    *outHasPassword =
        !StringOf(source, kAnonymousHash).empty() || !StringOf(source, kOlderAnonymousHash).empty();
  }
  if (outFolder) *outFolder = Out(settings, 0, StringOf(source, kSharedRoot));
  if (outVolumeName) *outVolumeName = Out(settings, 1, StringOf(source, kSharedVolumeName));
  if (outURL) *outURL = Out(settings, 2, StringOf(source, kSharedVolumeURL));
  return true;
}

void KSServerSettingsSetCollectionSharing(KSServerSettingsRef settings, int32_t collectionID,
                                          bool shared, bool usersOnly, bool passwordChanged,
                                          const char* password, const char* folder,
                                          const char* volumeName, const char* url) {
  Require(settings, "KSServerSettingsSetCollectionSharing");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source =
      RequireCollection(settings, collectionID, "KSServerSettingsSetCollectionSharing");
  Edit(settings);
  X::SetBool(source, kRemoteConnection, shared);
  // Anonymous login is the opposite of users only, and is switched off along with the sharing:
  // shared without usersOnly gives true, the other three combinations give false.
  X::SetBool(source, kAnonymousLogin, shared && !usersOnly);
  // Without the flag the stored hash stays, so a caller can change the folder or the address
  // without knowing the password.
  if (passwordChanged) {
    SetPasswordHash(source, kAnonymousHash, kOlderAnonymousHash, kPlainAnonymous, Text(password));
    if (*Text(password)) settings->secretsEdited = true;
  }
  X::SetString(source, kSharedRoot, Text(folder));
  X::SetString(source, kSharedVolumeName, Text(volumeName));
  X::SetString(source, kSharedVolumeURL, Text(url));
}

int32_t KSServerSettingsCollectionCountUserUIDs(KSServerSettingsRef settings,
                                                int32_t collectionID) {
  Require(settings, "KSServerSettingsCollectionCountUserUIDs");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source = FindCollection(settings, collectionID);
  return int32_t(CountChildren(X::GetElement(source, kUserUIDs), kUID));
}

int32_t KSServerSettingsCollectionGetUserUID(KSServerSettingsRef settings, int32_t collectionID,
                                             uint32_t position) {
  Require(settings, "KSServerSettingsCollectionGetUserUID");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source = FindCollection(settings, collectionID);
  // A position past the end gives 0.
  int32_t uid = 0;
  if (mxml_node_t* element = NthChild(X::GetElement(source, kUserUIDs), kUID, position)) {
    // The null name addresses the element's own value and not a child of it.
    X::GetInt(element, nullptr, uid);
  }
  return uid;
}

// Replaces the UID at that position, or appends when the position equals the count; a larger one
// is refused. The list is not searched for the UID, so keeping it free of duplicates is up to the
// caller.
void KSServerSettingsCollectionSetUserUID(KSServerSettingsRef settings, int32_t collectionID,
                                          uint32_t position, int32_t uid) {
  Require(settings, "KSServerSettingsCollectionSetUserUID");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source =
      RequireCollection(settings, collectionID, "KSServerSettingsCollectionSetUserUID");
  Edit(settings);
  mxml_node_t* uids = X::GetElement(source, kUserUIDs);
  // Made on demand, so the first UID can be set on an index that had no list yet.
  if (!uids) uids = X::AddElement(source, kUserUIDs);
  const uint32_t count = CountChildren(uids, kUID);
  if (position > count) {
    WrongUse("KSServerSettingsCollectionSetUserUID: position " + std::to_string(position) + " of " +
             std::to_string(count) + " users");
  }
  if (mxml_node_t* element = NthChild(uids, kUID, position)) {
    X::SetInt(element, nullptr, uid);
  } else {
    X::AddInt(uids, kUID, uid);
  }
}

void KSServerSettingsCollectionRemoveUserUID(KSServerSettingsRef settings, int32_t collectionID,
                                             uint32_t position) {
  Require(settings, "KSServerSettingsCollectionRemoveUserUID");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source = FindCollection(settings, collectionID);
  // The UIDs behind the removed one move down by one position, which matters to a caller that
  // removes several in a row. When nothing is at that position, the copy stays unedited.
  mxml_node_t* element = NthChild(X::GetElement(source, kUserUIDs), kUID, position);
  if (!element) return;
  Edit(settings);
  X::FreeTree(element);
}

bool KSServerSettingsGetCollectionBackgroundMode(KSServerSettingsRef settings,
                                                 int32_t collectionID) {
  Require(settings, "KSServerSettingsGetCollectionBackgroundMode");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  return BoolOf(FindCollection(settings, collectionID), kRunInBackground);
}

void KSServerSettingsSetCollectionBackgroundMode(KSServerSettingsRef settings, int32_t collectionID,
                                                 bool background) {
  Require(settings, "KSServerSettingsSetCollectionBackgroundMode");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source =
      RequireCollection(settings, collectionID, "KSServerSettingsSetCollectionBackgroundMode");
  Edit(settings);
  X::SetBool(source, kRunInBackground, background);
}

// Puts the index at the given place in the order of the list; a position past the end puts it
// last.
void KSServerSettingsSetCollectionPositionIndex(KSServerSettingsRef settings, int32_t collectionID,
                                                uint32_t position) {
  Require(settings, "KSServerSettingsSetCollectionPositionIndex");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* source =
      RequireCollection(settings, collectionID, "KSServerSettingsSetCollectionPositionIndex");
  Edit(settings);
  mxml_node_t* sources = X::GetElement(Copy(settings), kSources);
  // Taken out before the place is looked up, so the position counts among the others and is the
  // final one. With A, B, C and A sent to 1, the rest is B, C, position 1 is C, and A goes before
  // it: B, A, C.
  X::DetachElement(source);
  if (mxml_node_t* before = NthChild(sources, kSource, position)) {
    mxmlAdd(sources, MXML_ADD_BEFORE, before, source);
  } else {
    X::AdoptElement(sources, source);
  }
}

void KSServerSettingsMakeUniqueCollectionName(KSServerSettingsRef settings, const char* base,
                                              const char** outName) {
  Require(settings, "KSServerSettingsMakeUniqueCollectionName");
  std::lock_guard<std::mutex> lock(MutexOf(settings));
  mxml_node_t* sources = X::GetElement(Copy(settings), kSources);
  // Names are compared exactly, so two that differ in case count as different. The copy is what is
  // searched, including indexes that were added and not yet saved.
  auto taken = [sources](const std::string& name) {
    for (mxml_node_t* source = X::GetElement(sources, kSource); source;
         source = X::GetNextTwinElement(source)) {
      if (StringOf(source, kName) == name) return true;
    }
    return false;
  };
  std::string name = Text(base);
  // The first name tried is the base itself, then numbers from 2 on: with "Mail" and "Mail 2"
  // taken, the result is "Mail 3". The list is finite, so a free name is found.
  for (int number = 2; taken(name); ++number)
    name = std::string(Text(base)) + " " + std::to_string(number);
  if (outName) *outName = Out(settings, 0, name);
}

// Asks the server about a location before an index is put there. It changes nothing, in the copy
// or on the server. False means that the path has no parent folder or that an answer is missing,
// and the outputs are then left unwritten.
bool KSServerSettingsCheckNewCollectionLocation(KSServerSettingsRef settings, int32_t collectionID,
                                                const char* newPath, bool* outAllowed,
                                                bool* outMove, bool* outExists, double seconds) {
  Require(settings, "KSServerSettingsCheckNewCollectionLocation");
  KSSearchCenter* center = settings->server->center;
  // One deadline for up to three questions, so the whole call keeps to the time given.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(int64_t(std::clamp(seconds, 0.0, 1e9) * 1e6));
  std::unique_lock<std::mutex> lock(center->mutex);
  const std::string path = Text(newPath);
  mxml_node_t* current = FindCollection(settings, collectionID);
  // Everything needed from the copy is gathered here, before the first CheckPath: its wait
  // releases the lock, and elements found earlier may be gone afterwards.
  const std::string currentPath = current ? StringOf(current, kPath) : "";
  bool usedByOther = false;
  for (mxml_node_t* source = X::GetElement(X::GetElement(Copy(settings), kSources), kSource);
       source; source = X::GetNextTwinElement(source)) {
    // The index's own entry is left out, so keeping its present path is allowed. When collectionID
    // names no index, every entry counts as another's.
    if (source != current && StringOf(source, kPath) == path) usedByOther = true;
  }
  const std::string folder = ParentFolder(path);
  PathFacts parent, target, present;
  if (folder.empty() || !CheckPath(center, lock, settings->server, folder, deadline, parent) ||
      !CheckPath(center, lock, settings->server, path, deadline, target)) {
    return false;
  }
  // Asked only when the index has a path and it would change. Otherwise present keeps its false,
  // and outMove says that there is nothing to move.
  if (!currentPath.empty() && currentPath != path &&
      !CheckPath(center, lock, settings->server, currentPath, deadline, present)) {
    return false;
  }
  // A target that already exists does not forbid the location; it is reported separately, so that
  // the caller can decide about replacing it.
  if (outAllowed) *outAllowed = parent.exists && parent.folder && !usedByOther;
  if (outMove) *outMove = present.exists;
  if (outExists) *outExists = target.exists;
  return true;
}
