#include "foundation/ConnectionListener.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/ExceptionQueue.h"
#include "net/CNetService.h"
#include "platform/net/NetTestSupport.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"

namespace {

using nettest::Clock;
using nettest::kNetC;
using nettest::RawClient;
using nettest::SecondsSince;

constexpr const char* kGreeting = "Hello Kestrun Starter";
constexpr const char* kAnswer = "Welcome to Kestrun Starter";
const std::string kReply = std::string(kAnswer) + "\n3.2\n";

int EntriesOf(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The connection thread of the tests: echoes one line, then ends. It joins and leaves the
// listener's list the way the real connection threads do.
class EchoThread : public CThread {
 public:
  EchoThread(std::vector<CThread*>* list, CMutex* listMutex, CSSLConnection* connection)
      : CThread(nullptr, listMutex, nullptr), mList(list), mConnection(connection) {
    StMutexLocker locker(listMutex);
    mList->push_back(this);
  }
  // Bodies that have begun, in this process: a thread is listed before the listener has
  // started it (and the listener takes the list's lock in between).
  static inline std::atomic<int> sRuns{0};
  ~EchoThread() override {
    mConnection->Close();
    delete mConnection;
  }

 protected:
  int Run() override {
    ++sRuns;
    std::string line;
    try {
      mConnection->ReadLine(line, 30, 1000);
      line += '\n';
      mConnection->Write(line.data(), line.size(), 10);
    } catch (const HierarchicalException& e) {
      // The client went away first: the thread ends as after an echo. Anything but a
      // network failure is a fault of the test and reaches CThread's report.
      if (e.First().classCode != kNetC) throw;
    }
    return 0;
  }
  void DeleteAndClearExternalRef() override {
    {
      StMutexLocker locker(GetMutex());
      mList->erase(std::remove(mList->begin(), mList->end(), this), mList->end());
    }
    CThread::DeleteAndClearExternalRef();
  }

 private:
  std::vector<CThread*>* mList;
  CSSLConnection* mConnection;
};

class TestListener : public ConnectionListener {
 public:
  using ConnectionListener::ConnectionListener;
  std::atomic<bool> failNextBuild{false};

  CThread* ProcessConnection(std::vector<CThread*>* list, CMutex* listMutex,
                             CSSLConnection* connection) override {
    if (failNextBuild.exchange(false)) throw std::runtime_error("no connection thread");
    auto* thread = new EchoThread(list, listMutex, connection);
    std::function<void()> afterBuild;
    {
      std::lock_guard<std::mutex> lock(mAfterNextBuildGuard);
      afterBuild.swap(mAfterNextBuild);
    }
    if (afterBuild) afterBuild();
    return thread;
  }

  // Runs once, on the greeting thread, right after the next connection thread has listed
  // itself and before the listener learns of it.
  void SetAfterNextBuild(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mAfterNextBuildGuard);
    mAfterNextBuild = std::move(step);
  }

 private:
  std::mutex mAfterNextBuildGuard;
  std::function<void()> mAfterNextBuild;
};

// A listener on a free loopback port with its owner's slot, queue and log, and private
// preference folders.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mFolder = std::filesystem::temp_directory_path() /
              ("ks-listener-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(mFolder);
    std::filesystem::create_directories(mFolder / "config" / "kestrun");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      const char* old = std::getenv(name);
      mSavedEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("XDG_CONFIG_HOME", (mFolder / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (mFolder / "no-defaults").c_str(), 1);
    mLog.Open((mFolder / "listener.log").string(), 0);
    mLog.SetCategory(0xC5);
    // The tests follow the listener by its lines; the limit on them is tested on its own.
    mLog.SetPeerLineLimit(0);
  }

  void TearDown() override {
    Stop();
    std::unique_ptr<std::exception> failure;
    while (mFailures.TimedGet(&failure, 0)) {
      ADD_FAILURE() << "listener failure: " << failure->what();
    }
    mLog.Close();
    for (const auto& [name, value] : mSavedEnvironment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(mFolder);
  }

  // The preferences the next listener reads ("key = type:value" lines).
  void SetPreferences(const std::string& lines) {
    std::ofstream(mFolder / "config" / "kestrun" / "com.velmordev.KestrunPro.prefs")
        << lines << "\n";
  }

  // The port comes from a range below the system's ephemeral ports (32768 and up): a
  // rebind closes the port and binds it again, and in that moment an ephemeral port can be
  // handed to any outgoing connection of the parallel tests, which would keep it taken.
  TestListener* Build(bool acceptRemote = false, bool stopAfterFirst = false) {
    std::random_device random;
    const int32_t first = 20000 + int32_t(random() % 12000);
    auto* listener = new TestListener(&mSlot, &mSlotMutex, &mFailures, first, first + 700,
                                      acceptRemote, stopAfterFirst, kGreeting, kAnswer, 3, 2);
    listener->SetLog(&mLog);
    mPort = listener->GetCurrentPort();
    return listener;
  }

  TestListener* Start(bool acceptRemote = false, bool stopAfterFirst = false) {
    TestListener* listener = Build(acceptRemote, stopAfterFirst);
    listener->Start();
    return listener;
  }

  bool Running() {
    StMutexLocker locker(&mSlotMutex);
    return mSlot != nullptr;
  }

  // Aborts the listener the way its owners do and waits for the thread to end.
  bool Stop(double seconds = 10) {
    {
      StMutexLocker locker(&mSlotMutex);
      if (mSlot != nullptr) mSlot->Abort();
    }
    return WaitUntil([this] { return !Running(); }, seconds);
  }

  size_t ConnectionThreads() {
    StMutexLocker locker(&mSlotMutex);
    if (mSlot == nullptr) return 0;
    StMutexLocker list(nullptr);
    return mSlot->GetConnectionThreadList(list)->size();
  }

  std::string LogText() {
    std::ifstream in(mFolder / "listener.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  size_t LogCount(const std::string& fragment) {
    const std::string text = LogText();
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1)) {
      ++count;
    }
    return count;
  }

  std::unique_ptr<CSSLConnection> Dial(const char* host = "127.0.0.1") {
    auto client = std::make_unique<CSSLConnection>();
    client->SetPeer(host, mPort);
    client->Connect(30);
    return client;
  }

  static void Send(CSSLConnection& connection, const std::string& text) {
    connection.Write(text.data(), text.size(), 10);
  }

  static std::string Receive(CSSLConnection& connection, size_t length) {
    std::string data(length, '\0');
    connection.Read(data.data(), length, 15);
    return data;
  }

  // The failure of reading from a connection that the listener closed; its absence is a
  // test failure.
  static HierarchicalException ReadFailure(CSSLConnection& connection) {
    return nettest::Thrown([&] {
      std::string line;
      connection.ReadLine(line, 15, 1000);
    });
  }

  // Greets and checks the echo of the connection thread.
  void ExpectServed(CSSLConnection& client, const std::string& text = "ping") {
    Send(client, text + "\n");
    std::string line;
    client.ReadLine(line, 15, 1000);
    EXPECT_EQ(line, text);
  }

  std::unique_ptr<CSSLConnection> GreetedClient() {
    auto client = Dial();
    Send(*client, std::string(kGreeting) + "\n");
    EXPECT_EQ(Receive(*client, kReply.size()), kReply);
    return client;
  }

  std::filesystem::path mFolder;
  std::vector<std::pair<std::string, std::optional<std::string>>> mSavedEnvironment;
  CLogFile mLog;
  CMutex mSlotMutex;
  TestListener* mSlot = nullptr;
  ExceptionQueue mFailures{-1};
  uint16_t mPort = 0;
};

TEST_F(ListenerTest, GreetingIsCheckedExactlyAndOnlyABadPeerIsClosed) {
  Start();
  // Served throughout: a refused greeting must never touch another connection.
  auto bystander = GreetedClient();

  struct Case {
    const char* label;
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", kGreeting, true},
      {"trailing blanks", std::string(kGreeting) + "   ", true},
      {"leading blank", std::string(" ") + kGreeting, false},
      {"other case", "hello kestrun starter", false},
      {"extra text", std::string(kGreeting) + " please", false},
      {"trailing tab", std::string(kGreeting) + "\t", false},
      {"prefix only", "Hello Kestrun", false},
      {"empty line", "", false},
      {"not a greeting", "GET / HTTP/1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Dial();
    Send(*client, c.line + "\n");
    if (c.accepted) {
      EXPECT_EQ(Receive(*client, kReply.size()), kReply);
      ExpectServed(*client);
    } else {
      EXPECT_TRUE(ReadFailure(*client).FirstIs(kNetC, 4)) << "closed without an answer";
    }
  }
  ExpectServed(*bystander, "still here");
  EXPECT_TRUE(Running());
}

TEST_F(ListenerTest, OverlongGreetingIsRefused) {
  Start();
  auto client = Dial();
  Send(*client, std::string(300, 'H') + "\n");
  EXPECT_TRUE(ReadFailure(*client).FirstIs(kNetC, 4));
  auto next = GreetedClient();
  ExpectServed(*next);
}

TEST_F(ListenerTest, SilentPeerDoesNotDelayOthers) {
  Start();
  auto silent = Dial();
  // The silent peer is being waited for before the next one arrives.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("...client talking from host") == 1; }));
  const auto start = Clock::now();
  auto second = GreetedClient();
  EXPECT_LT(SecondsSince(start), 5.0) << "the greeting read of one peer held up another";
  ExpectServed(*second);
  EXPECT_EQ(LogCount("...client connected"), 1u) << "the silent peer was taken as greeted";
}

TEST_F(ListenerTest, PendingHandshakesAreBounded) {
  SetPreferences("PeerConnectionShare = int:1");  // one peer may take the whole bound
  Start();
  std::vector<std::unique_ptr<CSSLConnection>> silent;
  for (size_t i = 1; i <= size_t(ConnectionListener::kMaxPendingHandshakes); ++i) {
    silent.push_back(Dial());
    // One at a time: a burst would only overflow the short accept backlog.
    ASSERT_TRUE(WaitUntil([&] { return LogCount("...client talking from host") == i; }));
  }
  auto extra = Dial();
  Send(*extra, std::string(kGreeting) + "\n");
  EXPECT_TRUE(ReadFailure(*extra).FirstIs(kNetC, 4)) << "a peer beyond the bound was greeted";
  EXPECT_TRUE(WaitUntil([&] { return LogCount("...too many pending handshakes") == 1; }));
  // Abort cuts the awaited greetings short instead of waiting out their time-out.
  const auto start = Clock::now();
  EXPECT_TRUE(Stop());
  EXPECT_LT(SecondsSince(start), 6.0);
  for (auto& client : silent) EXPECT_TRUE(ReadFailure(*client).FirstIs(kNetC, 4));
}

// Idle connections may stay for as long as their peers like; past the limit a new one is
// closed after its greeting, and once one leaves there is room again. The last peer below
// the limit arrives while the one before it is still being handed over (its thread listed,
// the hand-over not yet finished): that one must not be counted twice.
TEST_F(ListenerTest, LiveConnectionsAreBounded) {
  SetPreferences("PeerConnectionShare = int:1");  // one peer may take the whole bound
  TestListener* listener = Start();
  const size_t bound = size_t(ConnectionListener::kMaxConnections);
  std::vector<std::unique_ptr<CSSLConnection>> held;
  while (held.size() < bound - 2) held.push_back(GreetedClient());
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == bound - 2; }));
  listener->SetAfterNextBuild([&] {
    WaitUntil([&] {
      return LogCount("...client connected") == bound || LogCount("...too many connections") > 0;
    });
  });
  while (held.size() < bound) held.push_back(GreetedClient());
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == bound; }));
  auto refused = GreetedClient();
  ReadFailure(*refused);
  ExpectServed(*held.front());  // ends that connection thread
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() < bound; }));
  auto later = GreetedClient();
  ExpectServed(*later);
}

