// kstool: a command-line client of the daemon's administration protocol and of an index's
// query protocol, for operators and for tests that talk to a real daemon or indexer. It
// greets, negotiates compression and TLS, asks for the public (or index) information, logs
// in when asked, runs one command and prints each reply document as saved text.
//
// The password is read from standard input, never from the command line, so that it does
// not show in the process list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "client/engine/LoginAnswer.h"
#include "indexer/query/QueryListener.h"
#include "indexer/query/QueryRequests.h"
#include "net/CSSLConnection.h"
#include "starter/StarterProtocol.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;
namespace Q = KestrunQueryProtocol;
using client_engine::LoginAnswer;

const char kUsage[] =
    "usage: kstool [--host HOST] --port PORT [--zstd|--bzip2|--lzma2] [--tls]\n"
    "              [--login USER] [--password-stdin] COMMAND\n"
    "       kstool --query [--host HOST] --port PORT [--zstd|--bzip2|--lzma2] [--tls]\n"
    "              [--login USER] [--password-stdin] [--admin] QUERY-COMMAND\n"
    "commands:\n"
    "  info             print the server's public information\n"
    "  login            log in and print the login result\n"
    "  sources          print the indexes the login may see\n"
    "  admin FILE.xml   log in as administrator, send the StarterAdmin document of FILE\n"
    "                   and print the reply\n"
    "  raw FILE.xml     log in as administrator when a login is given, send any document\n"
    "                   and print the reply\n"
    "query commands (--query: an index's query protocol, on the index's query port):\n"
    "  info             print the index information\n"
    "  login            log in and print the login result; --admin asks for\n"
    "                   administrator rights\n"
    "  admin FILE.xml   log in as administrator, send the KestrunAdmin document of FILE\n"
    "                   and print every reply until each command has its Result\n"
    "  raw FILE.xml     log in when a login is given (--admin: as administrator), send\n"
    "                   any document and print the replies that follow within a second\n"
    "  search [--max N] [--or] STRING...\n"
    "                   log in when a login is given, search with one query per STRING\n"
    "                   (the search-string grammar, all fields), the queries joined by AND\n"
    "                   (--or: by OR), at most N ranked documents (default 100), and\n"
    "                   print the FoundDocuments reply; put -- before a STRING that\n"
    "                   begins with -\n"
    "  garbage N        test aid: send N malformed documents (bad XML, a bad header line,\n"
    "                   an announced size over the limit, a damaged zstd body), then close\n"
    "The password is the first line of standard input (--password-stdin).\n"
    "Exit status: 0 success, 1 wrong command line, 2 protocol or network failure (also a\n"
    "refused login, or a search answered with an Error).\n";

// Seconds allowed for connecting, the greeting and each reply.
constexpr int kTimeoutSeconds = 30;
// "raw" on a query connection: requests may have no reply at all, so the replies are those
// that come within these seconds of the request, and of each other.
constexpr int kRawFirstReplySeconds = 3;
constexpr int kRawNextReplySeconds = 1;
// The most malformed documents "garbage" sends in one run.
constexpr long kMaxGarbageDocuments = 100000;
// "search": the ranked documents asked for unless --max says otherwise.
constexpr long kDefaultMaxResults = 100;

// The administration part of the query protocol: its words that this client uses.
constexpr char kKestrunAdmin[] = "KestrunAdmin";
constexpr char kKestrunAdminResult[] = "KestrunAdminResult";
constexpr char kAdminQuit[] = "Quit";
// The part of a "Search" request that "search" sends (docs/wire-format.md, "Search
// queries"): each query reads its string with the full grammar, over every field.
constexpr char kQueryString[] = "String";
constexpr char kQueryFields[] = "Fields";
constexpr char kQueryOperator[] = "SearchOperator";
constexpr char kMaxResults[] = "MaxResults";
constexpr char kOrOperator[] = "OrOperator";
constexpr int32_t kAllFields = -1;
constexpr int32_t kSearchPattern = 4;

struct UsageError {
  std::string message;
};

