// The connection thread of a server source: the daemon's protocol from the greeting to the
// login, the polling of its sources and the requests of the main thread.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "client/engine/EngineInternals.h"
#include "client/engine/LoginAnswer.h"
#include "indexer/query/QueryProtocol.h"
#include "net/CSSLConnection.h"
#include "starter/StarterProtocol.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace client_engine {

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;
namespace Q = KestrunQueryProtocol;

// A login error of the daemon as the reason the apps know. 3004 (not authorised for this
// source) is the indexes' word; the daemon's table has it for completeness.
int32_t ReasonOfLoginError(int32_t error) {
  switch (error) {
    case P::loginErrorBadCredentials:
      return kKSReasonBadLogin;
    case P::loginErrorAdminRefused:
      return kKSReasonNotAdministrator;
    case P::loginErrorOtherAdmin:
      return kKSReasonOtherAdministrator;
    case P::loginErrorNoCredentials:
      return kKSReasonLoginNeeded;
    case 3004:
      return kKSReasonNotAuthorized;
    case P::loginErrorDelayed:
      return kKSReasonTooManyAttempts;
    default:
      return kKSReasonBadLogin;
  }
}

// A failure of one step of the session, with the reason it gives the source.
struct SessionFailure {
  int32_t reason = kKSReasonProtocol;
  int32_t error = kKSErrorNone;
  std::string detail;
  std::unique_ptr<KSTrust> trust;
};

// The reason a network failure gives at the step it happened in.
enum class Step { Connect, Greeting, TLS, Session };

int32_t ReasonOfNetworkFailure(const HierarchicalException& failure, Step step) {
  const bool net = failure.GetLevelCount() > 0 && failure.First().classCode == net_error::kClass;
  const int32_t what = net ? failure.First().what : 0;
  switch (step) {
    case Step::Connect:
      return what == net_error::kNotResolved ? kKSReasonResolve : kKSReasonConnect;
    case Step::Greeting:
      return kKSReasonProtocol;
    case Step::TLS:
      return kKSReasonTLS;
    case Step::Session:
      return net && what != net_error::kLineTooLong ? kKSReasonClosed : kKSReasonProtocol;
  }
  return kKSReasonProtocol;
}

// What the connection thread needs of its source for one connection, copied under the
// lock so that the session runs without it.
struct ConnectParameters {
  std::string host;
  uint16_t port = 0;
  bool local = false;
  bool useTLS = false;
  bool administrator = true;
  bool forceAdmin = false;
  std::string user;
  std::string password;
  std::string newPassword;
  std::string pin;
  uint16_t pinPort = 0;  // the server's port, which its pin is kept under
  bool discovered = false;
  // The local starter and its indexes: the key its daemon keeps, sent instead of a
  // password on this machine's connections.
  bool viaLocalStarter = false;
  std::string localKey;
  // The server's login: to be kept in the secret store once it succeeds; or taken from it.
  uint16_t loginPort = 0;
  bool rememberLogin = false;
  bool recalledLogin = false;
};

// What a successful connection learnt.
struct ConnectOutcome {
  std::string serverName;
  std::string softwareVersion, softwareBuild;
  int32_t loginKind = 0;
  bool allowsPasswordChange = false;
  bool encrypted = false;
  bool loggedAdmin = false;
  std::unique_ptr<KSTrust> trust;
  bool pinnedAtFirstUse = false;
  SourceTLSNames tlsNames;
};

class StarterSession {
 public:
  explicit StarterSession(CSSLConnection& connection) : mConnection(connection) {}

  void Send(XMLTree request) {
    mxml_node_t* root = request.release();
    X::SendXMLToConnection(&mConnection, kReplySeconds, mCompression, &mCompressor, true, root,
                           nullptr);
  }

  // The next message, which must be named expected; failures throw.
  XMLTree Receive(const char* expected) {
    std::string line;
    mConnection.ReadLine(line, kReplySeconds, X::kMaxHeaderLineLength);
    if (!X::IsXMLStreamHeaderLine(line)) {
      throw HierarchicalException(KsClassCode("KSCE"), 4, 0, 0, "not a message header");
    }
    XMLTree reply(X::ReceiveXMLFromConnection(&mConnection, kReplySeconds, line, &mCompressor));
    if (!reply || X::GetElementName(reply.get()) != expected) {
      throw HierarchicalException(KsClassCode("KSCE"), 4, 0, 0,
                                  std::string("the server did not answer ") + expected);
    }
    return reply;
  }

