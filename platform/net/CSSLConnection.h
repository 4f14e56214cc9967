// CSSLConnection: the TCP connection of the server programs, in the clear or under TLS,
// with certificate handling and the digests that logins use.
//
// Ownership: connections are made with new and deleted by their owner; Accept hands a new
// connection to its caller. Threads: one thread reads and writes a connection at a time;
// Close and Abort may come from any other thread and end a pending Accept, ReadLine, Read
// or Write at once. Failures throw HierarchicalException, network ones of class "NetC".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CThread;

class CSSLConnection {
 public:
  CSSLConnection();
  ~CSSLConnection();
  CSSLConnection(const CSSLConnection&) = delete;
  CSSLConnection& operator=(const CSSLConnection&) = delete;

  // Binds the first free port of [firstPort, lastPort] (all interfaces when acceptRemote,
  // loopback only otherwise) and returns it; port 0 asks the system for any free port.
  // A range with no free port throws "NetC" what 5.
  uint16_t Listen(bool acceptRemote, uint16_t firstPort, uint16_t lastPort, int backlog);
  // Waits for a peer; the new connection is the caller's. Close or Abort from another
  // thread ends the wait with "NetC" what 7.
  CSSLConnection* Accept();

  void GetPeerAddress(std::string& host, uint16_t& port);
  // True for an address of this machine (loopback or one of its interfaces).
  static bool IsLocalAddress(const std::string& host);

  void SetPeer(const std::string& host, uint16_t port);
  void Connect(int timeoutSeconds);

  // One line without its end ("\n", or "\r\n"); 0 seconds waits without limit. A line
  // longer than maxLength bytes throws "NetC". A peer that closed throws "NetC".
  void ReadLine(std::string& line, int timeoutSeconds, int maxLength);
  // Exactly length bytes (what ReadLine read ahead is used first); 0 seconds: no limit.
  void Read(void* data, size_t length, int timeoutSeconds);
  void Write(const char* data, size_t length, int timeoutSeconds);
  void Close();
  // Ends the pending Accept of that thread (and any other wait on this connection).
  void Abort(CThread* thread);

  // Loads a certificate and key (PEM) for a later StartTLS and reports on the certificate;
  // each report pointer may be null. Throws when the pair is unusable (bad PEM, wrong
  // passphrase, key not matching the certificate). status: 0 good, 8 the certificate is
  // self-signed and expired or bound to a name the store should renew (see docs).
  void UseCertificateAndPrivateKeyData(const char* certificatePEM, const char* keyPEM,
                                       const char* passphrase, std::string* subject,
                                       std::vector<std::string>* names, std::string* issuer,
                                       std::string* other, long* expiry, int* status);
  // Starts TLS on an open connection: isClient false on the server side (with the pair
  // loaded above), true on the client side. The two numbers are accepted for callers
  // that pass them (a server passes 256, 0) and select nothing today.
  void StartTLS(bool isClient, int, int);
  bool IsTLS() const;
  // The peer certificate's PEM after a client-side StartTLS, for the trust decision.
  std::string GetPeerCertificatePEM() const;

  static void CreateSelfSignedCertificate(int bits, int serial, int days, const char* country,
                                          const char* label, const char* commonName,
                                          std::string& certificatePEM, std::string& keyPEM);
  // Digests; asText true gives lower-case hexadecimal, false the raw bytes.
  static void CryptographicHashSHA3_512(const std::string& data, bool asText, std::string& out);
  // Salted form: SHA3-512 over data followed directly by salt.
  static void CryptographicHashSHA3_512(const std::string& data, const std::string& salt,
                                        bool asText, std::string& out);
  static void CryptographicHashSHA1_160(const std::string& data, bool asText, std::string& out);
  static void GetPEMHeader(const std::string& pem, std::string& header);
  static void CleanupSSL();

 private:
  struct Impl;
  Impl* mImpl;
};
