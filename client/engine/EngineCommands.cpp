// The commands on indexes: those carried by the index's own connection (update, abort,
// compact, archive, the privilege list, one path), the launches and stops that go through
// its server, and the updates of every running index in turns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/EngineInternals.h"
#include "indexer/query/QueryProtocol.h"
#include "starter/StarterProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace P = StarterProtocol;
namespace Q = KestrunQueryProtocol;
using namespace client_engine;

namespace {

// How long a relaunch waits for the running index to stop.
constexpr auto kStopWait = std::chrono::seconds(60);
// An update of "all" that never showed a phase counts as ended once its index reports
// idle this long after it was asked.
constexpr auto kUpdateStartGrace = std::chrono::seconds(10);

// Gives each index waiting in an update of "all" its place in the queue. The counter is shared by
// the whole process and grows before use, so the first number is 1 and a later request gets a
// higher one.
std::atomic<uint64_t> sUpdateOrder{0};

// A request with neither fill nor answer: the command goes out without arguments, and its result
// is left to the default handling. Callers add what they need before queuing.
EngineRequest Command(const char* name) {
  EngineRequest request;
  request.command = name;
  return request;
}

// Takes the center's mutex itself, so it must not be called by code that already holds it. The
// collection is checked first because the center is reached through it.
KSCommandTag QueueOnIndex(KSCollectionRef collection, EngineRequest request, const char* call) {
  Require(collection, call);
  KSSearchCenter* center = collection->index->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  return QueueRequest(center, collection->index, std::move(request));
}

// Under the lock: QueueRequest with a tag given before (a launch that waited for a stop
// keeps the tag its call returned).
void QueueTaggedRequest(KSSearchCenter* center, KSSource* source, EngineRequest request) {
  // A disconnected source still accepts the request when a connection to it is wanted; the request
  // then waits in its queue. It is refused when the source is removed, or is disconnected with no
  // connection wanted.
  const bool carried =
      !source->removed && (source->state != kKSStateDisconnected || source->connectionWanted);
  if (!carried) {
    // A launch travels on the server's connection but concerns an index, so the failure is
    // reported for resultSource where one is set. Calling ended matters as much: it takes back
    // flags such as launching that were set when the request was built.
    QueueResult(center,
                ResultOf(request.resultSource ? request.resultSource : source, request.tag, false));
    if (request.ended) request.ended(false);
    return;
  }
  source->requests.push_back(std::move(request));
  center->changed.notify_all();
}

// LaunchSources for one index, or for every index of the server (index null). A launch
// error of an index is a change of it with that error code.
EngineRequest LaunchRequest(KSSearchCenter* center, KSSource* index, bool rebuild,
                            int32_t extractorCount, bool update) {
  // Must be called under the lock, and the request must then be queued: building it already marks
  // the index as launching, and only its ended function clears that mark.
  EngineRequest request = Command(P::launchSources);
  const int32_t id = index ? index->collectionID : 0;
  // The values are captured by copy because the command is filled later. An index ID of 0 leaves
  // the source ID out, which asks for every index of the server, and a negative extractor count is
  // sent as 0.
  request.fill = [id, rebuild, extractorCount](mxml_node_t* command) {
    if (id != 0) X::AddInt(command, P::sourceID, id);
    X::AddInt(command, P::extractorCount, std::max(extractorCount, 0));
    X::AddBool(command, P::rebuildIndex, rebuild);
  };
  request.answer = [center, index, update](mxml_node_t* result) {
    mxml_node_t* launched = result ? X::GetElement(result, P::launchSourcesResult) : nullptr;
    if (!launched) return false;
    int32_t error = 0;
    X::GetConditionalInt(launched, P::launchError, error);
    // Only a launch of one index keeps its outcome in that index's commands; a launch of the whole
    // server reports an error through the result alone. An error of 0 clears the earlier one and
    // lets the wanted update follow once the index connects. Another value cancels that update and
    // queues a change.
    if (index) {
      CollectionCommands& commands = CommandsOf(index->collection.get());
      commands.launchError = error;
      commands.updateWhenConnected = update && error == 0;
      if (error != 0) {
        index->error = error;
        EngineChange change;
        change.source = index;
        change.error = error;
        change.detail = "the index did not start";
        change.number = index->connectCount;
        QueueChange(center, std::move(change));
      }
    }
    return error == 0;
  };
  request.resultSource = index;
  if (index) {
    CommandsOf(index->collection.get()).launching = true;
    request.ended = [index](bool) { CommandsOf(index->collection.get()).launching = false; };
  }
  return request;
}

// The indexer's Quit: it ends the index's connection instead of answering.
EngineRequest QuitIndexRequest(KSSource* index) {
  EngineRequest request = Command(Q::quit);
  request.noReply = true;
  // Set before the request is sent, so IndexRunState shows the index as quitting at once. On
  // success the mark stays until ServerPolled finds the index stopped; only a failed quit clears
  // it here.
  CommandsOf(index->collection.get()).quitting = true;
  request.ended = [index](bool succeeded) {
    if (!succeeded) CommandsOf(index->collection.get()).quitting = false;
  };
  return request;
}

// Relaunch goes through the collection to reach the index's commands, so both the kind and the
// collection are checked before it is called.
KSSource* RequireIndex(KSSourceRef source, const char* call) {
  Require(source, call);
  if (source->kind != kKSSourceIndex || !source->collection) {
    WrongUse(std::string(call) + ": not an index");
  }
  return source;
}

// A running index is stopped first; the launch follows once its server lists it stopped.
KSCommandTag Relaunch(KSSource* index, bool rebuild, int32_t extractorCount) {
  KSSearchCenter* center = index->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  CollectionCommands& commands = CommandsOf(index->collection.get());
  // The tag is drawn before the way is chosen, so the caller gets one tag whether the launch goes
  // out now, waits for a stop or fails at once.
  const KSCommandTag tag = NextTag(center);
  if (!index->running) {
    EngineRequest launch = LaunchRequest(center, index, rebuild, extractorCount, false);
    launch.tag = tag;
    QueueTaggedRequest(center, index->parent, std::move(launch));
    return tag;
  }
  if (index->state != kKSStateConnected || commands.relaunchTag != 0) {
    // Neither its connection to stop it with, nor a second relaunch before the first.
    QueueResult(center, ResultOf(index, tag, false));
    return tag;
  }
  // The order for the later launch is kept here until ServerPolled takes it up. It is complete
  // before the quit is queued: resetting relaunchQuitFailed afterwards could wipe out a failure
  // already noted.
  commands.relaunchTag = tag;
  commands.relaunchQuitFailed = false;
  commands.relaunchRebuild = rebuild;
  commands.relaunchExtractors = extractorCount;
  commands.relaunchDeadline = std::chrono::steady_clock::now() + kStopWait;
  EngineRequest quit = QuitIndexRequest(index);
  // The quit's own ended function is kept and called first, since it clears the quitting mark on
  // failure. The new one adds the note that lets ServerPolled give up without waiting for the 60
  // seconds to pass.
  auto ended = std::move(quit.ended);
  quit.ended = [index, ended](bool succeeded) {
    ended(succeeded);
    if (!succeeded) CommandsOf(index->collection.get()).relaunchQuitFailed = true;
  };
  commands.relaunchQuitTag = QueueSilentRequest(center, index, std::move(quit));
  return tag;
}

// The absolute path with "." and ".." resolved by name, without a trailing "/"; empty for
// a relative one. "/docs/../etc" must not count as inside "/docs".
std::string LexicalPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return {};
  // Works on the text alone and does not look at the disk, so symbolic links are not followed.
  // "/docs/../etc/" becomes "/etc", and "/" keeps its only slash.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool Holds(const std::string& location, const std::string& path) {
  if (path == location) return true;
  // The slash at the end keeps the comparison on whole folder names: "/docs" holds "/docs/a.txt"
  // but not "/docs2/a.txt". The location "/" already ends in one and is used as it is. The
  // location must not be empty.
  const std::string folder = location.back() == '/' ? location : location + "/";
  return path.compare(0, folder.size(), folder) == 0;
}

