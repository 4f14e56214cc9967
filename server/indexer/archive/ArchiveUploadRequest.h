// One file for the archive uploader to send: what the archive follow-up hands over once an
// archive is complete (the archive, then the catalogue, to the same server folder).
#pragma once

#include <cstdint>
#include <string>

struct ArchiveUploaderParam {
  // The archive follow-ups (the index settings' ArchiveAction).
  enum Action : int32_t {
    kFtp = 1000,
    kFtps = 1001,           // implicit TLS
    kFtpControlTls = 1002,  // ftp with TLS required on the control connection
    kSftp = 1003,
    kHttp = 1004,
    kHttps = 1005,
    kFirstScript = 1100,  // this and above: the administrator's script
  };

  std::string localFolder;  // the folder holding the file, ending with "/"
  std::string fileName;
  int32_t action = kFtp;  // kFtp to kHttps
  std::string server;     // host name, IPv4 address or bracketed IPv6 address
  std::string user;
  std::string password;    // plain, in memory only; never logged
  int32_t port = 0;        // 0 or less: the scheme's default
  std::string uploadPath;  // folder on the server, beginning and ending with "/"
};
