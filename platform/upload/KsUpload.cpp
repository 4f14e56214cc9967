// The uploads on one libcurl multi handle: options, trust, progress, and the check that the
// server holds the whole file.
#include "upload/KsUpload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/UniqueFd.h"

namespace {

constexpr int32_t kWhenMulti = 1;
constexpr int32_t kWhenEasy = 2;

bool UsesTls(KsUploadScheme scheme) {
  return scheme == KsUploadScheme::kFtps || scheme == KsUploadScheme::kFtpControlTls ||
         scheme == KsUploadScheme::kHttps;
}

bool IsHttp(KsUploadScheme scheme) {
  return scheme == KsUploadScheme::kHttp || scheme == KsUploadScheme::kHttps;
}

std::string Sizes(int64_t part, int64_t whole) {
  return std::to_string(part) + " of " + std::to_string(whole) + " bytes";
}

}  // namespace

struct KsUploadSession::Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  UniqueFd fd;
  KsUploadTarget target;
  KsUploadLimits limits;
  KsUploadTrust trust;
  std::string url;
  Progress progress;
  // Set after the file went out without an error: the handle now asks the server for the
  // size it holds.
  bool checking = false;
  KsUploadResult result;
  // What a callback threw, to be thrown on by Perform once libcurl is out of the way.
  std::exception_ptr failure;
  // When a byte last moved either way (or the transfer or its size question began): past
  // the stall limit Perform ends the transfer. libcurl's own low-speed check averages over
  // several seconds and would let a silent server hold an upload for several times the
  // limit.
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  curl_off_t upSeen = 0;
  curl_off_t downSeen = 0;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  static size_t Read(char* buffer, size_t size, size_t count, void* data) {
    auto* self = static_cast<Transfer*>(data);
    const int64_t left = self->result.file.size - self->result.bytesSent;
    const size_t wanted = size_t(std::min<int64_t>(std::max<int64_t>(left, 0), size * count));
    ssize_t got = 0;
    do {
      got = ::pread(self->fd.Get(), buffer, wanted, self->result.bytesSent);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return CURL_READFUNC_ABORT;
    self->result.bytesSent += got;
    return size_t(got);
  }

  // libcurl rewinds when it must send the body again (an HTTP answer before it was done).
  static int Seek(void* data, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(data);
    if (origin != SEEK_SET || offset < 0 || offset > self->result.file.size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->result.bytesSent = offset;
    return CURL_SEEKFUNC_OK;
  }

  // Whatever the server answers (an HTTP body, the FTP size question's header lines) is
  // not ours to keep; libcurl's default would print it on standard output.
  static size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

  static int Info(void* data, curl_off_t, curl_off_t downNow, curl_off_t total, curl_off_t now) {
    auto* self = static_cast<Transfer*>(data);
    if (now != self->upSeen || downNow != self->downSeen) {
      self->upSeen = now;
      self->downSeen = downNow;
      self->lastMoved = std::chrono::steady_clock::now();
    }
    if (self->checking || !self->progress || self->failure) return 0;
    try {
      self->progress(int64_t(now), int64_t(total));
    } catch (...) {
      // libcurl is C: the failure waits on the transfer until Perform is back in our code.
      self->failure = std::current_exception();
    }
    return 0;
  }

  // The authorities of the PEM file join those libcurl loaded from the system, in the
  // store of each TLS connection (FTPS data connections included).
  static CURLcode AddAuthorities(CURL*, void* context, void* data) {
    auto* self = static_cast<Transfer*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    if (store == nullptr || X509_STORE_load_file(store, self->trust.caFile.c_str()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  // Only a key that the known_hosts file lists for this host and port is taken.
  static int HostKey(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void*) {
    return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
  }

  // The options of the upload, or of the size question that follows it. The first option
  // libcurl refuses is the transfer's result.
  CURLcode SetOptions() {
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    const KsUploadScheme scheme = target.scheme;
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, KsUploadSchemeName(scheme));
    set(CURLOPT_REDIR_PROTOCOLS_STR, KsUploadSchemeName(scheme));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERNAME, target.user.c_str());
    set(CURLOPT_PASSWORD, target.password.c_str());
    set(CURLOPT_CONNECTTIMEOUT, long(limits.connectSeconds));
    set(CURLOPT_SERVER_RESPONSE_TIMEOUT, long(limits.stallSeconds));
    set(CURLOPT_WRITEFUNCTION, &Transfer::Discard);
    set(CURLOPT_HEADERFUNCTION, &Transfer::Discard);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::Info);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
    if (scheme == KsUploadScheme::kFtpControlTls) set(CURLOPT_USE_SSL, long(CURLUSESSL_CONTROL));
    if (UsesTls(scheme) && !trust.caFile.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::AddAuthorities);
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
      // A store that libcurl caches is shared by later transfers: ours must not outlive
      // this one's trust.
      set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    if (scheme == KsUploadScheme::kSftp) {
      // Without a file no key is known, and every key is refused.
      set(CURLOPT_SSH_KNOWNHOSTS,
          trust.knownHostsFile.empty() ? "/dev/null" : trust.knownHostsFile.c_str());
      set(CURLOPT_SSH_KEYFUNCTION, &Transfer::HostKey);
      set(CURLOPT_SSH_AUTH_TYPES, long(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
    }
    if (checking) {
      set(CURLOPT_NOBODY, 1L);
      return code;
    }
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &Transfer::Read);
    set(CURLOPT_READDATA, static_cast<void*>(this));
    set(CURLOPT_SEEKFUNCTION, &Transfer::Seek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(this));
    set(CURLOPT_INFILESIZE_LARGE, curl_off_t(result.file.size));
    if (IsHttp(scheme)) set(CURLOPT_FAILONERROR, 1L);
    return code;
  }
};

void KsUploadGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

KsUploadSession::KsUploadSession() {
  KsUploadGlobalInit();
  mMulti = curl_multi_init();
  if (mMulti == nullptr) {
    throw HierarchicalException(upload_error::kClass, upload_error::kNoHandle, kWhenMulti, 0,
                                "libcurl gave no multi handle");
  }
}

KsUploadSession::~KsUploadSession() {
  for (auto& [id, transfer] : mTransfers) {
    curl_multi_remove_handle(mMulti, transfer->easy);
  }
  mTransfers.clear();
  curl_multi_cleanup(mMulti);
}

uint64_t KsUploadSession::Start(const std::string& localPath, const KsUploadTarget& target,
                                const KsUploadLimits& limits, const KsUploadTrust& trust,
                                Progress progress) {
  UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return 0;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;

  auto transfer = std::make_unique<Transfer>();
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    throw HierarchicalException(upload_error::kClass, upload_error::kNoHandle, kWhenEasy, 0,
                                "libcurl gave no easy handle");
  }
  transfer->id = mNextId++;
  transfer->fd = std::move(fd);
  transfer->target = target;
  transfer->limits = limits;
  transfer->trust = trust;
  transfer->progress = std::move(progress);
  transfer->result.file = {uint64_t(status.st_dev), uint64_t(status.st_ino),
                           int64_t(status.st_size)};
  const uint64_t id = transfer->id;
  Transfer& started = *transfer;
  mTransfers.emplace(id, std::move(transfer));

  std::string error;
  if (!KsUploadAddress(target, started.url, error)) {
    started.result.description = KsUploadCodeText(upload_code::kUrlMalformat) + ": " + error;
    started.result.code = upload_code::kUrlMalformat;
    mRefused.push_back(id);
    return id;
  }
  const CURLcode refused = started.SetOptions();
  if (refused != CURLE_OK) {
    started.result.code = int32_t(refused);
    started.result.description = KsUploadCodeText(refused);
    mRefused.push_back(id);
    return id;
  }
  const CURLMcode added = curl_multi_add_handle(mMulti, started.easy);
  if (added != CURLM_OK) {
    mTransfers.erase(id);
    throw HierarchicalException(upload_error::kClass, upload_error::kNoHandle, kWhenMulti,
                                int32_t(added), curl_multi_strerror(added));
  }
  return id;
}

void KsUploadSession::Cancel(uint64_t id) {
  const auto found = mTransfers.find(id);
  if (found == mTransfers.end()) return;
  curl_multi_remove_handle(mMulti, found->second->easy);
  mTransfers.erase(found);
  mRefused.erase(std::remove(mRefused.begin(), mRefused.end(), id), mRefused.end());
}

void KsUploadSession::Finish(Transfer& transfer, int32_t code) {
  transfer.result.code = code;
  if (transfer.result.description.empty()) transfer.result.description = KsUploadCodeText(code);
}

void KsUploadSession::OnDone(Transfer& transfer, int32_t code,
                             std::vector<std::pair<uint64_t, KsUploadResult>>& ended) {
  KsUploadResult& result = transfer.result;
  long response = 0;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response) == CURLE_OK) {
    result.responseCode = int32_t(response);
  }
  const KsUploadScheme scheme = transfer.target.scheme;
  curl_multi_remove_handle(mMulti, transfer.easy);

  if (!transfer.checking) {
    // bytesSent is what our read function handed libcurl, all of which it sent when it
    // reports no error; what the server kept of it is asked below.
    if (code == CURLE_OK && IsHttp(scheme) && (response < 200 || response > 299)) {
      code = CURLE_HTTP_RETURNED_ERROR;
      result.description = KsUploadCodeText(code) + " (HTTP " + std::to_string(response) + ")";
    } else if (code == CURLE_HTTP_RETURNED_ERROR) {
      result.description = KsUploadCodeText(code) + " (HTTP " + std::to_string(response) + ")";
    } else if (code == CURLE_OK && result.bytesSent != result.file.size) {
      code = CURLE_PARTIAL_FILE;
      result.description =
          KsUploadCodeText(code) + ": " + Sizes(result.bytesSent, result.file.size) + " were sent";
    } else if (code == CURLE_OK && !IsHttp(scheme)) {
      // The server's 226 (or the SFTP close) says nothing of what it kept: ask it the size
      // of its copy, on the connection that is still open.
      curl_easy_reset(transfer.easy);
      transfer.checking = true;
      transfer.lastMoved = std::chrono::steady_clock::now();
      const CURLcode refused = transfer.SetOptions();
      if (refused == CURLE_OK && curl_multi_add_handle(mMulti, transfer.easy) == CURLM_OK) return;
      code = refused != CURLE_OK ? refused : CURLE_OUT_OF_MEMORY;
    }
  } else {
    curl_off_t size = -1;
    if (code == CURLE_OK &&
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK) {
      result.serverSize = int64_t(size);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // A server that stalls on the question is retried like one that stalls on the file.
    } else if (code != CURLE_OK) {
      const std::string why = KsUploadCodeText(code);
      code = CURLE_PARTIAL_FILE;
      result.description = KsUploadCodeText(code) + ": the server gave no size for its copy of " +
                           std::to_string(result.file.size) + " bytes (" + why + ")";
    } else if (result.serverSize != result.file.size) {
      code = CURLE_PARTIAL_FILE;
      result.description = KsUploadCodeText(code) + ": the server holds " +
                           (result.serverSize < 0 ? std::string("an unknown size")
                                                  : std::to_string(result.serverSize)) +
                           " of " + std::to_string(result.file.size) + " bytes";
    }
  }
  Finish(transfer, int32_t(code));
  ended.emplace_back(transfer.id, std::move(result));
  mTransfers.erase(transfer.id);
}

