// kstool: a command-line client of the daemon's administration protocol, for operators and
// for tests that talk to a real daemon. It greets, negotiates compression and TLS, asks for
// the public information, logs in when asked, runs one command and prints each reply
// document as saved text.
//
// The password is read from standard input, never from the command line, so that it does
// not show in the process list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/SharedSecrets.h"
#include "net/CSSLConnection.h"
#include "starter/StarterProtocol.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;

const char kUsage[] =
    "usage: kstool [--host HOST] --port PORT [--zstd|--bzip2|--lzma2] [--tls]\n"
    "              [--login USER] [--password-stdin] COMMAND\n"
    "commands:\n"
    "  info             print the server's public information\n"
    "  login            log in and print the login result\n"
    "  sources          print the indexes the login may see\n"
    "  admin FILE.xml   log in as administrator, send the StarterAdmin document of FILE\n"
    "                   and print the reply\n"
    "  raw FILE.xml     log in as administrator when a login is given, send any document\n"
    "                   and print the reply\n"
    "The password is the first line of standard input (--password-stdin).\n"
    "Exit status: 0 success, 1 wrong command line, 2 protocol or network failure.\n";

// Seconds allowed for connecting, the greeting and each reply.
constexpr int kTimeoutSeconds = 30;

struct UsageError {
  std::string message;
};

// A failure of the exchange itself (a refused login, a missing reply), reported like a
// network failure.
HierarchicalException ProtocolFailure(int32_t what, const std::string& text) {
  return HierarchicalException(KsClassCode("ksto"), what, 0, 0, text);
}

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  CompressionMethod compression = CompressionMethod::None;
  const char* compressionName = nullptr;
  bool tls = false;
  bool haveLogin = false;
  std::string login;
  bool passwordFromStdin = false;
  std::string command;
  std::string file;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{argument + " needs a value"};
      return argv[++i];
    };
    if (argument == "--host") {
      options.host = value();
    } else if (argument == "--port") {
      const std::string text = value();
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 1 || port > 65535) {
        throw UsageError{"--port needs a number from 1 to 65535"};
      }
      options.port = int(port);
    } else if (argument == "--zstd" || argument == "--bzip2" || argument == "--lzma2") {
      if (options.compressionName) throw UsageError{"give one compression method at most"};
      options.compressionName = argument == "--zstd"    ? P::methodZstd
                                : argument == "--bzip2" ? P::methodBzip2
                                                        : P::methodLzma2;
      options.compression = argument == "--zstd"    ? CompressionMethod::Zstd
                            : argument == "--bzip2" ? CompressionMethod::Bzip2
                                                    : CompressionMethod::Lzma2;
    } else if (argument == "--tls") {
      options.tls = true;
    } else if (argument == "--login") {
      options.haveLogin = true;
      options.login = value();
    } else if (argument == "--password-stdin") {
      options.passwordFromStdin = true;
    } else if (argument == "-h" || argument == "--help") {
      throw UsageError{};
    } else if (!argument.empty() && argument[0] == '-') {
      throw UsageError{"unknown option " + argument};
    } else {
      rest.push_back(argument);
    }
  }
  if (options.port < 0) throw UsageError{"--port is required"};
  if (rest.empty()) throw UsageError{"a command is required"};
  options.command = rest[0];
  const bool needsFile = options.command == "admin" || options.command == "raw";
  const bool known = needsFile || options.command == "info" || options.command == "login" ||
                     options.command == "sources";
  if (!known) throw UsageError{"unknown command " + options.command};
  if (rest.size() != (needsFile ? 2u : 1u)) {
    throw UsageError{needsFile ? options.command + " needs one FILE.xml"
                               : options.command + " takes no argument"};
  }
  if (needsFile) options.file = rest[1];
  if (options.command == "admin" && !options.haveLogin) {
    throw UsageError{"admin needs --login"};
  }
  return options;
}

class Session {
 public:
  explicit Session(const Options& options) : mOptions(options) {}

  void Open() {
    mConnection.SetPeer(mOptions.host, uint16_t(mOptions.port));
    mConnection.Connect(kTimeoutSeconds);
    const std::string greeting = std::string(P::greating) + "\n";
    mConnection.Write(greeting.data(), greeting.size(), kTimeoutSeconds);
    std::string welcome;
    std::string version;
    mConnection.ReadLine(welcome, kTimeoutSeconds, 256);
    mConnection.ReadLine(version, kTimeoutSeconds, 256);
    const std::string expectedVersion = std::to_string(P::currentMajorVersion) + "." +
                                        std::to_string(P::currentMinorVersion);
    if (welcome != P::greatingAnswer || version != expectedVersion) {
      throw ProtocolFailure(1, "the server did not answer the greeting as a Kestrun Starter "
                               "of version " + expectedVersion + " (\"" + welcome + "\", \"" +
                               version + "\")");
    }
    if (mOptions.compressionName) {
      mxml_node_t* request = X::AddElement(nullptr, P::enableCompression);
      X::AddString(request, P::compressionMethod, mOptions.compressionName);
      Send(request);
      mCompression = mOptions.compression;
    }
    if (mOptions.tls) {
      mxml_node_t* reply = Exchange(X::AddElement(nullptr, P::startTLS), P::startingTLS);
      bool available = false;
      const bool read = X::GetBool(reply, nullptr, available);
      X::FreeTree(reply);
      if (!read || !available) throw ProtocolFailure(2, "the server offers no TLS");
      mConnection.StartTLS(true, 0, 0);
    }
  }

