// Test support for the daemon: its files in a private home (StarterHome), a daemon running
// in-process on a loopback port, administration clients, and the paths of the programs
// built beside the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "net/CSSLConnection.h"
#include "runtime/Base64.h"
#include "runtime/FileServices.h"
#include "server/starter/StarterHome.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace daemon_test {

namespace X = XMLHelper;
namespace P = StarterProtocol;

constexpr char kPassword[] = "s3cret pass";

// The result stays empty when the lookup fills in nothing, so a test cannot tell a missing element
// from an empty one.
inline std::string Text(mxml_node_t* node, const char* name) {
  std::string value;
  X::GetConditionalString(node, name, value);
  return value;
}
inline bool Flag(mxml_node_t* node, const char* name) {
  bool value = false;
  X::GetConditionalBool(node, name, value);
  return value;
}
// A result of -1 means that no number was read, the same default as LoginOutcome::error.
inline int32_t Number(mxml_node_t* node, const char* name) {
  int32_t value = -1;
  X::GetInt(node, name, value);
  return value;
}

inline std::string StoredHash(const std::string& password) {
  std::string stored;
  CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true, stored);
  return stored;
}
// Hashes twice: the password with the shared salt, then that stored hash directly followed by the
// challenge. An answer therefore fits one challenge only.
inline std::string Answer(const std::string& password, const std::string& challenge) {
  std::string answer;
  CSSLConnection::CryptographicHashSHA3_512(StoredHash(password) + challenge, true, answer);
  return answer;
}
// The form in which InProcessDaemon passes the password after "-pass".
inline std::string EncryptedPassword(const std::string& password) {
  std::string encrypted;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey,
                                                        password, encrypted);
  return encrypted;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A daemon in this process: the Starter runs on a thread of its own, on a variable
// loopback port, with the administrator "admin" (kPassword) from its command line. The
// program path is the daemon's own path, whose folder is where it looks for the indexer.
class InProcessDaemon {
 public:
  explicit InProcessDaemon(std::vector<std::string> extraArguments = {},
                           const std::string& port = "0",
                           const std::string& program = "KSServerStarter") {
    std::vector<std::string> arguments = {program,      "-port", port,
                                          "-autostart", "0",     "-login",
                                          "admin",      "-pass", EncryptedPassword(kPassword)};
    // Extra arguments must be in place before the pointers below are taken, since growing the
    // vector can move its strings.
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    const Starter::CommandLine commandLine =
        Starter::ParseCommandLine(int(argv.size()), argv.data());
    if (commandLine.wrong) throw std::runtime_error("bad test command line");
    mStarter = std::make_unique<Starter>(commandLine);
  }
  // Destroying a thread that is still joinable would terminate the process, so the runner is
  // joined first.
  ~InProcessDaemon() { Stop(); }
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  // Before Start.
  Starter& GetStarter() { return *mStarter; }

  // Returns once the daemon serves or has ended. The final ASSERT only leaves this function, so a
  // test that must not go on without a daemon has to check for the failure itself.
  void Start() {
    mRunner = std::thread([this] {
      try {
        mStarter->Run();
      } catch (...) {
        ADD_FAILURE() << "Starter::Run failed: " << CurrentHierarchicalException().what();
      }
      // Set after a normal return and after an exception alike, so the wait below need not run to
      // its time limit when start-up fails.
      mEnded = true;
    });
    if (!WaitUntil([this] { return mStarter->IsServing() || mEnded; })) {
      ADD_FAILURE() << "the daemon did not start";
    }
    ASSERT_TRUE(mStarter->IsServing()) << "the daemon ended at start-up";
  }

  // For a daemon that is expected to end by itself: runs it and waits for the end.
  bool RunToEnd(double seconds = kWaitSeconds) {
    mRunner = std::thread([this] {
      try {
        mStarter->Run();
      } catch (...) {
        ADD_FAILURE() << "Starter::Run failed: " << CurrentHierarchicalException().what();
      }
      mEnded = true;
    });
    const bool ended = WaitUntil([this] { return mEnded.load(); }, seconds);
    // Without this request the join could block for ever. The result still reports the timeout,
    // because ended was taken before.
    if (!ended) mStarter->Quit();
    mRunner.join();
    return ended;
  }
  bool Ended() const { return mEnded; }

  void Stop() {
    // Makes Stop harmless before Start, after RunToEnd and when called twice, as in a test that
    // stops the daemon before the destructor does.
    if (!mRunner.joinable()) return;
    mStarter->Quit();
    mRunner.join();
  }