std::vector<std::pair<uint64_t, KsUploadResult>> KsUploadSession::Perform(
    int32_t timeoutMilliseconds) {
  std::vector<std::pair<uint64_t, KsUploadResult>> ended;
  if (mFailure) std::rethrow_exception(std::exchange(mFailure, nullptr));
  for (const uint64_t id : mRefused) {
    const auto found = mTransfers.find(id);
    if (found == mTransfers.end()) continue;
    Finish(*found->second, found->second->result.code);
    ended.emplace_back(id, std::move(found->second->result));
    mTransfers.erase(found);
  }
  mRefused.clear();
  if (mTransfers.empty() || !ended.empty()) return ended;

  CURLMcode failure =
      curl_multi_poll(mMulti, nullptr, 0, std::max(timeoutMilliseconds, 0), nullptr);
  int running = 0;
  if (failure == CURLM_OK) failure = curl_multi_perform(mMulti, &running);
  if (failure != CURLM_OK) {
    throw HierarchicalException(upload_error::kClass, upload_error::kMulti, kWhenMulti,
                                int32_t(failure), curl_multi_strerror(failure));
  }
  for (auto& [id, transfer] : mTransfers) {
    if (transfer->failure && !mFailure) mFailure = std::exchange(transfer->failure, nullptr);
  }
  // A transfer that has not moved a byte for the stall limit ends as libcurl's own time-outs
  // do.
  const auto now = std::chrono::steady_clock::now();
  std::vector<Transfer*> stalled;
  for (auto& [id, transfer] : mTransfers) {
    if (transfer->limits.stallSeconds > 0 &&
        now - transfer->lastMoved >= std::chrono::seconds(transfer->limits.stallSeconds)) {
      stalled.push_back(transfer.get());
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(mMulti, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* data = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
    const CURLcode code = message->data.result;
    if (data == nullptr) continue;
    auto* done = static_cast<Transfer*>(data);
    stalled.erase(std::remove(stalled.begin(), stalled.end(), done), stalled.end());
    OnDone(*done, int32_t(code), ended);
  }
  for (Transfer* transfer : stalled) {
    transfer->result.description = KsUploadCodeText(CURLE_OPERATION_TIMEDOUT) +
                                   ": nothing moved for " +
                                   std::to_string(transfer->limits.stallSeconds) + " s";
    curl_multi_remove_handle(mMulti, transfer->easy);
    Finish(*transfer, CURLE_OPERATION_TIMEDOUT);
    ended.emplace_back(transfer->id, std::move(transfer->result));
    mTransfers.erase(transfer->id);
  }
  // Results are never lost to a failure: it waits for a call that has none to give.
  if (mFailure && ended.empty()) std::rethrow_exception(std::exchange(mFailure, nullptr));
  return ended;
}
