// The parts of ks-admin that its commands share: the options, one engine session with the
// server asked for, and the waits on the engine's results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/KSClientEngine.h"

namespace ks_admin {

// A wrong command line: the message (empty for --help) and the usage.
struct UsageError {
  std::string message;
};

struct Options {
  bool local = true;
  std::string host;
  uint16_t port = 0;
  std::string user;
  bool passwordFromStdin = false;
  bool tls = false;
  bool force = false;
  bool remember = false;  // the login is kept in the desktop's secret store
  double timeout = 0;     // 0: the command's own
  std::string settings;
  std::string command;
  std::vector<std::string> arguments;  // what follows the command
};

// What the engine's callbacks tell the main thread: that there is something to look at.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable condition;
  bool due = false;

  static void Notify(KSSearchCenterRef, void* userData);
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
};

// One engine with the server of the options (this user's daemon, or --server), its login
// set; released with the session. Every wait ends at the command's deadline.
class Session {
 public:
  Session(const Options& options, const std::string& password);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects and logs in; with indexes, also waits until the server's indexes are known
  // and the connections to the running ones tried. False, with the failure printed
  // ("reason N: text"), when that did not happen.
  bool Connect(bool indexes);
  // Pumps the engine (KSIdle) until done() or the deadline; true when done() held.
  bool WaitUntil(const std::function<bool()>& done);
  // The outcome of a request whose result comes as a server or a collection command
  // result with this tag; none at the deadline. Other results are dropped.
  std::optional<bool> WaitServerResult(KSCommandTag tag);
  std::optional<bool> WaitCollectionResult(KSCommandTag tag);
  // The server's index of that name (an index source of the server; the default index
  // also as "Main Index"), null when none.
  KSSourceRef FindIndex(const std::string& name);

  const Options& options;
  KSSearchCenterRef center = nullptr;
  KSSourceRef server = nullptr;
  std::chrono::steady_clock::time_point deadline;

 private:
  // Takes the source changes; the first failure of the server is kept.
  void TakeChanges();

  Wakeup mWakeup;
  std::optional<int32_t> mFailureReason;
  std::string mFailureSHA256;
  std::vector<std::pair<KSCommandTag, bool>> mServerResults, mCollectionResults;
};

// "reason N: text" of a reason, and the certificate's SHA-256 when given.
void PrintFailure(int32_t reason, const std::string& sha256 = "");
// A source's name as people read it: the default index is "Main Index".
std::string DisplayName(const char* engineName);

// The commands: each runs with the session's server not yet connected, prints its
// outcome and returns the exit status.
struct Command {
  const char* name;
  size_t minArguments;
  size_t maxArguments;
  int (*run)(Session& session, const std::vector<std::string>& arguments);
};

int RunSources(Session& session, const std::vector<std::string>& arguments);
int RunLogin(Session& session, const std::vector<std::string>& arguments);
// "server get KEY", "server set KEY VALUE" and "users" (KsAdminServer.cpp).
int RunServer(Session& session, const std::vector<std::string>& arguments);
int RunUsers(Session& session, const std::vector<std::string>& arguments);
int RunPath(Session& session, const std::vector<std::string>& arguments);
// "local start [DAEMON]" and "local quit"; "trust list|add SHA256|remove".
int RunLocal(Session& session, const std::vector<std::string>& arguments);
int RunTrust(Session& session, const std::vector<std::string>& arguments);

}  // namespace ks_admin

namespace ks_admin {

// "index NAME SUBCOMMAND [ARGUMENT...]": each sub-command runs on the named index of the
// connected server.
struct IndexCommand {
  const char* name;
  size_t minArguments;
  size_t maxArguments;
  int (*run)(Session& session, KSSourceRef index, const std::vector<std::string>& arguments);
};

int RunIndex(Session& session, const std::vector<std::string>& arguments);
int RunIndexSettings(Session& session, KSSourceRef index,
                     const std::vector<std::string>& arguments);
int RunIndexLogs(Session& session, KSSourceRef index, const std::vector<std::string>& arguments);
// The index's status, update, abort, compact, start and stop (KsAdminIndexCommands.cpp).
int RunIndexStatus(Session&, KSSourceRef, const std::vector<std::string>&);
int RunIndexUpdate(Session&, KSSourceRef, const std::vector<std::string>&);
int RunIndexAbort(Session&, KSSourceRef, const std::vector<std::string>&);
int RunIndexCompact(Session&, KSSourceRef, const std::vector<std::string>&);
int RunIndexStart(Session&, KSSourceRef, const std::vector<std::string>&);
int RunIndexStop(Session&, KSSourceRef, const std::vector<std::string>&);

}  // namespace ks_admin
