#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include "NetTestSupport.h"

namespace {

using namespace nettest;

constexpr int kLong = 10;

struct Pair {
  std::string certificate;
  std::string key;
};

const Pair& ServerPair() {
  static const Pair pair = [] {
    Pair p;
    CSSLConnection::CreateSelfSignedCertificate(2048, 0, 9125, "CH",
                                                "Kestrun Self-signed certificate",
                                                "ks-test.example", p.certificate, p.key);
    return p;
  }();
  return pair;
}

const Pair& OtherPair() {
  static const Pair pair = [] {
    Pair p;
    CSSLConnection::CreateSelfSignedCertificate(2048, 0, 30, "CH", "Other", "other.example",
                                                p.certificate, p.key);
    return p;
  }();
  return pair;
}

// The server key re-encoded under a passphrase, as PKCS#8 or in the traditional form.
std::string EncryptedKey(const char* passphrase, bool pkcs8) {
  const std::string& plain = ServerPair().key;
  BIO* in = BIO_new_mem_buf(plain.data(), int(plain.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  EXPECT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  int length = int(std::strlen(passphrase));
  int written = pkcs8 ? PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase,
                                                      length, nullptr, nullptr)
                      : PEM_write_bio_PrivateKey_traditional(
                            out, key, EVP_aes_128_cbc(),
                            reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase)), length,
                            nullptr, nullptr);
  EXPECT_EQ(written, 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string pem(data, size_t(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

void LoadServerPair(CSSLConnection& connection) {
  connection.UseCertificateAndPrivateKeyData(ServerPair().certificate.c_str(),
                                             ServerPair().key.c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
}

TEST(Certificates, ReportOnTheLoadedPair) {
  CSSLConnection connection;
  std::string subject, issuer, other;
  std::vector<std::string> names;
  long expiry = 0;
  int status = -1;
  const long now = long(std::time(nullptr));
  connection.UseCertificateAndPrivateKeyData(ServerPair().certificate.c_str(),
                                             ServerPair().key.c_str(), "", &subject, &names,
                                             &issuer, &other, &expiry, &status);
  EXPECT_EQ(subject, "ks-test.example");
  EXPECT_EQ(issuer, subject);
  EXPECT_NE(std::find(names.begin(), names.end(), "ks-test.example"), names.end());
  EXPECT_EQ(other, "Kestrun Self-signed certificate");
  EXPECT_NEAR(double(expiry), double(now + 9125L * 24 * 3600), 24.0 * 3600);
  EXPECT_EQ(status, 0);
}

TEST(Certificates, KeysAreOpenedOnlyWithTheirPassphrase) {
  const std::string pkcs8 = EncryptedKey("s3cret pass", true);
  const std::string traditional = EncryptedKey("s3cret pass", false);
  const std::string garbageCertificate =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* label;
    const char* certificate;
    const char* key;
    const char* passphrase;
    int32_t what;  // 0: loads
  } cases[] = {
      {"PKCS#8, right passphrase", ServerPair().certificate.c_str(), pkcs8.c_str(), "s3cret pass",
       0},
      {"traditional, right passphrase", ServerPair().certificate.c_str(), traditional.c_str(),
       "s3cret pass", 0},
      {"plain key, passphrase given anyway", ServerPair().certificate.c_str(),
       ServerPair().key.c_str(), "unused", 0},
      {"PKCS#8, wrong passphrase", ServerPair().certificate.c_str(), pkcs8.c_str(), "s3cret", 3},
      {"PKCS#8, no passphrase", ServerPair().certificate.c_str(), pkcs8.c_str(), nullptr, 3},
      {"traditional, wrong passphrase", ServerPair().certificate.c_str(), traditional.c_str(),
       "wrong", 3},
      {"traditional, empty passphrase", ServerPair().certificate.c_str(), traditional.c_str(), "",
       3},
      {"key of another certificate", ServerPair().certificate.c_str(), OtherPair().key.c_str(),
       nullptr, 4},
      {"certificate not PEM", "hello", ServerPair().key.c_str(), nullptr, 1},
      {"certificate PEM damaged", garbageCertificate.c_str(), ServerPair().key.c_str(), nullptr, 1},
      {"no certificate", nullptr, ServerPair().key.c_str(), nullptr, 1},
      {"key not PEM", ServerPair().certificate.c_str(), "hello", nullptr, 2},
      {"no key", ServerPair().certificate.c_str(), nullptr, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CSSLConnection connection;
    std::string subject;
    auto load = [&] {
      connection.UseCertificateAndPrivateKeyData(c.certificate, c.key, c.passphrase, &subject,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    if (c.what == 0) {
      EXPECT_NO_THROW(load());
      EXPECT_EQ(subject, "ks-test.example");
    } else {
      HierarchicalException e = Thrown(load);
      EXPECT_TRUE(e.FirstIs(kCert, c.what)) << e.what();
    }
  }
}

// A listener with the server pair (accepted connections share it), a client and the
// accepted end, still in the clear.
ConnectedPair ConnectWithPair(bool loadOnListener) {
  ConnectedPair pair;
  if (loadOnListener) LoadServerPair(*pair.listener);
  pair.port = pair.listener->Listen(false, 0, 0, 5);
  pair.client->SetPeer("localhost", pair.port);
  pair.client->Connect(kLong);
  pair.server.reset(pair.listener->Accept());
  if (!loadOnListener) LoadServerPair(*pair.server);
  return pair;
}

TEST(TLS, SessionCarriesLinesAndBlocksBothWays) {
  std::string block(500000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) >> 3);
  for (bool onListener : {true, false}) {
    SCOPED_TRACE(onListener ? "pair loaded on the listener" : "pair loaded on the connection");
    ConnectedPair pair = ConnectWithPair(onListener);
    auto server = std::async(std::launch::async, [&] {
      pair.server->StartTLS(false, 256, 0);
      std::string line;
      pair.server->ReadLine(line, kLong, 100);
      Send(*pair.server, "echo " + line + "\r\n");
      Send(*pair.server, "block\n" + block);
      pair.server->ReadLine(line, kLong, 100);  // the client's last line, then its close
      HierarchicalException closed = Thrown([&] { pair.server->ReadLine(line, kLong, 100); });
      return std::make_pair(line, closed);
    });
    std::string protocol, cipher, group;
    pair.client->GetTLSParameters(protocol, cipher, group);
    EXPECT_TRUE(protocol.empty() && cipher.empty() && group.empty()) << "named before TLS";
    pair.client->StartTLS(true, 0, 0);
    EXPECT_TRUE(pair.client->IsTLS());
    EXPECT_EQ(pair.client->GetPeerCertificatePEM(), ServerPair().certificate);
    pair.client->GetTLSParameters(protocol, cipher, group);
    EXPECT_TRUE(protocol == "TLSv1.2" || protocol == "TLSv1.3") << protocol;
    EXPECT_FALSE(cipher.empty());
    EXPECT_FALSE(group.empty()) << "an ECDHE or TLS 1.3 exchange names its group";
    Send(*pair.client, "hello\n");
    std::string line;
    pair.client->ReadLine(line, kLong, 100);
    EXPECT_EQ(line, "echo hello");
    pair.client->ReadLine(line, kLong, 100);
    EXPECT_EQ(line, "block");
    std::string got(block.size(), '\0');
    pair.client->Read(got.data(), got.size(), kLong);
    EXPECT_TRUE(got == block);
    Send(*pair.client, "bye\n");
    pair.client->Close();
    auto [last, closed] = server.get();
    EXPECT_EQ(last, "bye");
    EXPECT_TRUE(closed.FirstIs(kNetC, 4)) << closed.what();
  }
}

TEST(TLS, WrongUseThrows) {
  ConnectedPair pair = Connect();
  HierarchicalException e = Thrown([&] { pair.server->StartTLS(false, 256, 0); });
  EXPECT_TRUE(e.FirstIs(kNetC, 10)) << e.what();  // no pair loaded

  CSSLConnection unconnected;
  EXPECT_TRUE(Thrown([&] { unconnected.StartTLS(true, 0, 0); }).FirstIs(kNetC, 10));

  ConnectedPair secure = ConnectWithPair(true);
  auto server = std::async(std::launch::async, [&] { secure.server->StartTLS(false, 256, 0); });
  secure.client->StartTLS(true, 0, 0);
  server.get();
  EXPECT_TRUE(Thrown([&] { secure.client->StartTLS(true, 0, 0); }).FirstIs(kNetC, 10));
}

TEST(TLS, ClearTextAfterTheRequestIsAProtocolFault) {
  ConnectedPair pair = ConnectWithPair(true);
  Send(*pair.client, "STARTTLS\nsmuggled");
  std::string line;
  pair.server->ReadLine(line, kLong, 100);
  ASSERT_EQ(line, "STARTTLS");
  // One small write arrives as one segment on loopback, so ReadLine read the trailing
  // bytes ahead with the line.
  HierarchicalException e = Thrown([&] { pair.server->StartTLS(false, 256, 0); });
  EXPECT_TRUE(e.FirstIs(kNetC, 11)) << e.what();
  EXPECT_EQ(e.First().error, 8);
}

TEST(TLS, HandshakeWithAClearTextPeerFailsAndCloses) {
  struct Case {
    const char* label;
    bool clientStarts;
    const char* clearText;
  } cases[] = {
      {"client meets a clear-text server", true, "220 ready, not TLS\r\n"},
      {"server meets a clear-text client", false, "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectedPair pair = ConnectWithPair(true);
    CSSLConnection& tlsSide = c.clientStarts ? *pair.client : *pair.server;
    CSSLConnection& clearSide = c.clientStarts ? *pair.server : *pair.client;
    Send(clearSide, c.clearText);
    HierarchicalException e = Thrown([&] { tlsSide.StartTLS(c.clientStarts, 256, 0); });
    EXPECT_TRUE(e.FirstIs(kNetC, 9)) << e.what();
    EXPECT_FALSE(tlsSide.IsTLS());
    std::string line;
    EXPECT_TRUE(Thrown([&] { tlsSide.ReadLine(line, 1, 100); }).FirstIs(kNetC, 7));
  }
}

TEST(TLS, CloseEndsAPendingHandshake) {
  ConnectedPair pair = ConnectWithPair(true);
  auto server = std::async(std::launch::async, [&] {
    HierarchicalException e = Thrown([&] { pair.server->StartTLS(false, 256, 0); });
    return std::make_pair(e, Clock::now());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client says nothing
  Clock::time_point closed = Clock::now();
  pair.server->Close();
  auto [e, returned] = server.get();
  EXPECT_TRUE(e.FirstIs(kNetC, 7)) << e.what();
  EXPECT_LT(returned - closed, kPromptly);
}

TEST(TLS, OpenSSLClientSeesTheCertificate) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no openssl command on this machine";
  }
  CSSLConnection listener;
  LoadServerPair(listener);
  uint16_t port = listener.Listen(false, 0, 0, 5);
  auto server = std::async(std::launch::async, [&] {
    std::unique_ptr<CSSLConnection> connection(listener.Accept());
    connection->StartTLS(false, 256, 0);
    std::string line;
    // s_client ends the session when its input ends.
    return Thrown([&] { connection->ReadLine(line, 30, 100); });
  });
  const std::string command =
      "timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  ::pclose(pipe);
  HierarchicalException closed = server.get();
  EXPECT_NE(output.find("CN = ks-test.example"), std::string::npos) << output;
  EXPECT_NE(output.find("O = Kestrun Self-signed certificate"), std::string::npos) << output;
  EXPECT_TRUE(closed.FirstIs(kNetC, 4)) << closed.what();
}

TEST(Statics, DigestsAndPEMHeaderForCallers) {
  std::string out;
  CSSLConnection::CryptographicHashSHA3_512("abc", true, out);
  EXPECT_EQ(out,
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  std::string salted;
  CSSLConnection::CryptographicHashSHA3_512("ab", "c", true, salted);
  EXPECT_EQ(salted, out);
  CSSLConnection::CryptographicHashSHA1_160("abc", true, out);
  EXPECT_EQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string header;
  CSSLConnection::GetPEMHeader(EncryptedKey("x", true), header);
  EXPECT_EQ(header, "-----BEGIN ENCRYPTED PRIVATE KEY-----");
  CSSLConnection::CleanupSSL();
  CSSLConnection::CleanupSSL();
}

}  // namespace
