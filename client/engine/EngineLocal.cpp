// The local starter: this user's daemon launched with a fresh local login key (given on its
// standard input, never on its command line), the key it keeps for the engines of its user,
// and its quit together with its indexers. Also the sources the user lets go: a removed
// server and an unregistered listener.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "client/engine/EngineInternals.h"
#include "foundation/StarterSettings.h"
#include "indexer/query/QueryProtocol.h"
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessStatus.h"
#include "runtime/StandardFolders.h"
#include "starter/StarterProtocol.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

extern char** environ;

namespace X = XMLHelper;
namespace P = StarterProtocol;
using namespace client_engine;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kStarterProgram[] = "KSServerStarter";
// How long a launched daemon has to record its port, and then to take the connection.
constexpr int kLaunchSeconds = 20;
// The whole of KSQuitLocalStarterAndIndexers, and each of its requests.
constexpr int kQuitSeconds = 10;
constexpr double kQuitRequestSeconds = 3;
// The daemon's error code in its settings file when its port range was taken.
constexpr int32_t kPortTakenCode = 100;

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
}

// The program to start: the one given, inside the folder given, or beside this program.
std::string StarterPath(const std::string& given) {
  std::error_code error;
  if (!given.empty()) {
    return std::filesystem::is_directory(given, error) ? KsJoinPath(given, kStarterProgram) : given;
  }
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return kStarterProgram;
  return KsJoinPath(self.parent_path().string(), kStarterProgram);
}

// The program a running process of this user executes, when that file is named exactly
// KSServerStarter; empty otherwise. The system marks a program replaced on disk while it
// runs (an update in place) " (deleted)": still a KSServerStarter, of an older version.
std::string StarterProgramOf(int32_t pid) {
  if (!KsProcessIsRunning(pid)) return "";
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0 || status.st_uid != geteuid()) return "";
  std::error_code error;
  std::string program = std::filesystem::read_symlink(folder + "/exe", error).string();
  if (error) return "";
  static const std::string kDeleted = " (deleted)";
  if (program.size() > kDeleted.size() &&
      program.compare(program.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    program.resize(program.size() - kDeleted.size());
  }
  return std::filesystem::path(program).filename() == kStarterProgram ? program : "";
}

// Whether the process runs that very file (the same file, by any path or link): the
// process's executable is compared, not its path, which an update may have replaced.
bool RunsFile(int32_t pid, const std::string& program) {
  struct stat running {};
  struct stat ours {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return stat(exe.c_str(), &running) == 0 && stat(program.c_str(), &ours) == 0 &&
         running.st_dev == ours.st_dev && running.st_ino == ours.st_ino;
}

// 32 random bytes in hexadecimal; empty when the generator fails.
std::string FreshKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    key += kHex[byte >> 4];
    key += kHex[byte & 15];
  }
  return key;
}

// Starts the daemon in a session of its own (it outlives the engine) with the key on its
// standard input; its pid, or 0 when it could not be started.
pid_t SpawnStarter(const std::string& program, const std::string& key) {
  if (access(program.c_str(), X_OK) != 0) return 0;
  int sockets[2];
  // A socket rather than a pipe: a daemon that ends before it reads cannot raise SIGPIPE in
  // the caller's process.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGTERM, SIGCHLD, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> arguments = {program, "-localloginkey", "-", "-launcher",
                                        "KSClientEngine"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(sockets[1]);
  if (failed == 0) {
    const std::string line = key + "\n";
    // A daemon that does not read its key ends without a key and is seen as such.
    (void)send(sockets[0], line.data(), line.size(), MSG_NOSIGNAL);
  }
  close(sockets[0]);
  return failed == 0 ? pid : 0;
}

// The error code the daemon recorded in its settings file (100: its port was taken).
int32_t RecordedErrorCode() {
  try {
    const std::string path = KsJoinPath(KsProductFolder(false), kStarterSettingsFileName);
    if (!KsFileExists(path)) return 0;
    XMLTree document(X::LoadFile(path));
    mxml_node_t* settings = X::GetElement(document.get(), "Settings");
    int32_t code = 0;
    X::GetConditionalInt(settings ? settings : document.get(), "ErrorCode", code);
    return code;
  } catch (...) {
    return 0;
  }
}

// Under the lock: waits until done() holds or the deadline. The connection threads wake
// the condition for requests only, not for every change of a source: it is looked at
// again every 50 ms.
template <typename Done>
bool WaitFor(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
             Done done) {
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    center->changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return true;
}