// The condition for sending a command to an index: connected, not removed and with a collection. A
// null server accepts the indexes of every server.
bool Serves(const KSSource* index, const KSSource* server) {
  return index->kind == kKSSourceIndex && !index->removed && index->collection &&
         index->state == kKSStateConnected && (!server || index->parent == server);
}

}  // namespace

namespace client_engine {

// The order of the tests decides. A relaunch shows quitting while the old process runs, launching
// once it has stopped, and then running, or failed if the launch returned an error. A launch error
// is shown only when nothing else applies.
int32_t IndexRunState(KSSource* index) {
  const CollectionCommands& commands = CommandsOf(index->collection.get());
  if (commands.quitting && index->running) return kKSRunQuitting;
  if (commands.launching || commands.relaunchTag != 0) return kKSRunLaunching;
  if (index->running) return kKSRunRunning;
  return commands.launchError != 0 ? kKSRunFailed : kKSRunStopped;
}

void ServerPolled(KSSearchCenter* center, KSSource* server, bool connected) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& source : center->sources) {
    KSSource* index = source.get();
    // Indexes that never had commands are passed over instead of being given an empty set, since
    // they have no flag to clear and no relaunch to continue.
    if (index->parent != server || !index->collection || !index->collection->commands) continue;
    CollectionCommands& commands = *index->collection->commands;
    // A running index makes an old launch error obsolete. While a launch is still under way the
    // error is left alone, because its answer will set it.
    if (connected && index->running && !commands.launching) commands.launchError = 0;
    if (!index->running) commands.quitting = false;
    if (commands.relaunchTag == 0) continue;
    // Three things end the wait with a failed result: the server is out of reach, the quit failed,
    // or the index was still running past its deadline. The deadline is tested before the stop, so
    // a stop seen too late does not launch.
    if (!connected || commands.relaunchQuitFailed || now > commands.relaunchDeadline) {
      QueueResult(center, ResultOf(index, commands.relaunchTag, false));
    } else if (!index->running) {
      EngineRequest launch = LaunchRequest(center, index, commands.relaunchRebuild,
                                           commands.relaunchExtractors, false);
      // The result of this launch answers the tag that Relaunch returned, so the caller sees one
      // command from start to end.
      launch.tag = commands.relaunchTag;
      QueueTaggedRequest(center, server, std::move(launch));
    } else {
      continue;  // still waiting for the stop
    }
    // Reached after a failure and after a launch, but not while waiting. Clearing the tag allows
    // the next relaunch; a queued launch keeps the index shown as launching through its own flag.
    commands.relaunchTag = 0;
  }
}

