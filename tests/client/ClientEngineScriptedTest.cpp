// The client engine against a scripted daemon: the reasons of other protocol versions and of
// a wrong greeting, a blocking form that meets silence, a connection dropped mid-request,
// the tags, and where the callbacks come from.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/EngineTestSupport.h"
#include "client/engine/EngineInternals.h"
#include "support/Sandbox.h"

namespace engine_test {
namespace {

// Holds what the idle callback saw. The fields are atomic because the engine may call back on a
// thread of its own while the test reads them. The caller field is taken when the record is built,
// so build it on the test's thread.
struct IdleRecord {
  std::atomic<int> calls{0};
  std::atomic<bool> onCallerThread{false};
  std::thread::id caller = std::this_thread::get_id();
};

// userData must be an IdleRecord that lives until the search center is released. The thread flag
// is set before the count goes up, so a test that sees a call counted also sees where it ran. Once
// set, the flag stays set.
void CountIdle(KSSearchCenterRef, void* userData) {
  auto* record = static_cast<IdleRecord*>(userData);
  if (std::this_thread::get_id() == record->caller) record->onCallerThread = true;
  ++record->calls;
}

struct GreetingCase {
  const char* welcome;
  const char* version;
  int32_t reason;
};

// Each row changes one thing from the accepted pair, the Starter welcome with "3.2". A major
// number of 2 is older and 4 is newer. A foreign welcome is a protocol error although its version
// is good, and so is a version that is not a number.
TEST(ClientEngineScripted, GreetingAndVersionGiveTheirReasons) {
  const GreetingCase cases[] = {
      {"Welcome to Kestrun Starter", "2.9", kKSReasonServerOlder},
      {"Welcome to Kestrun Starter", "4.0", kKSReasonServerNewer},
      {"Welcome to Somebody Else", "3.2", kKSReasonProtocol},
      {"Welcome to Kestrun Starter", "three", kKSReasonProtocol},
  };
  for (const GreetingCase& greeting : cases) {
    SCOPED_TRACE(std::string(greeting.welcome) + " / " + greeting.version);
    ScriptedDaemon daemon(greeting.welcome, greeting.version);
    KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    // The watcher registers before the source is added, so even a refusal that comes at once is
    // recorded and WaitForReason finds it among the pending changes.
    Watcher watcher(center);
    KSSourceRef source = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
    const std::optional<Seen> seen = watcher.WaitForReason(source);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->reason, greeting.reason);
    // The same reason must be readable from the source's state, not only from the change that was
    // reported.
    const KSSourceInfos infos = Describe(source);
    EXPECT_EQ(infos.subState, kKSStateDisconnected);
    EXPECT_EQ(infos.reason, greeting.reason);
    // Released while the watcher and the daemon still exist: the engine holds a pointer to the
    // watcher for its notifications.
    KSReleaseSearchCenter(center);
  }
}

TEST(ClientEngineScripted, NoDaemonIsAConnectFailure) {
  uint16_t port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    CSSLConnection probe;
    // Listen returns the port it was given. The probe goes out of scope before the engine starts,
    // so the connection attempt finds the port unanswered.
    port = probe.Listen(false, 0, 0, 1);
  }
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  Watcher watcher(center);
  KSSourceRef source = KSAddSource(center, "127.0.0.1", port, true, true, false);
  const std::optional<Seen> seen = watcher.WaitForReason(source);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->reason, kKSReasonConnect);
  KSReleaseSearchCenter(center);
}