// Under the lock: the local starter is asked to connect; waits until it is connected with
// its indexes known and tried, or failed. True when connected.
bool ConnectLocal(KSSearchCenter* center, std::unique_lock<std::mutex>& lock,
                  Clock::time_point deadline) {
  KSSource* local = center->localStarter;
  if (local->state != kKSStateConnected) {
    local->wantConnected = true;
    local->connectionWanted = true;
    center->changed.notify_all();
  }
  auto settled = [&] {
    if (center->quitting) return true;
    if (local->state == kKSStateDisconnected && !local->connectionWanted) return true;
    if (local->state != kKSStateConnected || !local->indexesKnown) return false;
    for (const auto& source : center->sources) {
      if (source->parent == local && !source->removed &&
          (source->connectionWanted || source->state == kKSStateConnecting)) {
        return false;
      }
    }
    return true;
  };
  WaitFor(center, lock, deadline, settled);
  return !center->quitting && local->state == kKSStateConnected;
}

// Under the lock: a request of the local starter or of one of its indexes, waited for until
// the deadline or the engine's release; true when it succeeded.
bool RunUntil(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* source,
              EngineRequest request, Clock::time_point deadline) {
  request.quiet = true;
  const KSCommandTag tag = QueueRequest(center, source, std::move(request));
  WaitFor(center, lock, deadline,
          [&] { return center->quitting || center->quietEnded.count(tag) > 0; });
  const auto ended = center->quietEnded.find(tag);
  if (ended == center->quietEnded.end()) return false;
  const bool succeeded = ended->second;
  center->quietEnded.erase(ended);
  return succeeded;
}

// Under the lock: whether the daemon of that pid has ended; the one this engine started is
// collected.
bool DaemonEnded(KSSearchCenter* center, int32_t pid) {
  if (pid <= 0) return true;
  if (pid == center->personal->launchedPid) {
    if (waitpid(pid_t(pid), nullptr, WNOHANG) == pid_t(pid)) {
      center->personal->launchedPid = 0;
      return true;
    }
    return false;
  }
  return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// The launch, on a thread of its own. The callback comes without the lock.
void Launch(KSSearchCenter* center, std::string program, bool rebuild,
            KSLaunchNotificationCallback callback, void* userData) {
  std::unique_lock<std::mutex> lock(center->mutex);
  struct Ended {
    KSSearchCenter* center;
    std::unique_lock<std::mutex>& lock;
    ~Ended() {
      if (!lock.owns_lock()) lock.lock();
      center->personal->launching = false;
      center->personal->launchEnded = Clock::now();
    }
  } ended{center, lock};
  auto fail = [&](int32_t error, int32_t reason) {
    if (center->quitting) return;
    Log(center, "launch of the local starter failed: error " + std::to_string(error) + ", reason " +
                    std::to_string(reason));
    lock.unlock();
    if (callback) callback(center, userData, KSErrorCode(error), KSDisconnectReason(reason));
    lock.lock();
  };
  uint16_t port = 0;
  int32_t running = 0;
  lock.unlock();
  const bool alreadyRunning = ReadLocalStarter(port, running);
  lock.lock();
  if (!alreadyRunning) {
    const std::string key = FreshKey();
    lock.unlock();
    const pid_t pid = key.empty() ? 0 : SpawnStarter(program, key);
    lock.lock();
    if (pid == 0) return fail(kKSErrorCannotLaunch, kKSReasonNone);
    center->personal->launchedPid = int32_t(pid);
    Log(center, "local starter " + program + " launched (pid " + std::to_string(pid) + ")");
    const Clock::time_point deadline = After(kLaunchSeconds);
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        center->personal->launchedPid = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          return fail(kKSErrorCannotLaunch, kKSReasonNone);
        }
        lock.unlock();
        const int32_t code = RecordedErrorCode();
        lock.lock();
        return code == kPortTakenCode ? fail(kKSErrorPortUnavailable, kKSReasonConnect)
                                      : fail(kKSErrorConnectionFailed, kKSReasonClosed);
      }
      lock.unlock();
      const bool serving = ReadLocalStarter(port, running) && running == int32_t(pid);
      lock.lock();
      if (serving) break;
      if (center->quitting) return;
      if (Clock::now() >= deadline) return fail(kKSErrorConnectionFailed, kKSReasonConnect);
      center->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  if (!ConnectLocal(center, lock, After(kLaunchSeconds))) {
    const int32_t reason = center->localStarter->reason;
    return fail(kKSErrorConnectionFailed, reason != kKSReasonNone ? reason : kKSReasonConnect);
  }
  // Its indexes are started (rebuilt when asked); the last failure is the launch's.
  std::vector<int32_t> ids;
  for (const auto& source : center->sources) {
    if (source->parent == center->localStarter && !source->removed) {
      ids.push_back(source->collectionID);
    }
  }
  if (ids.empty()) return;
  auto error = std::make_shared<int32_t>(0);
  EngineRequest request;
  request.command = P::launchSources;
  request.fill = [ids, rebuild](mxml_node_t* command) {
    for (const int32_t id : ids) X::AddInt(command, P::sourceID, id);
    X::AddBool(command, P::rebuildIndex, rebuild);
  };
  request.answer = [error](mxml_node_t* result) {
    mxml_node_t* launched = result ? X::GetElement(result, P::launchSourcesResult) : nullptr;
    if (!launched) return false;
    X::GetConditionalInt(launched, P::launchError, *error);
    return true;
  };
  const bool answered =
      RunUntil(center, lock, center->localStarter, std::move(request), After(kReplySeconds));
  if (!answered) return fail(kKSErrorConnectionFailed, kKSReasonClosed);
  if (*error != 0) fail(*error, kKSReasonNone);
}