  // With the default port argument "0" the real port is known only once the daemon serves, so ask
  // after Start.
  uint16_t Port() const { return mStarter->GetCurrentPort(); }

 private:
  std::unique_ptr<Starter> mStarter;
  std::thread mRunner;
  // Atomic because the runner thread writes it while the test thread polls it.
  std::atomic<bool> mEnded{false};
};

struct LoginOutcome {
  bool logged = false;
  bool admin = false;
  int32_t error = -1;
};

// An administration client over CSSLConnection and the message framing.
class AdminClient {
 public:
  void Connect(uint16_t port) {
    mConnection.SetPeer("127.0.0.1", port);
    mConnection.Connect(kWaitSeconds);
  }
  // Sends one line and expects two back, the welcome and the version. This must come before the
  // first request, or the two lines would be read as a reply header.
  void Greet() {
    const std::string greeting = std::string(P::greating) + "\n";
    mConnection.Write(greeting.data(), greeting.size(), kWaitSeconds);
    std::string welcome;
    std::string version;
    mConnection.ReadLine(welcome, kWaitSeconds, 256);
    mConnection.ReadLine(version, kWaitSeconds, 256);
    if (welcome != P::greatingAnswer || version != "3.2") {
      throw std::runtime_error("unexpected greeting answer: " + welcome + " / " + version);
    }
  }
  void Open(uint16_t port) {
    Connect(port);
    Greet();
  }

  // Callers hand the document over and do not free it afterwards.
  void Send(mxml_node_t* document) {
    X::SendXMLToConnection(&mConnection, kWaitSeconds, CompressionMethod::None, nullptr, true,
                           document, nullptr);
  }
  // Sends a bare line without the message framing, for input that is not an XML request.
  void SendLine(const std::string& line) {
    const std::string text = line + "\n";
    mConnection.Write(text.data(), text.size(), kWaitSeconds);
  }
  // The next reply; throws the connection's failure when none comes.
  XMLTree Receive(int seconds = kWaitSeconds) {
    // The header line is read first and then passed on, as the receiving function needs it to read
    // the body.
    std::string line;
    mConnection.ReadLine(line, seconds, X::kMaxHeaderLineLength);
    if (!X::IsXMLStreamHeaderLine(line)) throw std::runtime_error("not a header: " + line);
    return XMLTree(X::ReceiveXMLFromConnection(&mConnection, seconds, line, nullptr));
  }
  XMLTree Exchange(mxml_node_t* request) {
    Send(request);
    return Receive();
  }

  std::string GetChallenge() {
    XMLTree reply = Exchange(X::AddElement(nullptr, P::getPublicInfos));
    return Text(reply.get(), P::infoChallengeKey);
  }

  // A Login request with the given answer.
  LoginOutcome LoginWithAnswer(const std::string& user, const std::string& answer,
                               bool admin = false, bool sha3 = true, bool force = false) {
    mxml_node_t* request = X::AddElement(nullptr, P::login);
    X::AddString(request, P::loginUser, user);
    X::AddString(request, P::loginPasswordHash, answer);
    // The flags are left out when false rather than sent as false, so the daemon sees a request
    // without the element.
    if (admin) X::AddBool(request, P::loginAdmin, true);
    if (sha3) X::AddBool(request, P::loginAdminClientSupportsSHA3Passwords, true);
    if (force) X::AddBool(request, P::loginForceAdmin, true);
    XMLTree reply = Exchange(request);
    LoginOutcome outcome;
    outcome.logged = Flag(reply.get(), P::loginLogged);
    outcome.admin = Flag(reply.get(), P::loginAdmin);
    outcome.error = Number(reply.get(), P::loginError);
    return outcome;
  }
  // Fetches a fresh challenge and logs in with password.
  LoginOutcome Login(const std::string& user, const std::string& password, bool admin = false,
                     bool sha3 = true, bool force = false) {
    // The challenge is fetched on the same connection just before the login, because the answer is
    // computed from it.
    const std::string challenge = GetChallenge();
    return LoginWithAnswer(user, Answer(password, challenge), admin, sha3, force);
  }

  CSSLConnection& Connection() { return mConnection; }

 private:
  CSSLConnection mConnection;
};