// A failure of the exchange itself (a refused login, a missing reply), reported like a
// network failure.
HierarchicalException ProtocolFailure(int32_t what, const std::string& text) {
  return HierarchicalException(KsClassCode("ksto"), what, 0, 0, text);
}

// What tells the two protocols apart on the wire: the greeting and its answer.
struct Greeting {
  const char* hello;
  const char* welcome;
  int major;
  int minor;
  const char* serverName;  // for messages
};

constexpr Greeting kStarterGreeting{P::greating, P::greatingAnswer, P::currentMajorVersion,
                                    P::currentMinorVersion, "Kestrun Starter"};
constexpr Greeting kQueryGreeting{KestrunProtocol::greeting, KestrunProtocol::greetingAnswer,
                                  KestrunProtocol::currentMajorVersion,
                                  KestrunProtocol::currentMinorVersion, "Kestrun index"};

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  CompressionMethod compression = CompressionMethod::None;
  const char* compressionName = nullptr;
  bool tls = false;
  bool haveLogin = false;
  std::string login;
  bool passwordFromStdin = false;
  bool query = false;
  bool admin = false;
  std::string command;
  std::string file;
  long count = 0;  // "garbage"
  // "search"
  std::vector<std::string> searchStrings;
  bool haveMaxResults = false;
  long maxResults = kDefaultMaxResults;
  bool orOperator = false;
};

// The decimal number of text when it lies from low to high; else the usage error message.
long ParseNumber(const std::string& text, long low, long high, const std::string& message) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < low || number > high) throw UsageError{message};
  return number;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> rest;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (optionsEnded) {
      rest.push_back(argument);
      continue;
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{argument + " needs a value"};
      return argv[++i];
    };
    if (argument == "--host") {
      options.host = value();
    } else if (argument == "--port") {
      options.port = int(ParseNumber(value(), 1, 65535, "--port needs a number from 1 to 65535"));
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
    } else if (argument == "--query") {
      options.query = true;
    } else if (argument == "--admin") {
      options.admin = true;
    } else if (argument == "--max") {
      options.maxResults = ParseNumber(
          value(), 0, INT32_MAX, "--max needs a number from 0 to " + std::to_string(INT32_MAX));
      options.haveMaxResults = true;
    } else if (argument == "--or") {
      options.orOperator = true;
    } else if (argument == "--") {
      optionsEnded = true;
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
  if (options.admin && !options.query) throw UsageError{"--admin needs --query"};
  options.command = rest[0];
  const bool needsFile = options.command == "admin" || options.command == "raw";
  const bool needsCount = options.command == "garbage";
  const bool search = options.command == "search";
  const bool known = needsFile || needsCount || search || options.command == "info" ||
                     options.command == "login" || options.command == "sources";
  if (!known) throw UsageError{"unknown command " + options.command};
  if ((options.haveMaxResults || options.orOperator) && !search) {
    throw UsageError{"--max and --or belong to search"};
  }
  if (search) {
    if (!options.query) throw UsageError{"search needs --query"};
    if (rest.size() < 2) throw UsageError{"search needs at least one STRING"};
    options.searchStrings.assign(rest.begin() + 1, rest.end());
    return options;
  }
  if (options.command == "sources" && options.query) {
    throw UsageError{"sources is a command of the daemon, not of --query"};
  }
  if (needsCount && !options.query) throw UsageError{"garbage needs --query"};
  if (rest.size() != (needsFile || needsCount ? 2u : 1u)) {
    throw UsageError{needsFile    ? options.command + " needs one FILE.xml"
                     : needsCount ? options.command + " needs one count N"
                                  : options.command + " takes no argument"};
  }
  if (needsFile) options.file = rest[1];
  if (needsCount) {
    options.count =
        ParseNumber(rest[1], 1, kMaxGarbageDocuments,
                    "garbage needs a count from 1 to " + std::to_string(kMaxGarbageDocuments));
  }
  if (options.command == "admin" && !options.haveLogin) {
    throw UsageError{"admin needs --login"};
  }
  return options;
}

