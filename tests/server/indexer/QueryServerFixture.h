// In-process query service for tests: an Indexer in private home, settings, data and
// runtime folders, with a server settings file written through StarterSettings, an open
// index, its query listener on a free loopback port and the indexer thread's action loop
// on a std::thread. Its clients are in QueryClient.h.
//
// Use:
//   query_fixture::QueryIndexer server;                    // or QueryIndexer(options)
//   query_fixture::QueryClient client(server.Port());
//
// Threads: build, use and destroy a QueryIndexer on the test's thread. Indexer members
// that only the indexer thread may touch are set in Options::beforeStart (it runs on the
// test thread before any server thread exists); afterwards reach the server only through
// its connections, the locked lists below, or actions (Post). Teardown closes every query
// connection and waits for its threads, queues a "Quit", joins the indexer thread, aborts
// the listener and waits until its slot is empty and closes the index, so that the thread
// and leak checkers see only real faults.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/query/QueryListener.h"
#include "indexer/query/QueryReceiver.h"
#include "net/CSSLConnection.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace query_fixture {

namespace X = XMLHelper;

// The source ID the fixture gives its index, and the source it writes for it.
inline constexpr int32_t kSourceID = 0x10001;

// The failure f throws (an empty exception when it throws none).
inline HierarchicalException Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return CurrentHierarchicalException();
  }
  return HierarchicalException();
}

// A self-signed certificate and its key, made once per test program (making one takes a
// noticeable moment).
struct TLSMaterial {
  std::string certificate;
  std::string key;
};
inline const TLSMaterial& TestTLSMaterial() {
  static const TLSMaterial material = [] {
    TLSMaterial made;
    CSSLConnection::CreateSelfSignedCertificate(2048, 0, 9125, "CH", "Query test", "localhost",
                                                made.certificate, made.key);
    return made;
  }();
  return material;
}

// One action the indexer thread was handed, as the fixture's Indexer recorded it.
struct HandledAction {
  int32_t kind = 0;
  int32_t priority = 0;
  std::string element;  // the element's name; empty without one
  KestrunCommandReceiver* receiver = nullptr;
};

// The Indexer the fixture runs: the real one, which also records every action it is handed
// (the fixture's own sync actions aside), plus one action kind of the fixture's own that
// only counts turns of the loop (see QueryIndexer::Sync).
class FixtureIndexer : public Indexer {
 public:
  static constexpr int32_t kSyncKind = -7001;

  FixtureIndexer() : Indexer("/x/KSServerFileIndexer", {}) {}

  void HandleAction(IndexerAction::Action action, std::string& name, bool& continueFlag) override {
    if (action.kind == kSyncKind) {
      continueFlag = false;
      name = "sync";
      syncsHandled.fetch_add(1);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mHandledMutex);
      mHandled.push_back(HandledAction{action.kind, action.priority,
                                       std::string(X::GetElementName(action.node.get())),
                                       action.receiver});
    }
    Indexer::HandleAction(std::move(action), name, continueFlag);
  }

  std::vector<HandledAction> Handled() {
    std::lock_guard<std::mutex> lock(mHandledMutex);
    return mHandled;
  }

  std::atomic<int> syncsHandled{0};

 private:
  std::mutex mHandledMutex;
  std::vector<HandledAction> mHandled;
};

class QueryIndexer {
 public:
  struct Options {
    // Writes a server settings file (with a source for this index) before the indexer
    // reads it; false leaves the product folder without one.
    bool writeSettings = true;
    // Fills the settings store before it is written: users, more sources, TLS material
    // (TLSCertificateData, TLSPrivateKeyData, TLSPrivateKeyPassphrase). The index's own
    // source (kSourceID, the index path) is already in Sources.
    std::function<void(StarterSettings&)> fillSettings;
    // Runs on the test thread once the settings are read and the index is open, before the
    // listener and the indexer thread start: the place to set indexer-thread members.
    std::function<void(Indexer&)> beforeStart;
    // The category word of the indexer's log (the process uses 0xC5; bit 0 enables the
    // connection lines).
    uint32_t logCategory = 0xC5;
    bool acceptRemote = false;
    // Lines of the preferences file of com.velmordev.KestrunPro ("key = type:value"),
    // written before the listener reads it.
    std::string preferences;
    // The log's limit on lines about unauthenticated peers; the fixture's tests count
    // connection lines, so by default every line is written.
    int peerLineLimit = 0;
  };

