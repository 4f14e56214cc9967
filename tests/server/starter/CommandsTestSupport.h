// Test support of the administration command tests: a Starter in a private home,
// connection objects without a peer whose handlers the test calls directly, and a session
// over loopback served by a real StarterServer thread (no listener, no greeting), which
// logs in as a client does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "net/CSSLConnection.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "server/starter/StarterHome.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace commands_test {

namespace X = XMLHelper;
namespace P = StarterProtocol;

// The child elements of node as (name, text) pairs; an element with element children
// shows "<...>" as its text.
inline std::vector<std::pair<std::string, std::string>> Children(mxml_node_t* node) {
  std::vector<std::pair<std::string, std::string>> out;
  for (mxml_node_t* child = X::GetFirstChildElement(node); child != nullptr;
       child = X::GetNextSiblingElement(child)) {
    std::string text;
    if (X::GetFirstChildElement(child) != nullptr) {
      text = "<...>";
    } else {
      X::GetString(child, nullptr, text);
    }
    out.emplace_back(std::string(X::GetElementName(child)), text);
  }
  return out;
}

inline std::vector<std::string> ChildNames(mxml_node_t* node) {
  std::vector<std::string> names;
  for (const auto& child : Children(node)) names.push_back(child.first);
  return names;
}

// The (name, text) pairs of standalone items.
inline std::vector<std::pair<std::string, std::string>> Items(const std::vector<XMLTree>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const XMLTree& item : items) {
    std::string text;
    X::GetString(item.get(), nullptr, text);
    out.emplace_back(std::string(X::GetElementName(item.get())), text);
  }
  return out;
}

// A stored password hash; any salt will do, the server compares hashes only.
inline std::string SaltedHash(const std::string& password) {
  std::string hash;
  CSSLConnection::CryptographicHashSHA3_512(password, std::string("test salt"), true, hash);
  return hash;
}

// The answer a client gives for a stored hash and a challenge.
inline std::string LoginAnswer(const std::string& storedHash, const std::string& challenge) {
  std::string answer;
  CSSLConnection::CryptographicHashSHA3_512(storedHash + challenge, true, answer);
  return answer;
}

// Connection threads of the tests register in this list. It is never freed: a thread
// still locks the mutex after it has left the list.
inline std::vector<CThread*>& ConnectionList() {
  static auto* list = new std::vector<CThread*>();
  return *list;
}
inline CMutex& ConnectionListMutex() {
  static auto* mutex = new CMutex();
  return *mutex;
}

// A connection object that never runs: not logged in, not local, not under TLS. The test
// calls its handlers directly. It registers in a list of its own: deleting a thread object
// that never ran does not take it out of its list, and the logins of the sessions walk
// theirs.
class IdleConnection {
 public:
  explicit IdleConnection(Starter& starter)
      : mServer(
            std::make_unique<StarterServer>(&mList, &mListMutex, &starter, new CSSLConnection())) {}
  StarterServer* get() const { return mServer.get(); }
  StarterServer* operator->() const { return mServer.get(); }

 private:
  std::vector<CThread*> mList;
  CMutex mListMutex;
  std::unique_ptr<StarterServer> mServer;  // last: goes before the list and its mutex
};

// One administration connection over loopback, served by a StarterServer thread. The
// Starter must outlive the session.
class Session {
 public:
  static constexpr int kSeconds = 60;  // an upper bound only: sanitizers slow everything

  explicit Session(Starter& starter) {
    CSSLConnection listener;
    const uint16_t port = listener.Listen(false, 0, 0, 1);
    mClient = std::make_unique<CSSLConnection>();
    mClient->SetPeer("127.0.0.1", port);
    mClient->Connect(kSeconds);
    CSSLConnection* accepted = listener.Accept();
    if (accepted == nullptr) throw std::runtime_error("no connection accepted");
    mServer = new StarterServer(&ConnectionList(), &ConnectionListMutex(), &starter, accepted);
    mServer->Start();
  }

  ~Session() {
    mClient->Close();
    // The thread is done with the Starter once it has left the list.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        StMutexLocker locker(&ConnectionListMutex());
        const auto& list = ConnectionList();
        if (std::find(list.begin(), list.end(), static_cast<CThread*>(mServer)) == list.end()) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the connection thread did not end";
    std::abort();  // it would go on using a Starter that is about to go
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the request (taken) and waits for the reply; null when the daemon ended the
  // connection instead of answering.
  XMLTree Exchange(mxml_node_t* request) {
    X::SendXMLToConnection(mClient.get(), kSeconds, CompressionMethod::None, nullptr, true, request,
                           nullptr);
    try {
      std::string line;
      mClient->ReadLine(line, kSeconds, X::kMaxHeaderLineLength);
      return XMLTree(X::ReceiveXMLFromConnection(mClient.get(), kSeconds, line, nullptr));
    } catch (const HierarchicalException& failure) {
      if (failure.GetLevelCount() > 0 && failure.First().classCode == KsClassCode("NetC")) {
        return XMLTree();
      }
      throw;
    }
  }

  // Logs in; an empty user with a source's anonymous hash logs in anonymously.
  bool Login(const std::string& user, const std::string& storedHash, bool admin) {
    XMLTree infos = Exchange(X::AddElement(nullptr, P::getPublicInfos));
    std::string challenge;
    if (infos.get() == nullptr || !X::GetString(infos.get(), P::infoChallengeKey, challenge)) {
      return false;
    }
    mxml_node_t* login = X::AddElement(nullptr, P::login);
    X::AddString(login, P::loginUser, user);
    X::AddString(login, P::loginPasswordHash, LoginAnswer(storedHash, challenge));
    X::AddBool(login, P::loginAdmin, admin);
    X::AddBool(login, P::loginAdminClientSupportsSHA3Passwords, true);
    XMLTree result = Exchange(login);
    bool logged = false;
    return result.get() != nullptr && X::GetBool(result.get(), P::loginLogged, logged) && logged;
  }

  // A "StarterAdmin" request holding the given sub-commands (taken).
  XMLTree Admin(std::initializer_list<mxml_node_t*> commands) {
    mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
    for (mxml_node_t* command : commands) X::AdoptElement(request, command);
    return Exchange(request);
  }

 private:
  std::unique_ptr<CSSLConnection> mClient;
  StarterServer* mServer = nullptr;  // runs on its own thread and deletes itself
};

}  // namespace commands_test
