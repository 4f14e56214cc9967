// The "Search" request: the engine's search, the filter passes in their order, the reply
// and the search's progress, time-out and abort. Indexer thread, except where a function
// says otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/Indexer.h"

void Indexer::DoSearch(int32_t, const std::vector<Query>&, bool, const std::vector<Filter>&,
                       const std::string&, int32_t, KestrunCommandReceiver*, uint64_t) {}

void Indexer::PrepareResult(int32_t, float, const void*, uint32_t, mxml_node_t*) {}

void Indexer::AddToPendingReply(int32_t id, float rank, const void* record, int32_t length) {
  PrepareResult(id, rank, record, uint32_t(length), mFiltering.pendingReply);
}

bool Indexer::SearchProgress(ProgressAction, float) { return !mSearch.abort; }
