// Test support for the client engine: a listener that records the source changes a search
// center reports, and scripted peers on loopback ports for what a real server never does
// (other versions, a wrong greeting, silence, a connection dropped mid-request) or cannot
// be made to show.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/HierarchicalException.h"
#include "client/engine/KSClientEngine.h"
#include "net/CSSLConnection.h"
#include "support/WaitUntil.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace engine_test {

namespace X = XMLHelper;

// One change as a listener took it.
struct Seen {
  KSSourceRef source = nullptr;
  bool added = false;
  bool removed = false;
  int32_t reason = 0;
  int32_t error = 0;
  bool hadTrust = false;
  std::string sha256;
  std::string verification;
  int32_t certificates = 0;
  std::string firstCertificate;
};

// A listener of one search center. The callback only counts, as the apps' callbacks only
// post; the test's thread takes the changes.
class Watcher {
 public:
  explicit Watcher(KSSearchCenterRef center) : mCenter(center) {
    KSRegisterSourceNotification(center, &Watcher::Notify, this);
  }

  // Takes every pending change.
  void Drain() {
    for (;;) {
      Seen seen;
      KSDisconnectReason reason = kKSReasonNone;
      KSErrorCode error = kKSErrorNone;
      KSTrustRef trust = nullptr;
      seen.source =
          KSGetSourceChangeAndUserInteractions(mCenter, this, &seen.added, &seen.removed, &reason,
                                               &trust, &error, nullptr, nullptr, nullptr);
      if (!seen.source) return;
      seen.reason = reason;
      seen.error = error;
      if (trust) {
        seen.hadTrust = true;
        seen.sha256 = KSTrustGetSHA256(trust);
        seen.verification = KSTrustGetVerificationText(trust);
        seen.certificates = KSTrustCountCertificates(trust);
        if (seen.certificates > 0) seen.firstCertificate = KSTrustGetCertificatePEM(trust, 0);
        KSReleaseTrust(trust);
      }
      mSeen.push_back(seen);
    }
  }

