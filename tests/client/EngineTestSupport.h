// Test support for the client engine: a listener that records the source changes a search
// center reports, and a scripted daemon on a loopback port for what a real one never does
// (other versions, a wrong greeting, silence, a connection dropped mid-request).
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

// A stand-in daemon on a loopback port, one connection at a time: it answers the greeting
// with the given words and, when they are the right ones, the public information, any
// login (as administrator) and GetSources (one running index); an administration batch is
// answered, ignored or answered by closing the connection.
class ScriptedDaemon {
 public:
  // How administration batches are met: answered, never answered, the connection dropped,
  // or answered after kLateMilliseconds.
  enum class Batch { Answer, Silent, Drop, Late };
  static constexpr int kLateMilliseconds = 600;

  ScriptedDaemon(std::string welcome, std::string version, Batch batch = Batch::Answer)
      : mWelcome(std::move(welcome)), mVersion(std::move(version)), mBatch(batch) {
    mPort = mListener.Listen(false, 0, 0, 8);
    mThread = std::thread([this] { Serve(); });
  }
  ~ScriptedDaemon() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQuit = true;
      mListener.Close();
      if (mCurrent) mCurrent->Close();
    }
    mThread.join();
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  uint16_t Port() const { return mPort; }
  int Batches() const { return mBatches; }
  // Lists the index with this query port, for a scripted index of the test's own.
  void ListIndexQueryPort(uint16_t port) { mIndexPort = port; }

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

  static void Reply(CSSLConnection& connection, mxml_node_t* root) {
    X::SendXMLToConnection(&connection, 10, CompressionMethod::None, nullptr, true, root, nullptr);
  }

  void Handle(CSSLConnection& connection) {
    std::string line;
    connection.ReadLine(line, 10, 256);
    const std::string answer = mWelcome + "\n" + mVersion + "\n";
    connection.Write(answer.data(), answer.size(), 10);
    CDataCompressor compressor;
    for (;;) {
      connection.ReadLine(line, 0, X::kMaxHeaderLineLength);
      if (!X::IsXMLStreamHeaderLine(line)) return;
      XMLTree message(X::ReceiveXMLFromConnection(&connection, 10, line, &compressor));
      const std::string name(X::GetElementName(message.get()));
      if (name == "GetPublicInfos") {
        mxml_node_t* reply = X::AddElement(nullptr, "GetPublicInfosResult");
        X::AddString(reply, "Name", "Scripted");
        X::AddInt(reply, "LoginType", 2);
        X::AddString(reply, "ChallengeKey", "0123456789abcdef");
        Reply(connection, reply);
      } else if (name == "Login") {
        mxml_node_t* reply = X::AddElement(nullptr, "LoginResult");
        X::AddBool(reply, "Logged", true);
        X::AddBool(reply, "Admin", true);
        X::AddInt(reply, "Error", 0);
        Reply(connection, reply);
      } else if (name == "GetSources") {
        mxml_node_t* reply = X::AddElement(nullptr, "GetSourcesResult");
        mxml_node_t* source = X::AddElement(reply, "Source");
        X::AddInt(source, "SourceKind", 1);
        X::AddInt(source, "SourceID", 7);
        X::AddString(source, "SourceName", "Scripted Index");
        X::AddBool(source, "SourceRunning", true);
        if (mIndexPort != 0) X::AddInt(source, "SourcePort", mIndexPort);
        Reply(connection, reply);
      } else if (name == "StarterAdmin") {
        ++mBatches;
        if (mBatch == Batch::Drop) return;
        if (mBatch == Batch::Silent) continue;
        if (mBatch == Batch::Late) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kLateMilliseconds));
        }
        int32_t tag = 0;
        X::GetInt(X::GetFirstChildElement(message.get()), "Tag", tag);
        mxml_node_t* reply = X::AddElement(nullptr, "StarterAdminResult");
        mxml_node_t* result = X::AddElement(reply, "Result");
        X::AddInt(result, "Tag", tag);
        mxml_node_t* settings = X::AddElement(result, "Settings");
        X::AddString(settings, "Name", "Scripted Server");
        Reply(connection, reply);
      }
    }
  }

  std::string mWelcome;
  std::string mVersion;
  Batch mBatch;
  CSSLConnection mListener;
  uint16_t mPort = 0;
  std::thread mThread;
  std::mutex mMutex;
  bool mQuit = false;
  CSSLConnection* mCurrent = nullptr;
  std::atomic<int> mBatches{0};
  std::atomic<uint16_t> mIndexPort{0};
};

}  // namespace engine_test
