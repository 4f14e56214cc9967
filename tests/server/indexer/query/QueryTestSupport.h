// Support for the query request tests: a server with chosen users and sources, password
// hashes and challenge answers computed the way clients compute them, and one-request
// exchanges over a real connection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SharedSecrets.h"
#include "foundation/StarterSettings.h"
#include "indexer/query/QueryRequests.h"
#include "net/CSSLConnection.h"
#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"
#include "xml/XMLHelper.h"

namespace query_test {

using namespace query_fixture;
namespace Q = KestrunQueryProtocol;

// The stored form of a password, as the settings keep it.
inline std::string StoredHash(const std::string& password) {
  std::string out;
  CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true, out);
  return out;
}

// A client's answer to a challenge for a stored hash.
inline std::string AnswerFor(const std::string& stored, const std::string& challenge) {
  std::string out;
  CSSLConnection::CryptographicHashSHA3_512(stored + challenge, true, out);
  return out;
}

inline StarterSettings::User MakeUser(int32_t uid, const std::string& name,
                                      const std::string& password, bool admin = false) {
  StarterSettings::User user;
  user.UID = uid;
  user.Name = name;
  user.PasswordHashSHA3_512 = StoredHash(password);
  user.Admin = admin;
  return user;
}

// The index's own source in a store the fixture is about to write.
inline StarterSettings::Source& IndexSource(StarterSettings& settings) {
  StarterSettings::Source* source = settings.SearchSourceWithID(kSourceID);
  if (source == nullptr) throw std::runtime_error("the fixture wrote no source for the index");
  return *source;
}

// Fills settings and writes them where the server reads them (the test's environment is
// the server's), as the daemon would after an administrator's change.
inline void RewriteSettings(const std::string& indexPath,
                            const std::function<void(StarterSettings&)>& fill) {
  StarterSettings written;
  StarterSettings::Source source;
  source.ID = kSourceID;
  source.Kind = 1;
  source.Name = "Test";
  source.Path = indexPath;
  written.Sources.push_back(source);
  fill(written);
  written.WriteStarterSettings(true, false);
}

// One reply: the root as received and the reply element under it.
struct Reply {
  XMLTree root;
  mxml_node_t* element = nullptr;
  std::string Name() const { return std::string(X::GetElementName(element)); }
};

inline Reply ReceiveReply(QueryClient& client) {
  Reply reply;
  reply.root = client.Receive();
  EXPECT_EQ(X::GetElementName(reply.root.get()), Q::queryResult);
  reply.element = X::GetFirstChildElement(reply.root.get());
  EXPECT_NE(reply.element, nullptr) << "an empty reply document";
  return reply;
}

// Sends one "KestrunQuery" holding request (taken) and returns the next reply.
inline Reply Ask(QueryClient& client, mxml_node_t* request) {
  mxml_node_t* document = X::AddElement(nullptr, Q::query);
  X::AdoptElement(document, request);
  client.Send(document);
  return ReceiveReply(client);
}

inline mxml_node_t* Element(const char* name, int32_t tag = -1) {
  mxml_node_t* element = X::AddElement(nullptr, name);
  if (tag >= 0) X::AddInt(element, Q::tag, tag);
  return element;
}

inline std::string Challenge(QueryClient& client) {
  Reply info = Ask(client, Element(Q::getIndexInfo));
  EXPECT_EQ(info.Name(), Q::indexInfo);
  return Text(info.element, Q::infoChallengeKey);
}

struct LoginFields {
  LoginFields(std::string user = "", std::string passwordHash = "", bool admin = false,
              std::string localLoginKey = "")
      : user(std::move(user)),
        passwordHash(std::move(passwordHash)),
        admin(admin),
        localLoginKey(std::move(localLoginKey)) {}
  std::string user;
  std::string passwordHash;
  bool admin;
  std::string localLoginKey;
};

inline Reply Login(QueryClient& client, const LoginFields& fields, int32_t tag = -1) {
  mxml_node_t* request = Element(Q::login, tag);
  X::AddString(request, Q::loginUser, fields.user);
  X::AddString(request, Q::loginPasswordHash, fields.passwordHash);
  if (!fields.localLoginKey.empty()) {
    X::AddString(request, Q::loginLocalLoginKey, fields.localLoginKey);
  }
  X::AddBool(request, Q::loginAdmin, fields.admin);
  Reply reply = Ask(client, request);
  EXPECT_EQ(reply.Name(), Q::loginResult);
  return reply;
}

// A fresh challenge, then a login of user with the answer for password over it.
inline Reply LoginWithPassword(QueryClient& client, const std::string& user,
                               const std::string& password, bool admin = false) {
  const std::string challenge = Challenge(client);
  return Login(client, {user, AnswerFor(StoredHash(password), challenge), admin});
}

// A search request the index could serve: one query.
inline mxml_node_t* SearchRequest(int32_t tag) {
  mxml_node_t* search = Element(Q::search, tag);
  mxml_node_t* query = X::AddElement(search, Q::searchQuery);
  X::AddString(query, "Text", "report");
  return search;
}

// Servers built per case, each with its own back-off records and clock.
class QueryServerTest : public ::testing::Test {
 protected:
  QueryIndexer& StartServer(QueryIndexer::Options options = {}) {
    auto before = options.beforeStart;
    options.beforeStart = [this, before](Indexer& indexer) {
      if (mControlClock) indexer.mQueryLoginClock = [this] { return mNow.load(); };
      if (before) before(indexer);
    };
    mServer = std::make_unique<QueryIndexer>(std::move(options));
    return *mServer;
  }
  QueryIndexer& StartServer(const std::function<void(StarterSettings&)>& fill,
                            bool acceptRemote = false) {
    QueryIndexer::Options options;
    options.fillSettings = fill;
    options.acceptRemote = acceptRemote;
    return StartServer(std::move(options));
  }
  void StopServer() {
    if (!mServer) return;
    mServer->Stop();
    mServer.reset();
  }
  void TearDown() override { StopServer(); }

  // The login flags the server holds for the one open connection.
  std::pair<bool, bool> ServerFlags() {
    std::pair<bool, bool> flags{false, false};
    int seen = 0;
    mServer->ForEachReceiver([&](KestrunCommandReceiver& receiver) {
      flags = {receiver.IsLoggedIn(), receiver.IsAdministrator()};
      ++seen;
    });
    EXPECT_EQ(seen, 1);
    return flags;
  }

  bool mControlClock = false;
  std::atomic<int64_t> mNow{1000000};
  std::unique_ptr<QueryIndexer> mServer;
};

}  // namespace query_test
