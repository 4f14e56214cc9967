// The DocData record of ks-engine and engine_bench: the document's path in UTF-8, nothing
// else. The indexer has a richer record of its own; these programs only need to file a
// document under its path and find it again, so their record is the path itself and the
// comparator orders records bytewise by it.
//
// Threads: the comparator holds no state; one instance may serve any number of engines.
#pragma once

#include <cstdint>
#include <string>

#include "engine/KestrunCallbacks.h"

class EngineToolRecordComparator : public KestrunDocDataComparator {
 public:
  int CompareDocData(Kestrun* engine, const void* a, int32_t aLength, const void* b,
                     int32_t bLength) override;
  KeyMatch GetDocDataKey(Kestrun* engine, const void* data, int32_t length,
                         std::string& key) override;
};

// The creator and type codes that the tools' indexes carry: those of the indexer's own
// indexes, so that an index made by a tool opens in the indexer and the other way round.
uint32_t EngineToolCreatorCode();
uint32_t EngineToolTypeCode();