void StartWaitingUpdates(KSSearchCenter* center) {
  const auto now = std::chrono::steady_clock::now();
  int32_t running = 0;
  for (const auto& source : center->sources) {
    if (!source->collection || !source->collection->commands) continue;
    CollectionCommands& commands = *source->collection->commands;
    if (!commands.allRunning) continue;
    // An idle status soon after the request may date from before the update began. If no phase was
    // seen, idle at 3 seconds still holds the place, while idle at 11 seconds frees it.
    const bool idle = commands.statusKnown && commands.status.status <= 100 &&
                      (commands.allSawUpdating || now - commands.allStarted > kUpdateStartGrace);
    if (source->state != kKSStateConnected || idle) {
      commands.allRunning = false;
    } else {
      ++running;
    }
  }
  // Fills the free places, oldest request first: with a limit of 2 and one update running, one
  // more starts. Each round either starts a waiting index or returns, so the loop ends. A limit of
  // 0 starts none.
  while (running < center->maxConcurrentUpdates) {
    KSSource* next = nullptr;
    for (const auto& source : center->sources) {
      if (!source->collection || !source->collection->commands) continue;
      CollectionCommands& commands = *source->collection->commands;
      if (!commands.allWaiting) continue;
      if (source->state != kKSStateConnected || source->removed) {
        commands.allWaiting = false;  // gone before its turn
      } else if (!next || commands.allOrder < next->collection->commands->allOrder) {
        next = source.get();
      }
    }
    if (!next) return;
    CollectionCommands& commands = *next->collection->commands;
    // The flags change before the next search for a waiting index, so the same one is not chosen
    // twice. Clearing allSawUpdating keeps a phase seen in an earlier turn from ending this one at
    // once.
    commands.allWaiting = false;
    commands.allRunning = true;
    commands.allSawUpdating = false;
    commands.allStarted = now;
    QueueSilentRequest(center, next, Command(Q::updateIndex));
    ++running;
  }
}

}  // namespace client_engine