class Session {
 public:
  Session(const Options& options, const Greeting& greeting)
      : mOptions(options), mGreeting(greeting) {}

  void Open() {
    mConnection.SetPeer(mOptions.host, uint16_t(mOptions.port));
    mConnection.Connect(kTimeoutSeconds);
    const std::string hello = std::string(mGreeting.hello) + "\n";
    mConnection.Write(hello.data(), hello.size(), kTimeoutSeconds);
    std::string welcome;
    std::string version;
    mConnection.ReadLine(welcome, kTimeoutSeconds, 256);
    mConnection.ReadLine(version, kTimeoutSeconds, 256);
    const std::string expectedVersion =
        std::to_string(mGreeting.major) + "." + std::to_string(mGreeting.minor);
    if (welcome != mGreeting.welcome || version != expectedVersion) {
      throw ProtocolFailure(1, std::string("the server did not answer the greeting as a ") +
                                   mGreeting.serverName + " of version " + expectedVersion +
                                   " (\"" + welcome + "\", \"" + version + "\")");
    }
    // Both protocols negotiate compression and TLS with the same documents.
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
    X::SendXMLToConnection(&mConnection, kTimeoutSeconds, mCompression, &mCompressor, true, request,
                           nullptr);
  }

  mxml_node_t* Receive(const char* expected) {
    mxml_node_t* reply = TryReceive(kTimeoutSeconds);
    if (!reply) {
      throw ProtocolFailure(6, "no reply came within " + std::to_string(kTimeoutSeconds) + " s");
    }
    if (expected && X::GetElementName(reply) != expected) {
      const std::string name(X::GetElementName(reply));
      X::FreeTree(reply);
      throw ProtocolFailure(4,
                            std::string("the server answered ") + name + " instead of " + expected);
    }
    return reply;
  }

  // The next reply, or null when none began within seconds.
  mxml_node_t* TryReceive(int seconds) {
    std::string line;
    try {
      mConnection.ReadLine(line, seconds, X::kMaxHeaderLineLength);
    } catch (const HierarchicalException& failure) {
      if (failure.GetLevelCount() > 0 && failure.FirstIs(net_error::kClass, net_error::kTimeOut))
        return nullptr;
      throw;
    }
    if (!X::IsXMLStreamHeaderLine(line)) {
      throw ProtocolFailure(3, "the server sent a line that is not a message header");
    }
    return X::ReceiveXMLFromConnection(&mConnection, kTimeoutSeconds, line, &mCompressor);
  }

  // Bytes as they are, outside any framing.
  void WriteRaw(const std::string& bytes) {
    mConnection.Write(bytes.data(), bytes.size(), kTimeoutSeconds);
  }