TEST_F(ListenerTest, StopAfterFirstServesTheFirstAndClosesThePort) {
  Start(false, true);
  auto first = GreetedClient();
  CSSLConnection second;
  second.SetPeer("127.0.0.1", mPort);
  EXPECT_TRUE(nettest::Thrown([&] { second.Connect(5); }).FirstIs(kNetC, 2));
  ExpectServed(*first);
  EXPECT_TRUE(WaitUntil([this] { return !Running(); }));
}

TEST_F(ListenerTest, AbortEndsTheThreadClosesThePortAndClearsTheSlot) {
  Start();
  auto served = GreetedClient();
  // Greeted and handed on; only greetings still awaited are cut short.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("...client connected") == 1; }));
  auto silent = Dial();
  ASSERT_TRUE(WaitUntil([&] { return LogCount("...client talking from host") == 2; }));
  const auto start = Clock::now();
  ASSERT_TRUE(Stop());
  EXPECT_LT(SecondsSince(start), 6.0) << "Abort waited for the silent peer's time-out";
  CSSLConnection late;
  late.SetPeer("127.0.0.1", mPort);
  EXPECT_TRUE(nettest::Thrown([&] { late.Connect(5); }).FirstIs(kNetC, 2));
  EXPECT_TRUE(ReadFailure(*silent).FirstIs(kNetC, 4));
  // A connection thread outlives the listener.
  ExpectServed(*served);
}