// A client speaking from another loopback address (127.0.0.2), so that the daemon sees
// another host; plain sockets, since the connection class does not choose its source.
class OtherHostClient {
 public:
  OtherHostClient(uint16_t port, const char* from = "127.0.0.2") {
    mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) throw std::runtime_error("socket");
    // The limit applies to each recv, not to a whole reply. When it runs out, recv fails and the
    // read helpers throw.
    timeval limit{kWaitSeconds, 0};
    setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // Binding before connect fixes the source address. The port is left at zero, so the system
    // picks a free one.
    if (bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("bind to another loopback address");
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    if (connect(mSocket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      throw std::runtime_error("connect");
    }
    // The greeting is part of construction, so a finished object is ready for Exchange.
    WriteAll(std::string(P::greating) + "\n");
    if (ReadLine() != P::greatingAnswer || ReadLine() != "3.2") {
      throw std::runtime_error("greeting");
    }
  }
  ~OtherHostClient() { close(mSocket); }
  OtherHostClient(const OtherHostClient&) = delete;
  OtherHostClient& operator=(const OtherHostClient&) = delete;

  XMLTree Exchange(mxml_node_t* request) {
    const std::string text = X::SaveAllocString(request);
    // The request is taken: once its text is saved, the tree is no longer needed.
    X::FreeTree(request);
    // Method 0 goes with two equal sizes, as the text is sent as it is. A text of 42 bytes gets
    // the header "KSXML 1 0 42 42".
    WriteAll("KSXML 1 0 " + std::to_string(text.size()) + " " + std::to_string(text.size()) + "\n" +
             text);
    std::istringstream header(ReadLine());
    std::string magic;
    int version = 0;
    // A header that ends before the method leaves -1 here and is refused below.
    int method = -1;
    size_t length = 0;
    size_t decoded = 0;
    header >> magic >> version >> method >> length >> decoded;
    if (magic != "KSXML" || method != 0 || length != decoded) {
      throw std::runtime_error("unexpected reply header");
    }
    std::string body = ReadExactly(length);
    return XMLTree(X::LoadString(body));
  }

  // Unlike AdminClient, this sends none of the optional flags, only the user and the answer.
  LoginOutcome Login(const std::string& user, const std::string& password) {
    XMLTree infos = Exchange(X::AddElement(nullptr, P::getPublicInfos));
    mxml_node_t* request = X::AddElement(nullptr, P::login);
    X::AddString(request, P::loginUser, user);
    X::AddString(request, P::loginPasswordHash,
                 Answer(password, Text(infos.get(), P::infoChallengeKey)));
    XMLTree reply = Exchange(request);
    return {Flag(reply.get(), P::loginLogged), Flag(reply.get(), P::loginAdmin),
            Number(reply.get(), P::loginError)};
  }

 private:
  void WriteAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      // One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error instead of a signal that would end the test program.
      const ssize_t wrote = send(mSocket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (wrote <= 0) throw std::runtime_error("send");
      done += size_t(wrote);
    }
  }
  std::string ReadExactly(size_t length) {
    std::string data;
    while (data.size() < length) {
      char buffer[4096];
      // Never asks for more than is missing, so bytes of a following reply stay in the socket. For
      // 5000 bytes the first request is for 4096 and, if that is filled, the next for 904.
      const size_t want = std::min(sizeof buffer, length - data.size());
      const ssize_t got = recv(mSocket, buffer, want, 0);
      if (got <= 0) throw std::runtime_error("recv");
      data.append(buffer, size_t(got));
    }
    return data;
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      char c = 0;
      // Reads byte by byte so that nothing after the newline is consumed; the body is left for
      // ReadExactly.
      if (recv(mSocket, &c, 1, 0) != 1) throw std::runtime_error("recv line");
      if (c == '\n') return line;
      line += c;
    }
  }

  int mSocket = -1;
};

// A program built in this build tree: <build>/tests/test_starter lies two levels below
// the programs' folders. An environment variable may name it instead.
inline std::string BuiltProgram(const char* environmentName, const char* relativePath) {
  // A variable that is set but empty counts as not set.
  if (const char* given = std::getenv(environmentName); given && *given) return given;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // Two parents up from <build>/tests/test_starter is <build>, so "bin/KSServerStarter" gives
  // <build>/bin/KSServerStarter, whatever the current directory is.
  return (self.parent_path().parent_path() / relativePath).string();
}
inline std::string StarterProgram() {
  return BuiltProgram("KS_STARTER_PROGRAM", "bin/KSServerStarter");
}

}  // namespace daemon_test
