// CSSLConnection: the TCP connection of the server programs, in the clear or under TLS,
// with certificate handling and the digests that logins use.
//
// Ownership: connections are made with new and deleted by their owner; Accept hands a new
// connection to its caller. Threads: one thread reads (ReadLine, Read) while at most one
// other writes (Write); switching to TLS happens while neither does. Close and Abort may
// come from any other thread and end a pending Accept, ReadLine, Read
// or Write at once. Failures throw HierarchicalException, network ones of class "NetC",
// certificate ones of class "cert" (see crypto/CCertificateServices.h).
//
// "NetC" what:  1 host name not resolved       2 connection refused or unreachable
//               3 time-out (error 1: the connection's own deadline, SetDeadline, passed)
//                                              4 peer closed (or reset) the connection
//               5 no free port in the range    6 line longer than maxLength
//               7 closed: Close or Abort ended the wait, or the connection was closed
//               8 system I/O error (error: errno; from Accept with EMFILE, ENFILE,
//                 ENOBUFS or ENOMEM a passing shortage: the peer is still queued)
//               9 TLS failure (error: OpenSSL code; a failed handshake closes the connection)
//              10 wrong use: not connected, not listening, TLS already on, bad argument
//              11 protocol fault: bytes arrived in the clear after the TLS request
// "NetC" when:  1 Listen  2 Connect  3 Accept (its wait ended)  4 ReadLine or Read  5 Write
//               6 StartTLS  7 Accept on a connection already closed  8 addresses, SetPeer
//               (no free port in the range, what 5, comes with when 3)
// The numbers have names in NetErrors.h.
//
// Files: CSSLConnection.cpp holds the connection itself (its waits, reads, writes, deadline
// and Close), CSSLConnectionSockets.cpp listening, accepting and connecting, and
// CSSLConnectionTLS.cpp the TLS session and certificates; CSSLConnectionImpl.h is the
// inside the three share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/NetErrors.h"  // the names of the failures above, for the connection's users

class CThread;

class CSSLConnection {
 public:
  CSSLConnection();
  ~CSSLConnection();
  CSSLConnection(const CSSLConnection&) = delete;
  CSSLConnection& operator=(const CSSLConnection&) = delete;

  // Binds the first free port of [firstPort, lastPort] (all interfaces when acceptRemote,
  // loopback only otherwise) and returns it; port 0 asks the system for any free port.
  // A range with no free port throws "NetC" what 5. Loopback only means 127.0.0.1 and, where
  // the machine has it, ::1; all interfaces means dual-stack IPv6 or else IPv4. Listen and
  // Connect may reopen a connection that was closed.
  uint16_t Listen(bool acceptRemote, uint16_t firstPort, uint16_t lastPort, int backlog);
  // Waits for a peer; the new connection is the caller's (never null). Close or Abort from
  // another thread ends the wait with "NetC" what 7. When the process or the system is out
  // of descriptors or memory, "NetC" 8 with that errno (EMFILE, ENFILE, ENOBUFS, ENOMEM)
  // comes at once and the peer stays queued: the caller pauses (the listening socket stays
  // readable meanwhile, so calling again at once would spin) and tries again.
  // The new connection shares the certificate pair loaded on this one.
  CSSLConnection* Accept();

  // The peer of a connected connection as numeric text (IPv4-mapped IPv6 shows as plain
  // IPv4) and port; "NetC" 10 when there is none.
  void GetPeerAddress(std::string& host, uint16_t& port);

  // True for an address of this machine (loopback or one of its interfaces). A host name
  // is resolved and counts as local when every address it resolves to is local.
  static bool IsLocalAddress(const std::string& host);

  void SetPeer(const std::string& host, uint16_t port);
  // Tries each address of the peer within one time-out (0: no limit of ours).
  void Connect(int timeoutSeconds);

