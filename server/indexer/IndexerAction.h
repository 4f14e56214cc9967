// IndexerAction::Action: one unit of work for the indexer thread, and the kinds of work.
//
// Every thread of the indexer process other than the indexer thread reaches the Indexer
// only by putting an Action on its action queue (an unbounded CPipe). An action is
// move-only and owns what it carries: the request element, the exception, and a place in
// its connection's count of actions not yet handled. Whoever holds it last (the pipe, a
// lane, the handler) frees all three by letting it go, however that happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "xml/XMLTreeHolder.h"

class KestrunCommandReceiver;

namespace IndexerAction {

enum Kind : int32_t {
  kActionAdminCommand = 0,      // a child of "KestrunAdmin", or a bare "Quit"
  kActionQuery = 1,             // a child of "KestrunQuery"
  kActionCrawlerResult = 2000,  // a crawler or extractor result element
  kActionCrawlerExited = 2001,  // the crawler connection ended
  kExceptionCaught = 3002,      // a link thread gave up; exception set
  kStarterSettingsFileChanged = 3003,
  kArchiveUploaderMessage = 3004,
  kQueryConnectionsClosed = 3005,  // the last query connection ended (receiver thread)
  kArchiveCreated = 3006,          // the engine finished an archive (path); its worker thread
};

// One place in a connection's count of queued actions: taken when the token is made,
// given back when it is destroyed or replaced. The count is shared, so it outlives the
// connection; the connection waits while the count is at its limit.
class PendingToken {
 public:
  PendingToken() = default;
  explicit PendingToken(std::shared_ptr<std::atomic<int32_t>> count) : mCount(std::move(count)) {
    if (mCount) ++*mCount;
  }
  PendingToken(PendingToken&& other) noexcept = default;
  PendingToken& operator=(PendingToken&& other) noexcept {
    if (this != &other) {
      GiveBack();
      mCount = std::move(other.mCount);
    }
    return *this;
  }
  ~PendingToken() { GiveBack(); }

 private:
  void GiveBack() {
    if (mCount) --*mCount;
    mCount.reset();
  }

  std::shared_ptr<std::atomic<int32_t>> mCount;
};

struct Action {
  int32_t kind = 0;
  KestrunCommandReceiver* receiver = nullptr;  // not owned; null when nobody waits
  // The receiver's serial: a connection that ended may leave its address to a new one,
  // and a late reply must not reach that other client.
  uint64_t receiverSerial = 0;
  PendingToken pending;
  XMLTree node;                               // the request element, detached from its document
  std::unique_ptr<std::exception> exception;  // kind 3002
  int32_t priority = 0;                       // lane 0, 1 or 2
  // Archive status (kind 3004); path also names the archive of kind 3006.
  std::string path;
  int32_t status = 0;  // 1 uploading, 2 done, 3 failed
  int32_t errorKind = 0;
  int32_t libcurlError = 0;
  std::string description;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
};

}  // namespace IndexerAction