  XMLTree Exchange(XMLTree request, const char* expected) {
    Send(std::move(request));
    return Receive(expected);
  }

  void UseZstd() {
    XMLTree request(X::AddElement(nullptr, P::enableCompression));
    X::AddString(request.get(), P::compressionMethod, P::methodZstd);
    Send(std::move(request));
    mCompression = CompressionMethod::Zstd;
  }

 private:
  CSSLConnection& mConnection;
  CDataCompressor mCompressor;
  CompressionMethod mCompression = CompressionMethod::None;
};

// What tells the two protocols apart: the greeting, its answer and the major version.
struct Greeting {
  const char* hello;
  const char* welcome;
  long major;
};
constexpr Greeting kStarterGreeting{P::greating, P::greatingAnswer, P::currentMajorVersion};
constexpr Greeting kIndexGreeting{KestrunProtocol::greeting, KestrunProtocol::greetingAnswer,
                                  KestrunProtocol::currentMajorVersion};

void Greet(CSSLConnection& connection, const Greeting& greeting) {
  const std::string hello = std::string(greeting.hello) + "\n";
  connection.Write(hello.data(), hello.size(), kConnectSeconds);
  std::string welcome;
  std::string version;
  connection.ReadLine(welcome, kConnectSeconds, 256);
  if (welcome != greeting.welcome) {
    throw SessionFailure{kKSReasonProtocol, 0, "the server did not answer the greeting", {}};
  }
  connection.ReadLine(version, kConnectSeconds, 256);
  char* end = nullptr;
  const long major = std::strtol(version.c_str(), &end, 10);
  if (end == version.c_str() || *end != '.') {
    throw SessionFailure{kKSReasonProtocol, 0, "no protocol version after the greeting", {}};
  }
  if (major > greeting.major) {
    throw SessionFailure{kKSReasonServerNewer, 0, "protocol version " + version, {}};
  }
  if (major < greeting.major) {
    throw SessionFailure{kKSReasonServerOlder, 0, "protocol version " + version, {}};
  }
}

// TLS, always to another machine and to this one on request, with the trust decision on
// the server's certificate; null in the clear.
std::unique_ptr<KSTrust> SecureSession(CSSLConnection& connection, StarterSession& session,
                                       const ConnectParameters& parameters, Step& step) {
  const bool remote = !CSSLConnection::IsLocalAddress(parameters.host);
  if (!remote && !parameters.useTLS) return nullptr;
  XMLTree reply = session.Exchange(XMLTree(X::AddElement(nullptr, P::startTLS)), P::startingTLS);
  bool available = false;
  if (!X::GetBool(reply.get(), nullptr, available) || !available) {
    throw SessionFailure{kKSReasonTLS, 0, "the server offers no TLS", {}};
  }
  step = Step::TLS;
  connection.StartTLS(true, 0, 0);
  auto trust = std::make_unique<KSTrust>(
      EvaluateTrust(connection.GetPeerCertificatePEM(), parameters.host, parameters.pin));
  // A server found on the local network usually has its self-signed certificate: the
  // first one seen is pinned; only a later, different one is refused.
  if (!trust->trusted && parameters.discovered && parameters.pin.empty() &&
      !trust->sha256.empty()) {
    trust->pinned = true;
    trust->trusted = true;
  }
  if (!trust->trusted) {
    const int32_t reason = trust->chainVerified ? kKSReasonNameMismatch : kKSReasonUntrusted;
    const std::string detail = trust->verification;
    throw SessionFailure{reason, 0, detail, std::move(trust)};
  }
  return trust;
}

