// The DocData record of ks-engine and engine_bench: the indexer's own record
// (foundation/DocDataRecord.h), in the layout of the open index's version, so that an index
// made by a tool opens in the indexer and the other way round. The tools fill the path, the
// modification date and the size; records order and are found by their paths, as the
// indexer's are.
//
// Threads: set the comparator's version before the engine uses it; after that it only
// reads, and one instance may serve any number of engines of that version.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Kestrun.h"
#include "engine/KestrunCallbacks.h"

class EngineToolRecordComparator : public KestrunDocDataComparator {
 public:
  // The version of the index open (Open's answer); until set, that of a new index.
  void SetVersion(const KestrunVersion& version) { mVersion = version; }
  // While on, a key record is answered as a path prefix: it finds every record whose path
  // begins with its own (an empty path finds them all).
  void SetPrefixMode(bool prefixMode) { mPrefixMode = prefixMode; }
  int CompareDocData(Kestrun* engine, const void* a, int32_t aLength, const void* b,
                     int32_t bLength) override;
  KeyMatch GetDocDataKey(Kestrun* engine, const void* data, int32_t length,
                         std::string& key) override;

 private:
  KestrunVersion mVersion{3, 0};
  bool mPrefixMode = false;
};

// The record of a file (a key record when only the path is given); the file is visible.
std::string EngineToolRecord(const KestrunVersion& version, const std::string& path,
                             int64_t modificationDate = 0, int64_t size = 0);

// The record ks-engine add writes for a file whose text it indexed: the indexer's fields
// for a crawled file, with the content flag set; visible unless its name begins with ".".
struct EngineToolFileFacts {
  int64_t modified = 0;           // seconds since 1970
  int64_t created = 0;            // the birth time where the file system keeps one, else modified
  int64_t attributesChanged = 0;  // the status change time
  int64_t size = 0;
};
std::string EngineToolFileRecord(const KestrunVersion& version, const std::string& path,
                                 const EngineToolFileFacts& facts);

// Opens the index at path as the tools do (their creator and type codes, the name "Index"
// for a new one, the record comparator, which gets the version opened); create: with
// writable, a missing index is made, of shards shards (0: the engine's default). Returns
// the version of the index opened.
KestrunVersion OpenEngineToolIndex(Kestrun& engine, EngineToolRecordComparator& comparator,
                                   const std::string& path, bool writable, bool create,
                                   const std::string& password = std::string(), int32_t shards = 0);

// The weights a search client's query gives the nine fields when it names none, as the
// indexer's query service gives them.
inline constexpr float kEngineToolDefaultWeights[Kestrun::kFieldCount] = {1, 8, 2, 4, 4,
                                                                          2, 8, 8, 2};

// The creator and type codes that the tools' indexes carry: those of the indexer's own
// indexes, so that an index made by a tool opens in the indexer and the other way round.
uint32_t EngineToolCreatorCode();
uint32_t EngineToolTypeCode();
