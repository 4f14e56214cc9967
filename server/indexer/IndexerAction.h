// IndexerAction::Action: one unit of work for the indexer thread, and the kinds of work.
//
// Every thread of the indexer process other than the indexer thread reaches the Indexer
// only by putting an Action on its action queue (an unbounded CPipe). The record is copied
// into and out of the queue and the two pointers travel with it: the indexer thread frees
// node and exception once the action has been handled, whether handling succeeded or threw.
// Its destructor frees neither (a queued copy must not free what the taker owns).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

typedef struct _mxml_node_s mxml_node_t;
class KestrunCommandReceiver;

namespace IndexerAction {

enum Kind : int32_t {
  kActionAdminCommand = 0,           // a child of "KestrunAdmin", or a bare "Quit"
  kActionQuery = 1,                  // a child of "KestrunQuery"
  kActionCrawlerResult = 2000,       // a crawler or extractor result element
  kActionCrawlerExited = 2001,       // the crawler connection ended
  kExceptionCaught = 3002,           // a link thread gave up; exception set
  kStarterSettingsFileChanged = 3003,
  kArchiveUploaderMessage = 3004,
  kQueryConnectionsClosed = 3005,    // the last query connection ended (receiver thread)
};

struct Action {
  int32_t kind = 0;
  KestrunCommandReceiver* receiver = nullptr;  // not owned; null when nobody waits
  // The receiver's serial: a connection that ended may leave its address to a new one,
  // and a late reply must not reach that other client.
  uint64_t receiverSerial = 0;
  // The asking connection's count of its actions not yet handled; whoever frees the
  // action's payload lowers it (shared, so it outlives the connection).
  std::shared_ptr<std::atomic<int32_t>> pending;
  mxml_node_t* node = nullptr;                 // owned, detached from its document
  std::exception* exception = nullptr;         // owned; kind 3002
  int32_t priority = 0;                        // lane 0, 1 or 2
  // Archive status (kind 3004).
  std::string path;
  int32_t status = 0;  // 1 uploading, 2 done, 3 failed
  int32_t errorKind = 0;
  int32_t libcurlError = 0;
  std::string description;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
};

}  // namespace IndexerAction