  QueryIndexer() : QueryIndexer(Options()) {}
  explicit QueryIndexer(Options options) : mOptions(std::move(options)) {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = std::make_unique<FixtureIndexer>();
    try {
      Start();
    } catch (...) {
      const HierarchicalException failure = CurrentHierarchicalException();
      Stop();
      throw std::runtime_error(std::string("the query fixture did not start: ") + failure.what());
    }
  }
  ~QueryIndexer() { Stop(); }
  QueryIndexer(const QueryIndexer&) = delete;
  QueryIndexer& operator=(const QueryIndexer&) = delete;

  Indexer& indexer() { return *mIndexer; }
  uint16_t Port() const { return mPort; }
  std::string IndexPath() const { return mTemp / "Test.ksindex"; }
  std::string operator/(const std::string& name) const { return mTemp / name; }
  std::string LogPath() const { return mTemp / "indexer.log"; }
  std::string LogText() const {
    return KsFileExists(LogPath()) ? KsReadFile(LogPath()) : std::string();
  }
  // The indexer thread still loops (a flood of exceptions, for one, ends it).
  bool Running() const { return mRunning.load(); }

  // Puts an action on the indexer's queue (the queue takes the node).
  void Post(int32_t kind, int32_t priority, mxml_node_t* node,
            KestrunCommandReceiver* receiver = nullptr) {
    IndexerAction::Action action;
    action.kind = kind;
    action.priority = priority;
    action.node.reset(node);
    action.receiver = receiver;
    mIndexer->mActionQueue.Put(std::move(action));
  }

  // Returns once the indexer thread has handled everything queued before the call and has
  // logged the exception queue as it stood then: two turns of the loop, one after the
  // other, each started by an action of the fixture's own.
  void Sync() {
    for (int turn = 0; turn < 2; ++turn) {
      const int before = mIndexer->syncsHandled.load();
      Post(FixtureIndexer::kSyncKind, 2, nullptr);
      if (!WaitUntil([&] { return mIndexer->syncsHandled.load() > before || !Running(); })) {
        ADD_FAILURE() << "the indexer thread did not take the fixture's action";
        return;
      }
    }
  }
  // The actions the indexer thread has handled so far (call Sync first to include those
  // queued up to now), in the order handled.
  std::vector<HandledAction> Handled() { return mIndexer->Handled(); }
  // Failures the indexer thread took from its exception queue and logged, up to now.
  int ExceptionsLogged() {
    Sync();
    return Occurrences(LogText(), "EXCEPTION CAUGHT");
  }

  // ---- The query connections ----
  // Calls f with each connection thread of the listener, under the listener's list mutex
  // (the threads cannot leave meanwhile).
  void ForEachReceiver(const std::function<void(KestrunCommandReceiver&)>& f) {
    StMutexLocker slot(&mIndexer->mQueryListenerMutex);
    if (!mIndexer->mQueryListener) return;
    StMutexLocker list(nullptr);
    for (CThread* thread : *mIndexer->mQueryListener->GetConnectionThreadList(list)) {
      if (auto* receiver = dynamic_cast<KestrunCommandReceiver*>(thread)) f(*receiver);
    }
  }
  // The connections whose receiver loop runs (the indexer's own list).
  int32_t ReceiverCount() { return mIndexer->CountKestrunCommandReceivers(); }
  size_t ConnectionThreadCount() {
    size_t count = 0;
    ForEachReceiver([&](KestrunCommandReceiver&) { ++count; });
    return count;
  }
  bool WaitForReceivers(int32_t count) {
    return WaitUntil(
        [&] { return ReceiverCount() == count && ConnectionThreadCount() == size_t(count); });
  }
  // Gives every open connection these login flags, as a successful Login would.
  void SetLoginOfAll(bool loggedIn, bool administrator) {
    ForEachReceiver(
        [&](KestrunCommandReceiver& receiver) { receiver.SetLogin(loggedIn, administrator); });
  }
  // The one open connection's receiver (null unless exactly one is open). The pointer is
  // for comparisons and for SendReply; it dangles once that connection has ended.
  KestrunCommandReceiver* OnlyReceiver() {
    std::vector<KestrunCommandReceiver*> all;
    ForEachReceiver([&](KestrunCommandReceiver& receiver) { all.push_back(&receiver); });
    return all.size() == 1 ? all.front() : nullptr;
  }

