// The TLS session of a connection: OpenSSL over the connection's own descriptor, its reads,
// writes and handshake, StartTLS, the certificate pair a server presents, and the crypto
// services the class passes on.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"
#include "crypto/CCryptoServices.h"
#include "crypto/OpenSSLSupport.h"
#include "net/CSSLConnection.h"
#include "net/CSSLConnectionImpl.h"
#include "net/SocketAddress.h"

using namespace net_error;
using namespace ks_net;

namespace {

// Covers the handshake as a whole, not each wait in it. The connection's own deadline can end it
// sooner.
constexpr int kHandshakeSeconds = 30;

// ---- TLS over our own descriptor I/O ----------------------------------------------------
// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has closed; this BIO sends with MSG_NOSIGNAL instead.

int BioWrite(BIO* bio, const char* data, int length) {
  // The data pointer of the BIO holds the descriptor number itself and is never dereferenced.
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
  if (n < 0) {
    // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full send buffer
    // would look like a broken connection and end the session.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }
  return int(n);
}

int BioRead(BIO* bio, char* data, int length) {
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fd, data, size_t(length), 0);
  if (n < 0) {
    // As in BioWrite: the flag turns "nothing there yet" into WANT_READ, on which the callers wait
    // and repeat the call.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
  }
  return int(n);
}

// BioWrite hands bytes straight to the socket, so a flush has nothing to do but must report
// success, or OpenSSL would take its handshake output as failed. Other commands answer 0.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // Cleared data would read back as descriptor 0, so the BIO stays uninitialised, and OpenSSL
  // refuses I/O on it, until StartTLS has stored the real descriptor.
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

int BioDestroy(BIO* bio) {
  // The descriptor belongs to the connection, which closes it.
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

// Made once and kept for the life of the process: BIOs of open connections point at it.
BIO_METHOD* SocketBioMethod() {
  // The static initialiser runs once even if several threads start TLS together. A failure is kept
  // as well: the null result stays for the process, and StartTLS reports it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "ks socket");
    if (m == nullptr || BIO_meth_set_write(m, BioWrite) != 1 ||
        BIO_meth_set_read(m, BioRead) != 1 || BIO_meth_set_ctrl(m, BioControl) != 1 ||
        BIO_meth_set_create(m, BioCreate) != 1 || BIO_meth_set_destroy(m, BioDestroy) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// Takes the reason from OpenSSL's error queue, so callers must not clear the queue first.
[[noreturn]] void FailTLS(int32_t what, int32_t when, const std::string& doing) {
  int32_t code = 0;
  std::string reason = ks_openssl::TakeErrorText(&code);
  Fail(what, when, code, doing + (reason.empty() ? std::string() : ": " + reason));
}

bool IsUnexpectedEof() {
  // Only peeks: when the answer is no, the entry is still there for FailTLS to report.
  unsigned long error = ERR_peek_error();
  return error != 0 && ERR_GET_LIB(error) == ERR_LIB_SSL &&
         ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

SSL_CTX* NewContext(bool server, int32_t when) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) FailTLS(kTLSFailure, when, "cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write_ex return after a single record, so WriteAllTLS gets to check for
  // Close and deadlines between records. The second mode allows a repeated write to come from
  // another buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!server) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

}  // namespace

size_t CSSLConnection::Impl::ReadSomeTLS(char* data, size_t length, const Deadline& deadline,
                                         int32_t when) {
  // Each turn makes one attempt under the lock and then, if OpenSSL needs the socket, waits
  // outside it and tries again. A return always brings at least one byte; every kind of end is an
  // exception.
  for (;;) {
    ThrowIfDone(when);
    size_t got = 0;
    int result = 0;
    int savedErrno = 0;
    int error = SSL_ERROR_NONE;
    {
      // One thread may read while another writes (a reply sender); OpenSSL wants the
      // calls on one SSL object one at a time. The waits stay outside the lock.
      std::lock_guard<std::mutex> lock(sslMutex);
      // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
      // would turn a plain "try again" into a failure.
      ERR_clear_error();
      result = SSL_read_ex(ssl, data, length, &got);
      // Saved at once, because later calls may overwrite errno.
      savedErrno = errno;
      if (result != 1) error = SSL_get_error(ssl, result);
    }
    if (result == 1) return got;
    switch (error) {
      // Can come up even after poll reported data, since the socket may hold only part of a
      // record.
      case SSL_ERROR_WANT_READ:
        WaitFor(fd, POLLIN, deadline, when, "data from the peer");
        continue;
      // A read can need to send, for instance to answer a key update in TLS 1.3.
      case SSL_ERROR_WANT_WRITE:
        WaitFor(fd, POLLOUT, deadline, when, "room to send to the peer");
        continue;
      // The peer ended the session properly with close_notify. sslFatal stays false, so
      // ReleaseTLSLocked still sends ours.
      case SSL_ERROR_ZERO_RETURN:
        Fail(kPeerClosed, when, 0, PeerText() + " closed the TLS session");
      case SSL_ERROR_SYSCALL:
        // OpenSSL forbids SSL_shutdown after a fatal error; this flag makes ReleaseTLSLocked skip
        // it.
        sslFatal = true;
        ERR_clear_error();
        // An errno of 0 means the stream ended without a system error, which is reported as the
        // peer closing, like a reset.
        if (savedErrno == 0 || savedErrno == ECONNRESET) {
          Fail(kPeerClosed, when, savedErrno, PeerText() + " closed the connection");
        }
        FailErrno(kIOError, when, savedErrno, "cannot read from " + PeerText());
      default:
        sslFatal = true;
        // The stream stopped without close_notify. Reported as closed by the peer, with a text of
        // its own because the data may have been cut short.
        if (IsUnexpectedEof()) {
          ERR_clear_error();
          Fail(kPeerClosed, when, 0,
               PeerText() + " closed the connection without ending the TLS session");
        }
        FailTLS(kTLSFailure, when, "TLS failure reading from " + PeerText());
    }
  }
}

void CSSLConnection::Impl::WriteAllTLS(const char* data, size_t length, const Deadline& deadline) {
  size_t done = 0;
  // Each successful call may take only a part: with records of at most 16384 bytes, 40000 bytes go
  // out as 16384, 16384 and 7232. A length of 0 sends nothing. If an exception ends the loop,
  // earlier parts may already have gone out.
  while (done < length) {
    ThrowIfDone(kWrite);
    size_t sent = 0;
    int result = 0;
    int savedErrno = 0;
    int error = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> lock(sslMutex);
      ERR_clear_error();
      result = SSL_write_ex(ssl, data + done, length - done, &sent);
      savedErrno = errno;
      if (result != 1) error = SSL_get_error(ssl, result);
    }
    if (result == 1) {
      done += sent;
      continue;
    }
    switch (error) {
      case SSL_ERROR_WANT_WRITE:
        WaitFor(fd, POLLOUT, deadline, kWrite, "room to send to the peer");
        // done has not moved, so the next turn offers the same bytes again, as OpenSSL requires
        // after an unfinished write.
        continue;
      case SSL_ERROR_WANT_READ:
        WaitFor(fd, POLLIN, deadline, kWrite, "data from the peer");
        continue;
      case SSL_ERROR_ZERO_RETURN:
        Fail(kPeerClosed, kWrite, 0, PeerText() + " closed the TLS session");
      case SSL_ERROR_SYSCALL:
        sslFatal = true;
        ERR_clear_error();
        // EPIPE arrives as an error here, not as a signal, because BioWrite sends with
        // MSG_NOSIGNAL.
        if (savedErrno == EPIPE || savedErrno == ECONNRESET || savedErrno == 0) {
          Fail(kPeerClosed, kWrite, savedErrno, PeerText() + " closed the connection");
        }
        FailErrno(kIOError, kWrite, savedErrno, "cannot send to " + PeerText());
      default:
        sslFatal = true;
        FailTLS(kTLSFailure, kWrite, "TLS failure sending to " + PeerText());
    }
  }
}

// Repeats SSL_connect or SSL_accept until the handshake is complete, waiting between calls for
// whatever OpenSSL needs. sslMutex is not taken, so no other thread may use the session until this
// returns.
void CSSLConnection::Impl::Handshake(bool isClient) {
  Deadline deadline = DeadlineIn(kHandshakeSeconds);
  for (;;) {
    ThrowIfDone(kStartTLS);
    ERR_clear_error();
    int result = isClient ? SSL_connect(ssl) : SSL_accept(ssl);
    int savedErrno = errno;
    if (result == 1) return;
    int error = SSL_get_error(ssl, result);
    switch (error) {
      case SSL_ERROR_WANT_READ:
        WaitFor(fd, POLLIN, deadline, kStartTLS, "the TLS handshake");
        continue;
      case SSL_ERROR_WANT_WRITE:
        WaitFor(fd, POLLOUT, deadline, kStartTLS, "the TLS handshake");
        continue;
      case SSL_ERROR_SYSCALL:
        sslFatal = true;
        ERR_clear_error();
        // A peer that hangs up here counts as a TLS failure, not as kPeerClosed: no session ever
        // came about.
        if (savedErrno == 0) {
          Fail(kTLSFailure, kStartTLS, 0,
               PeerText() + " closed the connection during the TLS handshake");
        }
        FailErrno(kTLSFailure, kStartTLS, savedErrno,
                  "TLS handshake with " + PeerText() + " failed");
      default:
        sslFatal = true;
        FailTLS(kTLSFailure, kStartTLS, "TLS handshake with " + PeerText() + " failed");
    }
  }
}

void CSSLConnection::Impl::ReleaseTLSLocked() {
  if (ssl == nullptr) return;
  // tls is set only after a completed handshake, and SSL_shutdown is an error before that.
  if (tls.load() && !sslFatal) {
    // Best effort: the socket is non-blocking, so this never waits for the peer.
    SSL_shutdown(ssl);
  }
  // Frees the BIO and the session's reference to its context too, but leaves the descriptor open.
  // The descriptor must still be open up to here, as SSL_shutdown writes to it.
  SSL_free(ssl);
  ssl = nullptr;
  ERR_clear_error();
}

void CSSLConnection::Impl::FreeServerContextLocked() {
  // Drops this connection's reference only. Sessions and accepted connections hold their own and
  // keep working with the old pair.
  if (serverCtx != nullptr) SSL_CTX_free(serverCtx);
  serverCtx = nullptr;
}

void CSSLConnection::Impl::ShareServerContext(Impl& child) {
  std::lock_guard<std::mutex> lock(mutex);
  SSL_CTX* ctx = serverCtx;
  // The child gets a reference of its own, so either side may free or replace its pair
  // independently. With none loaded the child is left without one, and StartTLS as a server then
  // needs a pair loaded on it.
  if (ctx != nullptr && SSL_CTX_up_ref(ctx) == 1) child.serverCtx = ctx;
}

void CSSLConnection::UseCertificateAndPrivateKeyData(const char* certificatePEM, const char* keyPEM,
                                                     const char* passphrase, std::string* subject,
                                                     std::vector<std::string>* names,
                                                     std::string* issuer, std::string* other,
                                                     long* expiry, int* status) {
  constexpr int32_t kWhenLoad = 1;  // "cert" when: loading a pair
  // The first certificate must be the server's own, since it is the one matched with the key;
  // those after it are sent along as its chain.
  std::vector<ks_openssl::X509Ptr> chain =
      ks_openssl::ParseCertificatesPEM(certificatePEM, kWhenLoad);
  ks_openssl::PkeyPtr key = ks_openssl::ParsePrivateKeyPEM(keyPEM, passphrase, kWhenLoad);
  ks_openssl::CheckKeyMatches(chain.front().get(), key.get(), kWhenLoad);

  // The new context is finished on the side and swapped in only at the end, so a pair that fails
  // any step leaves the previous one in use.
  SSL_CTX* ctx = NewContext(true, kStartTLS);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owned(ctx, SSL_CTX_free);
  ERR_clear_error();
  bool usable = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 &&
                SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
  for (size_t i = 1; usable && i < chain.size(); ++i) {
    // add1 takes a reference of its own, so the chain vector can release its certificates
    // afterwards.
    usable = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
  }
  if (!usable) {
    int32_t code = 0;
    std::string reason = ks_openssl::TakeErrorText(&code);
    throw HierarchicalException(KsClassCode("cert"), 6, kWhenLoad, code,
                                "the TLS library refuses the certificate or key: " + reason);
  }

  KsCertificateReport report;
  ks_openssl::DescribeCertificate(chain.front().get(), report);
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->FreeServerContextLocked();
    // Only later handshakes, and connections accepted from now on, present the new pair.
    mImpl->serverCtx = owned.release();
  }
  // Each output is optional: a null pointer skips it. None is touched unless the pair was
  // installed.
  if (subject) *subject = report.subject;
  if (names) *names = report.names;
  if (issuer) *issuer = report.issuer;
  if (other) *other = report.other;
  if (expiry) *expiry = report.expiry;
  if (status) *status = report.status;
}

void CSSLConnection::StartTLS(bool isClient, int, int) {
  Impl::Operation op(*mImpl, kStartTLS);
  Impl& impl = *mImpl;
  SSL_CTX* ctx = nullptr;
  std::string serverName;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.fd < 0) Fail(kWrongUse, kStartTLS, 0, "StartTLS on a connection that is not open");
    if (impl.ssl != nullptr) Fail(kWrongUse, kStartTLS, 0, "TLS was started already");
    if (!isClient) {
      if (impl.serverCtx == nullptr) {
        Fail(kWrongUse, kStartTLS, 0, "no certificate and key were loaded for TLS");
      }
      ctx = impl.serverCtx;
      // A reference for this call, because another thread may load a new pair and free this one
      // once the mutex is released.
      SSL_CTX_up_ref(ctx);
    }
    ks_net::NumericAddress numeric;
    // The server name extension carries host names only, so for a numeric address it is left out.
    if (isClient && !ks_net::ParseNumeric(impl.targetHost, numeric)) serverName = impl.targetHost;
  }
  // The session reads from the descriptor and would never see bytes already in the read buffer.
  // With 12 bytes buffered and 10 consumed, the call fails with 2 as its error number.
  if (impl.inStart < impl.in.size()) {
    size_t pending = impl.in.size() - impl.inStart;
    if (ctx != nullptr) SSL_CTX_free(ctx);
    Fail(kClearTextAtTLS, kStartTLS, int32_t(pending),
         std::to_string(pending) + " bytes arrived from " + impl.PeerText() +
             " in the clear after the request to start TLS");
  }
  if (isClient) ctx = NewContext(false, kStartTLS);
  // Drops this call's reference on every way out; SSL_new takes its own for the session.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctxRef(ctx, SSL_CTX_free);