void LogInToStarter(StarterSession& session, const ConnectParameters& parameters,
                    ConnectOutcome& outcome) {
  XMLTree infos =
      session.Exchange(XMLTree(X::AddElement(nullptr, P::getPublicInfos)), P::getPublicInfosResult);
  std::string challenge;
  X::GetConditionalString(infos.get(), P::infoChallengeKey, challenge);
  X::GetConditionalString(infos.get(), P::infoName, outcome.serverName);
  X::GetConditionalString(infos.get(), P::infoSoftwareVersion, outcome.softwareVersion);
  X::GetConditionalString(infos.get(), P::infoSoftwareBuildNumber, outcome.softwareBuild);
  X::GetConditionalInt(infos.get(), P::infoLoginType, outcome.loginKind);
  X::GetConditionalBool(infos.get(), P::infoAllowPasswordChange, outcome.allowsPasswordChange);

  XMLTree request(X::AddElement(nullptr, P::login));
  X::AddString(request.get(), P::loginUser, parameters.user);
  X::AddString(request.get(), P::loginPasswordHash, LoginAnswer(parameters.password, challenge));
  if (!parameters.localKey.empty() && CSSLConnection::IsLocalAddress(parameters.host)) {
    X::AddString(request.get(), P::loginLocalLoginKey, parameters.localKey);
  }
  // A new password is a secret: it goes only where nobody on the way can read it.
  const bool remote = !CSSLConnection::IsLocalAddress(parameters.host);
  if (!parameters.newPassword.empty() && (outcome.encrypted || !remote)) {
    X::AddString(request.get(), P::loginNewPasswordHash,
                 StoredPasswordHash(parameters.newPassword));
  }
  X::AddBool(request.get(), P::loginAdmin, parameters.administrator);
  X::AddBool(request.get(), P::loginAdminClientSupportsSHA3Passwords, true);
  if (parameters.forceAdmin) X::AddBool(request.get(), P::loginForceAdmin, true);
  XMLTree result = session.Exchange(std::move(request), P::loginResult);
  bool logged = false;
  int32_t error = 0;
  X::GetConditionalBool(result.get(), P::loginLogged, logged);
  X::GetConditionalBool(result.get(), P::loginAdmin, outcome.loggedAdmin);
  X::GetConditionalInt(result.get(), P::loginError, error);
  if (!logged) {
    SessionFailure failure{ReasonOfLoginError(error), error, "login refused", {}};
    failure.trust = std::move(outcome.trust);
    throw failure;
  }
}

// One request of the query protocol: a "KestrunQuery" holding it, and the element named
// replyName of the "KestrunQueryResult" (in reply's tree).
mxml_node_t* QueryExchange(StarterSession& session, const char* requestName, XMLTree& reply,
                           const char* replyName,
                           const std::function<void(mxml_node_t*)>& fill = nullptr) {
  XMLTree query(X::AddElement(nullptr, Q::query));
  mxml_node_t* request = X::AddElement(query.get(), requestName);
  if (fill) fill(request);
  reply = session.Exchange(std::move(query), Q::queryResult);
  mxml_node_t* answer = X::GetElement(reply.get(), replyName);
  if (!answer) {
    throw HierarchicalException(KsClassCode("KSCE"), 4, 0, 0,
                                std::string("the index did not answer ") + replyName);
  }
  return answer;
}

// An index is logged in to with its server's credentials.
void LogInToIndex(StarterSession& session, const ConnectParameters& parameters,
                  ConnectOutcome& outcome) {
  XMLTree infoReply;
  mxml_node_t* info = QueryExchange(session, Q::getIndexInfo, infoReply, Q::indexInfo);
  std::string challenge;
  X::GetConditionalString(info, Q::infoChallengeKey, challenge);
  X::GetConditionalInt(info, Q::infoLoginType, outcome.loginKind);

  XMLTree loginReply;
  mxml_node_t* result =
      QueryExchange(session, Q::login, loginReply, Q::loginResult, [&](mxml_node_t* request) {
        X::AddString(request, Q::loginUser, parameters.user);
        X::AddString(request, Q::loginPasswordHash, LoginAnswer(parameters.password, challenge));
        if (!parameters.localKey.empty() && CSSLConnection::IsLocalAddress(parameters.host)) {
          X::AddString(request, Q::loginLocalLoginKey, parameters.localKey);
        }
        X::AddBool(request, Q::loginAdmin, parameters.administrator);
      });
  bool logged = false;
  int32_t error = 0;
  X::GetConditionalBool(result, Q::loginLogged, logged);
  X::GetConditionalBool(result, Q::loginAdmin, outcome.loggedAdmin);
  X::GetConditionalInt(result, Q::error, error);
  if (!logged) {
    SessionFailure failure{ReasonOfLoginError(error), error, "login refused", {}};
    failure.trust = std::move(outcome.trust);
    throw failure;
  }
}