 private:
  const Options& mOptions;
  const Greeting& mGreeting;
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

// ---- The daemon's administration protocol ---------------------------------------------

int RunStarter(const Options& options, const std::string& password, mxml_node_t*& document) {
  Session session(options, kStarterGreeting);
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
    mxml_node_t* request = X::AddElement(nullptr, P::login);
    X::AddString(request, P::loginUser, options.login);
    X::AddString(request, P::loginPasswordHash, LoginAnswer(password, challenge));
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
  return 0;
}

// ---- An index's query protocol ---------------------------------------------------------

// Sends a "KestrunQuery" holding one request and returns the "KestrunQueryResult" whose
// reply element is named replyName; reply points at that element.
mxml_node_t* QueryExchange(Session& session, mxml_node_t* request, const char* replyName,
                           mxml_node_t*& reply) {
  mxml_node_t* document = X::AddElement(nullptr, Q::query);
  X::AdoptElement(document, request);
  mxml_node_t* result = session.Exchange(document, Q::queryResult);
  reply = X::GetFirstChildElement(result);
  if (X::GetElementName(reply) != replyName) {
    const std::string name(X::GetElementName(reply));
    X::FreeTree(result);
    throw ProtocolFailure(4, std::string("the index answered ") +
                                 (name.empty() ? "an empty result" : name) + " instead of " +
                                 replyName);
  }
  return result;
}

// The index information (the whole reply document) and the connection's challenge.
mxml_node_t* GetIndexInfo(Session& session, std::string& challenge) {
  mxml_node_t* info = nullptr;
  mxml_node_t* result =
      QueryExchange(session, X::AddElement(nullptr, Q::getIndexInfo), Q::indexInfo, info);
  X::GetConditionalString(info, Q::infoChallengeKey, challenge);
  return result;
}

struct QueryLogin {
  bool logged = false;
  bool admin = false;
  int32_t error = 0;
};

// Asks for the connection's challenge, then logs in with it (a login uses the challenge up,
// so each login asks anew). The reply document is printed when print is set.
QueryLogin LogInToIndex(Session& session, const Options& options, const std::string& password,
                        bool asAdmin, bool print) {
  std::string challenge;
  X::FreeTree(GetIndexInfo(session, challenge));

  mxml_node_t* request = X::AddElement(nullptr, Q::login);
  X::AddString(request, Q::loginUser, options.login);
  X::AddString(request, Q::loginPasswordHash, LoginAnswer(password, challenge));
  X::AddBool(request, Q::loginAdmin, asAdmin);
  mxml_node_t* loginResult = nullptr;
  mxml_node_t* result = QueryExchange(session, request, Q::loginResult, loginResult);
  QueryLogin login;
  X::GetConditionalBool(loginResult, Q::loginLogged, login.logged);
  X::GetConditionalBool(loginResult, Q::loginAdmin, login.admin);
  X::GetConditionalInt(loginResult, Q::error, login.error);
  if (print) Print(result);
  X::FreeTree(result);
  return login;
}

void RequireLogin(const QueryLogin& login, bool asAdmin) {
  if (!login.logged) {
    throw ProtocolFailure(5, "login refused, error " + std::to_string(login.error));
  }
  if (asAdmin && !login.admin) {
    throw ProtocolFailure(5, "logged in without administrator rights");
  }
}

// The replies a "KestrunAdmin" document gets: one per command, except "Quit", which ends
// the indexer without a word. GetIndexStatus is answered at once from the cached status
// and its refresh on the indexer thread sends nothing more.
size_t ExpectedAdminReplies(mxml_node_t* document) {
  size_t count = 0;
  for (mxml_node_t* child = X::GetFirstChildElement(document); child;
       child = X::GetNextSiblingElement(child)) {
    if (X::GetElementName(child) != kAdminQuit) ++count;
  }
  return count;
}

// The malformed documents of "garbage", in the order sent. The first two leave the stream
// in step (the message is read whole and then refused); after the last two the receiver
// cannot know where the next message starts, so the server closes the connection and the
// next document goes on a new one.
enum class Garbage { BadXML, DamagedZstd, BadHeader, OverLimit };
constexpr Garbage kGarbageCycle[] = {Garbage::BadXML, Garbage::DamagedZstd, Garbage::BadHeader,
                                     Garbage::OverLimit};

std::string GarbageMessage(Garbage kind) {
  switch (kind) {
    case Garbage::BadXML: {
      const std::string body = "<KestrunQuery><GetIndexInfo></KestrunQuery>";
      const std::string length = std::to_string(body.size());
      return "KSXML 1 0 " + length + " " + length + "\n" + body;
    }
    case Garbage::DamagedZstd: {
      // A zstd frame's magic number followed by bytes that are no frame header.
      std::string body("\x28\xb5\x2f\xfd", 4);
      body += std::string(28, '\xee');
      return "KSXML 1 2 " + std::to_string(body.size()) + " 200\n" + body;
    }
    case Garbage::BadHeader:
      // The form of a header line, with a compression method nobody knows.
      return "KSXML 1 7 16 16\n";
    case Garbage::OverLimit: {
      const std::string length = std::to_string(X::kMaxDocumentLength + 1);
      return "KSXML 1 0 " + length + " " + length + "\n";
    }
  }
  return std::string();
}

bool LeavesStreamInStep(Garbage kind) {
  return kind == Garbage::BadXML || kind == Garbage::DamagedZstd;
}

int RunQuery(const Options& options, const std::string& password, mxml_node_t*& document) {
  const bool wantsLogin = options.haveLogin || options.passwordFromStdin;
  auto open = [&] {
    auto session = std::make_unique<Session>(options, kQueryGreeting);
    session->Open();
    return session;
  };

  if (options.command == "garbage") {
    std::unique_ptr<Session> session;
    long connections = 0;
    for (long i = 0; i < options.count; ++i) {
      if (!session) {
        session = open();
        ++connections;
        if (wantsLogin)
          RequireLogin(LogInToIndex(*session, options, password, options.admin, false),
                       options.admin);
      }
      const Garbage kind = kGarbageCycle[size_t(i) % std::size(kGarbageCycle)];
      session->WriteRaw(GarbageMessage(kind));
      if (!LeavesStreamInStep(kind)) session.reset();
    }
    session.reset();
    std::printf("sent %ld malformed documents on %ld connections\n", options.count, connections);
    std::fflush(stdout);
    return 0;
  }

  std::unique_ptr<Session> session = open();
  if (options.command == "info") {
    std::string challenge;
    mxml_node_t* result = GetIndexInfo(*session, challenge);
    Print(result);
    X::FreeTree(result);
    return 0;
  }
  if (options.command == "login") {
    const QueryLogin login = LogInToIndex(*session, options, password, options.admin, true);
    if (!login.logged) {
      throw ProtocolFailure(5, "login refused, error " + std::to_string(login.error));
    }
    return 0;
  }

  if (options.command == "admin") {
    RequireLogin(LogInToIndex(*session, options, password, true, false), true);
    const size_t expected = ExpectedAdminReplies(document);
    mxml_node_t* request = document;
    document = nullptr;
    session->Send(request);
    for (size_t i = 0; i < expected; ++i) {
      mxml_node_t* reply = session->Receive(kKestrunAdminResult);
      Print(reply);
      X::FreeTree(reply);
    }
    return 0;
  }

  if (options.command == "search") {
    if (wantsLogin) {
      RequireLogin(LogInToIndex(*session, options, password, options.admin, false), options.admin);
    }
    mxml_node_t* request = X::AddElement(nullptr, Q::search);
    X::AddInt(request, Q::tag, 1);
    for (const std::string& text : options.searchStrings) {
      mxml_node_t* query = X::AddElement(request, Q::searchQuery);
      X::AddString(query, kQueryString, text);
      X::AddInt(query, kQueryFields, kAllFields);
      X::AddInt(query, kQueryOperator, kSearchPattern);
    }
    X::AddInt(request, kMaxResults, int32_t(options.maxResults));
    X::AddBool(request, kOrOperator, options.orOperator);
    mxml_node_t* found = nullptr;
    mxml_node_t* result = QueryExchange(*session, request, Q::foundDocuments, found);
    Print(result);
    int32_t error = 0;
    const bool failed = X::GetInt(found, Q::error, error);
    X::FreeTree(result);
    if (failed)
      throw ProtocolFailure(7, "the search was answered with error " + std::to_string(error));
    return 0;
  }

  // raw
  if (wantsLogin) {
    RequireLogin(LogInToIndex(*session, options, password, options.admin, false), options.admin);
  }
  mxml_node_t* request = document;
  document = nullptr;
  session->Send(request);
  int seconds = kRawFirstReplySeconds;
  while (mxml_node_t* reply = session->TryReceive(seconds)) {
    Print(reply);
    X::FreeTree(reply);
    seconds = kRawNextReplySeconds;
  }
  return 0;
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
    const char* adminRoot = options.query ? kKestrunAdmin : P::starterAdmin;
    if (options.command == "admin" && X::GetElementName(document) != adminRoot) {
      X::FreeTree(document);
      throw UsageError{options.file + " does not hold a " + adminRoot + " document"};
    }
  }

  try {
    const int status = options.query ? RunQuery(options, password, document)
                                     : RunStarter(options, password, document);
    X::FreeTree(document);
    return status;
  } catch (...) {
    X::FreeTree(document);
    throw;
  }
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
