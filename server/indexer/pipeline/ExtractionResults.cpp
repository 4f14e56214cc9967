// The indexer thread's side of the extractors' results.
#include <string>

#include "indexer/Indexer.h"

void Indexer::HandleFileContent(mxml_node_t* /*element*/, std::string& /*name*/) {}
void Indexer::HandleBlacklist(mxml_node_t* /*element*/) {}
void Indexer::HandleNoExtraction(mxml_node_t* /*element*/) {}