  // Ends the server; the destructor calls it, tests may call it earlier (once is enough).
  void Stop() {
    if (mStopped) return;
    mStopped = true;
    CloseAllConnections();
    if (mLoop.joinable()) {
      try {
        Post(IndexerAction::kActionAdminCommand, 0, X::AddElement(nullptr, "Quit"));
      } catch (...) {
        ADD_FAILURE() << "the Quit action could not be queued";
      }
      mLoop.join();
    }
    {
      StMutexLocker slot(&mIndexer->mQueryListenerMutex);
      if (mIndexer->mQueryListener) mIndexer->mQueryListener->Abort();
    }
    if (!WaitUntil([&] {
          StMutexLocker slot(&mIndexer->mQueryListenerMutex);
          return mIndexer->mQueryListener == nullptr;
        })) {
      ADD_FAILURE() << "the query listener did not end";
    }
    if (mIndexer->mEngine) {
      try {
        mIndexer->CloseIndex();
      } catch (...) {
        ADD_FAILURE() << "the index did not close: " << CurrentHierarchicalException().what();
      }
    }
    mIndexer->SetLog(nullptr);
  }

 private:
  static int Occurrences(const std::string& haystack, const std::string& text) {
    int count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos;
         at = haystack.find(text, at + text.size())) {
      ++count;
    }
    return count;
  }

  void Start() {
    Indexer& indexer = *mIndexer;
    mLog.Open(LogPath(), 0);
    mLog.SetCategory(mOptions.logCategory);
    mLog.SetPeerLineLimit(mOptions.peerLineLimit);
    if (!mOptions.preferences.empty()) {
      KsCreateFolder(mTemp / "config/kestrun", 0700);
      KsWriteFileAtomic(mTemp / "config/kestrun/com.velmordev.KestrunPro.prefs",
                        mOptions.preferences + "\n", 0600);
    }
    indexer.SetLog(&mLog);
    indexer.mIndexPath = IndexPath();
    indexer.mSourceID = kSourceID;

    if (mOptions.writeSettings) {
      StarterSettings written;
      StarterSettings::Source source;
      source.ID = kSourceID;
      source.Kind = 1;
      source.Name = "Test";
      source.Path = IndexPath();
      written.Sources.push_back(source);
      if (mOptions.fillSettings) mOptions.fillSettings(written);
      written.WriteStarterSettings(true, false);
    }
    indexer.mServerSettings.ReadStarterSettings(true, true, StarterSettings::CheckOnly);
    indexer.PublishTLSMaterial();
    // Any free port: parallel test programs must not compete for the configured range.
    indexer.mServerSettings.IndexerPortRangeFirst = 0;
    indexer.mServerSettings.IndexerPortRangeLast = 0;

    indexer.OpenIndex(indexer.mIndexPath);
    if (mOptions.beforeStart) mOptions.beforeStart(indexer);

    {
      StMutexLocker slot(&indexer.mQueryListenerMutex);
      auto* listener = new KestrunListener(&indexer.mQueryListener, &indexer.mQueryListenerMutex,
                                           &indexer, mOptions.acceptRemote);
      mPort = listener->GetCurrentPort();
      listener->SetLog(&mLog);
      try {
        listener->Start();
      } catch (...) {
        delete listener;
        throw;
      }
    }
    mRunning = true;
    mLoop = std::thread([this] {
      try {
        while (!mIndexer->mQuit) {
          long seconds = 0;
          std::string name;
          mIndexer->HandleNextActionByPriority(seconds, name);
        }
      } catch (...) {
        ADD_FAILURE() << "the indexer loop failed: " << CurrentHierarchicalException().what();
      }
      mRunning = false;
    });
  }

  // Closes every query connection from the server side and waits until their receiver
  // and sender threads have left both lists.
  void CloseAllConnections() {
    const bool ended = WaitUntil([&] {
      ForEachReceiver([](KestrunCommandReceiver& receiver) {
        if (receiver.GetConnection()) receiver.GetConnection()->Close();
      });
      return ConnectionThreadCount() == 0 && ReceiverCount() == 0;
    });
    if (!ended) ADD_FAILURE() << "query connections were still open at teardown";
  }

  Options mOptions;
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  CLogFile mLog;
  std::unique_ptr<FixtureIndexer> mIndexer;
  uint16_t mPort = 0;
  std::thread mLoop;
  std::atomic<bool> mRunning{false};
  bool mStopped = false;
};

}  // namespace query_fixture