  // The first change of source with a reason that came after the changes already taken.
  std::optional<Seen> WaitForReason(KSSourceRef source, double seconds = kWaitSeconds) {
    const size_t from = mSeen.size();
    std::optional<Seen> found;
    WaitUntil(
        [&] {
          Drain();
          for (size_t i = from; i < mSeen.size(); ++i) {
            if (mSeen[i].source == source && mSeen[i].reason != kKSReasonNone) {
              found = mSeen[i];
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }

  int Notifications() const { return mNotifications; }

 private:
  static void Notify(KSSearchCenterRef, void* userData) {
    ++static_cast<Watcher*>(userData)->mNotifications;
  }

  KSSearchCenterRef mCenter;
  std::vector<Seen> mSeen;
  std::atomic<int> mNotifications{0};
};

inline KSSourceInfos Describe(KSSourceRef source) {
  KSSourceInfos infos;
  KSGetSourceInfos(source, &infos);
  return infos;
}

inline bool WaitForState(KSSourceRef source, int32_t state, double seconds = kWaitSeconds) {
  return WaitUntil([&] { return Describe(source).subState == state; }, seconds);
}

// A stand-in peer on a loopback port, for what a real server never does or cannot be made
// to show. It takes one connection after another on a thread of its own, answers the
// greeting line with welcome and version, and hands every message to its handler, which
// answers with Reply (or not) and returns false to end the connection. Whatever the
// handler uses must outlive the peer: an owner declares its peer after the members the
// handler reads, so that the peer, and its thread, go first.
class ScriptedPeer {
 public:
  using Handler = std::function<bool(CSSLConnection& connection, mxml_node_t* message)>;

  ScriptedPeer(const std::string& welcome, const std::string& version, Handler handler)
      : mAnswer(welcome + "\n" + version + "\n"), mHandler(std::move(handler)) {
    mPort = mListener.Listen(false, 0, 0, 8);
    mThread = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQuit = true;
      mListener.Close();
      if (mCurrent) mCurrent->Close();
    }
    mThread.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t Port() const { return mPort; }

  static void Reply(CSSLConnection& connection, mxml_node_t* root) {
    X::SendXMLToConnection(&connection, 10, CompressionMethod::None, nullptr, true, root, nullptr);
  }

 private:
  void Serve() {
    for (;;) {
      std::unique_ptr<CSSLConnection> connection;
      try {
        connection.reset(mListener.Accept());
      } catch (...) {
        return;  // closed
      }
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mQuit) return;
        mCurrent = connection.get();
      }
      try {
        Handle(*connection);
      } catch (...) {
        // The peer left, or the test ends: the next connection.
      }
      std::lock_guard<std::mutex> lock(mMutex);
      mCurrent = nullptr;
    }
  }

  void Handle(CSSLConnection& connection) {
    std::string line;
    connection.ReadLine(line, 10, 256);
    connection.Write(mAnswer.data(), mAnswer.size(), 10);
    CDataCompressor compressor;
    for (;;) {
      connection.ReadLine(line, 0, X::kMaxHeaderLineLength);
      if (!X::IsXMLStreamHeaderLine(line)) return;
      XMLTree message(X::ReceiveXMLFromConnection(&connection, 10, line, &compressor));
      if (!mHandler(connection, message.get())) return;
    }
  }

  std::string mAnswer;
  Handler mHandler;
  CSSLConnection mListener;
  uint16_t mPort = 0;
  std::mutex mMutex;
  bool mQuit = false;
  CSSLConnection* mCurrent = nullptr;
  std::thread mThread;
};

// The greetings of the two protocols, as the stand-ins answer them.
inline constexpr char kStarterWelcome[] = "Welcome to Kestrun Starter";
inline constexpr char kStarterVersion[] = "3.2";
inline constexpr char kIndexWelcome[] = "Welcome to Kestrun";
inline constexpr char kIndexVersion[] = "4.2";

// The answers every stand-in daemon gives alike: its public information (the caller may add
// to it before the reply) and a login accepted as administrator; null for another message.
inline mxml_node_t* StarterLoginAnswer(mxml_node_t* message) {
  const std::string name(X::GetElementName(message));
  if (name == "GetPublicInfos") {
    mxml_node_t* reply = X::AddElement(nullptr, "GetPublicInfosResult");
    X::AddString(reply, "Name", "Scripted");
    X::AddInt(reply, "LoginType", 2);
    X::AddString(reply, "ChallengeKey", "0123456789abcdef");
    return reply;
  }
  if (name == "Login") {
    mxml_node_t* reply = X::AddElement(nullptr, "LoginResult");
    X::AddBool(reply, "Logged", true);
    X::AddBool(reply, "Admin", true);
    X::AddInt(reply, "Error", 0);
    return reply;
  }
  return nullptr;
}

// The same for a stand-in index: a "KestrunQuery" with its GetIndexInfo or its login,
// accepted as administrator; null for another message.
inline mxml_node_t* IndexLoginAnswer(mxml_node_t* message) {
  if (X::GetElementName(message) != std::string("KestrunQuery")) return nullptr;
  mxml_node_t* reply = X::AddElement(nullptr, "KestrunQueryResult");
  if (X::GetElementName(X::GetFirstChildElement(message)) == std::string("GetIndexInfo")) {
    mxml_node_t* info = X::AddElement(reply, "IndexInfo");
    X::AddString(info, "ChallengeKey", "0123456789abcdef");
    X::AddInt(info, "LoginType", 2);
  } else {
    mxml_node_t* login = X::AddElement(reply, "LoginResult");
    X::AddBool(login, "Logged", true);
    X::AddBool(login, "Admin", true);
    X::AddInt(login, "Error", 0);
  }
  return reply;
}

// A stand-in index: it logs in anyone as administrator and answers each command of a
// "KestrunAdmin" batch with a result holding the command's tag and success, which answer
// (name, command, result) completes; answered (name), when given, runs once the reply has
// gone. Both run on the peer's thread: what they share with the test needs a lock.
class ScriptedAdminIndex {
 public:
  using Answer =
      std::function<void(const std::string& name, mxml_node_t* command, mxml_node_t* result)>;
  using Answered = std::function<void(const std::string& name)>;

  explicit ScriptedAdminIndex(Answer answer, Answered answered = {})
      : mAnswer(std::move(answer)),
        mAnswered(std::move(answered)),
        mPeer(kIndexWelcome, kIndexVersion,
              [this](CSSLConnection& connection, mxml_node_t* message) {
                return Handle(connection, message);
              }) {}

  uint16_t Port() const { return mPeer.Port(); }

 private:
  bool Handle(CSSLConnection& connection, mxml_node_t* message) {
    if (mxml_node_t* reply = IndexLoginAnswer(message)) {
      ScriptedPeer::Reply(connection, reply);
      return true;
    }
    if (X::GetElementName(message) != std::string("KestrunAdmin")) return true;
    for (mxml_node_t* command = X::GetFirstChildElement(message); command;
         command = X::GetNextSiblingElement(command)) {
      const std::string name(X::GetElementName(command));
      mxml_node_t* reply = X::AddElement(nullptr, "KestrunAdminResult");
      mxml_node_t* result = X::AddElement(reply, "Result");
      int32_t tag = 0;
      if (X::GetInt(command, "Tag", tag)) X::AddInt(result, "Tag", tag);
      X::AddBool(result, "Success", true);
      mAnswer(name, command, result);
      ScriptedPeer::Reply(connection, reply);
      if (mAnswered) mAnswered(name);
    }
    return true;
  }

  Answer mAnswer;
  Answered mAnswered;
  ScriptedPeer mPeer;  // last: its thread ends before the members it reads
};

// A stand-in daemon, one connection at a time: it answers the greeting with the given
// words and, when they are the right ones, the public information, any login (as
// administrator) and GetSources (one running index); an administration batch is answered,
// ignored or answered by closing the connection.
class ScriptedDaemon {
 public:
  // How administration batches are met: answered, never answered, the connection dropped,
  // or answered after kLateMilliseconds.
  enum class Batch { Answer, Silent, Drop, Late };
  static constexpr int kLateMilliseconds = 600;

  ScriptedDaemon(const std::string& welcome, const std::string& version,
                 Batch batch = Batch::Answer)
      : mBatch(batch),
        mPeer(welcome, version, [this](CSSLConnection& connection, mxml_node_t* message) {
          return Handle(connection, message);
        }) {}

  uint16_t Port() const { return mPeer.Port(); }
  int Batches() const { return mBatches; }
  // Lists the index with this query port, for a scripted index of the test's own.
  void ListIndexQueryPort(uint16_t port) { mIndexPort = port; }

 private:
  bool Handle(CSSLConnection& connection, mxml_node_t* message) {
    const std::string name(X::GetElementName(message));
    if (mxml_node_t* reply = StarterLoginAnswer(message)) {
      ScriptedPeer::Reply(connection, reply);
    } else if (name == "GetSources") {
      mxml_node_t* reply = X::AddElement(nullptr, "GetSourcesResult");
      mxml_node_t* source = X::AddElement(reply, "Source");
      X::AddInt(source, "SourceKind", 1);
      X::AddInt(source, "SourceID", 7);
      X::AddString(source, "SourceName", "Scripted Index");
      X::AddBool(source, "SourceRunning", true);
      if (mIndexPort != 0) X::AddInt(source, "SourcePort", mIndexPort);
      ScriptedPeer::Reply(connection, reply);
    } else if (name == "StarterAdmin") {
      ++mBatches;
      if (mBatch == Batch::Drop) return false;
      if (mBatch == Batch::Silent) return true;
      if (mBatch == Batch::Late) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLateMilliseconds));
      }
      int32_t tag = 0;
      X::GetInt(X::GetFirstChildElement(message), "Tag", tag);
      mxml_node_t* reply = X::AddElement(nullptr, "StarterAdminResult");
      mxml_node_t* result = X::AddElement(reply, "Result");
      X::AddInt(result, "Tag", tag);
      mxml_node_t* settings = X::AddElement(result, "Settings");
      X::AddString(settings, "Name", "Scripted Server");
      ScriptedPeer::Reply(connection, reply);
    }
    return true;
  }

  Batch mBatch;
  std::atomic<int> mBatches{0};
  std::atomic<uint16_t> mIndexPort{0};
  ScriptedPeer mPeer;  // last: its thread ends before the members it reads
};

}  // namespace engine_test