TEST_F(ListenerTest, FailedBindLeavesTheSlotEmpty) {
  CSSLConnection holder;
  const uint16_t taken = holder.Listen(false, 0, 0, 5);
  const HierarchicalException failure = nettest::Thrown([&] {
    new TestListener(&mSlot, &mSlotMutex, &mFailures, taken, taken, false, false, kGreeting,
                     kAnswer, 3, 2);
  });
  EXPECT_TRUE(failure.FirstIs(kNetC, 5));
  EXPECT_FALSE(Running());
}

TEST_F(ListenerTest, ListenerWithoutSlotMayBeDeletedBeforeItStarts) {
  const int descriptorsBefore = EntriesOf("/proc/self/fd");
  auto* listener =
      new TestListener(nullptr, nullptr, &mFailures, 0, 0, false, false, kGreeting, kAnswer, 3, 2);
  const uint16_t port = listener->GetCurrentPort();
  delete listener;
  EXPECT_EQ(EntriesOf("/proc/self/fd"), descriptorsBefore);
  CSSLConnection again;
  EXPECT_EQ(again.Listen(false, port, port, 5), port) << "the port was not given back";
}

TEST_F(ListenerTest, NullTextsMakeAnEmptyGreetingAndABareAnswer) {
  auto* listener =
      new TestListener(&mSlot, &mSlotMutex, &mFailures, 0, 0, false, false, nullptr, nullptr, 1, 0);
  mPort = listener->GetCurrentPort();
  listener->SetLog(&mLog);
  listener->Start();
  auto client = Dial();
  Send(*client, "  \n");  // blanks only: the empty greeting
  EXPECT_EQ(Receive(*client, 5), "\n1.0\n");
  ExpectServed(*client);
}

