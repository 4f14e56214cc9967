// KsUpload: files sent to FTP, FTPS, SFTP, HTTP and HTTPS servers by libcurl, several at
// once on one multi handle (KsUploadSession), each with its address, its trust and its
// limits, and a result that says whether the server really holds the whole file.
//
// What counts as sent: libcurl finished without an error, it sent the file's whole size,
// an HTTP server answered 2xx, and an FTP or SFTP server, asked afterwards, reports that
// same size. Anything less is a failure with libcurl's code for it (CURLE_PARTIAL_FILE,
// 18, for a file the server holds only part of; CURLE_HTTP_RETURNED_ERROR, 22, for any
// answer but 2xx), so that no caller takes a cut or refused upload for a copy.
//
// Trust: TLS (ftps, ftp with TLS on the control connection, https) checks the server's
// chain and name against the system's authorities plus an optional PEM file; sftp checks
// the server's key against an OpenSSH known_hosts file and refuses a key it does not list
// before any password is sent. The password goes only to libcurl's password option:
// never into the address, never into a text of ours, and libcurl's verbose output (which
// prints it) is never turned on.
//
// Threads: one session and its transfers belong to one thread; the progress function runs
// on that thread, inside Perform. KsUploadGlobalInit may come from any thread, once or
// more.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"

// The error class of the upload layer ("Upld"): 1 libcurl could not give a handle (when 1
// the multi handle, 2 an easy handle; error: libcurl's multi code, when it gave one), 2 the
// multi interface failed while waiting or driving the transfers (error: libcurl's code).
namespace upload_error {
inline constexpr uint32_t kClass = KsClassCode("Upld");
inline constexpr int32_t kNoHandle = 1;
inline constexpr int32_t kMulti = 2;
}  // namespace upload_error

// libcurl's result codes that callers tell apart.
namespace upload_code {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kUnsupportedProtocol = 1;
inline constexpr int32_t kUrlMalformat = 3;
inline constexpr int32_t kCouldntResolveProxy = 5;
inline constexpr int32_t kCouldntResolveHost = 6;
inline constexpr int32_t kCouldntConnect = 7;
inline constexpr int32_t kPartialFile = 18;
inline constexpr int32_t kHttpReturnedError = 22;
inline constexpr int32_t kOperationTimedOut = 28;
inline constexpr int32_t kAbortedByCallback = 42;
inline constexpr int32_t kPeerFailedVerification = 60;
inline constexpr int32_t kLoginDenied = 67;
inline constexpr int32_t kCaCertBadFile = 77;
}  // namespace upload_code

enum class KsUploadScheme : int32_t {
  kFtp,
  kFtps,           // implicit TLS, data connections protected too
  kFtpControlTls,  // ftp with TLS required on the control connection
  kSftp,
  kHttp,  // sent with PUT
  kHttps,
};

struct KsUploadTarget {
  KsUploadScheme scheme = KsUploadScheme::kFtp;
  std::string host;    // a host name, an IPv4 address or a bracketed IPv6 address
  int32_t port = 0;    // 0 or less: the scheme's default
  std::string folder;  // on the server; "/" separates its folders, each percent-encoded
  std::string fileName;
  std::string user;
  std::string password;
};

struct KsUploadLimits {
  int64_t connectSeconds = 30;
  // A transfer that moves no byte for this long (counted from its start and from each byte
  // that moved), or waits this long for an FTP or SFTP server's answer, ends with
  // CURLE_OPERATION_TIMEDOUT (28). 0 or less: no such limit.
  int64_t stallSeconds = 60;
};

struct KsUploadTrust {
  std::string caFile;          // PEM authorities added to the system's; empty: none
  std::string knownHostsFile;  // sftp: the OpenSSH known_hosts the server's key must be in
};

// The file a transfer sent, as it was when opened: an archive is emptied after its upload
// only while its path still names this very file.
struct KsSentFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
};

struct KsUploadResult {
  int32_t code = 0;          // libcurl's result code; 0 the server holds the whole file
  std::string description;   // libcurl's text for it, with the sizes of a cut upload
  int64_t bytesSent = 0;     // what libcurl sent of the file
  int64_t serverSize = -1;   // what an FTP or SFTP server reported afterwards; -1 none
  int32_t responseCode = 0;  // the server's last answer (HTTP status, FTP reply)
  KsSentFile file;
};

// The scheme of the address, which is also the one protocol libcurl may use for it: "ftp"
// for both plain FTP and FTP with TLS on the control connection.
const char* KsUploadSchemeName(KsUploadScheme scheme);

// libcurl's text for a result code.
std::string KsUploadCodeText(int32_t code);

// curl_global_init with everything; once per process, whoever calls first.
void KsUploadGlobalInit();

// The address of the file on the server, built with libcurl's URL API: scheme, host, the
// port when above 0, then each folder of the server folder and the file name,
// percent-encoded one by one (empty folders are skipped), so that "Main Index.ksarchive"
// reaches the server under its own name. False, with a reason in error, for a host that
// is not a host name, an IPv4 address or a bracketed IPv6 address, for a port above
// 65535 and for an empty file name.
bool KsUploadAddress(const KsUploadTarget& target, std::string& url, std::string& error);

// Empties the file at path, when it is still the file sent (same device, inode and size),
// without following a symbolic link or creating anything. False when it was not emptied:
// missing, replaced, changed, or the truncation failed.
bool KsEmptySentFile(const std::string& path, const KsSentFile& sent);

// Several uploads at once on one libcurl multi handle.
class KsUploadSession {
 public:
  // Called while a transfer sends, with what libcurl sent so far and the file's size. What
  // it throws is thrown on by Perform, once no ended transfer's result would be lost by it.
  using Progress = std::function<void(int64_t sent, int64_t total)>;

  // Throws "Upld" 1 when libcurl has no multi handle to give.
  KsUploadSession();
  ~KsUploadSession();
  KsUploadSession(const KsUploadSession&) = delete;
  KsUploadSession& operator=(const KsUploadSession&) = delete;

  // Opens the local file (read only, no symbolic link, a regular file) and starts sending
  // it: the transfer's identifier, never 0. 0 when the file cannot be opened; nothing is
  // started then. A target whose address cannot be built is started all the same and ends
  // at the next Perform with CURLE_URL_MALFORMAT (3), without a connection. Throws "Upld" 1
  // when libcurl has no easy handle to give.
  uint64_t Start(const std::string& localPath, const KsUploadTarget& target,
                 const KsUploadLimits& limits, const KsUploadTrust& trust, Progress progress);

  // Drives the transfers: waits at most timeoutMilliseconds for one of them to be able to
  // go on (curl_multi_poll, so that descriptors of any number work), lets each go on, and
  // returns those that have ended, in the order they ended, each with its result.
  std::vector<std::pair<uint64_t, KsUploadResult>> Perform(int32_t timeoutMilliseconds);

  // Ends a transfer that has not ended yet, without a result; unknown identifiers are
  // ignored.
  void Cancel(uint64_t id);

  // How many transfers have not ended.
  size_t Count() const { return mTransfers.size(); }

  struct Transfer;

 private:
  void Finish(Transfer& transfer, int32_t code);
  void OnDone(Transfer& transfer, int32_t code,
              std::vector<std::pair<uint64_t, KsUploadResult>>& ended);

  void* mMulti = nullptr;  // CURLM*
  uint64_t mNextId = 1;
  std::map<uint64_t, std::unique_ptr<Transfer>> mTransfers;
  std::vector<uint64_t> mRefused;  // started without an address, ended at the next Perform
  std::exception_ptr mFailure;     // thrown by a progress function, not thrown on yet
};
