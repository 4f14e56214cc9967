// The administration connection against a daemon on a loopback port: greeting and
// bookkeeping, the end of a connection, the dispatch of roots, compression and TLS, a
// failing handler, and the resources that many short connections leave behind.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;

class StarterConnectionTest : public ::testing::Test {
 protected:
  void StartDaemon(const std::string& settings = {}) {
    if (!settings.empty()) mHome.WriteSettings(settings);
    mDaemon = std::make_unique<InProcessDaemon>();
    mDaemon->Start();
  }
  void TearDown() override { mDaemon.reset(); }
  // The preferences the daemon reads at start ("key = type:value" lines).
  void SetPreferences(const std::string& lines) {
    const std::string folder = mHome.Root() + "/config/kestrun";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/com.velmordev.KestrunPro.prefs") << lines << "\n";
  }

  std::unique_ptr<AdminClient> Client() {
    auto client = std::make_unique<AdminClient>();
    client->Open(mDaemon->Port());
    return client;
  }
  bool ConnectedClientsBecome(int32_t count) {
    return WaitUntil([&] { return mDaemon->GetStarter().GetConnectedClients() == count; });
  }
  // The next message's header method and its document.
  std::pair<int, XMLTree> ReceiveWithMethod(AdminClient& client) {
    std::string line;
    client.Connection().ReadLine(line, kWaitSeconds, X::kMaxHeaderLineLength);
    std::istringstream header(line);
    std::string magic;
    int version = 0;
    int method = -1;
    header >> magic >> version >> method;
    CDataCompressor compressor;
    return {method, XMLTree(X::ReceiveXMLFromConnection(&client.Connection(), kWaitSeconds, line,
                                                        &compressor))};
  }

  StarterHome mHome;
  std::unique_ptr<InProcessDaemon> mDaemon;
};

bool EndsWithNetworkFailure(const std::function<void()>& exchange) {
  try {
    exchange();
  } catch (const HierarchicalException& failure) {
    return failure.First().classCode == KsClassCode("NetC");
  }
  return false;
}

TEST_F(StarterConnectionTest, EachConnectionIsCountedOnceAndLeavesQuietly) {
  StartDaemon();
  auto first = Client();
  ASSERT_TRUE(ConnectedClientsBecome(1));
  {
    auto second = Client();
    ASSERT_TRUE(ConnectedClientsBecome(2));
  }
  ASSERT_TRUE(ConnectedClientsBecome(1));
  first.reset();
  ASSERT_TRUE(ConnectedClientsBecome(0));
  EXPECT_EQ(ReadText(mHome.LogPath()).find("EXCEPTION"), std::string::npos) << "trouble was logged";
}