TEST_F(ListenerTest, FailedConnectionThreadClosesOnlyThatConnection) {
  TestListener* listener = Start();
  listener->failNextBuild = true;
  auto refused = Dial();
  Send(*refused, std::string(kGreeting) + "\n");
  EXPECT_EQ(Receive(*refused, kReply.size()), kReply);
  EXPECT_TRUE(ReadFailure(*refused).FirstIs(kNetC, 4));
  EXPECT_TRUE(
      WaitUntil([&] { return LogCount("...error on port " + std::to_string(mPort)) == 1; }));
  auto next = GreetedClient();
  ExpectServed(*next);
}

TEST_F(ListenerTest, LockAndCheckConnectionThread) {
  TestListener* listener = Start();
  const int runsBefore = EchoThread::sRuns;
  auto client = GreetedClient();
  CThread* thread = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == 1; }));
  // Holding the list's lock before the listener has started the thread would keep it from
  // ever starting.
  ASSERT_TRUE(WaitUntil([&] { return EchoThread::sRuns == runsBefore + 1; }));
  {
    StMutexLocker locker(nullptr);
    thread = listener->GetConnectionThreadList(locker)->front();
  }

  // While the lock is held the thread cannot take itself out of the list.
  {
    StMutexLocker locker(nullptr);
    ASSERT_TRUE(listener->LockAndCheckConnectionThread(locker, thread));
    Send(*client, "bye\n");
    std::string line;
    client->ReadLine(line, 15, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StMutexLocker again(nullptr);
    EXPECT_EQ(listener->GetConnectionThreadList(again)->size(), 1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }));

  StMutexLocker locker(nullptr);
  EXPECT_FALSE(listener->LockAndCheckConnectionThread(locker, thread));
  // No lock is left behind: another thread gets the list at once.
  std::atomic<bool> got{false};
  std::thread other([&] {
    StMutexLocker elsewhere(nullptr);
    listener->GetConnectionThreadList(elsewhere);
    got = true;
  });
  const bool free = WaitUntil([&] { return got.load(); }, 5);
  locker.Unlock();
  other.join();
  EXPECT_TRUE(free);
}

// The scopes on which a port listens: "wildcard" and/or "loopback", from the kernel's
// socket tables.
std::vector<std::string> ListeningScopes(uint16_t port) {
  std::vector<std::string> scopes;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", unsigned(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos || local.substr(colon + 1) != portHex) {
        continue;
      }
      const std::string address = local.substr(0, colon);
      scopes.push_back(address.find_first_not_of('0') == std::string::npos ? "wildcard"
                                                                           : "loopback");
    }
  }
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