  ERR_clear_error();
  BIO_METHOD* method = SocketBioMethod();
  SSL* ssl = SSL_new(ctx);
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    // Both functions accept null, so it does not matter which of the two could not be made.
    SSL_free(ssl);
    BIO_free(bio);
    FailTLS(kTLSFailure, kStartTLS, "cannot make a TLS session");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(impl.fd)));
  // Only after the descriptor is stored, as this opens the BIO for I/O.
  BIO_set_init(bio, 1);
  // The session now owns the BIO. Passing it for both directions uses up a single reference, so it
  // must not be freed separately.
  SSL_set_bio(ssl, bio, bio);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // Stored before the handshake because Handshake and its reads work on the member. From here on
    // ReleaseTLSLocked frees the session, not this function.
    impl.ssl = ssl;
    impl.sslFatal = false;
  }
  try {
    impl.Handshake(isClient);
  } catch (...) {
    // Half a handshake leaves the stream unusable in either form: close the connection.
    // Rethrown: the caller learns why.
    std::lock_guard<std::mutex> lock(impl.mutex);
    // Only marks the connection closing. The session and the descriptor are released when the last
    // running operation leaves, at the earliest this one.
    impl.WakeWaitersLocked();
    throw;
  }
  std::string peerPEM;
  // Only the client side keeps the peer's certificate; for a server the text is left empty.
  if (isClient) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      peerPEM = ks_openssl::CertificateToPEM(peer);
      X509_free(peer);
    }
  }
  std::string protocol = SSL_get_version(ssl);
  const char* cipher = SSL_get_cipher_name(ssl);
  // The group's NID, with a flag bit set for a group OpenSSL has no name for.
  const int group = SSL_get_negotiated_group(ssl);
  const char* groupName = group > 0 ? SSL_group_to_name(ssl, group) : nullptr;
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.peerCertificatePEM = std::move(peerPEM);
  impl.tlsProtocol = std::move(protocol);
  impl.tlsCipher = cipher != nullptr ? cipher : "";
  impl.tlsGroup = groupName != nullptr ? groupName : "";
  // Set last: once IsTLS answers true without the mutex, the strings above are already filled in.
  impl.tls = true;
}

