// The starter's run as a whole: what it records in the settings file and its log when it
// starts, when its port range is taken, and when it quits after its last connection.
#include <string>

#include <gtest/gtest.h>

#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;

// A source that neither runs in the background nor has a schedule.
const char kPlainSource[] =
    "<Sources><Source><ID>7</ID><Kind>1</Kind><Path>/nonexistent/Plain.ksindex</Path>"
    "</Source></Sources>";

TEST(StarterRunTest, ATakenPortIsRecordedAsErrorAndTheDaemonStops) {
  StarterHome home;
  CSSLConnection occupant;
  const uint16_t taken = occupant.Listen(false, 0, 0, 5);
  InProcessDaemon daemon({}, std::to_string(taken));
  ASSERT_TRUE(daemon.RunToEnd());

  const std::string log = ReadText(home.LogPath());
  EXPECT_NE(log.find("### HIERARCHICAL EXCEPTION CAUGHT (Starter::Run() preamble) ###\n"
                     "    class=NetC, what=5"),
            std::string::npos)
      << log;
  // The background index is still asked for; no indexer lies beside this daemon.
  EXPECT_NE(log.find("Launching indexer: indexer does not exist at "), std::string::npos);
  EXPECT_NE(log.find("Stopping Starter"), std::string::npos);

  XMLTree settings(X::LoadFile(home.SettingsPath()));
  EXPECT_EQ(Number(settings.get(), "ErrorCode"), 100);
  EXPECT_EQ(X::GetElement(settings.get(), "StarterPID"), nullptr);
}

TEST(StarterRunTest, WhileRunningTheSettingsRecordTheDaemonAndItsPort) {
  StarterHome home;
  InProcessDaemon daemon;
  daemon.Start();
  XMLTree settings(X::LoadFile(home.SettingsPath()));
  EXPECT_EQ(Number(settings.get(), "StarterPID"), int32_t(getpid()));
  EXPECT_EQ(Number(settings.get(), "StarterCurrentPort"), int32_t(daemon.Port()));
  EXPECT_EQ(Number(settings.get(), "ErrorCode"), -1) << "no error recorded";
  daemon.Stop();
  XMLTree stopped(X::LoadFile(home.SettingsPath()));
  EXPECT_EQ(X::GetElement(stopped.get(), "StarterPID"), nullptr);
  EXPECT_EQ(X::GetElement(stopped.get(), "StarterCurrentPort"), nullptr);
}

TEST(StarterRunTest, QuitWhenOrphanedEndsAfterTheLastConnection) {
  StarterHome home;
  home.WriteSettings(kPlainSource);
  InProcessDaemon daemon({"-quitorphan"});
  daemon.Start();
  {
    AdminClient first;
    first.Open(daemon.Port());
    AdminClient second;
    second.Open(daemon.Port());
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetStarter().GetConnectedClients() == 2; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return !daemon.GetStarter().IsServing(); }))
      << "the daemon kept running without connections";
}

TEST(StarterRunTest, QuitWhenOrphanedKeepsADaemonWithBackgroundIndexes) {
  StarterHome home;  // no settings: the default index runs in the background
  InProcessDaemon daemon({"-quitorphan"});
  daemon.Start();
  {
    AdminClient client;
    client.Open(daemon.Port());
    ASSERT_TRUE(WaitUntil([&] { return daemon.GetStarter().GetConnectedClients() == 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return daemon.GetStarter().GetConnectedClients() == 0; }));
  // The disconnection was handled (the count dropped) and the daemon still serves.
  AdminClient later;
  later.Open(daemon.Port());
  EXPECT_FALSE(later.GetChallenge().empty());
  EXPECT_TRUE(daemon.GetStarter().IsServing());
}

}  // namespace