  // One line without its end ("\n", or "\r\n"); 0 seconds waits without limit. A line
  // longer than maxLength bytes throws "NetC" 6 (the connection is then out of step: close
  // it). A peer that closed throws "NetC" 4. The time-out is for the whole line.
  void ReadLine(std::string& line, int timeoutSeconds, int maxLength);
  // Exactly length bytes (what ReadLine read ahead is used first); 0 seconds: no limit.
  void Read(void* data, size_t length, int timeoutSeconds);
  // All length bytes; 0 seconds: no limit. Never raises SIGPIPE.
  void Write(const char* data, size_t length, int timeoutSeconds);
  // Waits until at least one byte has come (it is read ahead for ReadLine and Read, under
  // TLS once that is on); 0 seconds: no limit of its own. Lets a server wait for the next
  // message without limit and then give the message itself a time-out.
  void WaitForInput(int timeoutSeconds);
  // Any thread. From seconds from now on, every read, write and wait of the connection
  // fails with "NetC" 3 (error 1), and so does a wait in progress by that moment: a limit on
  // the connection's whole life that no time-out of a single call can extend. A server
  // arms it for peers that have not proved who they are. ClearDeadline lifts it.
  void SetDeadline(int seconds);
  void ClearDeadline();
  // Any thread. Ends every pending wait on the connection at once; the socket itself is
  // closed when the last waiter has left. Later operations throw "NetC" 7.
  void Close();
  // Any thread: whether Close (or Abort) was called.
  bool IsClosing() const;
  // Ends the pending Accept of that thread, and any other wait on this connection, like
  // Close: on this system the thread needs no signal of its own, so thread may be null.
  void Abort(CThread* thread);

  // Loads a certificate and key (PEM) for a later StartTLS and reports on the certificate;
  // each report pointer may be null. Throws when the pair is unusable (bad PEM, wrong
  // passphrase, key not matching the certificate), keeping the pair loaded before.
  // subject and issuer are the CNs (the whole name when it has none), names the DNS and IP
  // entries of subjectAltName, other the subject's organisation, expiry notAfter in Unix
  // seconds. status: 0 good; 8 self-signed and weak (RSA key under 2048 bits, MD5 or SHA-1
  // signature) or expired, so that making a new one helps. A chain after the first
  // certificate is sent to TLS peers as well.
  void UseCertificateAndPrivateKeyData(const char* certificatePEM, const char* keyPEM,
                                       const char* passphrase, std::string* subject,
                                       std::vector<std::string>* names, std::string* issuer,
                                       std::string* other, long* expiry, int* status);
  // Starts TLS on an open connection: isClient false on the server side (with the pair
  // loaded above), true on the client side. The two numbers are accepted for callers
  // that pass them (a server passes 256, 0) and select nothing today. TLS 1.2 or later;
  // the client does not verify the peer (see GetPeerCertificatePEM). The handshake has 30 s
  // and Close ends it.
  void StartTLS(bool isClient, int, int);
  bool IsTLS() const;
  // The peer certificate's PEM after a client-side StartTLS, for the trust decision.
  std::string GetPeerCertificatePEM() const;
  // What the last StartTLS settled on, as OpenSSL names them ("TLSv1.3",
  // "TLS_AES_256_GCM_SHA384", "X25519"); all empty before TLS. The group is empty when the
  // key exchange used none (an RSA key exchange).
  void GetTLSParameters(std::string& protocol, std::string& cipher, std::string& group) const;

  // See CCertificateServices::CreateSelfSignedCertificate.
  static void CreateSelfSignedCertificate(int bits, int serial, int days, const char* country,
                                          const char* label, const char* commonName,
                                          std::string& certificatePEM, std::string& keyPEM);
  // Digests; asText true gives lower-case hexadecimal, false the raw bytes.
  static void CryptographicHashSHA3_512(const std::string& data, bool asText, std::string& out);
  // Salted form: SHA3-512 over data followed directly by salt.
  static void CryptographicHashSHA3_512(const std::string& data, const std::string& salt,
                                        bool asText, std::string& out);
  static void CryptographicHashSHA1_160(const std::string& data, bool asText, std::string& out);
  // The "-----BEGIN ...-----" line of a PEM text; empty when it has none.
  static void GetPEMHeader(const std::string& pem, std::string& header);
  // Once at exit: frees what OpenSSL keeps for the calling thread. Harmless to repeat;
  // connections still open stay usable.
  static void CleanupSSL();

 private:
  struct Impl;
  Impl* mImpl;
};