bool CSSLConnection::IsTLS() const { return mImpl->tls.load(); }

std::string CSSLConnection::GetPeerCertificatePEM() const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->peerCertificatePEM;
}

void CSSLConnection::GetTLSParameters(std::string& protocol, std::string& cipher,
                                      std::string& group) const {
  // One lock for all three, so they come from the same handshake. Before TLS is on they are empty.
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  protocol = mImpl->tls ? mImpl->tlsProtocol : std::string();
  cipher = mImpl->tls ? mImpl->tlsCipher : std::string();
  group = mImpl->tls ? mImpl->tlsGroup : std::string();
}

void CSSLConnection::CreateSelfSignedCertificate(int bits, int serial, int days,
                                                 const char* country, const char* label,
                                                 const char* commonName,
                                                 std::string& certificatePEM, std::string& keyPEM) {
  CCertificateServices::CreateSelfSignedCertificate(bits, serial, days, country, label, commonName,
                                                    certificatePEM, keyPEM);
}

void CSSLConnection::CryptographicHashSHA3_512(const std::string& data, bool asText,
                                               std::string& out) {
  CCryptoServices::SHA3_512(data, asText, out);
}

void CSSLConnection::CryptographicHashSHA3_512(const std::string& data, const std::string& salt,
                                               bool asText, std::string& out) {
  CCryptoServices::SHA3_512(data, salt, asText, out);
}

void CSSLConnection::CryptographicHashSHA1_160(const std::string& data, bool asText,
                                               std::string& out) {
  CCryptoServices::SHA1_160(data, asText, out);
}

void CSSLConnection::GetPEMHeader(const std::string& pem, std::string& header) {
  CCryptoServices::GetPEMHeader(pem, header);
}

// Affects the calling thread alone, so each thread that has used TLS has to call it for itself.
// Open sessions and loaded certificates are not released.
void CSSLConnection::CleanupSSL() {
  // OpenSSL 3 frees its global state by itself at exit; what is left is this thread's
  // error queue and thread-local state.
  ERR_clear_error();
  OPENSSL_thread_stop();
}