TEST(ClientEngineScripted, ConnectedServerListsItsIndexesAndAnswersSettings) {
  ScriptedDaemon daemon("Welcome to Kestrun Starter", "3.2");
  IdleRecord idle;
  KSSearchCenterRef center = KSInitSearchCenter(&CountIdle, &idle, true, false, 1);
  Watcher watcher(center);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  // Being connected does not yet mean that the list of indexes has arrived, so the count below is
  // checked only after this second wait.
  ASSERT_TRUE(WaitUntil([&] { return Describe(server).indexesKnown; }));
  // The server is source 0 and its one index is source 1. The ID 7 and the name below are what the
  // scripted daemon's GetSources answer holds.
  ASSERT_EQ(KSCountSources(center), 2);
  KSSourceRef index = KSGetSourceAt(center, 1);
  const KSSourceInfos described = Describe(index);
  EXPECT_EQ(described.kind, kKSSourceIndex);
  EXPECT_EQ(described.parent, server);
  EXPECT_EQ(described.collectionID, 7);
  EXPECT_STREQ(described.name, "Scripted Index");
  EXPECT_TRUE(described.running);
  EXPECT_NE(described.collection, nullptr);
  // This name comes from the public information given before login. The settings carry another
  // one, "Scripted Server", so the two checks cannot be satisfied by the same answer.
  EXPECT_STREQ(Describe(server).name, "Scripted");

  KSServerSettingsRef settings = Describe(server).serverSettings;
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(KSGetServerSettingsWithTimeout(settings, kWaitSeconds));
  EXPECT_TRUE(KSServerSettingsAvailable(settings));
  EXPECT_STREQ(KSServerSettingsGetName(settings), "Scripted Server");

  // A request with a tag comes back through the idle pump, in order.
  const KSCommandTag first = KSGetServerSettings(settings);
  // Both requests are sent before either result is taken, so the order of the results can be
  // compared with the order of the tags.
  const KSCommandTag second = KSGetServerSettings(settings);
  std::vector<std::pair<KSCommandTag, bool>> results;
  // Each round runs the pump, then takes every result that is ready. Results add up over the
  // rounds, since the two replies may land in different ones.
  ASSERT_TRUE(WaitUntil([&] {
    KSIdle(center);
    KSServerSettingsRef from = nullptr;
    KSCommandTag tag = 0;
    bool succeeded = false;
    while (KSGetNextServerCommandResult(center, &from, &tag, &succeeded)) {
      EXPECT_EQ(from, settings);
      results.emplace_back(tag, succeeded);
    }
    return results.size() >= 2;
  }));
  // The blocking call above must leave no result in this queue: if it did, its tag would come
  // first and the checks on first and second would fail.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], std::make_pair(first, true));
  EXPECT_EQ(results[1], std::make_pair(second, true));
  // Read before the release, while the engine is still running: the callback must have come, and
  // from a thread other than the test's.
  EXPECT_GT(idle.calls.load(), 0);
  EXPECT_FALSE(idle.onCallerThread.load());
  KSReleaseSearchCenter(center);
}

TEST(ClientEngineScripted, DisconnectOnRequestAndConnectAgain) {
  ScriptedDaemon daemon("Welcome to Kestrun Starter", "3.2");
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  Watcher watcher(center);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  KSConnectSource(server, false, false);
  // Changes without a reason, such as those from connecting, are skipped, so the one found here is
  // the disconnect.
  const std::optional<Seen> gone = watcher.WaitForReason(server);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, kKSReasonUserRequest);
  EXPECT_EQ(Describe(server).subState, kKSStateDisconnected);
  // Its index is seen stopped while its server is away.
  ASSERT_EQ(KSCountSources(center), 2);
  EXPECT_FALSE(Describe(KSGetSourceAt(center, 1)).running);
  KSConnectSource(server, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  // Counts successful connections, the first and this one. The scripted peer serves one connection
  // at a time, so the second is answered only once the first has really been closed.
  EXPECT_EQ(Describe(server).connectCount, 2);
  // Polled, because the index may be marked as running only after its server counts as connected.
  ASSERT_TRUE(WaitUntil([&] { return Describe(KSGetSourceAt(center, 1)).running; }));
  KSReleaseSearchCenter(center);
}

TEST(ClientEngineScripted, BlockingFormReturnsWithinItsTimeWhenTheServerIsSilent) {
  // A silent daemon reads the request and keeps the connection open, so nothing but the time-out
  // can end the blocking call.
  ScriptedDaemon daemon("Welcome to Kestrun Starter", "3.2", ScriptedDaemon::Batch::Silent);
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  KSServerSettingsRef settings = Describe(server).serverSettings;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(KSGetServerSettingsWithTimeout(settings, 1.0));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With a time-out of 1.0 second the call may neither give up early nor overrun by 0.2 seconds or
  // more. The steady clock keeps changes of the system time out of the measure.
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 1.2);
  EXPECT_FALSE(KSServerSettingsAvailable(settings));
  // Release ends the connection thread's wait for the reply at once.
  const auto releasing = std::chrono::steady_clock::now();
  // The daemon is still alive and still silent here, so the release cannot count on the other side
  // closing the connection.
  KSReleaseSearchCenter(center);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - releasing).count(),
            5.0);
}