TEST_F(ListenerTest, RemoteAcceptanceRebindsTheSamePortWhileWaiting) {
  TestListener* listener = Start();
  ExpectServed(*GreetedClient());
  EXPECT_EQ(ListeningScopes(mPort), std::vector<std::string>{"loopback"});

  // Run writes its waiting line once per Accept: after each peer and after each rebind.
  size_t rebinds = 0;
  auto waitingInAccept = [&] {
    return LogCount("waiting connection on port " + std::to_string(mPort) + "...\n") ==
           LogCount("...client talking from host") + 1 + rebinds;
  };
  const struct {
    bool acceptRemote;
    bool change;
    const char* scope;
  } steps[] = {{true, true, "wildcard"}, {true, false, "wildcard"}, {false, true, "loopback"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.scope);
    ASSERT_TRUE(WaitUntil(waitingInAccept));
    listener->SetAcceptRemoteConnections(step.acceptRemote);
    if (step.change) ++rebinds;
    EXPECT_EQ(listener->GetCurrentPort(), mPort);
    EXPECT_TRUE(
        WaitUntil([&] { return ListeningScopes(mPort) == std::vector<std::string>{step.scope}; }));
    ExpectServed(*GreetedClient());
  }
  // Each change ended the pending Accept by closing its socket (in 3: during the wait,
  // in 7: just before it).
  EXPECT_EQ(LogCount("...error while waiting connection on port " + std::to_string(mPort) +
                     ": NetC 7 in "),
            2u);
  EXPECT_TRUE(Running());
}

TEST_F(ListenerTest, RemoteAcceptanceChangedOutsideAcceptRebindsBeforeTheNextAccept) {
  TestListener* listener = Build();
  listener->SetAcceptRemoteConnections(true);  // the thread is not in Accept yet
  listener->Start();
  EXPECT_TRUE(
      WaitUntil([&] { return ListeningScopes(mPort) == std::vector<std::string>{"wildcard"}; }));
  EXPECT_EQ(listener->GetCurrentPort(), mPort);
  ExpectServed(*GreetedClient());
}

