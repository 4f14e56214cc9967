// The address of an uploaded file and the emptying of a sent archive.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/UniqueFd.h"
#include "upload/KsUpload.h"

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and hyphens in labels of 1 to 63 characters that neither begin nor end
// with a hyphen, at most 253 characters in all; one final dot allowed. A name of digits
// and dots only is not a host name: it must then be a whole IPv4 address.
bool IsHostName(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  bool allDigits = true;
  size_t labelStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const size_t length = i - labelStart;
      if (length == 0 || length > 63) return false;
      if (name[labelStart] == '-' || name[i - 1] == '-') return false;
      labelStart = i + 1;
      continue;
    }
    const char c = name[i];
    if (!IsLetterOrDigit(c) && c != '-') return false;
    if (c < '0' || c > '9') allDigits = false;
  }
  return !allDigits;
}

bool IsIPv4(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool IsBracketedIPv6(const std::string& host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  in6_addr address{};
  return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
}

// Every byte but the unreserved characters of RFC 3986 as %XX, so that a name with
// spaces, '#', '?', '%' or '/' stays one segment with its own bytes.
std::string EscapeSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(segment.size());
  for (const char c : segment) {
    if (IsLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      escaped.push_back('%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0xF]);
    }
  }
  return escaped;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

const char* KsUploadSchemeName(KsUploadScheme scheme) {
  switch (scheme) {
    case KsUploadScheme::kFtps:
      return "ftps";
    case KsUploadScheme::kSftp:
      return "sftp";
    case KsUploadScheme::kHttp:
      return "http";
    case KsUploadScheme::kHttps:
      return "https";
    case KsUploadScheme::kFtp:
    case KsUploadScheme::kFtpControlTls:
      break;
  }
  return "ftp";
}

std::string KsUploadCodeText(int32_t code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

bool KsUploadAddress(const KsUploadTarget& target, std::string& url, std::string& error) {
  url.clear();
  if (!IsHostName(target.host) && !IsIPv4(target.host) && !IsBracketedIPv6(target.host)) {
    error = "the server \"" + target.host +
            "\" is not a host name, an IPv4 address or a bracketed IPv6 address";
    return false;
  }
  if (target.port > 65535) {
    error = "the port " + std::to_string(target.port) + " is above 65535";
    return false;
  }
  if (target.fileName.empty()) {
    error = "no file name";
    return false;
  }
  std::string path;
  size_t start = 0;
  while (start <= target.folder.size()) {
    size_t end = target.folder.find('/', start);
    if (end == std::string::npos) end = target.folder.size();
    if (end > start) path += "/" + EscapeSegment(target.folder.substr(start, end - start));
    start = end + 1;
  }
  path += "/" + EscapeSegment(target.fileName);

  const std::unique_ptr<CURLU, UrlDeleter> parts(curl_url());
  if (!parts) {
    error = "libcurl has no memory for an address";
    return false;
  }
  CURLUcode failure =
      curl_url_set(parts.get(), CURLUPART_SCHEME, KsUploadSchemeName(target.scheme), 0);
  if (!failure) failure = curl_url_set(parts.get(), CURLUPART_HOST, target.host.c_str(), 0);
  if (!failure && target.port > 0) {
    failure = curl_url_set(parts.get(), CURLUPART_PORT, std::to_string(target.port).c_str(), 0);
  }
  if (!failure) failure = curl_url_set(parts.get(), CURLUPART_PATH, path.c_str(), 0);
  char* text = nullptr;
  if (!failure) failure = curl_url_get(parts.get(), CURLUPART_URL, &text, 0);
  const std::unique_ptr<char, CurlTextDeleter> owned(text);
  if (failure) {
    error = std::string("the address does not build: ") + curl_url_strerror(failure);
    return false;
  }
  url = text;
  return true;
}

bool KsEmptySentFile(const std::string& path, const KsSentFile& sent) {
  // Opened without creating and without following a link, then compared on the open
  // descriptor: an archive that took the path's place meanwhile is left alone.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return false;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (uint64_t(status.st_dev) != sent.device || uint64_t(status.st_ino) != sent.inode ||
      int64_t(status.st_size) != sent.size) {
    return false;
  }
  int result = 0;
  do {
    result = ::ftruncate(fd.Get(), 0);
  } while (result != 0 && errno == EINTR);
  return result == 0 && fd.Close() == 0;
}