// Connects, greets, sets up compression and TLS and logs in, to the daemon or (index) to
// an index's query port. Throws SessionFailure.
ConnectOutcome OpenSession(CSSLConnection& connection, std::unique_ptr<StarterSession>& session,
                           const ConnectParameters& parameters, bool index) {
  Step step = Step::Connect;
  try {
    connection.SetPeer(parameters.host, parameters.port);
    connection.Connect(kConnectSeconds);
    step = Step::Greeting;
    Greet(connection, index ? kIndexGreeting : kStarterGreeting);
    // Both protocols negotiate compression and TLS with the same documents.
    session = std::make_unique<StarterSession>(connection);
    session->UseZstd();
    ConnectOutcome outcome;
    outcome.trust = SecureSession(connection, *session, parameters, step);
    outcome.encrypted = outcome.trust != nullptr;
    if (outcome.encrypted) {
      connection.GetTLSParameters(outcome.tlsNames.protocol, outcome.tlsNames.cipher,
                                  outcome.tlsNames.group);
    }
    outcome.pinnedAtFirstUse = outcome.trust && parameters.pin.empty() && outcome.trust->pinned;
    step = Step::Session;
    if (index) {
      LogInToIndex(*session, parameters, outcome);
    } else {
      LogInToStarter(*session, parameters, outcome);
    }
    return outcome;
  } catch (const HierarchicalException& failure) {
    throw SessionFailure{ReasonOfNetworkFailure(failure, step), 0, failure.what(), {}};
  }
}

// An index's liveness while connected: its information, asked again, and its status (and
// settings when asked), which an administrator's login is given.
void PollIndex(StarterSession& session, bool withSettings, XMLTree& status, XMLTree& settings) {
  XMLTree reply;
  QueryExchange(session, Q::getIndexInfo, reply, Q::indexInfo);
  auto ask = [&](const char* command, XMLTree& into) {
    XMLTree request(X::AddElement(nullptr, Q::admin));
    X::AddElement(request.get(), command);
    into = session.Exchange(std::move(request), Q::adminResult);
  };
  ask(Q::getIndexStatus, status);
  if (withSettings) ask(Q::getSettings, settings);
}

// One GetSources exchange: the indexes the login may see.
struct SourceEntry {
  int32_t id = 0;
  int32_t kind = 0;
  std::string name;
  int32_t port = 0;
  bool running = false;
};

std::vector<SourceEntry> GetSources(StarterSession& session) {
  XMLTree reply =
      session.Exchange(XMLTree(X::AddElement(nullptr, P::getSources)), P::getSourcesResult);
  if (X::GetElement(reply.get(), P::notLoggedIn)) {
    throw HierarchicalException(KsClassCode("KSCE"), 4, 0, 0, "the server forgot the login");
  }
  std::vector<SourceEntry> entries;
  for (mxml_node_t* child = X::GetFirstChildElement(reply.get()); child;
       child = X::GetNextSiblingElement(child)) {
    if (X::GetElementName(child) != P::source) continue;
    SourceEntry entry;
    X::GetConditionalInt(child, P::sourceID, entry.id);
    X::GetConditionalInt(child, P::sourceKind, entry.kind);
    X::GetConditionalString(child, P::sourceName, entry.name);
    if (entry.name.empty()) entry.name = kKSDefaultIndexName;
    X::GetConditionalBool(child, P::sourceRunning, entry.running);
    X::GetConditionalInt(child, P::sourcePort, entry.port);
    entries.push_back(entry);
  }
  return entries;
}

// Runs one request: a sub-command of a "StarterAdmin" batch on the daemon's connection, a
// command of a "KestrunAdmin" document on an index's. The reply's document (its Result
// element holds the answer), or a failure.
XMLTree RunAdminCommand(StarterSession& session, const EngineRequest& request, bool index) {
  XMLTree batch(X::AddElement(nullptr, index ? Q::admin : P::starterAdmin));
  mxml_node_t* command = X::AddElement(batch.get(), request.command.c_str());
  X::AddInt(command, P::commandTag, request.tag);
  if (request.fill) request.fill(command);
  XMLTree reply =
      session.Exchange(std::move(batch), index ? Q::adminResult : P::starterAdminResult);
  if (!index && X::GetElement(reply.get(), P::notLoggedIn)) {
    throw HierarchicalException(KsClassCode("KSCE"), 7, 0, 0, "not logged in as administrator");
  }
  return reply;
}