TEST_F(ListenerTest, LogLinesFollowCategoryBitZero) {
  for (const uint32_t category : {0xC5u, 0xC4u}) {
    SCOPED_TRACE(category);
    std::filesystem::remove(mFolder / "listener.log");
    mLog.Open((mFolder / "listener.log").string(), 0);
    mLog.SetCategory(category);
    Start();
    auto good = Dial();
    Send(*good, std::string(kGreeting) + "\n");
    EXPECT_EQ(Receive(*good, kReply.size()), kReply);
    // The next peer's lines come from other threads: wait so that the order is fixed.
    if (category & 1u) {
      ASSERT_TRUE(WaitUntil([&] { return LogCount("...client connected") == 1; }));
    }
    auto bad = Dial();
    Send(*bad, "nonsense\n");
    EXPECT_TRUE(ReadFailure(*bad).FirstIs(kNetC, 4));
    ExpectServed(*good);
    ASSERT_TRUE(Stop());
    const std::string text = LogText();
    if (category & 1u) {
      const std::string port = std::to_string(mPort);
      const std::vector<std::string> inOrder = {
          "waiting connection on port " + port + "...\n",
          "...client talking from host 127.0.0.1 port ",
          "...client connected\n",
          "...client talking from host 127.0.0.1 port ",
          "...bad handshake\n",
      };
      size_t at = 0;
      for (const std::string& fragment : inOrder) {
        const size_t found = text.find(fragment, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << fragment << text;
        at = found + fragment.size();
      }
      // Every line is timed.
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        EXPECT_EQ(line.size() > 27 && line[4] == '-' && line[26] == ' ', true) << line;
      }
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST_F(ListenerTest, LocalPeerIsAcceptedWhenRemoteOnesAreRefused) {
  // A peer from another machine cannot be made on loopback; the refusal rests on this
  // test of the peer's address.
  EXPECT_TRUE(CSSLConnection::IsLocalAddress("127.0.0.1"));
  EXPECT_FALSE(CSSLConnection::IsLocalAddress("192.0.2.1"));
  Start(false);
  ExpectServed(*GreetedClient());
  EXPECT_EQ(LogCount("refusing remote connection"), 0u);
}

TEST_F(ListenerTest, UnavailableRegistrationIsLoggedOnceAndTheListenerCarriesOn) {
  CNetService probe;
  if (probe.Register("", "_kestrun-serv._tcp", 40124, "", true)) {
    GTEST_SKIP() << "an Avahi daemon runs here, so registration does not fail";
  }
  mLog.SetCategory(0);  // the line does not depend on the category
  TestListener* listener = Start(true);
  listener->SetServiceNameAndType("Kestrun test", "_kestrun-serv._tcp", nullptr);
  listener->SetServiceNameAndType("Kestrun test", "_kestrun-serv._tcp", "elsewhere");  // same
  EXPECT_EQ(LogCount("service registration unavailable: "), 1u);
  // An empty type withdraws without registering anew.
  listener->SetServiceNameAndType("Kestrun test", "", nullptr);
  EXPECT_EQ(LogCount("service registration unavailable: "), 1u);
  ExpectServed(*GreetedClient());
}

TEST_F(ListenerTest, ManyParallelClientsLeaveNothingBehind) {
  // Sanitizer runtimes start a helper thread with the process's first thread: let that
  // happen before counting.
  std::thread([] {}).join();
  const int descriptorsBefore = EntriesOf("/proc/self/fd");
  const int threadsBefore = EntriesOf("/proc/self/task");
  SetPreferences("PeerConnectionShare = int:1");  // all fifty come from one address
  Start();
  constexpr int kClients = 50;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        CSSLConnection client;
        client.SetPeer("127.0.0.1", mPort);
        client.Connect(30);
        Send(client, std::string(kGreeting) + "\n");
        if (Receive(client, kReply.size()) != kReply) return;
        const std::string text = "client " + std::to_string(i);
        Send(client, text + "\n");
        std::string line;
        client.ReadLine(line, 15, 1000);
        if (line == text) ++served;
      } catch (const HierarchicalException& e) {
        ADD_FAILURE() << "client " << i << ": " << e.what();
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(served.load(), kClients);
  EXPECT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }));
  ASSERT_TRUE(Stop());
  EXPECT_TRUE(WaitUntil([&] { return EntriesOf("/proc/self/fd") <= descriptorsBefore; }, 5))
      << EntriesOf("/proc/self/fd") << " descriptors, " << descriptorsBefore << " before";
  EXPECT_TRUE(WaitUntil([&] { return EntriesOf("/proc/self/task") <= threadsBefore; }, 5))
      << EntriesOf("/proc/self/task") << " threads, " << threadsBefore << " before";
}