// A single update goes out at once and sets none of the flags used for updating all, so it does
// not count towards maxConcurrentUpdates.
KSCommandTag KSUpdateIndex(KSCollectionRef collection) {
  return QueueOnIndex(collection, Command(Q::updateIndex), "KSUpdateIndex");
}

KSCommandTag KSAbortUpdateIndex(KSCollectionRef collection) {
  return QueueOnIndex(collection, Command(Q::abortUpdate), "KSAbortUpdateIndex");
}

KSCommandTag KSCompactIndex(KSCollectionRef collection) {
  return QueueOnIndex(collection, Command(Q::compactIndex), "KSCompactIndex");
}

KSCommandTag KSArchiveIndex(KSCollectionRef collection) {
  return QueueOnIndex(collection, Command(Q::archiveIndex), "KSArchiveIndex");
}

KSCommandTag KSAbortArchive(KSCollectionRef collection) {
  return QueueOnIndex(collection, Command(Q::abortArchive), "KSAbortArchive");
}

KSCommandTag KSResetPathsHavingPrivilegeError(KSCollectionRef collection) {
  EngineRequest request = Command(Q::resetPathsHavingPrivilegeError);
  request.answer = [collection](mxml_node_t* result) {
    bool succeeded = false;
    // The command succeeds only if the index says so in its reply; a missing result or a missing
    // flag counts as failure and leaves the kept list alone.
    if (result) X::GetConditionalBool(result, Q::success, succeeded);
    // The next status says so too; until then the kept one must not report them again.
    if (succeeded) CommandsOf(collection).status.pathsHavingPrivilegeError.clear();
    return succeeded;
  };
  return QueueOnIndex(collection, std::move(request), "KSResetPathsHavingPrivilegeError");
}

KSCommandTag KSLaunchSource(KSSourceRef source, bool rebuild, int32_t extractorCount, bool update) {
  Require(source, "KSLaunchSource");
  KSSearchCenter* center = source->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  const bool index = source->kind == kKSSourceIndex;
  if (index && !source->collection) WrongUse("KSLaunchSource: an index without collection");
  // Launching is the server's work, so an index's request goes to its parent. For a server the
  // null index asks for all its indexes, and the update wish is dropped because it is kept per
  // index.
  KSSource* server = index ? source->parent : source;
  return QueueRequest(
      center, server,
      LaunchRequest(center, index ? source : nullptr, rebuild, extractorCount, update && index));
}

KSCommandTag KSQuitSource(KSSourceRef source, bool withIndexes, bool daemon) {
  Require(source, "KSQuitSource");
  KSSearchCenter* center = source->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  // For an index the two flags have no meaning and are ignored; only its own quit is sent.
  if (source->kind == kKSSourceIndex) {
    if (!source->collection) WrongUse("KSQuitSource: an index without collection");
    return QueueRequest(center, source, QuitIndexRequest(source));
  }
  KSCommandTag tag = 0;
  // The quits of the indexes are queued before the daemon's. The tag returned is that of the last
  // request queued: the daemon's if it was asked, otherwise the last index's, and 0 when nothing
  // was sent.
  if (withIndexes) {
    for (const auto& index : center->sources) {
      if (Serves(index.get(), source))
        tag = QueueRequest(center, index.get(), QuitIndexRequest(index.get()));
    }
  }
  if (daemon) {
    EngineRequest quit = Command(P::quit);
    quit.answer = [source](mxml_node_t* result) {
      if (!result) return false;
      // The daemon closes the connection after this reply: it goes on request.
      source->wantConnected = false;
      return true;
    };
    tag = QueueRequest(center, source, std::move(quit));
  }
  return tag;
}

KSCommandTag KSRebuildIndex(KSSourceRef index, int32_t extractorCount) {
  // A rebuild is a relaunch with the rebuild flag, so a running index is stopped first here too
  // and must be connected for that.
  return Relaunch(RequireIndex(index, "KSRebuildIndex"), true, extractorCount);
}

