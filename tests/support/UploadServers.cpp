/*
 * Starts helper programs as child processes of the tests and turns the way they end into a status
 * or a test failure. Spawn and Collect are the base: RunProgram joins them for tools that end by
 * themselves, such as openssl and ssh-keygen, while UploadServer keeps the pid from its
 * constructor until Stop. The Python server tells its port through a file in its folder, which the
 * constructor polls until a connection succeeds. Output goes to log files, whose text becomes the
 * failure message.
 */
#include "support/UploadServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/WaitUntil.h"

extern char** environ;

namespace test_support {

namespace {

// Debian's interpreter: the one that python3-pyftpdlib and python3-asyncssh install into,
// whatever python3 comes first on the search path.
constexpr char kPython[] = "/usr/bin/python3";

// The child leads a process group of its own when ownGroup: a server's session processes
// (ProFTPD forks one per connection) then go with it.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& logPath, bool ownGroup = false) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // argv points into the strings of words, so words must be complete before this loop and live
  // until posix_spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a program that asks a question gets end of file instead of hanging
  // the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets several runs share one log, as the openssl calls of MakeTestCertificates do.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Must follow the open of descriptor 1: the actions run in the order they were added, and errors
  // then join the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why Stop can signal
    // -mPid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int failure =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failure == 0 ? pid : -1;
}

// Collects pid within seconds: its wait status, or -1 when it is still running.
int Collect(pid_t pid, double seconds) {
  int status = 0;
  bool collected = false;
  WaitUntil(
      [&] {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for; it ends the wait at once, with
        // status still 0.
        collected = got == pid || (got < 0 && errno == ECHILD);
        return collected;
      },
      seconds);
  return collected ? status : -1;
}

// Probes the port over loopback and closes at once, so a server sees an extra connection without
// data before the test's first.
bool Connects(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

std::string SupportFile(const char* name) { return std::string(KS_TEST_SUPPORT_DIR) + "/" + name; }

// ASSERT_EQ needs a void function and leaves only this one: after a failure MakeTestCertificates
// goes on to its next command, with the test already marked as failed.
void Openssl(const std::vector<std::string>& arguments, const std::string& folder) {
  ASSERT_EQ(RunProgram("/usr/bin/openssl", arguments, folder + "/openssl.log"), 0)
      << ReadWholeFile(folder + "/openssl.log");
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& logPath) {
  const pid_t pid = Spawn(program, arguments, logPath);
  if (pid < 0) return -1;
  const int status = Collect(pid, kWaitSeconds);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    // Reaps the killed program, so that no zombie stays behind.
    Collect(pid, kWaitSeconds);
    return -1;
  }
  // An exit with status 3 gives 3; an end by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestCertificates MakeTestCertificates(const std::string& folder) {
  TestCertificates made{folder + "/ca.pem", folder + "/other-ca.pem", folder + "/server.pem",
                        folder + "/server.key"};
  const std::vector<std::string> curve = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};
  auto ca = [&](const std::string& pem, const std::string& key, const std::string& name) {
    std::vector<std::string> arguments = {"req", "-x509"};
    arguments.insert(arguments.end(), curve.begin(), curve.end());
    arguments.insert(
        arguments.end(),
        {"-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=" + name, "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl(arguments, folder);
  };
  ca(made.caFile, folder + "/ca.key", "Upload Test CA");
  ca(made.otherCaFile, folder + "/other-ca.key", "Another Test CA");
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), curve.begin(), curve.end());
  request.insert(request.end(), {"-keyout", made.keyFile, "-out", folder + "/server.csr", "-subj",
                                 "/CN=127.0.0.1"});
  Openssl(request, folder);
  {
    // The block closes the stream, which flushes the file before openssl reads it.
    std::ofstream extensions(folder + "/server.ext");
    extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=critical,CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n";
  }
  Openssl({"x509", "-req", "-in", folder + "/server.csr", "-CA", made.caFile, "-CAkey",
           folder + "/ca.key", "-CAcreateserial", "-out", made.certFile, "-days", "2", "-extfile",
           folder + "/server.ext"},
          folder);
  return made;
}

void MakeHostKey(const std::string& path) {
  // The path has to be new: ssh-keygen asks before it overwrites a key, and its standard input is
  // /dev/null.
  ASSERT_EQ(RunProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path},
                       path + ".log"),
            0)
      << ReadWholeFile(path + ".log");
}

UploadServer::UploadServer(const std::string& mode, const std::string& folder,
                           const Options& options)
    : mFolder(folder), mRoot(folder + "/root") {
  std::filesystem::create_directories(mRoot);
  const std::string portFile = folder + "/port";
  std::vector<std::string> arguments = {"-W",
                                        "ignore",
                                        SupportFile("upload-servers.py"),
                                        mode,
                                        "--root",
                                        mRoot,
                                        "--port-file",
                                        portFile,
                                        "--user",
                                        options.user,
                                        "--password",
                                        options.password,
                                        "--status",
                                        std::to_string(options.status),
                                        "--port",
                                        std::to_string(options.port)};
  if (!options.certFile.empty()) {
    arguments.insert(arguments.end(), {"--cert", options.certFile, "--key", options.keyFile});
  }
  if (!options.hostKey.empty()) {
    arguments.insert(arguments.end(),
                     {"--host-key", options.hostKey, "--record", folder + "/passwords"});
  }
  mPid = Spawn(kPython, arguments, folder + "/server.log", true);
  if (mPid < 0) {
    ADD_FAILURE() << "the " << mode << " server did not start";
    return;
  }
  int port = 0;
  const bool listening = WaitUntil([&] {
    // Once read, the port is kept and only the connection is tried again; a missing or still empty
    // file leaves it 0 for the next poll.
    if (port == 0) {
      std::ifstream in(portFile);
      in >> port;
      if (!in) port = 0;
    }
    // A server that has ended is noticed here, so the wait stops at once instead of running to its
    // limit. The true only ends the polling: mPid at -1 marks the failure and keeps Stop from
    // signalling a pid that is already collected.
    if (::waitpid(mPid, nullptr, WNOHANG) == mPid) {
      mPid = -1;
      return true;
    }
    return port > 0 && Connects(port);
  });
  if (!listening || mPid < 0) {
    ADD_FAILURE() << "the " << mode << " server does not listen:\n"
                  << ReadWholeFile(folder + "/server.log");
    Stop();
    return;
  }
  mPort = port;
}

UploadServer::~UploadServer() { Stop(); }

std::string UploadServer::PasswordRecord() const { return ReadWholeFile(mFolder + "/passwords"); }

void UploadServer::Stop() {
  // Guards the kill calls below: with mPid -1 the negated target would be process 1, and with 0
  // the test's own process group.
  if (mPid <= 0) return;
  ::kill(-mPid, SIGTERM);
  if (Collect(mPid, 5) < 0) {
    ::kill(-mPid, SIGKILL);
    Collect(mPid, kWaitSeconds);
  }
  // Whatever the server left of its group (a session process) goes too.
  ::kill(-mPid, SIGKILL);
  mPid = -1;
}

}  // namespace test_support