// A reply that comes after its blocking form gave up still lands, and the engine keeps
// nothing of that request: an app that polls a slow server with a short time-out must
// not grow the engine without bound.
TEST(ClientEngineScripted, LateReplyToABlockingFormLandsAndLeavesNothingBehind) {
  // Each request is answered 600 ms after the daemon takes it up, one at a time. Three calls of
  // 0.1 second have all given up after about 0.3 seconds, before the first reply, and the last
  // reply comes at about 1.8 seconds.
  ScriptedDaemon daemon("Welcome to Kestrun Starter", "3.2", ScriptedDaemon::Batch::Late);
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  KSServerSettingsRef settings = Describe(server).serverSettings;
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(KSGetServerSettingsWithTimeout(settings, 0.1));
  }
  EXPECT_TRUE(WaitUntil([&] { return KSServerSettingsAvailable(settings); }));
  EXPECT_STREQ(KSServerSettingsGetName(settings), "Scripted Server");
  // The three replies come one after the other; once the last has landed nothing is kept.
  EXPECT_TRUE(WaitUntil([&] {
    // These are the engine's own containers, read under its mutex because its threads may be
    // changing them at the same time.
    std::lock_guard<std::mutex> lock(center->mutex);
    return center->quietEnded.empty() && center->quietForgotten.empty();
  }));
  KSReleaseSearchCenter(center);
}

TEST(ClientEngineScripted, DroppedRequestEndsFailedAndEveryTagIsNewAndNonZero) {
  ScriptedDaemon daemon("Welcome to Kestrun Starter", "3.2", ScriptedDaemon::Batch::Drop);
  IdleRecord idle;
  KSSearchCenterRef center = KSInitSearchCenter(&CountIdle, &idle, true, false, 1);
  Watcher watcher(center);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  KSServerSettingsRef settings = Describe(server).serverSettings;

  std::set<KSCommandTag> tags;
  // The daemon ends the connection when it reads this request, so the request is under way when
  // the connection is lost.
  const KSCommandTag dropped = KSGetServerSettings(settings);
  tags.insert(dropped);
  // Waiting for the closed connection first makes sure that the next requests meet a server that
  // is already disconnected.
  const std::optional<Seen> seen = watcher.WaitForReason(server);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->reason, kKSReasonClosed);
  // Requests to a server that is not connected end at once, failed.
  for (int i = 0; i < 20; ++i) tags.insert(KSGetServerSettings(settings));
  // One dropped request and 20 refused ones make 21. The set would hold fewer if any tag were
  // given twice.
  EXPECT_EQ(tags.size(), 21u);
  EXPECT_EQ(tags.count(0), 0u);

  std::vector<std::pair<KSCommandTag, bool>> results;
  ASSERT_TRUE(WaitUntil([&] {
    KSIdle(center);
    KSCommandTag tag = 0;
    // Starts as true, so a call that left it untouched would fail the check for false below.
    bool succeeded = true;
    while (KSGetNextServerCommandResult(center, nullptr, &tag, &succeeded)) {
      results.emplace_back(tag, succeeded);
    }
    return results.size() >= tags.size();
  }));
  ASSERT_EQ(results.size(), tags.size());
  // Results come in the order in which the requests ended, and the dropped one ended before the
  // others were made.
  EXPECT_EQ(results.front().first, dropped);
  for (const auto& [tag, succeeded] : results) {
    EXPECT_TRUE(tags.count(tag));
    EXPECT_FALSE(succeeded);
  }
  EXPECT_FALSE(idle.onCallerThread.load());

  KSReleaseSearchCenter(center);
  // The counts are taken after the release and compared 300 ms later. Both userData pointers lead
  // to locals of this test, so a callback after the release could reach an object that is gone.
  const int afterRelease = idle.calls.load();
  const int notified = watcher.Notifications();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idle.calls.load(), afterRelease);
  EXPECT_EQ(watcher.Notifications(), notified);
}

