// The document requests of a search client: the data, excerpts, Spotlight attributes and
// contents of documents it found.
//
// Threads: the indexer thread.
#include <cstdint>
#include <string_view>

#include "indexer/Indexer.h"

bool Indexer::ServeDocumentRequest(std::string_view /*request*/, mxml_node_t* /*element*/,
                                   int32_t /*tag*/, KestrunCommandReceiver* /*receiver*/,
                                   uint64_t /*serial*/) {
  return false;
}