// Under the lock: the Quit of the local starter's indexers and of the daemon, when this
// user's daemon runs.
void QuitLocal(KSSearchCenter* center, std::unique_lock<std::mutex>& lock) {
  KSSource* local = center->localStarter;
  uint16_t port = 0;
  int32_t pid = 0;
  lock.unlock();
  const bool running = ReadLocalStarter(port, pid);
  lock.lock();
  if (!running) return;
  const Clock::time_point deadline = After(kQuitSeconds);
  if (!ConnectLocal(center, lock, deadline)) {
    Log(center, "the local starter cannot be quit: no connection");
    return;
  }
  // The indexers first: the daemon's own Quit leaves them running. A launch of ours may
  // just have started some that no poll of the daemon has listed yet: the launch's end, the
  // next poll and the connections to the running indexes come first (within the time).
  const auto listed = [&] {
    if (center->quitting) return true;
    const PersonalState& personal = *center->personal;
    if (personal.launching ||
        Clock::now() < personal.launchEnded + std::chrono::milliseconds(kPollMilliseconds + 500))
      return false;
    for (const auto& source : center->sources) {
      if (source->parent == local && !source->removed && source->running &&
          source->state != kKSStateConnected)
        return false;
    }
    return true;
  };
  const Clock::time_point listedBy =
      std::min(deadline, After(kQuitRequestSeconds + kPollMilliseconds / 1000.0));
  while (!listed() && Clock::now() < listedBy) {
    center->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Each closes its connection instead of answering, so its request ends failed; that is
  // its end.
  for (const auto& source : center->sources) {
    if (source->parent != local || source->removed || source->state != kKSStateConnected) {
      continue;
    }
    EngineRequest request;
    request.command = KestrunQueryProtocol::quit;
    RunUntil(center, lock, source.get(), std::move(request),
             std::min(deadline, After(kQuitRequestSeconds)));
  }
  EngineRequest request;
  request.command = P::quit;
  RunUntil(center, lock, local, std::move(request), std::min(deadline, After(kQuitRequestSeconds)));
  local->wantConnected = false;
  if (local->connection) local->connection->Close();
  center->changed.notify_all();
  while (!DaemonEnded(center, pid) && Clock::now() < deadline && !center->quitting) {
    center->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  Log(center, DaemonEnded(center, pid) ? "the local starter quit with its indexers"
                                       : "the local starter did not quit in time");
}

KSSource* RequireLocal(KSSearchCenterRef center, const char* call) {
  Require(center, call);
  if (!center->localStarter) WrongUse(std::string(call) + ": the engine has no local starter");
  return center->localStarter;
}

}  // namespace

namespace client_engine {

std::string ReadLocalLoginKey(int32_t pid) {
  try {
    const std::string path = KsJoinPath(KsStandardFolder(kKsTemporaryFolder, false),
                                        P::localLoginKeyFilePrefix + std::to_string(pid));
    return KsFileExists(path) ? KsReadFile(path) : std::string();
  } catch (...) {
    // A folder another user could reach holds no key of ours.
    return "";
  }
}

void FindStaleLocalStarter(KSSearchCenter* center) {
  PersonalState& personal = *center->personal;
  personal.stalePid = 0;
  personal.staleProgram.clear();
  uint16_t port = 0;
  int32_t pid = 0;
  // Whatever the daemon recorded: one of an older version may record another port.
  ReadLocalStarter(port, pid);
  if (pid <= 0) return;
  const std::string program = StarterProgramOf(pid);
  if (program.empty() || RunsFile(pid, StarterPath(personal.localProgram))) return;
  personal.stalePid = pid;
  personal.staleProgram = program;
  Log(center,
      "the daemon of another installation runs: pid " + std::to_string(pid) + ", " + program);
}

void StopLocalLaunch(KSSearchCenter* center) {
  if (center->personal->launcher.joinable()) center->personal->launcher.join();
  std::lock_guard<std::mutex> lock(center->mutex);
  DaemonEnded(center, center->personal->launchedPid);
}

}  // namespace client_engine

void KSLaunchLocalStarter(KSSearchCenterRef center, const char* programPath, bool rebuild,
                          KSLaunchNotificationCallback callback, void* userData) {
  RequireLocal(center, "KSLaunchLocalStarter");
  PersonalState& personal = *center->personal;
  const std::string program =
      StarterPath(programPath && *programPath ? programPath : personal.localProgram);
  // One launch at a time: a new one follows the end of the last.
  if (personal.launcher.joinable()) personal.launcher.join();
  {
    // Until the launch ends the local starter is about to connect: busy for the counts.
    std::lock_guard<std::mutex> lock(center->mutex);
    personal.launching = true;
  }
  personal.launcher = std::thread(Launch, center, program, rebuild, callback, userData);
}

void KSSetLocalStarterProgram(KSSearchCenterRef center, const char* programPath) {
  RequireLocal(center, "KSSetLocalStarterProgram");
  std::lock_guard<std::mutex> lock(center->mutex);
  center->personal->localProgram = programPath ? programPath : "";
}

int32_t KSGetStaleLocalStarter(KSSearchCenterRef center, const char** outProgram) {
  RequireLocal(center, "KSGetStaleLocalStarter");
  std::lock_guard<std::mutex> lock(center->mutex);
  if (outProgram) *outProgram = center->personal->staleProgram.c_str();
  return center->personal->stalePid;
}

void KSQuitLocalStarterAndIndexers(KSSearchCenterRef center) {
  RequireLocal(center, "KSQuitLocalStarterAndIndexers");
  std::unique_lock<std::mutex> lock(center->mutex);
  QuitLocal(center, lock);
}

void KSAbortLocalFilesystemIndexer(KSSearchCenterRef center) {
  RequireLocal(center, "KSAbortLocalFilesystemIndexer");
  std::unique_lock<std::mutex> lock(center->mutex);
  QuitLocal(center, lock);
  // A daemon this engine started that never took a connection cannot be asked to quit.
  const int32_t pid = center->personal->launchedPid;
  if (pid > 0 && !DaemonEnded(center, pid)) {
    kill(pid_t(pid), SIGTERM);
    const Clock::time_point deadline = After(kQuitRequestSeconds);
    while (!DaemonEnded(center, pid) && Clock::now() < deadline) {
      center->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

// ---- Sources the user lets go ---------------------------------------------------------------

void KSRemoveSource(KSSourceRef source) {
  Require(source, "KSRemoveSource");
  KSSearchCenter* center = source->center;
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(center->mutex);
    if (source->kind != kKSSourceServer || source->local) {
      WrongUse("KSRemoveSource: only a server other than the local starter can be removed");
    }
    if (source->removed) return;
    source->removed = true;
    source->wantConnected = false;
    source->connectionWanted = false;
    if (source->connection) source->connection->Close();
    if (source->remember) {
      source->remember = false;
      center->settingsChanged = true;
    }
    source->remembered.wanted = false;
    for (const auto& index : center->sources) {
      if (index->parent != source || index->removed) continue;
      index->removed = true;
      index->wantConnected = false;
      index->connectionWanted = false;
      if (index->connection) index->connection->Close();
      EngineChange change;
      change.source = index.get();
      change.removed = true;
      QueueChange(center, std::move(change));
    }
    EngineChange change;
    change.source = source;
    change.removed = true;
    QueueChange(center, std::move(change));
    host = source->host;
    port = LoginPort(source);
  }
  ForgetLoginOf(center, host, port);
}

void KSUnregisterSourceNotification(KSSearchCenterRef center, void* userData) {
  Require(center, "KSUnregisterSourceNotification");
  std::lock_guard<std::mutex> lock(center->mutex);
  center->listeners.remove_if(
      [userData](const EngineListener& listener) { return listener.userData == userData; });
}