// A port given as a plain number is never cut to 16 bits: 70000 would otherwise bind
// 4464, and 65536 + p the port p.
TEST_F(ListenerTest, APortRangeOutsideThePortsIsRefusedNotWrapped) {
  CSSLConnection probe;
  const int32_t free = probe.Listen(false, 0, 0, 5);
  probe.Close();
  struct Case {
    int32_t first;
    int32_t last;
    bool accepted;
  };
  const Case cases[] = {
      {-1, 10, false},       {0, 65536, false},
      {70000, 70010, false}, {65536 + free, 65536 + free, false},
      {10, 5, false},        {-65536, -65536, false},
      {0, 0, true},          {free, free, true},
      {0, 65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    TestListener* built = nullptr;
    const HierarchicalException failure = [&] {
      try {
        built = new TestListener(nullptr, nullptr, &mFailures, c.first, c.last, false, false,
                                 kGreeting, kAnswer, 3, 2);
      } catch (const HierarchicalException& e) {
        return e;
      }
      return HierarchicalException();
    }();
    if (c.accepted) {
      ASSERT_NE(built, nullptr) << failure.what();
      if (c.first == c.last && c.first != 0) {
        EXPECT_EQ(built->GetCurrentPort(), c.first);
      }
      delete built;
    } else {
      EXPECT_EQ(built, nullptr);
      delete built;
      EXPECT_TRUE(failure.FirstIs(kNetC, 10)) << failure.what();
      EXPECT_EQ(failure.First().when, 1);
      // Nothing was bound, the port of the wrapped range included.
      CSSLConnection again;
      EXPECT_EQ(again.Listen(false, uint16_t(free), uint16_t(free), 5), free);
    }
  }
}

// With the default share (4), one address holds at most 16 of the 64 awaited greetings
// and 64 of the 256 connections; the others keep their room.
TEST_F(ListenerTest, OnePeerAddressHoldsOnlyAShareOfEachBound) {
  Start();
  const size_t pendingShare = ConnectionListener::kMaxPendingHandshakes / 4;
  std::vector<std::unique_ptr<RawClient>> silent;
  for (size_t i = 1; i <= pendingShare; ++i) {
    silent.push_back(std::make_unique<RawClient>("127.0.0.1", mPort));
    ASSERT_TRUE(WaitUntil([&] { return LogCount("...client talking from host") == i; }));
  }
  RawClient beyondShare("127.0.0.1", mPort);
  EXPECT_TRUE(beyondShare.ClosedWithin(5)) << "closed at once, not after the greeting time";
  EXPECT_TRUE(WaitUntil(
      [&] { return LogCount("...too many pending handshakes from host 127.0.0.1 (16)") == 1; }));
  RawClient otherHost("127.0.0.2", mPort);
  ASSERT_TRUE(otherHost.Send(std::string(kGreeting) + "\n"));
  EXPECT_EQ(otherHost.ReadLine(10), kAnswer);
  silent.clear();

  const size_t connectionShare = ConnectionListener::kMaxConnections / 4;
  auto greeted = [&](const char* from) {
    auto client = std::make_unique<RawClient>(from, mPort);
    EXPECT_TRUE(client->Send(std::string(kGreeting) + "\n"));
    EXPECT_EQ(client->ReadLine(10), kAnswer);
    EXPECT_EQ(client->ReadLine(10), "3.2");
    return client;
  };
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == 1; }));  // otherHost's
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < connectionShare; ++i) held.push_back(greeted("127.0.0.3"));
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == connectionShare + 1; }));
  auto refused = greeted("127.0.0.3");
  EXPECT_TRUE(refused->ClosedWithin(5));
  EXPECT_EQ(LogCount("...too many connections from host 127.0.0.3 (64)"), 1u);
  auto served = greeted("127.0.0.4");
  ASSERT_TRUE(served->Send("still room\n"));
  EXPECT_EQ(served->ReadLine(10), "still room");
  // The echo thread ends after its one line: once it has left the list, only otherHost's
  // and the held ones remain, and a count below that can only be the held one let go.
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == connectionShare + 1; }));
  // Once one of them leaves, the address has room again.
  held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == connectionShare; }));
  auto again = greeted("127.0.0.3");
  ASSERT_TRUE(again->Send("room again\n"));
  EXPECT_EQ(again->ReadLine(10), "room again");
}

// The time to log in runs from the accept: a peer that stays silent, before or after its
// greeting, is closed when it is over (here 1 s; the greeting alone would allow 10 s).
TEST_F(ListenerTest, APeerThatDoesNotProveItselfInTimeIsClosed) {
  SetPreferences("UnauthenticatedTimeout = int:1");
  TestListener* listener = Start();
  EXPECT_EQ(listener->GetUnauthenticatedTimeout(), 1);
  EXPECT_EQ(listener->GetPeerConnectionShare(), ConnectionListener::kDefaultPeerConnectionShare);
  const auto start = Clock::now();
  RawClient silentBeforeGreeting("127.0.0.1", mPort);
  RawClient silentAfterGreeting("127.0.0.1", mPort);
  ASSERT_TRUE(silentAfterGreeting.Send(std::string(kGreeting) + "\n"));
  EXPECT_EQ(silentAfterGreeting.ReadLine(10), kAnswer);
  EXPECT_TRUE(silentBeforeGreeting.ClosedWithin(8));
  EXPECT_TRUE(silentAfterGreeting.ClosedWithin(8));
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 8.0);
}

TEST_F(ListenerTest, PreferencesOutOfRangeLeaveTheDefaults) {
  for (const char* lines : {"UnauthenticatedTimeout = int:0\nPeerConnectionShare = int:-3",
                            "UnauthenticatedTimeout = string:ten\nPeerConnectionShare = int:0"}) {
    SCOPED_TRACE(lines);
    SetPreferences(lines);
    auto* listener = new TestListener(nullptr, nullptr, &mFailures, 0, 0, false, false, kGreeting,
                                      kAnswer, 3, 2);
    EXPECT_EQ(listener->GetUnauthenticatedTimeout(),
              ConnectionListener::kDefaultUnauthenticatedTimeout);
    EXPECT_EQ(listener->GetPeerConnectionShare(), ConnectionListener::kDefaultPeerConnectionShare);
    delete listener;
  }
  SetPreferences("UnauthenticatedTimeout = int:999999999\nPeerConnectionShare = int:100000");
  auto* listener =
      new TestListener(nullptr, nullptr, &mFailures, 0, 0, false, false, kGreeting, kAnswer, 3, 2);
  EXPECT_EQ(listener->GetUnauthenticatedTimeout(),
            ConnectionListener::kLongestUnauthenticatedTimeout);
  EXPECT_EQ(listener->GetPeerConnectionShare(), ConnectionListener::kMaxConnections);
  delete listener;
}