// Under the lock: whether a request succeeded, by its answer or else by the Result's
// Success.
bool TakeAnswer(const EngineRequest& request, mxml_node_t* result) {
  if (request.answer) return request.answer(result);
  bool succeeded = false;
  if (result) X::GetConditionalBool(result, P::success, succeeded);
  return succeeded;
}

// Under the lock: brings the server's index children in line with what GetSources said.
void UpdateChildren(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* server,
                    const std::vector<SourceEntry>& entries) {
  std::vector<EngineChange> changes;
  std::vector<KSSource*> seen;
  for (const SourceEntry& entry : entries) {
    KSSource* child = nullptr;
    for (const auto& source : center->sources) {
      if (source->parent == server && !source->removed && source->collectionID == entry.id) {
        child = source.get();
      }
    }
    if (!child) {
      auto made = std::make_unique<KSSource>();
      made->center = center;
      made->kind = kKSSourceIndex;
      made->parent = server;
      made->host = server->host;
      made->port = server->port;
      made->collectionID = entry.id;
      made->name = entry.name;
      made->running = entry.running;
      made->collection = std::make_unique<KSCollection>();
      made->collection->index = made.get();
      child = made.get();
      center->sources.push_back(std::move(made));
      child->worker = std::thread(RunSourceWorker, child);
      EngineChange change;
      change.source = child;
      change.added = true;
      changes.push_back(std::move(change));
    } else if (child->running != entry.running || child->name != entry.name) {
      child->running = entry.running;
      child->name = entry.name;
      EngineChange change;
      change.source = child;
      changes.push_back(std::move(change));
    }
    child->queryPort = entry.port > 0 && entry.port <= 65535 ? uint16_t(entry.port) : 0;
    // A running index is connected to once per server connection, and again once it
    // runs after having stopped.
    if (!entry.running) child->armedForConnect = -1;
    if (entry.running && child->queryPort != 0 && child->armedForConnect != server->connectCount &&
        child->state == kKSStateDisconnected) {
      child->armedForConnect = server->connectCount;
      child->wantConnected = true;
      child->connectionWanted = true;
      center->changed.notify_all();
    }
    seen.push_back(child);
  }
  for (const auto& source : center->sources) {
    if (source->parent != server || source->removed) continue;
    if (std::find(seen.begin(), seen.end(), source.get()) != seen.end()) continue;
    source->removed = true;
    source->running = false;
    EngineChange change;
    change.source = source.get();
    change.removed = true;
    changes.push_back(std::move(change));
  }
  const bool noIndex = entries.empty();
  if (server->noIndexShared != noIndex || !server->indexesKnown) {
    server->noIndexShared = noIndex;
    server->indexesKnown = true;
    EngineChange change;
    change.source = server;
    changes.push_back(std::move(change));
  }
  for (EngineChange& change : changes) {
    PostChange(center, lock, std::move(change));
    lock.lock();
  }
}

// Under the lock: every index of the server is seen stopped while the server is away.
void MarkChildrenUnknown(KSSearchCenter* center, std::unique_lock<std::mutex>& lock,
                         KSSource* server) {
  std::vector<KSSource*> stopped;
  for (const auto& source : center->sources) {
    if (source->parent != server) continue;
    source->wantConnected = false;
    source->connectionWanted = false;
    if (source->connection) source->connection->Close();
    if (!source->removed && source->running) {
      source->running = false;
      stopped.push_back(source.get());
    }
  }
  center->changed.notify_all();
  for (KSSource* source : stopped) {
    EngineChange change;
    change.source = source;
    PostChange(center, lock, std::move(change));
    lock.lock();
  }
}

// Under the lock: every waiting request of the source ends as failed.
void FailRequests(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* source) {
  while (!source->requests.empty()) {
    EngineRequest request = std::move(source->requests.front());
    source->requests.pop_front();
    if (request.quiet) {
      EndQuiet(center, request.tag, false);
      if (request.ended) request.ended(false);
      continue;
    }
    if (request.ended) request.ended(false);
    PostResult(center, lock,
               ResultOf(request.resultSource ? request.resultSource : source, request.tag, false));
    lock.lock();
  }
}