TEST(ClientEngineScripted, WrongUseThrows) {
  EXPECT_THROW(KSIdle(nullptr), HierarchicalException);
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  EXPECT_THROW(KSAddTrustedCertificate(center, "host", 1, "not hex"), HierarchicalException);
  // An index is reached through its server, never connected by itself.
  ScriptedDaemon daemon("Welcome to Kestrun Starter", "3.2");
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), true, true, false);
  // The index appears only once the server's list has been received, so source 1 must not be asked
  // for earlier.
  ASSERT_TRUE(WaitUntil([&] { return KSCountSources(center) == 2; }));
  EXPECT_THROW(KSConnectSource(KSGetSourceAt(center, 1), true, false), HierarchicalException);
  // The same address is the same source.
  EXPECT_EQ(KSAddSource(center, "127.0.0.1", daemon.Port(), false, true, false), server);
  KSReleaseSearchCenter(center);
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. A caller that
// must tell them apart has to look for text it expects.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClientEngineSettings, RememberedServersAndPinsServeANewEngine) {
  const ScopedTempDir folder;
  const std::string path = folder / "engine.prefs";
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  KSReadSearchCenterSettings(center, path.c_str(), nullptr);  // none yet: an empty one
  // The last argument decides whether the server is remembered: true here, false for the next one.
  // Port 0 stands for the default port, which is what the second engine reads back.
  KSAddSource(center, "server.test", 0, false, true, true);
  KSAddSource(center, "passing.test", 4000, false, true, false);
  // A pin is 64 hexadecimal digits, the length of a SHA-256 digest. Repeating one letter makes it
  // easy to find in the written text.
  KSAddTrustedCertificate(center, "server.test", 0, std::string(64, 'b').c_str());
  KSWriteSearchCenterSettings(center);
  // The first engine is gone before the second reads, so the file is the only way for the settings
  // to pass between them.
  KSReleaseSearchCenter(center);

  KSSearchCenterRef next = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  KSReadSearchCenterSettings(next, path.c_str(), nullptr);
  ASSERT_EQ(KSCountSources(next), 1);
  const KSSourceInfos remembered = Describe(KSGetSourceAt(next, 0));
  EXPECT_STREQ(remembered.host, "server.test");
  EXPECT_EQ(remembered.port, kKSDefaultServerPort);
  // Reading the settings restores the server but does not connect to it.
  EXPECT_EQ(remembered.subState, kKSStateDisconnected);
  const std::string text = ReadFileText(path);
  EXPECT_NE(text.find(std::string(64, 'b')), std::string::npos);
  EXPECT_EQ(text.find("passing.test"), std::string::npos);
  // Nothing changed: nothing is written.
  std::filesystem::remove(path);
  // Taking away a pin that was not there does not count as a change. Had the engine written all
  // the same, the file just removed would exist again.
  KSRemoveTrustedCertificate(next, "nowhere.test", 1);
  KSWriteSearchCenterSettings(next);
  EXPECT_FALSE(std::filesystem::exists(path));
  KSReleaseSearchCenter(next);
}

TEST(ClientEngineDiscovery, StartsOrSaysWhyAtOnce) {
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  // Starts as null so that the later check shows that the call sets it whether discovery starts or
  // not.
  const char* problem = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const bool started = KSStartDiscovery(center, &problem);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  ASSERT_NE(problem, nullptr);
  // The expected result depends on the machine: without the Avahi socket the start must fail and
  // give a text, and with it the start must succeed.
  if (!std::filesystem::exists("/run/avahi-daemon/socket")) {
    EXPECT_FALSE(started);
    EXPECT_NE(std::string(problem), "");
  } else {
    EXPECT_TRUE(started) << problem;
  }
  KSReleaseSearchCenter(center);
}

}  // namespace
}  // namespace engine_test
