// The client engine against the real daemon: the local starter found from the daemon's
// settings file, the states of the server and its index, the logins and their reasons, the
// second administrator, and TLS with its trust and pin.
#include "client/daemon/DaemonFixture.h"

namespace engine_test {
namespace {

TEST_F(ClientEngineDaemon, LocalStarterAndItsIndexShowTheirStates) {
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, kAdmin, kPassword);
  KSConnectSource(local, true, false);
  ASSERT_TRUE(WaitForState(local, kKSStateConnected));
  KSSourceInfos server = Describe(local);
  EXPECT_EQ(server.kind, kKSSourceServer);
  EXPECT_STREQ(server.name, kKSLocalStarterName);
  EXPECT_EQ(server.port, mPort);
  EXPECT_TRUE(server.administrator);
  EXPECT_STREQ(server.user, kAdmin);
  EXPECT_FALSE(server.encrypted);
  EXPECT_EQ(server.loginKind, 2);
  EXPECT_EQ(server.connectCount, 1);

  // The default index: its indexer was launched at start and reports its port soon.
  KSSourceRef index = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    index = KSCountSources(center) > 1 ? KSGetSourceAt(center, 1) : nullptr;
    return index && Describe(index).running;
  }));
  EXPECT_EQ(Describe(index).kind, kKSSourceIndex);
  EXPECT_EQ(Describe(index).parent, local);
  EXPECT_NE(Describe(index).collection, nullptr);
  // Listed by the daemon without a name: the default index.
  EXPECT_STREQ(Describe(index).name, kKSDefaultIndexName);
  EXPECT_FALSE(Describe(local).noIndexShared);
  // The index is logged in to on its query port with the server's credentials.
  ASSERT_TRUE(WaitForState(index, kKSStateConnected));
  EXPECT_TRUE(Describe(index).administrator);
  EXPECT_STREQ(Describe(index).user, kAdmin);

  // ks-admin, once this engine's administrator has gone, sees the same.
  KSReleaseSearchCenter(center);
  const auto [status, out] = RunAdmin("--local --user admin --password-stdin sources");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("server\tconnected\trunning\t" + std::string(kKSLocalStarterName) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("index\tconnected\trunning\tMain Index\n"), std::string::npos) << out;
  // ... and finds it by that name.
  const auto [statusOfIndex, statusOut] =
      RunAdmin("--local --user admin --password-stdin index 'Main Index' status");
  EXPECT_EQ(statusOfIndex, 0) << statusOut;
}

struct LoginCase {
  const char* user;
  const char* password;
  int32_t reason;
  int32_t error;
};

TEST_F(ClientEngineDaemon, LoginsGiveTheirReasons) {
  const LoginCase cases[] = {
      {kAdmin, "wrong", kKSReasonBadLogin, 3001},
      {"nobody", kPassword, kKSReasonBadLogin, 3001},
      {"", "", kKSReasonLoginNeeded, 3000},
  };
  for (const LoginCase& login : cases) {
    SCOPED_TRACE(std::string(login.user) + " / " + login.password);
    KSSourceRef local = nullptr;
    KSSearchCenterRef center = LocalCenter(local, login.user, login.password);
    Watcher watcher(center);
    KSConnectSource(local, true, false);
    const std::optional<Seen> seen = watcher.WaitForReason(local);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->reason, login.reason);
    EXPECT_EQ(seen->error, login.error);
    EXPECT_EQ(Describe(local).subState, kKSStateDisconnected);
    KSReleaseSearchCenter(center);
  }

  // Guessing: after the free failures the daemon delays the name, whatever the password.
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, "guessed", "guess");
  Watcher watcher(center);
  int32_t last = 0;
  for (int attempt = 0; attempt < 12 && last != kKSReasonTooManyAttempts; ++attempt) {
    KSConnectSource(local, true, false);
    const std::optional<Seen> seen = watcher.WaitForReason(local);
    ASSERT_TRUE(seen);
    last = seen->reason;
    ASSERT_TRUE(last == kKSReasonBadLogin || last == kKSReasonTooManyAttempts) << last;
  }
  EXPECT_EQ(last, kKSReasonTooManyAttempts);
  KSReleaseSearchCenter(center);

  const auto [status, out] = RunAdmin("--user admin --password-stdin login", "wrong");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "reason 5: Unknown login name, or invalid password\n");
  const auto [okStatus, okOut] = RunAdmin("--user admin --password-stdin login");
  EXPECT_EQ(okStatus, 0) << okOut;
  EXPECT_EQ(okOut, "admin\tadministrator\tclear\n");
}