TEST_F(StarterConnectionTest, ASilentClientDoesNotHoldUpAnotherOnesGreeting) {
  StartDaemon();
  AdminClient silent;
  silent.Connect(mDaemon->Port());
  const auto start = std::chrono::steady_clock::now();
  auto talking = Client();
  EXPECT_FALSE(talking->GetChallenge().empty());
  // The listener gives a greeting 10 s: served one after the other, the second client
  // would have waited that long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

TEST_F(StarterConnectionTest, ALineThatIsNoMessageHeaderEndsOnlyThatConnection) {
  StartDaemon();
  auto bad = Client();
  auto good = Client();
  bad->SendLine("hello there");
  EXPECT_TRUE(EndsWithNetworkFailure([&] { bad->Receive(); })) << "no reply, then the end";
  EXPECT_FALSE(good->GetChallenge().empty());
  ASSERT_TRUE(ConnectedClientsBecome(1));
}

// Before an administrator has logged in, a peer cannot make the daemon take in a large
// message (decoding and parsing tens of megabytes costs gigabytes of memory); afterwards
// the full size is open to the administrator.
TEST_F(StarterConnectionTest, LargeMessagesNeedTheAdministratorLogin) {
  StartDaemon();
  const std::string header = "KSXML 1 0 1048576 1048576";
  auto stranger = Client();
  stranger->SendLine(header);
  EXPECT_TRUE(EndsWithNetworkFailure([&] { stranger->Receive(); }));

  auto admin = Client();
  ASSERT_TRUE(admin->Login("admin", kPassword, true).admin);
  const std::string body =
      "<GetPublicInfos>" + std::string(1048576 - 33, ' ') + "</GetPublicInfos>";
  ASSERT_EQ(body.size(), 1048576u);
  admin->SendLine(header);
  admin->Connection().Write(body.data(), body.size(), 10);
  XMLTree reply = admin->Receive();
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(X::GetElementName(reply.get()), "GetPublicInfosResult");
}

// An unknown root gets no reply; a batch without the administrator login is answered
// "NotLoggedIn" (before any login and after a plain one), and the connection goes on.
TEST_F(StarterConnectionTest, UnknownRootsGetNoReplyAndBatchesNeedTheAdministratorLogin) {
  StartDaemon();
  auto client = Client();
  auto expectNotLoggedIn = [&](const char* when) {
    SCOPED_TRACE(when);
    XMLTree reply = client->Exchange(X::AddElement(nullptr, P::starterAdmin));
    ASSERT_EQ(X::GetElementName(reply.get()), P::starterAdminResult);
    EXPECT_NE(X::GetElement(reply.get(), P::notLoggedIn), nullptr);
    EXPECT_EQ(Text(reply.get(), P::notLoggedIn), "");
    EXPECT_EQ(X::GetFirstChildElement(reply.get()), X::GetElement(reply.get(), P::notLoggedIn))
        << "nothing but NotLoggedIn";
  };
  client->Send(X::AddElement(nullptr, "NoSuchCommand"));
  expectNotLoggedIn("before any login");
  ASSERT_TRUE(client->Login("admin", kPassword).logged);
  expectNotLoggedIn("logged, but not as administrator");
  XMLTree reply = client->Exchange(X::AddElement(nullptr, P::getPublicInfos));
  EXPECT_EQ(X::GetElementName(reply.get()), P::getPublicInfosResult);

  ASSERT_TRUE(client->Login("admin", kPassword, true).admin);
  XMLTree batch = client->Exchange(X::AddElement(nullptr, P::starterAdmin));
  EXPECT_EQ(X::GetElementName(batch.get()), P::starterAdminResult);
  EXPECT_EQ(X::GetElement(batch.get(), P::notLoggedIn), nullptr);
}

TEST_F(StarterConnectionTest, CompressionAppliesToLaterRepliesAndUnknownMethodsChangeNothing) {
  StartDaemon();
  auto client = Client();
  ASSERT_TRUE(client->Login("admin", kPassword, true).admin);
  // A reply large and repetitive enough that compressing it always pays.
  auto largeBatch = [] {
    mxml_node_t* batch = X::AddElement(nullptr, P::starterAdmin);
    for (int i = 0; i < 64; ++i) {
      mxml_node_t* check = X::AddElement(batch, P::checkPath);
      X::AddString(check, P::path, "/no/such/path");
    }
    return batch;
  };
  auto enable = [&](const char* method) {
    mxml_node_t* request = X::AddElement(nullptr, P::enableCompression);
    X::AddString(request, P::compressionMethod, method);
    client->Send(request);
  };

  client->Send(largeBatch());
  EXPECT_EQ(ReceiveWithMethod(*client).first, int(CompressionMethod::None));
  enable(P::methodZstd);
  client->Send(largeBatch());
  auto [method, reply] = ReceiveWithMethod(*client);
  EXPECT_EQ(method, int(CompressionMethod::Zstd));
  EXPECT_EQ(X::GetElementName(reply.get()), P::starterAdminResult);
  enable("gzip");
  client->Send(largeBatch());
  EXPECT_EQ(ReceiveWithMethod(*client).first, int(CompressionMethod::Zstd));
  enable(P::methodBzip2);
  client->Send(largeBatch());
  EXPECT_EQ(ReceiveWithMethod(*client).first, int(CompressionMethod::Bzip2));
}

TEST_F(StarterConnectionTest, StartTLSProtectsTheRestOfTheConnection) {
  StartDaemon("<Name>TLS</Name>");  // a settings file: the daemon makes its certificate
  auto client = Client();
  XMLTree starting = client->Exchange(X::AddElement(nullptr, P::startTLS));
  ASSERT_EQ(X::GetElementName(starting.get()), P::startingTLS);
  bool available = false;
  ASSERT_TRUE(X::GetBool(starting.get(), nullptr, available));
  ASSERT_TRUE(available);
  client->Connection().StartTLS(true, 0, 0);
  EXPECT_TRUE(client->Connection().IsTLS());
  EXPECT_TRUE(client->Login("admin", kPassword).logged);

  // A second request finds TLS already on: that handler fails, the connection ends and
  // the failure reaches the log under the connection's level.
  client->Send(X::AddElement(nullptr, P::startTLS));
  XMLTree again = client->Receive();
  EXPECT_EQ(X::GetElementName(again.get()), P::startingTLS);
  EXPECT_TRUE(EndsWithNetworkFailure([&] { client->Receive(); }));
  // The starter thread logs what is queued when its next action arrives.
  auto nudge = Client();
  nudge.reset();
  EXPECT_TRUE(WaitUntil([&] {
    return ReadText(mHome.LogPath()).find("class=SSer, what=100, when=1") != std::string::npos;
  }));
}

TEST_F(StarterConnectionTest, WithoutTLSMaterialStartTLSAnswersFalseAndGoesOnInTheClear) {
  StartDaemon();
  {
    // As on a server whose certificate could not be made.
    Starter& starter = mDaemon->GetStarter();
    StMutexLocker locker(&starter.GetMutex());
    StarterSettings& settings = starter.GetSettingsStore();
    settings.TLSCertificateData.clear();
    settings.TLSPrivateKeyData.clear();
    settings.TLSAvailable = false;
  }
  auto client = Client();
  XMLTree starting = client->Exchange(X::AddElement(nullptr, P::startTLS));
  bool available = true;
  ASSERT_TRUE(X::GetBool(starting.get(), nullptr, available));
  EXPECT_FALSE(available);
  EXPECT_TRUE(client->Login("admin", kPassword).logged);
  EXPECT_FALSE(client->Connection().IsTLS());
}

int64_t CountOpenDescriptors() {
  int64_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

int64_t StatusValue(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return -1;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(StarterConnectionTest, ManyShortConnectionsLeaveNothingBehind) {
  SetPreferences("PeerConnectionShare = int:1");  // all the clients come from one address
  StartDaemon();
  constexpr int kParallel = 25;
  constexpr int kSessionsEach = 8;  // 200 sessions a round
  std::atomic<int> failures{0};
  auto round = [&] {
    std::vector<std::thread> clients;
    for (int t = 0; t < kParallel; ++t) {
      clients.emplace_back([&] {
        for (int s = 0; s < kSessionsEach; ++s) {
          try {
            AdminClient client;
            client.Open(mDaemon->Port());
            if (!client.Login("admin", kPassword).logged) ++failures;
          } catch (const std::exception& e) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
  };
  const int64_t threadsAtStart = StatusValue("Threads:");
  auto settled = [&] {
    return ConnectedClientsBecome(0) &&
           WaitUntil([&] { return StatusValue("Threads:") <= threadsAtStart; });
  };

  round();  // the first round warms up what is made once (allocator arenas, caches)
  ASSERT_TRUE(settled());
  const int64_t descriptors = CountOpenDescriptors();
  const int64_t memory = StatusValue("VmRSS:");

  round();
  ASSERT_TRUE(settled()) << "connection threads were left: " << StatusValue("Threads:")
                         << " threads, " << threadsAtStart << " at start";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return CountOpenDescriptors() <= descriptors; }))
      << CountOpenDescriptors() << " descriptors open, " << descriptors << " before";
  if (!kSanitized) {
    EXPECT_LT(StatusValue("VmRSS:") - memory, 16 * 1024) << "kB grown over 200 sessions";
  }
}

}  // namespace