KSCommandTag KSRelaunchIndex(KSSourceRef index) {
  return Relaunch(RequireIndex(index, "KSRelaunchIndex"), false, 0);
}

int32_t KSUpdateAllRunningIndices(KSSearchCenterRef center, KSSourceRef server) {
  Require(center, "KSUpdateAllRunningIndices");
  std::lock_guard<std::mutex> lock(center->mutex);
  int32_t asked = 0;
  for (const auto& source : center->sources) {
    if (!Serves(source.get(), server)) continue;
    CollectionCommands& commands = CommandsOf(source->collection.get());
    // An index still waiting or updating keeps its place and is not counted, so the result is the
    // number of newly asked indexes. A second call right after the first can return 0.
    if (commands.allWaiting || commands.allRunning) continue;
    commands.allWaiting = true;
    commands.allOrder = ++sUpdateOrder;
    ++asked;
  }
  // Starts the first updates within this call; the others follow as later calls find free places.
  StartWaitingUpdates(center);
  return asked;
}

void KSAbortUpdateAllRunningIndices(KSSearchCenterRef center) {
  Require(center, "KSAbortUpdateAllRunningIndices");
  std::lock_guard<std::mutex> lock(center->mutex);
  for (const auto& source : center->sources) {
    if (!source->collection) continue;
    CollectionCommands& commands = CommandsOf(source->collection.get());
    // Both flags are cleared even for an index that is not connected, so no waiting update starts
    // afterwards. The abort then goes to each connected index, including those whose update was
    // not part of updating all.
    commands.allWaiting = false;
    commands.allRunning = false;
    if (Serves(source.get(), nullptr)) {
      QueueSilentRequest(center, source.get(), Command(Q::abortUpdate));
    }
  }
}

bool KSUpdatePathsForRelevantCollections(KSSearchCenterRef center, KSSourceRef server,
                                         const std::vector<std::string>& paths) {
  Require(center, "KSUpdatePathsForRelevantCollections");
  std::lock_guard<std::mutex> lock(center->mutex);
  bool any = false;
  for (const auto& source : center->sources) {
    if (!Serves(source.get(), server)) continue;
    const CollectionCommands& commands = CommandsOf(source->collection.get());
    for (const std::string& given : paths) {
      // Each path is made absolute and plain before the comparison, and one that is relative or
      // empty is skipped without failing the others.
      const std::string path = LexicalPath(given);
      if (path.empty()) continue;
      const auto holder =
          std::find_if(commands.locations.begin(), commands.locations.end(),
                       [&](const IndexLocation& location) { return Holds(location.path, path); });
      // The first location in the list that holds the path decides the options, even if a later
      // one is nested deeper. An index with no such location gets no request for it.
      if (holder == commands.locations.end()) continue;
      EngineRequest request = Command(Q::updatePath);
      // The location is copied into the request because the command is filled later, when the list
      // may have changed. The options sent are those in force when the call was made.
      request.fill = [path, location = *holder](mxml_node_t* command) {
        X::AddString(command, Q::updatePathPath, path);
        // The file types are sent only when the location has them, which lets the index tell a
        // missing mask from one that is 0.
        if (location.hasFileTypes) {
          X::AddInt64(command, Q::updatePathFileKinds, location.fileTypes);
        }
        X::AddInt(command, Q::updatePathInvisibleFlags, location.invisibleFlags);
        X::AddBool(command, Q::updatePathNameOnly, location.nameOnly);
        mxml_node_t* ignored = X::AddElement(command, Q::updatePathIgnoredFolders);
        for (const std::string& folder : location.ignoredFolders) {
          X::AddString(ignored, Q::updatePathIgnoredFolder, folder);
        }
      };
      QueueSilentRequest(center, source.get(), std::move(request));
      any = true;
    }
  }
  // True means that at least one request was queued, not that an index has finished or accepted
  // it; the requests are silent, so no tag is returned to follow them.
  return any;
}

bool KSUpdatePathForRelevantCollections(KSSearchCenterRef center, KSSourceRef server,
                                        const char* path) {
  // Checked here because building a std::string from null is undefined. The center is checked by
  // the call below.
  Require(path, "KSUpdatePathForRelevantCollections");
  return KSUpdatePathsForRelevantCollections(center, server, {std::string(path)});
}
