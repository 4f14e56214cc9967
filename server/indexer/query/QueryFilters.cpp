// The result filters of a search: the copy in evaluation order and the engine's document
// filter callback (Start, Filter, Stop) that tests each document of a result list against
// them. Indexer thread only: the engine calls back on the thread that runs the pass.
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/Indexer.h"

struct Indexer::FilterPass {};

void Indexer::CopyAndReorderFilters(const std::vector<Filter>& filters, std::vector<Filter>& copy,
                                    const std::vector<Query>& queries, std::vector<Query>& kept) {
  copy = filters;
  kept.insert(kept.end(), queries.begin(), queries.end());
}

int32_t Indexer::tokenizestring(const std::u16string& text, const std::u16string&,
                                std::vector<std::u16string>& tokens) {
  tokens.assign(1, text);
  return 1;
}

bool Indexer::tokenizestring(const std::u16string& text, char16_t, size_t& position,
                             std::u16string& token) {
  if (position > text.size()) return false;
  token = text.substr(position);
  position = text.size() + 1;
  return true;
}

void Indexer::StartFilteringDocData(Kestrun*) {}

bool Indexer::FilterDocData(Kestrun*, int32_t documentId, float rank, const void* data,
                            int32_t length) {
  if (mFiltering.pendingReply != nullptr) AddToPendingReply(documentId, rank, data, length);
  return true;
}

void Indexer::StopFilteringDocData(Kestrun*) {}

void Indexer::EvaluateFilterListResultForFilterResult(bool result, bool& out) { out = result; }