  // Sends request (freed here) and returns the reply, which must have the given root name
  // unless expected is null.
  mxml_node_t* Exchange(mxml_node_t* request, const char* expected) {
    Send(request);
    return Receive(expected);
  }

  void Send(mxml_node_t* request) {
    X::SendXMLToConnection(&mConnection, kTimeoutSeconds, mCompression, &mCompressor, true,
                           request, nullptr);
  }

  mxml_node_t* Receive(const char* expected) {
    std::string line;
    mConnection.ReadLine(line, kTimeoutSeconds, X::kMaxHeaderLineLength);
    if (!X::IsXMLStreamHeaderLine(line)) {
      throw ProtocolFailure(3, "the server sent a line that is not a message header");
    }
    mxml_node_t* reply = X::ReceiveXMLFromConnection(&mConnection, kTimeoutSeconds, line,
                                                     &mCompressor);
    if (expected && X::GetElementName(reply) != expected) {
      const std::string name(X::GetElementName(reply));
      X::FreeTree(reply);
      throw ProtocolFailure(4, std::string("the server answered ") + name + " instead of " +
                                   expected);
    }
    return reply;
  }

 private:
  const Options& mOptions;
  CSSLConnection mConnection;
  CDataCompressor mCompressor;
  CompressionMethod mCompression = CompressionMethod::None;
};

void Print(mxml_node_t* reply) {
  const std::string text = X::SaveAllocString(reply);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string ReadPassword() {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

int Run(const Options& options) {
  std::string password;
  if (options.passwordFromStdin) password = ReadPassword();

  // The document to send is read before connecting, so that a bad file costs no session.
  mxml_node_t* document = nullptr;
  if (!options.file.empty()) {
    try {
      document = X::LoadFile(options.file);
    } catch (const HierarchicalException& failure) {
      throw UsageError{options.file + " cannot be read as an XML document: " + failure.what()};
    }
    if (options.command == "admin" && X::GetElementName(document) != P::starterAdmin) {
      X::FreeTree(document);
      throw UsageError{options.file + " does not hold a " + P::starterAdmin + " document"};
    }
  }

  Session session(options);
  try {
    session.Open();
    mxml_node_t* infos =
        session.Exchange(X::AddElement(nullptr, P::getPublicInfos), P::getPublicInfosResult);
    std::string challenge;
    X::GetConditionalString(infos, P::infoChallengeKey, challenge);
    if (options.command == "info") {
      Print(infos);
      X::FreeTree(infos);
      return 0;
    }
    X::FreeTree(infos);

    const bool asAdmin = options.command == "admin" || options.command == "raw";
    if (options.haveLogin || options.passwordFromStdin || options.command == "login") {
      std::string answer;
      if (!password.empty()) {
        std::string stored;
        CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true,
                                                  stored);
        CSSLConnection::CryptographicHashSHA3_512(stored + challenge, true, answer);
      }
      mxml_node_t* request = X::AddElement(nullptr, P::login);
      X::AddString(request, P::loginUser, options.login);
      X::AddString(request, P::loginPasswordHash, answer);
      X::AddBool(request, P::loginAdmin, asAdmin && options.haveLogin);
      X::AddBool(request, P::loginAdminClientSupportsSHA3Passwords, true);
      mxml_node_t* result = session.Exchange(request, P::loginResult);
      bool logged = false;
      int32_t error = 0;
      X::GetConditionalBool(result, P::loginLogged, logged);
      X::GetConditionalInt(result, P::loginError, error);
      if (options.command == "login") {
        Print(result);
        X::FreeTree(result);
        if (!logged) throw ProtocolFailure(5, "login refused, error " + std::to_string(error));
        return 0;
      }
      X::FreeTree(result);
      if (!logged) throw ProtocolFailure(5, "login refused, error " + std::to_string(error));
    }

    mxml_node_t* reply = nullptr;
    if (options.command == "sources") {
      reply = session.Exchange(X::AddElement(nullptr, P::getSources), P::getSourcesResult);
    } else {
      const bool admin = options.command == "admin";
      mxml_node_t* request = document;
      document = nullptr;
      reply = session.Exchange(request, admin ? P::starterAdminResult : nullptr);
    }
    Print(reply);
    X::FreeTree(reply);
  } catch (...) {
    X::FreeTree(document);
    throw;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const UsageError& error) {
    if (!error.message.empty()) std::fprintf(stderr, "kstool: %s\n", error.message.c_str());
    std::fputs(kUsage, error.message.empty() ? stdout : stderr);
    return error.message.empty() ? 0 : 1;
  }
  try {
    return Run(options);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kstool: %s\n", error.message.c_str());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "kstool: %s\n", CurrentHierarchicalException().what());
    return 2;
  }
}
