// Word and query suggestions for a search client.
//
// Threads: the indexer thread.
#include <cstdint>
#include <string_view>

#include "indexer/Indexer.h"

bool Indexer::ServeSuggestionRequest(std::string_view /*request*/, mxml_node_t* /*element*/,
                                     int32_t /*tag*/, KestrunCommandReceiver* /*receiver*/,
                                     uint64_t /*serial*/) {
  return false;
}