// Out of descriptors, Accept fails; the listener waits and tries again, and the peer that
// was queued meanwhile is served once descriptors are free. Either step of taking a peer
// may be the one that finds none: the connection's own descriptor, or the accepted socket.
TEST_F(ListenerTest, AShortageOfDescriptorsPausesAcceptingAndServingResumes) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const struct {
    const char* label;
    int leftForTheListener;
  } cases[] = {{"no descriptor for the new connection", 0},
               {"no descriptor for the accepted socket", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Start();
    ExpectServed(*GreetedClient());
    // That client's connection thread frees its descriptors when it ends: the table must
    // not gain room behind the test's back once it is full.
    ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }));
    const size_t episodesBefore = LogCount("...cannot accept on port");
    // Reading the log needs a descriptor too: one taken now.
    const int logReader = open((mFolder / "listener.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(logReader, 0);
    auto episodes = [&] {
      std::string text;
      char buffer[4096];
      for (off_t at = 0;;) {
        const ssize_t got = pread(logReader, buffer, sizeof buffer, at);
        if (got <= 0) break;
        text.append(buffer, size_t(got));
        at += got;
      }
      size_t count = 0;
      for (size_t at = text.find("...cannot accept on port"); at != std::string::npos;
           at = text.find("...cannot accept on port", at + 1)) {
        ++count;
      }
      return count;
    };

    // Fill the descriptor table under a lowered limit, then free what the client needs
    // (its connection's descriptor and its socket) and what the case leaves the listener.
    rlimit lowered = original;
    lowered.rlim_cur = rlim_t(EntriesOf("/proc/self/fd") + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) filler.push_back(fd);
    for (int i = 0; i < 2 + c.leftForTheListener; ++i) {
      close(filler.back());
      filler.pop_back();
    }
    auto client = std::make_unique<CSSLConnection>();
    client->SetPeer("127.0.0.1", mPort);
    client->Connect(30);
    Send(*client, std::string(kGreeting) + "\n");
    const bool reported = WaitUntil([&] { return episodes() == episodesBefore + 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several more tries
    for (int fd : filler) close(fd);
    close(logReader);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(reported) << LogText();
    EXPECT_EQ(LogCount("...cannot accept on port"), episodesBefore + 1) << "once an episode";
    EXPECT_NE(LogText().find("Too many open files"), std::string::npos);

    EXPECT_EQ(Receive(*client, kReply.size()), kReply);
    ExpectServed(*client);
    EXPECT_TRUE(Running());
    ExpectServed(*GreetedClient(), "and the next one");
    ASSERT_TRUE(Stop());
  }
}

// Junk connections (a bad greeting each) cost the log a few lines a minute and one count
// line, not a handful of lines each.
TEST_F(ListenerTest, JunkConnectionsCostTheLogABoundedAmount) {
  mLog.SetPeerLineLimit(CLogFile::kPeerLinesPerMinute);
  Start();
  constexpr int kJunk = 200;
  for (int i = 0; i < kJunk; ++i) {
    RawClient junk("127.0.0.1", mPort);
    junk.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(junk.ClosedWithin(10));
  }
  EXPECT_EQ(LogCount("\n"), size_t(CLogFile::kPeerLinesPerMinute)) << LogText();
  EXPECT_LT(LogText().size(), size_t(CLogFile::kPeerLinesPerMinute) * 100);
  ASSERT_TRUE(Stop());
  mLog.Close();  // writes the count of what was left out
  const std::string text = LogText();
  const size_t count = text.find(" more lines from unauthenticated peers were left out");
  ASSERT_NE(count, std::string::npos) << text;
  const size_t start = text.rfind(' ', count - 1) + 1;
  EXPECT_GE(std::stoi(text.substr(start, count - start)),
            3 * kJunk - CLogFile::kPeerLinesPerMinute);
}
}  // namespace