// Under the lock: a request's end, answered or not.
void EndRequest(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* source,
                const EngineRequest& request, bool succeeded) {
  if (request.quiet) {
    EndQuiet(center, request.tag, succeeded);
    if (request.ended) request.ended(succeeded);
    return;
  }
  if (request.ended) request.ended(succeeded);
  PostResult(
      center, lock,
      ResultOf(request.resultSource ? request.resultSource : source, request.tag, succeeded));
  lock.lock();
}

// The connection thread of one server source. Its methods are called with the search
// center's lock held and let it go only around the network.
class SourceWorker {
 public:
  explicit SourceWorker(KSSource* source)
      : mSource(source), mCenter(source->center), mLock(mCenter->mutex) {}

  void Run() {
    while (!mCenter->quitting) {
      DeliverDue(mCenter, mLock);
      if (mCenter->quitting) break;
      if (mSource->state == kKSStateConnected) {
        ServeConnected();
      } else if (mSource->connectionWanted) {
        Connect();
      } else {
        FailRequests(mCenter, mLock, mSource);
        if (!mCenter->quitting && !mCenter->notifyDue && !mCenter->idleDue) {
          mCenter->changed.wait(mLock);
        }
      }
    }
    mSource->connection = nullptr;
    mLock.unlock();
    mSession.reset();
    mConnection.reset();
  }

 private:
  // Ends the connection without the lock (a Close from the main thread may be waiting
  // for it).
  void CloseConnection() {
    mSource->connection = nullptr;
    mLock.unlock();
    mSession.reset();
    mConnection.reset();
    mLock.lock();
  }

  void Post(EngineChange change) {
    PostChange(mCenter, mLock, std::move(change));
    mLock.lock();
  }

  bool IsIndex() const { return mSource->kind == kKSSourceIndex; }

  // An index is reached on its query port with its server's credentials, TLS choice and
  // pin.
  ConnectParameters TakeParameters() {
    const KSSource* server = IsIndex() ? mSource->parent : mSource;
    ConnectParameters parameters;
    parameters.host = server->host;
    parameters.port = IsIndex() ? mSource->queryPort : server->port;
    parameters.pinPort = server->port;
    parameters.local = server->local && !IsIndex();
    parameters.useTLS = server->useTLS;
    parameters.discovered = server->discovered;
    parameters.administrator = server->administrator && mCenter->administration;
    parameters.forceAdmin = mSource->forceAdmin;
    parameters.user = server->user;
    parameters.password = server->password;
    if (!IsIndex()) parameters.newPassword = server->newPassword;
    parameters.viaLocalStarter = server->local;
    parameters.loginPort = LoginPort(server);
    parameters.rememberLogin = !IsIndex() && server->remembered.wanted;
    mSource->forceAdmin = false;
    mSource->connectionWanted = false;
    return parameters;
  }

  // Without the lock: the session from the greeting to the login; null on failure.
  std::unique_ptr<ConnectOutcome> Open(ConnectParameters& parameters, SessionFailure& failure) {
    if (parameters.local) {
      int32_t pid = 0;
      if (!ReadLocalStarter(parameters.port, pid)) {
        failure = SessionFailure{kKSReasonConnect, 0, "this user's daemon is not running", {}};
        return nullptr;
      }
      parameters.localKey = ReadLocalLoginKey(pid);
    } else if (parameters.viaLocalStarter) {
      uint16_t daemonPort = 0;
      int32_t pid = 0;
      if (ReadLocalStarter(daemonPort, pid)) parameters.localKey = ReadLocalLoginKey(pid);
    }
    // A server given no login may have one remembered.
    if (!IsIndex() && parameters.localKey.empty() && parameters.user.empty() &&
        parameters.password.empty()) {
      parameters.recalledLogin = RecallLoginOf(mCenter, parameters.host, parameters.loginPort,
                                               parameters.user, parameters.password);
    }
    {
      std::lock_guard<std::mutex> pins(mCenter->mutex);
      const uint16_t pinPort = parameters.local ? parameters.port : parameters.pinPort;
      const auto pin = mCenter->pins.find(PinKey(parameters.host, pinPort));
      if (pin != mCenter->pins.end()) parameters.pin = pin->second;
    }
    try {
      return std::make_unique<ConnectOutcome>(
          OpenSession(*mConnection, mSession, parameters, IsIndex()));
    } catch (SessionFailure& caught) {
      failure = std::move(caught);
      return nullptr;
    }
  }