TEST_F(ClientEngineDaemon, SecondAdministratorIsRefusedUnlessForced) {
  KSSourceRef first = nullptr;
  KSSearchCenterRef firstCenter = LocalCenter(first, kAdmin, kPassword);
  Watcher firstWatcher(firstCenter);
  KSConnectSource(first, true, false);
  ASSERT_TRUE(WaitForState(first, kKSStateConnected));

  KSSourceRef second = nullptr;
  KSSearchCenterRef secondCenter = LocalCenter(second, kAdmin, kPassword);
  Watcher secondWatcher(secondCenter);
  KSConnectSource(second, true, false);
  const std::optional<Seen> refused = secondWatcher.WaitForReason(second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, kKSReasonOtherAdministrator);
  EXPECT_EQ(refused->error, 3003);
  EXPECT_EQ(Describe(first).subState, kKSStateConnected);

  const auto [status, out] = RunAdmin("--user admin --password-stdin login");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.rfind("reason 8: ", 0), 0u) << out;

  // Forced, the second login stands and the first administrator is disconnected.
  KSConnectSource(second, true, true);
  ASSERT_TRUE(WaitForState(second, kKSStateConnected));
  EXPECT_TRUE(Describe(second).administrator);
  const std::optional<Seen> closed = firstWatcher.WaitForReason(first);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, kKSReasonClosed);
  KSReleaseSearchCenter(secondCenter);
  KSReleaseSearchCenter(firstCenter);

  const auto [forcedStatus, forcedOut] = RunAdmin("--user admin --password-stdin --force login");
  EXPECT_EQ(forcedStatus, 0) << forcedOut;
}

TEST_F(ClientEngineDaemon, SelfSignedCertificateIsUntrustedUntilPinned) {
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, kAdmin, kPassword);
  Watcher watcher(center);
  KSSetSourceUseTLS(local, true);
  KSConnectSource(local, true, false);
  const std::optional<Seen> untrusted = watcher.WaitForReason(local);
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->reason, kKSReasonUntrusted);
  ASSERT_TRUE(untrusted->hadTrust);
  EXPECT_TRUE(std::regex_match(untrusted->sha256, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(untrusted->verification, "ok");
  EXPECT_FALSE(untrusted->verification.empty());
  EXPECT_GE(untrusted->certificates, 1);
  EXPECT_EQ(untrusted->firstCertificate.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  const KSSourceInfos refused = Describe(local);
  EXPECT_FALSE(refused.trusted);
  ASSERT_NE(refused.trust, nullptr);
  EXPECT_STREQ(KSTrustGetHost(refused.trust), "127.0.0.1");

  // ks-admin shows what to pin.
  const auto [status, out] = RunAdmin("--user admin --password-stdin --tls login");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("reason 19: "), std::string::npos) << out;
  EXPECT_NE(out.find("certificate sha256 " + untrusted->sha256 + "\n"), std::string::npos) << out;

  // Pinned, the same certificate serves though it names no such host.
  KSAddTrustedCertificate(center, "127.0.0.1", mPort, untrusted->sha256.c_str());
  KSConnectSource(local, true, false);
  ASSERT_TRUE(WaitForState(local, kKSStateConnected));
  const KSSourceInfos pinned = Describe(local);
  EXPECT_TRUE(pinned.encrypted);
  EXPECT_TRUE(pinned.trusted);
  EXPECT_TRUE(pinned.administrator);

  // The pin lives in the engine settings (owner only) and serves a new engine and ks-admin.
  const std::string settings = mHome.ConfigHome() + "/engine.prefs";
  KSReadSearchCenterSettings(center, settings.c_str(), nullptr);
  KSWriteSearchCenterSettings(center);
  KSReleaseSearchCenter(center);
  struct stat info {};
  ASSERT_EQ(stat(settings.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  KSSourceRef again = nullptr;
  KSSearchCenterRef next = LocalCenter(again, kAdmin, kPassword);
  KSReadSearchCenterSettings(next, settings.c_str(), nullptr);
  KSSetSourceUseTLS(again, true);
  KSConnectSource(again, true, false);
  ASSERT_TRUE(WaitForState(again, kKSStateConnected));
  EXPECT_TRUE(Describe(again).trusted);
  KSReleaseSearchCenter(next);

  const auto [pinnedStatus, pinnedOut] =
      RunAdmin("--user admin --password-stdin --tls --settings '" + settings + "' login");
  EXPECT_EQ(pinnedStatus, 0) << pinnedOut;
  EXPECT_EQ(pinnedOut, "admin\tadministrator\tTLS\n");
}

}  // namespace
}  // namespace engine_test
