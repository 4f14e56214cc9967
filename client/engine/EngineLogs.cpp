// An index's logs, read through its server (GetIndexLogList, GetIndexLog): the results go to
// the server's settings handle, the texts stay with the index's source.
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/EngineInternals.h"
#include "starter/StarterProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace P = StarterProtocol;
using namespace client_engine;

namespace {

// The server an index's logs are asked of; null for a source that is not an index.
KSSource* ServerOf(KSSource* index) {
  // Null here makes both request functions return tag 0 with nothing queued.
  return index->kind == kKSSourceIndex && index->parent ? index->parent : nullptr;
}

// A missing result and one carrying notLoggedIn are treated alike. Both answers test this first,
// so a refusal leaves the names or text of the last good answer in place.
bool Refused(mxml_node_t* result) { return !result || X::GetElement(result, P::notLoggedIn); }

}  // namespace

KSCommandTag KSRequestSourceLogList(KSSourceRef index) {
  Require(index, "KSRequestSourceLogList");
  std::lock_guard<std::mutex> lock(index->center->mutex);
  KSSource* server = ServerOf(index);
  if (!server) return 0;
  EngineRequest request;
  request.command = P::getIndexLogList;
  request.fill = [id = index->collectionID](mxml_node_t* element) {
    X::AddInt(element, P::sourceID, id);
  };
  // The answer holds the bare pointer, so the source has to exist for as long as the request can
  // be answered.
  request.answer = [index](mxml_node_t* result) {
    if (Refused(result)) return false;
    std::vector<std::string> names;
    for (mxml_node_t* item = X::GetElement(result, P::logName); item;
         item = X::GetNextTwinElement(item)) {
      std::string name;
      if (X::GetString(item, nullptr, name) && !name.empty()) names.push_back(name);
    }
    // The list is replaced whole: a reply without names empties it and still counts as a success.
    index->logs.names = std::move(names);
    return true;
  };
  return QueueRequest(index->center, server, std::move(request));
}

int32_t KSGetSourceLogList(KSSourceRef index, std::vector<std::string>* outNames) {
  Require(index, "KSGetSourceLogList");
  std::lock_guard<std::mutex> lock(index->center->mutex);
  // A null outNames asks for the count alone.
  if (outNames) *outNames = index->logs.names;
  return int32_t(index->logs.names.size());
}

KSCommandTag KSRequestSourceLog(KSSourceRef index, const char* logName, int32_t truncateSize) {
  Require(index, "KSRequestSourceLog");
  std::lock_guard<std::mutex> lock(index->center->mutex);
  KSSource* server = ServerOf(index);
  if (!server) return 0;
  EngineRequest request;
  request.command = P::getIndexLog;
  // The name is copied because the request can outlive the caller's pointer; a null name is sent
  // as an empty string.
  request.fill = [id = index->collectionID, name = std::string(logName ? logName : ""),
                  size = truncateSize](mxml_node_t* element) {
    X::AddInt(element, P::sourceID, id);
    X::AddString(element, P::logName, name);
    X::AddInt(element, P::truncateSize, size);
  };
  request.answer = [index](mxml_node_t* result) {
    if (Refused(result)) return false;
    int32_t size = 0;
    // The size element decides whether the log exists. Without it the old text is dropped, the
    // total becomes 0 and the request fails.
    const bool found = X::GetInt(result, P::logSize, size);
    index->logs.found = found;
    index->logs.totalSize = found ? size : 0;
    index->logs.text.clear();
    // The text comes from its own element, so totalSize must not be taken for its length.
    if (found) X::GetConditionalString(result, P::logTail, index->logs.text);
    return found;
  };
  return QueueRequest(index->center, server, std::move(request));
}

bool KSGetSourceLog(KSSourceRef index, int32_t* outTotalSize, const char** outText) {
  Require(index, "KSGetSourceLog");
  std::lock_guard<std::mutex> lock(index->center->mutex);
  if (outTotalSize) *outTotalSize = index->logs.totalSize;
  if (outText) {
    // The caller gets a pointer into a second copy, so an answer that replaces logs.text leaves it
    // valid. It holds until the next call that asks for this source's text.
    index->logs.textOut = index->logs.text;
    *outText = index->logs.textOut.c_str();
  }
  return index->logs.found;
}