  void Connect() {
    ConnectParameters parameters = TakeParameters();
    mSource->state = kKSStateConnecting;
    mConnection = std::make_unique<CSSLConnection>();
    mSource->connection = mConnection.get();
    mLock.unlock();
    SessionFailure failure;
    std::unique_ptr<ConnectOutcome> outcome = Open(parameters, failure);
    if (outcome && parameters.rememberLogin && !parameters.recalledLogin &&
        !(parameters.user.empty() && parameters.password.empty())) {
      RememberLoginOf(mCenter, parameters.host, parameters.loginPort, parameters.user,
                      parameters.password);
    }
    mLock.lock();
    // A remembered login serves the server's indexes too.
    if (parameters.recalledLogin && mSource->user.empty() && mSource->password.empty()) {
      mSource->user = parameters.user;
      mSource->password = parameters.password;
      mSource->remembered.fromStore = true;
    }
    if (parameters.local) mSource->port = parameters.port;
    if (mCenter->quitting) return;
    if (outcome) {
      Connected(parameters, *outcome);
    } else {
      Failed(failure);
    }
  }

  void Failed(SessionFailure& failure) {
    // A disconnection asked for while connecting closed the connection under the session.
    if (!mSource->wantConnected && !IsIndex()) {
      failure = SessionFailure{kKSReasonUserRequest, 0, "disconnected on request", {}};
    }
    mSource->error = failure.error;
    mSource->trust =
        failure.trust ? std::make_unique<KSTrust>(*failure.trust) : std::unique_ptr<KSTrust>();
    mSource->trusted = false;
    CloseConnection();
    mSource->state = kKSStateDisconnected;
    mSource->reason = failure.reason;
    mSource->wantConnected = false;
    FailRequests(mCenter, mLock, mSource);
    if (mCenter->quitting) return;
    Log(mCenter, "connection to " + mSource->host + ":" + std::to_string(mSource->port) +
                     " failed, reason " + std::to_string(failure.reason) + ": " + failure.detail);
    EngineChange change;
    change.source = mSource;
    change.reason = failure.reason;
    change.error = failure.error;
    change.trust = std::move(failure.trust);
    change.detail = failure.detail;
    change.number = mSource->connectCount;
    Post(std::move(change));
  }

  void Connected(const ConnectParameters& parameters, ConnectOutcome& outcome) {
    mSource->state = kKSStateConnected;
    mSource->reason = kKSReasonNone;
    mSource->error = kKSErrorNone;
    if (!IsIndex()) mSource->running = true;
    mSource->connectCount += 1;
    mSource->loginKind = outcome.loginKind;
    mSource->allowsPasswordChange = outcome.allowsPasswordChange;
    mSource->encrypted = outcome.encrypted;
    mSource->tlsNames = outcome.tlsNames;
    mSource->trusted = outcome.trust && outcome.trust->trusted;
    if (outcome.pinnedAtFirstUse) {
      const KSSource* server = IsIndex() ? mSource->parent : mSource;
      mCenter->pins[PinKey(server->host, server->port)] = outcome.trust->sha256;
      mCenter->settingsChanged = true;
    }
    mSource->trust = std::move(outcome.trust);
    mSource->loggedAdmin = outcome.loggedAdmin;
    mSource->loggedUser = parameters.user;
    if (!outcome.serverName.empty() && !mSource->local && !IsIndex()) {
      mSource->name = outcome.serverName;
    }
    if (!IsIndex()) mSource->newPassword.clear();
    if (!IsIndex() && mSource->settings) {
      mSource->settings->softwareVersion = outcome.softwareVersion;
      mSource->settings->softwareBuild = outcome.softwareBuild;
    }
    EngineChange change;
    change.source = mSource;
    change.serverName = outcome.serverName;
    change.number = mSource->connectCount;
    Post(std::move(change));
    mNextPoll = std::chrono::steady_clock::now();
  }

