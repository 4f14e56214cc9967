/*
 * Drives an IdlePump with a real search center and a scripted daemon on the loopback address. The
 * engine calls NeedIdleNotification, the pump makes its pass on the main thread while Qt events
 * run, and the pass hands replies to the listeners held in the registries, or an error text to the
 * report callback. The tests look on from outside, through the pass counter, the number of records
 * left and what the listeners and reports collected.
 */
#include <thread>

#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/IdlePump.h"
#include "base/HierarchicalException.h"
#include "client/EngineTestSupport.h"

namespace {

using admin_test::Spin;
using admin_test::SpinUntil;
using engine_test::Describe;
using engine_test::ScriptedDaemon;

class ServerListener : public QObject, public ServerResultListener {
 public:
  void ListenServer(KSServerSettingsRef server, KSCommandTag tag) override {
    names.push_back(KSServerSettingsGetName(server));
    tags.push_back(tag);
    if (onCall) onCall();
  }
  std::vector<std::string> names;
  std::vector<KSCommandTag> tags;
  std::function<void()> onCall;
};

class PumpTest : public ::testing::Test {
 protected:
  // The body runs before any member is destroyed, so the engine is released while the pump whose
  // address it was given still exists.
  ~PumpTest() override {
    if (center) KSReleaseSearchCenter(center);
  }
  void Start(bool withDaemon) {
    center = KSInitSearchCenter(&IdlePump::NeedIdleNotification, &pump, true, false, 1);
    pump.SetSearchCenter(center);
    if (!withDaemon) return;
    server = KSAddSource(center, "127.0.0.1", daemon->Port(), true, true, false);
    // The settings reference is read only after the connection is up; every test that asks for
    // server settings starts from this state.
    ASSERT_TRUE(SpinUntil([&] { return Describe(server).subState == kKSStateConnected; }));
    settings = Describe(server).serverSettings;
    ASSERT_NE(settings, nullptr);
  }

  CollectionListenerRegistry collections;
  ServerListenerRegistry servers;
  std::vector<QString> reports;
  // Declared after the registries it refers to and the vector its callback fills, so it is
  // destroyed before them.
  IdlePump pump{collections, servers, [this](const QString& report) { reports.push_back(report); }};
  std::unique_ptr<ScriptedDaemon> daemon =
      std::make_unique<ScriptedDaemon>("Welcome to Kestrun Starter", "3.2");
  KSSearchCenterRef center = nullptr;
  KSSourceRef server = nullptr;
  KSServerSettingsRef settings = nullptr;
};

TEST_F(PumpTest, BurstOfCallbacksGivesOnePassAndQuietGivesNone) {
  Start(false);
  // Lets the passes caused by creating the center run out, so that the count taken next is a quiet
  // baseline.
  Spin(0.1);
  const int before = pump.Passes();
  Spin(0.2);
  EXPECT_EQ(pump.Passes(), before) << "a pass without any engine callback";

  // A burst of 100 callbacks from an engine thread, all of them before the main thread
  // handles any event (it waits for the thread): however long the burst took on a loaded
  // machine, to the main thread it is one burst within the pump's 10 ms.
  std::thread engineThread([&] {
    for (int i = 0; i < 100; ++i) IdlePump::NeedIdleNotification(center, &pump);
  });
  engineThread.join();
  Spin(0.2);
  EXPECT_EQ(pump.Passes(), before + 1);
}

TEST_F(PumpTest, RepliesReachListenersInsideADialog) {
  Start(true);
  QDialog dialog;
  ServerListener listener;
  // Accepting from inside the callback ties the dialog's result to the delivery: exec() returns
  // Accepted only if a pass ran in the dialog's nested event loop.
  listener.onCall = [&] { dialog.accept(); };
  QTimer::singleShot(0, &dialog, [&] {
    const KSCommandTag tag = KSGetServerSettings(settings);
    servers.Add(&listener, settings, tag);
  });
  QTimer::singleShot(10000, &dialog, &QDialog::reject);
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_EQ(listener.names, std::vector<std::string>{"Scripted Server"});
  EXPECT_EQ(servers.Count(), 0u);
}

TEST_F(PumpTest, ReplyOfARemovedOrDestroyedListenerIsDropped) {
  Start(true);
  ServerListener kept;
  auto gone = std::make_unique<ServerListener>();
  const KSCommandTag first = KSGetServerSettings(settings);
  servers.Add(gone.get(), settings, first);
  servers.Add(&kept, settings, first);
  // The first tag now has no listener left: this one was removed by hand, the other is destroyed
  // on the next line while its record is in the registry.
  servers.Remove(&kept);
  gone.reset();
  const KSCommandTag second = KSGetServerSettings(settings);
  servers.Add(&kept, settings, second);
  ASSERT_TRUE(SpinUntil([&] { return servers.Count() == 0; }));
  Spin(0.1);
  // The first reply found no live record: fetched and dropped.
  EXPECT_EQ(kept.tags, std::vector<KSCommandTag>{second});
}

TEST_F(PumpTest, EngineExceptionInAPassIsReportedAfterIt) {
  Start(true);
  ServerListener failing;
  failing.onCall = [] { throw HierarchicalException(KsClassCode("KSCE"), 1, 2, 3, "wrong use"); };
  servers.Add(&failing, settings, KSGetServerSettings(settings));
  ASSERT_TRUE(SpinUntil([&] { return !reports.empty(); }));
  EXPECT_TRUE(reports[0].startsWith(
      "### HIERARCHICAL EXCEPTION CAUGHT in [SearchCenterController delayedIdle:] ###\n"))
      << reports[0].toStdString();
  EXPECT_TRUE(reports[0].contains("class=KSCE, what=1, when=2, err=3, name=wrong use"));
  // The listener's record stays; a later pass delivers it once the listener stops failing.
  EXPECT_EQ(servers.Count(), 1u);
  failing.onCall = nullptr;
  servers.Add(&failing, settings, KSGetServerSettings(settings));
  // ListenServer stores the name before it calls onCall, so the failed delivery already counts as
  // one name and the second reply makes two.
  ASSERT_TRUE(SpinUntil([&] { return servers.Count() == 1 && failing.names.size() >= 2; }));
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
