// Remembered logins against the real daemon: kept only in the desktop's secret store. With
// one (the ctest client_engine_secret_store runs these on a session bus of their own with an
// unlocked keyring) a remembered login serves a new engine until it is forgotten; without
// one nothing is kept, and the log says so. The password is never in the engine's log.
#include <cstdlib>
#include <optional>
#include <string>

#include "client/daemon/DaemonFixture.h"

namespace engine_test {
namespace {

// The real daemon and the engine's log in its private home.
class ClientEngineRememberedLogins : public ClientEngineDaemon {
 protected:
  KSSearchCenterRef Center(KSSourceRef& local) {
    KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
    KSSetLogPath(center, LogPath().c_str());
    local = KSGetLocalStarter(center);
    return center;
  }
  std::string LogPath() const { return mHome.Root() + "/engine.log"; }
};

// Only where a secret store was set up for the test.
class ClientEngineSecretStore : public ClientEngineRememberedLogins {
 protected:
  void SetUp() override {
    // The daemon serving first: one torn down while still starting may not be reached by
    // the fixture's end.
    ClientEngineRememberedLogins::SetUp();
    if (!std::getenv("KS_TEST_SECRET_STORE")) GTEST_SKIP() << "runs under a test secret store";
  }
};

TEST_F(ClientEngineSecretStore, ARememberedLoginServesANewEngineUntilItIsForgotten) {
  KSSourceRef local = nullptr;
  KSSearchCenterRef first = Center(local);
  KSSetSourceLogin(local, kAdmin, kPassword, "", true);
  KSConnectSource(local, true, false);
  ASSERT_TRUE(WaitForState(local, kKSStateConnected)) << ReadText(LogPath());
  EXPECT_TRUE(KSHasSourcePersistentLogin(local)) << ReadText(LogPath());
  KSReleaseSearchCenter(first);

  KSSearchCenterRef second = Center(local);
  EXPECT_TRUE(KSHasSourcePersistentLogin(local));
  KSConnectSource(local, true, false);
  ASSERT_TRUE(WaitForState(local, kKSStateConnected)) << ReadText(LogPath());
  EXPECT_STREQ(Describe(local).user, kAdmin);
  EXPECT_TRUE(Describe(local).administrator);
  KSReleaseSearchCenter(second);

  // The apps' "reset login": an empty login not to be remembered.
  KSSearchCenterRef third = Center(local);
  KSSetSourceLogin(local, "", "", "", false);
  EXPECT_FALSE(KSHasSourcePersistentLogin(local));
  KSReleaseSearchCenter(third);
  KSSearchCenterRef fourth = Center(local);
  Watcher watcher(fourth);
  KSConnectSource(local, true, false);
  const std::optional<Seen> refused = watcher.WaitForReason(local);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason, kKSReasonLoginNeeded);
  KSReleaseSearchCenter(fourth);

  const std::string log = ReadText(LogPath());
  EXPECT_NE(log.find("remembered"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(ClientEngineSecretStore, KsAdminRemembersTheLoginItIsGivenWithRemember) {
  const auto remembered = RunAdmin("--local --user admin --password-stdin --remember login");
  EXPECT_EQ(remembered.first, 0) << remembered.second;
  // No login given: the remembered one serves; a wrong one given is not remembered.
  const auto recalled = RunAdmin("--local login", "");
  EXPECT_EQ(recalled.first, 0) << recalled.second;
  EXPECT_EQ(recalled.second, "admin\tadministrator\tclear\n");
  const auto wrong = RunAdmin("--local --user admin --password-stdin --remember login", "wrong");
  EXPECT_EQ(wrong.first, 1) << wrong.second;
  EXPECT_EQ(RunAdmin("--local login", "").first, 0);
}

TEST_F(ClientEngineRememberedLogins, WithoutASecretStoreNothingIsRemembered) {
  if (std::getenv("KS_TEST_SECRET_STORE")) GTEST_SKIP() << "a secret store is there";
  // No session bus: the private home's runtime folder has none, and none is named.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = bus ? bus : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  KSSourceRef local = nullptr;
  KSSearchCenterRef first = Center(local);
  KSSetSourceLogin(local, kAdmin, kPassword, "", true);
  KSConnectSource(local, true, false);
  EXPECT_TRUE(WaitForState(local, kKSStateConnected));
  EXPECT_FALSE(KSHasSourcePersistentLogin(local));
  KSReleaseSearchCenter(first);

  KSSearchCenterRef second = Center(local);
  Watcher watcher(second);
  KSConnectSource(local, true, false);
  const std::optional<Seen> refused = watcher.WaitForReason(local);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason, kKSReasonLoginNeeded);
  KSReleaseSearchCenter(second);
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);

  const std::string log = ReadText(LogPath());
  EXPECT_NE(log.find("not remembered: no session bus"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

}  // namespace
}  // namespace engine_test
