// The contents of one document for a search client: from the stored fields, or after a
// fresh extraction of its file.
//
// Threads: the indexer thread.
#include <cstdint>
#include <string_view>

#include "indexer/Indexer.h"

bool Indexer::ServeDocumentContentRequest(std::string_view /*request*/, mxml_node_t* /*element*/,
                                          int32_t /*tag*/, KestrunCommandReceiver* /*receiver*/,
                                          uint64_t /*serial*/) {
  return false;
}
