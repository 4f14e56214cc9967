// Requests of the main thread to a source's connection thread: their tags, their queue,
// the blocking forms' wait and where their results go.
#include <algorithm>
#include <chrono>
#include <string>

#include "client/engine/EngineInternals.h"

namespace client_engine {

void WrongHandle(const char* call) {
  throw HierarchicalException(kEngineClass, kWrongHandle, 0, 0,
                              std::string(call) + ": a null handle");
}

void WrongUse(const std::string& text) {
  throw HierarchicalException(kEngineClass, kWrongUse, 0, 0, text);
}

// After INT32_MAX the count goes on at 1, so the addition cannot overflow. The counter is shared,
// so the center's mutex must be held.
KSCommandTag NextTag(KSSearchCenter* center) {
  center->lastTag = center->lastTag == INT32_MAX ? 1 : center->lastTag + 1;
  return center->lastTag;
}

EngineResult ResultOf(KSSource* source, KSCommandTag tag, bool succeeded) {
  EngineResult result;
  result.serverSettings = source->settings.get();
  result.collection = source->collection.get();
  result.tag = tag;
  result.succeeded = succeeded;
  return result;
}

// A request that no connection would take up ends here as failed, before the tag is returned. The
// caller gets a tag either way and learns of the failure as it would of any other.
KSCommandTag QueueRequest(KSSearchCenter* center, KSSource* source, EngineRequest request) {
  request.tag = NextTag(center);
  const KSCommandTag tag = request.tag;
  const bool carried =
      !source->removed && (source->state != kKSStateDisconnected || source->connectionWanted);
  if (!carried) {
    if (request.quiet) {
      EndQuiet(center, tag, false);
    } else {
      QueueResult(center,
                  ResultOf(request.resultSource ? request.resultSource : source, tag, false));
    }
    if (request.ended) request.ended(false);
    return tag;
  }
  source->requests.push_back(std::move(request));
  center->changed.notify_all();
  return tag;
}

// Together with ForgetQuiet this settles a quiet tag whichever comes first: a forgotten tag is
// struck off, any other keeps its outcome until someone collects it.
void EndQuiet(KSSearchCenter* center, KSCommandTag tag, bool succeeded) {
  if (center->quietForgotten.erase(tag) == 0) center->quietEnded[tag] = succeeded;
  center->changed.notify_all();
}

void ForgetQuiet(KSSearchCenter* center, KSCommandTag tag) {
  if (center->quietEnded.erase(tag) == 0) center->quietForgotten.insert(tag);
}

bool RunQuietRequest(KSSearchCenter* center, std::unique_lock<std::mutex>& lock, KSSource* source,
                     EngineRequest request, double seconds) {
  // Negative times become 0, and the upper bound of 1e9 seconds gives 1e15 microseconds, which
  // fits int64_t. 2.5 seconds become 2500000.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(int64_t(std::clamp(seconds, 0.0, 1e9) * 1e6));
  request.quiet = true;
  const KSCommandTag tag = QueueRequest(center, source, std::move(request));
  // The wait lets the lock go, so callers must look up again whatever they held from the shared
  // state.
  center->changed.wait_until(lock, deadline, [&] { return center->quietEnded.count(tag) > 0; });
  const auto ended = center->quietEnded.find(tag);
  if (ended == center->quietEnded.end()) {
    // The request itself goes on; a late end then finds its tag forgotten and leaves nothing
    // behind.
    ForgetQuiet(center, tag);
    return false;
  }
  const bool succeeded = ended->second;
  center->quietEnded.erase(ended);
  return succeeded;
}

}  // namespace client_engine