  // The connection ends; reason says why.
  void Drop(int32_t reason, const std::string& detail) {
    // A server closed by KSConnectSource (s, 0, x) went on request, whatever the read saw.
    if (!mSource->wantConnected && !IsIndex()) reason = kKSReasonUserRequest;
    CloseConnection();
    mSource->state = kKSStateDisconnected;
    mSource->reason = reason;
    mSource->encrypted = false;
    mSource->tlsNames = SourceTLSNames();
    mSource->loggedAdmin = false;
    mSource->indexesKnown = false;
    FailRequests(mCenter, mLock, mSource);
    if (!IsIndex()) {
      MarkChildrenUnknown(mCenter, mLock, mSource);
      ServerPolled(mCenter, mSource, false);
    }
    if (mCenter->quitting) return;
    EngineChange change;
    change.source = mSource;
    change.reason = reason;
    change.detail = detail;
    change.number = mSource->connectCount;
    Post(std::move(change));
  }

  void ServeConnected() {
    if (IsIndex() && !mSource->wantConnected) {
      // Its server went, or it stopped.
      Drop(kKSReasonClosed, "the index's server connection ended");
    } else if (!mSource->wantConnected || mSource->connectionWanted) {
      // A new connection on request (a forced login) replaces this one.
      Drop(kKSReasonUserRequest, "disconnected on request");
    } else if (!mSource->requests.empty()) {
      CarryRequest();
    } else if (std::chrono::steady_clock::now() >= mNextPoll) {
      Poll();
    } else if (!mCenter->notifyDue && !mCenter->idleDue) {
      mCenter->changed.wait_until(mLock, mNextPoll);
    }
  }

  void CarryRequest() {
    EngineRequest request = std::move(mSource->requests.front());
    mSource->requests.pop_front();
    mLock.unlock();
    XMLTree reply;
    bool lost = false;
    std::string detail;
    try {
      if (request.noReply) {
        XMLTree batch(X::AddElement(nullptr, IsIndex() ? Q::admin : P::starterAdmin));
        X::AddElement(batch.get(), request.command.c_str());
        mSession->Send(std::move(batch));
      } else {
        reply = RunAdminCommand(*mSession, request, IsIndex());
      }
    } catch (...) {
      lost = true;
      detail = CurrentHierarchicalException().what();
    }
    mLock.lock();
    const bool succeeded =
        !lost && (request.noReply || TakeAnswer(request, X::GetElement(reply.get(), P::result)));
    EndRequest(mCenter, mLock, mSource, request, succeeded);
    if (lost) {
      Drop(kKSReasonClosed, detail);
    } else if (request.noReply) {
      // The peer ends the connection itself: it went on request.
      Drop(kKSReasonUserRequest, "stopped on request");
    }
  }

  void Poll() {
    const bool withSettings = IsIndex() && IndexPollWantsSettings(mSource);
    mLock.unlock();
    std::vector<SourceEntry> entries;
    XMLTree status, settings;
    bool lost = false;
    std::string detail;
    try {
      if (IsIndex()) {
        PollIndex(*mSession, withSettings, status, settings);
      } else {
        entries = GetSources(*mSession);
      }
    } catch (...) {
      lost = true;
      detail = CurrentHierarchicalException().what();
    }
    mLock.lock();
    // Once release has begun no source may be added: it joins the threads it sees.
    if (mCenter->quitting) return;
    mNextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMilliseconds);
    if (lost) {
      Drop(kKSReasonClosed, detail);
    } else if (!IsIndex()) {
      UpdateChildren(mCenter, mLock, mSource, entries);
      ServerPolled(mCenter, mSource, true);
    } else {
      auto inResult = [](const XMLTree& reply, const char* name) -> mxml_node_t* {
        mxml_node_t* result = reply ? X::GetElement(reply.get(), Q::result) : nullptr;
        return result ? X::GetElement(result, name) : nullptr;
      };
      KeepIndexPoll(mCenter, mSource, inResult(status, Q::indexStatus),
                    inResult(settings, Q::indexSettings));
    }
  }

  KSSource* mSource;
  KSSearchCenter* mCenter;
  std::unique_lock<std::mutex> mLock;
  std::unique_ptr<CSSLConnection> mConnection;
  std::unique_ptr<StarterSession> mSession;
  std::chrono::steady_clock::time_point mNextPoll = std::chrono::steady_clock::now();
};

}  // namespace

void RunSourceWorker(KSSource* source) { SourceWorker(source).Run(); }

}  // namespace client_engine
