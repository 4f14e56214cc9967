// Real servers for the upload tests (tests/support/upload-servers.py): FTP, FTP with TLS on
// the control connection, a cut FTP server, implicit FTPS (ProFTPD), SFTP (asyncssh), HTTP
// and HTTPS PUT servers and one that never answers; each on 127.0.0.1 at a free port in a
// folder of its own, started as a child of the test and stopped by its pid. Also the TLS
// material they need, made with openssl, and the sftp server's host key.
//
// Single-threaded use in a test's own thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// A CA and a server certificate for 127.0.0.1 and localhost that it signed (EC P-256), and
// another CA that signed nothing here: PEM files in folder.
struct TestCertificates {
  std::string caFile;
  std::string otherCaFile;
  std::string certFile;
  std::string keyFile;
};
TestCertificates MakeTestCertificates(const std::string& folder);

// An ed25519 private key (OpenSSH format, mode 0600) at path, with its public half at
// path + ".pub".
void MakeHostKey(const std::string& path);

class UploadServer {
 public:
  struct Options {
    std::string user = "uploader";
    std::string password = "s3cret pass";
    std::string certFile;  // the TLS modes
    std::string keyFile;
    std::string hostKey;  // sftp
    int status = 201;     // http, https
    int port = 0;         // http, https: this port instead of a free one
  };

  // Starts upload-servers.py MODE with its root folder folder/root (created) and waits until
  // its port takes connections; fails the test (ADD_FAILURE) and leaves Port() 0 when it
  // does not within kWaitSeconds.
  UploadServer(const std::string& mode, const std::string& folder, const Options& options);
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  int Port() const { return mPort; }
  pid_t Pid() const { return mPid; }
  // Where the server keeps what it receives.
  const std::string& Root() const { return mRoot; }
  // The sftp server's record of the passwords it was offered: one line each.
  std::string PasswordRecord() const;
  // SIGTERM to the server's process group (its pid), SIGKILL after 5 s, collected; then
  // SIGKILL to what is left of the group. Twice is harmless.
  void Stop();

 private:
  pid_t mPid = -1;
  int mPort = 0;
  std::string mFolder;
  std::string mRoot;
};

// Runs program with arguments (no shell), its output to logPath; its exit status, or -1
// when it could not run or did not end within kWaitSeconds (it is then killed).
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& logPath);

// The whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace test_support
