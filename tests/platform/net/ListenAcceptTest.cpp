/*
 * Checks how listeners choose and share ports, who can reach them, how waits in Accept end, and
 * that sockets are neither leaked nor inherited. Most tests open a listener, connect to the port
 * that Listen returned and accept on the same thread, which works because the system completes a
 * connection before Accept is called. The port range tests first occupy two neighbouring ports,
 * and the descriptor tests read /proc/self, so they depend on Linux. Addresses that not every
 * machine has are probed for first, and the checks that need them are left out where they are
 * absent.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "NetTestSupport.h"

namespace {

using namespace nettest;

// Binds instead of just creating a socket, since a socket can often be had where the loopback
// address itself is not configured. The port stays 0, so the system picks a free one and a port in
// use cannot spoil the answer.
bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An address of this machine that is not loopback (IPv4, or global IPv6), or "".
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* e = list; e != nullptr && found.empty(); e = e->ifa_next) {
    // getifaddrs also lists interfaces that have no address; for those the pointer is null.
    if (e->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (e->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(e->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      found = text;
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(e->ifa_addr);
      // A link-local address is usable only together with its interface, which the plain text
      // returned here does not carry.
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      found = text;
    }
  }
  freeifaddrs(list);
  return found;
}

// Two listeners holding adjacent ports p and p+1, tried at random below the system's
// ephemeral ports (32768 and up): there the kernel hands the neighbour of a port it chose
// to outgoing connections first, so under a parallel test run p+1 is nearly always taken.
struct AdjacentPorts {
  // Both listeners keep their ports until they are closed or the struct goes away. A port of 0
  // means that no pair was found; tests check it themselves, because a constructor cannot use the
  // ASSERT macros.
  CSSLConnection first, second;
  uint16_t port = 0;
  explicit AdjacentPorts(bool firstRemote = false, bool secondRemote = false) {
    std::random_device random;
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
      // Gives 20000 to 31999, so p + 1 is at most 32000 and stays below 32768.
      const auto p = uint16_t(20000 + random() % 12000);
      try {
        // A range of one port: Listen either gets exactly p or throws.
        first.Listen(firstRemote, p, p, 5);
      } catch (const HierarchicalException&) {
        continue;  // p belongs to someone else
      }
      try {
        second.Listen(secondRemote, uint16_t(p + 1), uint16_t(p + 1), 5);
        port = p;
        break;
      } catch (const HierarchicalException&) {
        // p + 1 belongs to someone else: try another p.
      }
      // Gives p back before the next draw. An object that still listens refuses another Listen,
      // and the catch above would take that for a busy port on every further attempt.
      first.Close();
    }
    EXPECT_NE(port, 0) << "found no two adjacent free ports";
  }
};

TEST(Listen, BindsTheFirstFreePortOfTheRange) {
  struct Case {
    const char* label;
    bool takenRemote;
    bool wantedRemote;
  } cases[] = {
      {"loopback taken, loopback wanted", false, false},
      {"all interfaces taken, loopback wanted", true, false},
      {"loopback taken, all interfaces wanted", false, true},
      {"all interfaces taken, all interfaces wanted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AdjacentPorts ports(c.takenRemote, false);
    ASSERT_NE(ports.port, 0);
    ports.second.Close();  // p + 1 free again, p still taken
    CSSLConnection listener;
    // With p = 20500 the range is 20500 to 20501 and 20501 must come back. That holds in the mixed
    // cases too: a port taken on loopback alone also counts as taken for all interfaces, and the
    // other way round.
    EXPECT_EQ(listener.Listen(c.wantedRemote, ports.port, uint16_t(ports.port + 1), 5),
              ports.port + 1);
  }
}

TEST(Listen, FullyTakenRangeThrowsWithTheRange) {
  AdjacentPorts ports;
  ASSERT_NE(ports.port, 0);
  CSSLConnection listener;
  HierarchicalException e =
      Thrown([&] { listener.Listen(false, ports.port, uint16_t(ports.port + 1), 5); });
  EXPECT_TRUE(e.FirstIs(kNetC, 5)) << e.what();
  EXPECT_EQ(e.First().when, 3) << e.what();
  // The message has to name both ends, such as "20500-20501", so that a user can tell which ports
  // to free.
  const std::string range = std::to_string(ports.port) + "-" + std::to_string(ports.port + 1);
  EXPECT_NE(std::string(e.what()).find(range), std::string::npos) << e.what();
}

TEST(Listen, EmptyRangeThrows) {
  CSSLConnection listener;
  // The first port lies above the last, so there is nothing to try; the failure is of the same
  // kind as for a range that is fully taken.
  EXPECT_TRUE(Thrown([&] { listener.Listen(false, 50001, 50000, 5); }).FirstIs(kNetC, 5));
}

TEST(Listen, AnyPortIsReachableByEveryLoopbackName) {
  std::vector<const char*> hosts = {"127.0.0.1", "localhost"};
  if (HasIPv6Loopback()) hosts.push_back("::1");
  for (bool remote : {false, true}) {
    CSSLConnection listener;
    // A range of 0 to 0 leaves the choice to the system, so the return value is the only way for
    // the test to learn the port.
    uint16_t port = listener.Listen(remote, 0, 0, 5);
    EXPECT_NE(port, 0);
    for (const char* host : hosts) {
      SCOPED_TRACE(std::string(host) + (remote ? ", all interfaces" : ", loopback"));
      CSSLConnection client;
      client.SetPeer(host, port);
      client.Connect(10);
      std::unique_ptr<CSSLConnection> accepted(listener.Accept());
      ASSERT_NE(accepted, nullptr);
      Send(client, "ping\n");
      std::string line;
      accepted->ReadLine(line, 10, 100);
      EXPECT_EQ(line, "ping");
    }
  }
}

TEST(Listen, LoopbackOnlyIsNotReachableFromOtherInterfaces) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address beside loopback";
  // The round with all interfaces is the control: it shows that the address can be reached at all,
  // so the failure in the loopback round comes from the binding.
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "all interfaces" : "loopback only");
    CSSLConnection listener;
    uint16_t port = listener.Listen(remote, 0, 0, 5);
    CSSLConnection client;
    client.SetPeer(address, port);
    if (remote) {
      client.Connect(10);
      std::unique_ptr<CSSLConnection> accepted(listener.Accept());
      EXPECT_NE(accepted, nullptr);
    } else {
      EXPECT_TRUE(Thrown([&] { client.Connect(10); }).FirstIs(kNetC, 2));
    }
  }
}

TEST(Listen, ClosedListenerCanListenAgain) {
  CSSLConnection listener;
  listener.Listen(false, 0, 0, 5);
  listener.Close();
  // The system may choose another port this time, hence the client uses the new return value.
  uint16_t port = listener.Listen(false, 0, 0, 5);
  CSSLConnection client;
  client.SetPeer("127.0.0.1", port);
  client.Connect(10);
  std::unique_ptr<CSSLConnection> accepted(listener.Accept());
  EXPECT_NE(accepted, nullptr);
}

TEST(Accept, CloseOrAbortFromAnotherThreadEndsTheWaitAtOnce) {
  struct Case {
    const char* label;
    void (*end)(CSSLConnection&);
  } cases[] = {
      {"Close", [](CSSLConnection& c) { c.Close(); }},
      {"Abort", [](CSSLConnection& c) { c.Abort(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CSSLConnection listener;
    listener.Listen(false, 0, 0, 5);
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
      started.set_value();
      // Accept hands over ownership; the delete frees a connection should one be returned against
      // expectation.
      HierarchicalException e = Thrown([&] { delete listener.Accept(); });
      return std::make_pair(e, Clock::now());
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach its wait
    Clock::time_point ended = Clock::now();
    c.end(listener);
    auto [e, returned] = waiter.get();
    EXPECT_TRUE(e.FirstIs(kNetC, 7)) << e.what();
    // A value of 7 is what Accept reports on a listener closed beforehand, which can happen here
    // when the waiting thread is slow to get going. Both values are therefore accepted.
    EXPECT_TRUE(e.First().when == 3 || e.First().when == 7) << e.what();
    EXPECT_LT(returned - ended, kPromptly);
  }
}

TEST(Accept, WrongStatesThrow) {
  CSSLConnection neverListened;
  // A listener that never listened is misuse (10), while one that was closed reports the close
  // (7), so a server loop can tell a shutdown from a programming error.
  EXPECT_TRUE(Thrown([&] { delete neverListened.Accept(); }).FirstIs(kNetC, 10));

  CSSLConnection closed;
  closed.Listen(false, 0, 0, 5);
  closed.Close();
  HierarchicalException e = Thrown([&] { delete closed.Accept(); });
  EXPECT_TRUE(e.FirstIs(kNetC, 7)) << e.what();
  EXPECT_EQ(e.First().when, 7);
}

TEST(PeerAddress, IsNumericWithIPv4MappedShownAsIPv4) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "dual-stack listener" : "loopback listener");
    ConnectedPair pair = Connect(remote);
    std::string host;
    uint16_t port = 0;
    pair.client->GetPeerAddress(host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, pair.port);
    pair.server->GetPeerAddress(host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_NE(port, 0);
    EXPECT_NE(port, pair.port);
  }
  if (HasIPv6Loopback()) {
    ConnectedPair pair = Connect(false, "::1");
    std::string host;
    uint16_t port = 0;
    pair.server->GetPeerAddress(host, port);
    EXPECT_EQ(host, "::1");
  }
  CSSLConnection unconnected;
  std::string host;
  uint16_t port = 0;
  EXPECT_TRUE(Thrown([&] { unconnected.GetPeerAddress(host, port); }).FirstIs(kNetC, 10));
}

TEST(PeerAddress, IsLocalAddressKnowsThisMachine) {
  struct Case {
    std::string host;
    bool local;
  };
  // The foreign addresses come from ranges reserved for documentation, so no machine should own
  // them. Brackets and the IPv4-mapped form must not change the answer, and neither the
  // unspecified address nor an empty string counts as local.
  std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"localhost", true},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      {"::ffff:192.0.2.1", false},
      {"0.0.0.0", false},
      {"", false},
  };
  const std::string own = NonLoopbackAddress();
  // Local means any address of this machine, not just loopback.
  if (!own.empty()) cases.push_back({own, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(CSSLConnection::IsLocalAddress(c.host), c.local);
  }
}

TEST(Connect, FailuresAreReported) {
  uint16_t closedPort;
  {
    CSSLConnection listener;
    // The listener is destroyed at the end of this block, which leaves a port number with nobody
    // listening on it.
    closedPort = listener.Listen(false, 0, 0, 5);
  }
  CSSLConnection refused;
  refused.SetPeer("127.0.0.1", closedPort);
  HierarchicalException e = Thrown([&] { refused.Connect(10); });
  EXPECT_TRUE(e.FirstIs(kNetC, 2)) << e.what();
  // The error field carries the system's errno, so callers can tell a refusal from other
  // connection failures.
  EXPECT_EQ(e.First().error, ECONNREFUSED);

  CSSLConnection noPeer;
  EXPECT_TRUE(Thrown([&] { noPeer.Connect(10); }).FirstIs(kNetC, 10));
  EXPECT_TRUE(Thrown([&] { noPeer.SetPeer("", 80); }).FirstIs(kNetC, 10));

  ConnectedPair pair = Connect();
  // An object already in use, connected or listening, refuses to start over; it has to be closed
  // first.
  EXPECT_TRUE(Thrown([&] { pair.client->Connect(10); }).FirstIs(kNetC, 10));
  EXPECT_TRUE(Thrown([&] { pair.listener->Listen(false, 0, 0, 5); }).FirstIs(kNetC, 10));
}

// ---- descriptors --------------------------------------------------------------------------

std::vector<int> SocketDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // The link of a socket reads "socket:[number]". As readlink adds no terminator, the buffer
    // starts zeroed and its last byte is held back; a cut-off target does no harm, because only
    // the prefix is compared.
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      fds.push_back(std::stoi(entry->d_name));
    }
  }
  closedir(dir);
  return fds;
}

// The descriptor that opendir itself uses is counted too. It is there in every call, so it cancels
// out when two counts are compared.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

TEST(Descriptors, SocketsAreCloseOnExec) {
  ConnectedPair pair = Connect(true);
  std::vector<int> sockets = SocketDescriptors();
  EXPECT_GE(sockets.size(), 3u);  // listener, client, accepted
  for (int fd : sockets) {
    SCOPED_TRACE(fd);
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    // Skips word by word to the "flags:" key; the next word is its value.
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    // The kernel prints the flags in octal, hence base 8 and an octal mask. For example, 02000002
    // & 02000000 leaves 02000000, which passes.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "flags " << flags;
  }
}

TEST(Descriptors, NoneLeakAfterUseCloseAndAbort) {
  const int before = OpenDescriptorCount();
  // One descriptor lost per round would leave the count three too high at the end. Each round ends
  // its sockets in different ways: the listener by Abort during an Accept, the client by Close,
  // the accepted end by going out of scope.
  for (int round = 0; round < 3; ++round) {
    ConnectedPair pair = Connect();
    Send(*pair.client, "x\n");
    std::string line;
    pair.server->ReadLine(line, 10, 10);
    auto waiter = std::async(std::launch::async,
                             [&] { return Thrown([&] { delete pair.listener->Accept(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.listener->Abort(nullptr);
    EXPECT_TRUE(waiter.get().FirstIs(kNetC, 7));
    pair.client->Close();
  }
  // Compared after the loop, when the last pair is gone as well.
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
