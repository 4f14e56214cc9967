// Query requests served on the indexer thread: the dispatch by request name with the login
// gate, the index information with the connection's login challenge, and the login itself
// with the back-off after failed attempts.
//
// Every reply goes to its connection only while the query listener confirms that the
// connection still exists: a receiver pointer is never followed before that check, since
// the connection may have ended (and its receiver been freed) while the request waited in
// the action queue.
//
// "Search" is read here and served by DoSearch (QuerySearch.cpp), the suggestions by
// Suggestions.cpp. Document data, excerpts and contents are not served by this indexer yet:
// those requests are answered with the "not available" error, never with a made-up result,
// so that a client can tell an empty result from a missing service.
//
// Threads: the indexer thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "foundation/LoginBackoff.h"
#include "foundation/StarterSettings.h"
#include "indexer/Indexer.h"
#include "indexer/query/QueryListener.h"
#include "indexer/query/QueryProtocol.h"
#include "indexer/query/QueryReceiver.h"
#include "indexer/query/QueryRequests.h"
#include "net/CSSLConnection.h"
#include "runtime/Base64.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/CRandom.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;

constexpr size_t kChallengeBytes = 8;

// Requests that need the index, each with the element its reply is named by.
struct CatalogueEntry {
  const char* request;
  const char* reply;
};
constexpr CatalogueEntry kIndexRequests[] = {
    {Q::search, Q::foundDocuments},
    {Q::getDocData, Q::documentsData},
    {Q::getDocExcerpt, Q::documentsExcerpt},
    {Q::getDocMultipleExcerpts, Q::documentsMultipleExcerpts},
    {Q::getDocSpotlightAttributes, Q::documentsSpotlightAttributes},
    {Q::getDocContent, Q::documentContent},
    {Q::getMultipleDocsContent, Q::multipleDocumentsContent},
    {Q::getPartialWordSuggestions, Q::partialWordSuggestions},
    {Q::getQuerySuggestion, Q::querySuggestion},
};

// A standalone reply root with a new, empty reply element of that name under it; the
// element is returned in reply.
XMLTree NewReply(const char* replyName, mxml_node_t*& reply) {
  XMLTree root(X::AddElement(nullptr, Q::queryResult));
  reply = X::AddElement(root.get(), replyName);
  return root;
}

// Puts root on the live receiver's reply pipe (call under WithLiveReceiver). A pipe that
// has been aborted belongs to a connection on its way out: the reply is dropped, which is
// what happens to any reply for an ended connection.
void PutReply(KestrunCommandReceiver* receiver, XMLTree root) {
  try {
    receiver->GetResultPipe()->Put(std::move(root));
  } catch (...) {
    // Whatever the put failed on (the aborted pipe, no memory for the reply's text), the
    // reply is lost as one for an ended connection is; the request was served.
  }
}

// The reply of a request that is not served: its reply element with the request's tag
// and an error.
XMLTree ErrorReply(const char* replyName, int32_t tag, int32_t error, const char* description) {
  mxml_node_t* reply = nullptr;
  XMLTree root = NewReply(replyName, reply);
  X::AddInt(reply, Q::tag, tag);
  X::AddInt(reply, Q::error, error);
  X::AddString(reply, Q::errorDescription, description);
  return root;
}

int32_t ClampToInt32(int64_t value) {
  return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

bool KsWithLiveReceiver(Indexer& indexer, KestrunCommandReceiver* receiver, uint64_t serial,
                        const std::function<void()>& work) {
  if (receiver == nullptr) return false;
  StMutexLocker slot(&indexer.mQueryListenerMutex);
  if (indexer.mQueryListener == nullptr) return false;
  StMutexLocker list(nullptr);
  if (!indexer.mQueryListener->LockAndCheckConnectionThread(list, receiver)) return false;
  // Another connection at an ended one's address is not the one that asked.
  if (!KestrunCommandReceiver::IsConnection(receiver, serial)) return false;
  work();
  return true;
}

QueryLoginOutcome KsDecideQueryLogin(StarterSettings& settings, const QueryLoginRequest& request,
                                     const std::string& challenge,
                                     const std::string& indexerLoginKey,
                                     const std::string& indexPath, bool local) {
  bool verified = false;
  bool adminGranted = false;
  bool logged = false;
  if (!challenge.empty()) {
    // The query protocol changes no password: no new hash is passed.
    settings.VerifyLoginForSource(request.user, request.passwordHash, std::string(), challenge,
                                  request.localLoginKey, indexerLoginKey, indexPath, local,
                                  request.admin, verified, adminGranted, logged);
  }

  QueryLoginOutcome outcome;
  outcome.verified = verified;
  if (logged) {
    if (request.admin && !adminGranted) {
      outcome.error = Q::loginErrorAdminRefused;
    } else {
      outcome.logged = true;
      outcome.admin = request.admin;
      outcome.error = Q::loginErrorNone;
    }
  } else if (verified) {
    outcome.error = Q::loginErrorNotAllowed;
  } else if (!request.user.empty() || !request.passwordHash.empty()) {
    outcome.error = Q::loginErrorBadCredentials;
  } else {
    outcome.error = Q::loginErrorNoCredentials;
  }
  return outcome;
}

int32_t Indexer::LoginType() {
  if (mServerSettings.HasUsersDefinedForSource(mIndexPath) ||
      mServerSettings.HasAdminUsersDefined()) {
    return Q::loginTypeUsers;
  }
  if (mServerSettings.HasAnonymousLoginForSource(mIndexPath)) return Q::loginTypeAnonymous;
  return Q::loginTypeNone;
}

void Indexer::HandleQuery(IndexerAction::Action& action, std::string& name, bool& continueFlag) {
  continueFlag = false;
  const std::string_view request = X::GetElementName(action.node.get());
  name = "kActionQuery ";
  name += request;
  int32_t tag = 0;
  X::GetInt(action.node.get(), Q::tag, tag);

  if (request == Q::getIndexInfo) {
    GetIndexInfo(tag, action.receiver, action.receiverSerial);
    continueFlag = true;
    return;
  }
  if (request == Q::login) {
    Login(tag, action);
    continueFlag = true;
    return;
  }

  const CatalogueEntry* entry = nullptr;
  for (const CatalogueEntry& candidate : kIndexRequests) {
    if (request == candidate.request) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return;  // not a request of this protocol: nothing is answered

  // The gate: an index that asks for no login serves everybody; otherwise the connection
  // must have logged in. The flag is read under the listener's check: the receiver may be
  // gone already, and then nobody is left to answer.
  bool loggedIn = false;
  KestrunCommandReceiver* receiver = action.receiver;
  const uint64_t serial = action.receiverSerial;
  std::shared_ptr<KestrunSearchControl> searchControl;
  if (!KsWithLiveReceiver(*this, receiver, serial, [&] {
        loggedIn = receiver->IsLoggedIn();
        searchControl = receiver->SearchControl();
      })) {
    return;
  }
  if (!loggedIn && LoginType() != Q::loginTypeNone) {
    SendReply(receiver,
              ErrorReply(entry->reply, tag, Q::errorLoginRequired, Q::errorLoginRequiredText),
              serial);
    return;
  }

  if (request == Q::search) {
    mxml_node_t* element = action.node.get();
    std::vector<Query> queries;
    std::vector<Filter> filters;
    GetQuery(element, queries);
    GetFilter(element, filters);
    std::string pathRestriction;
    int32_t maxResults = 0;
    bool orOperator = false;
    X::GetConditionalString(element, Q::searchFilterByPath, pathRestriction);
    X::GetConditionalInt(element, Q::searchMaxResults, maxResults);
    X::GetConditionalBool(element, Q::searchOrOperator, orOperator);
    // The time-out is the asking connection's: it holds for this search and its later ones,
    // never for another client's.
    double timeout = 0;
    if (X::GetFloat(element, Q::searchTimeout, timeout)) searchControl->timeoutSeconds = timeout;
    // A search without any query has nothing to look for and is not answered.
    if (queries.empty()) return;
    DoSearch(tag, queries, orOperator, filters, pathRestriction, maxResults, receiver, serial);
    return;
  }
  // The document requests and the suggestions read their own fields and answer by
  // themselves; each answers true for a request it serves.
  mxml_node_t* element = action.node.get();
  if (ServeDocumentRequest(request, element, tag, receiver, serial)) return;
  if (ServeDocumentContentRequest(request, element, tag, receiver, serial)) return;
  if (ServeSuggestionRequest(request, element, tag, receiver, serial)) return;
  SendReply(receiver, ErrorReply(entry->reply, tag, Q::errorNotAvailable, Q::errorNotAvailableText),
            serial);
}

void Indexer::GetIndexInfo(int32_t tag, KestrunCommandReceiver* receiver, uint64_t serial) {
  if (receiver == nullptr) return;

  KestrunStatistics statistics;
  if (mEngine) mEngine->GetStatistics(statistics);

  mxml_node_t* info = nullptr;
  XMLTree root = NewReply(Q::indexInfo, info);
  X::AddInt(info, Q::tag, tag);
  X::AddInt(info, Q::infoID, mSourceID);
  X::AddBool(info, Q::infoStoreContents, mSettings.StoreContents);
  X::AddBool(info, Q::infoStoreRawFiles, mSettings.StoreRawFiles);
  X::AddInt(info, Q::infoNumberOfIndexedFiles,
            ClampToInt32(statistics.documents - statistics.obsoleteDocuments));
  X::AddInt(info, Q::infoIndexMajorVersion, ClampToInt32(int64_t(mIndexVersionMajor)));
  X::AddInt(info, Q::infoIndexMinorVersion, ClampToInt32(int64_t(mIndexVersionMinor)));
  X::AddString(info, Q::infoPathType, Q::pathTypePosix);

  // The answer follows the settings file as it is now, not as it was at launch.
  mServerSettings.ReadStarterSettings(true, true, StarterSettings::CheckOnly);
  PublishTLSMaterial();
  if (const StarterSettings::Source* source = mServerSettings.SearchSourceWithPath(mIndexPath)) {
    X::AddString(info, Q::infoSharedRoot, source->SharedRoot);
    X::AddString(info, Q::infoSharedVolumeName, source->SharedVolumeName);
    X::AddString(info, Q::infoSharedVolumeURL, source->SharedVolumeURL);
  }
  X::AddInt(info, Q::infoLoginType, LoginType());
  mxml_node_t* challengeElement = X::AddString(info, Q::infoChallengeKey, std::string());

  // The challenge is made for the connection, so only while the connection is known to
  // exist; a connection keeps it until a login uses it up. When the connection has ended,
  // the reply is freed unsent.
  KsWithLiveReceiver(*this, receiver, serial, [&] {
    std::string& challenge = receiver->ChallengeKey();
    if (challenge.empty()) challenge = KsBase64Encode(CRandom::Bytes(kChallengeBytes));
    X::SetString(challengeElement, nullptr, challenge);
    PutReply(receiver, std::move(root));
  });
}

void Indexer::Login(int32_t tag, IndexerAction::Action& action) {
  KestrunCommandReceiver* receiver = action.receiver;
  if (receiver == nullptr) return;

  // A change of the settings takes effect at the next login. The file is read before the
  // connection is checked, so that reading it never holds up the listener's list.
  mServerSettings.ReadStarterSettings(true, true, StarterSettings::CheckOnly);
  PublishTLSMaterial();
  {
    StMutexLocker slot(&mQueryListenerMutex);
    if (mQueryListener) mQueryListener->SetAcceptRemoteConnections(AcceptsRemoteConnections());
  }

  QueryLoginRequest request;
  X::GetConditionalString(action.node.get(), Q::loginUser, request.user);
  X::GetConditionalString(action.node.get(), Q::loginPasswordHash, request.passwordHash);
  X::GetConditionalString(action.node.get(), Q::loginLocalLoginKey, request.localLoginKey);
  X::GetConditionalBool(action.node.get(), Q::loginAdmin, request.admin);

  KsWithLiveReceiver(*this, receiver, action.receiverSerial, [&] {
    // A challenge proves one login only, right or wrong: a captured answer can never be
    // replayed, and each guess needs a fresh "GetIndexInfo".
    const std::string challenge = receiver->ChallengeKey();
    receiver->ChallengeKey().clear();

    std::string host;
    uint16_t port = 0;
    try {
      receiver->GetConnection()->GetPeerAddress(host, port);
    } catch (...) {
      // Whatever the lookup failed on, no peer address is known: such logins share one
      // record.
      host.clear();
    }

    QueryLoginOutcome outcome;
    {
      const int64_t now = mQueryLoginClock ? mQueryLoginClock() : CDateTime::CurrentSeconds();
      LoginBackoff::Attempt& record = mQueryLoginBackoff.FindOrAdd(host, request.user, now);
      if (LoginBackoff::DelayRunning(record, now)) {
        outcome.error = Q::loginErrorDelayed;
      } else {
        outcome = KsDecideQueryLogin(mServerSettings, request, challenge, mLocalLoginKey,
                                     mIndexPath, receiver->IsLocal());
        if (outcome.verified) {
          LoginBackoff::NoteSuccess(record);
        } else if (!request.user.empty() || !request.passwordHash.empty()) {
          // The empty probe proves nothing and tries nothing; every other miss counts,
          // anonymous guesses as much as named ones.
          // Limited like every line a peer causes before it logs in: guesses under
          // ever new names escape the back-off's delay.
          if (mLog) {
            mLog->PeerTimedLog("failed login for user=\"%s\" from host %s\n",
                               LoginBackoff::EscapeForLog(record.user).c_str(),
                               LoginBackoff::EscapeForLog(host).c_str());
          }
          LoginBackoff::NoteFailure(record, now);
        }
      }
    }
    receiver->SetLogin(outcome.logged, outcome.admin);

    mxml_node_t* result = nullptr;
    XMLTree root = NewReply(Q::loginResult, result);
    X::AddInt(result, Q::tag, tag);
    X::AddBool(result, Q::loginLogged, outcome.logged);
    X::AddBool(result, Q::loginAdmin, outcome.admin);
    if (outcome.logged && outcome.admin) {
      X::AddInt(result, Q::loginAdminMajorVersion, Q::adminMajorVersion);
      X::AddInt(result, Q::loginAdminMinorVersion, Q::adminMinorVersion);
    }
    X::AddInt(result, Q::error, outcome.error);
    PutReply(receiver, std::move(root));
  });
}
