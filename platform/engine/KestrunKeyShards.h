// Which shards may hold a document filed under a given key term. A find by exact key is the
// indexer's question for every file it crawls; asked of the combined database it opens the
// term's postings in every shard, although a key lives in one. This map answers from memory
// with the shards worth asking: every shard that holds the term is among them (the map is
// built from the last commit and told of every key the engine files afterwards), and a
// shard may be named that no longer holds it (a removed document, a cancelled batch, a
// colliding hash): asking it finds nothing.
//
// 8 bytes a key once merged; keys filed since the last merge cost a hash-table entry each.
// Threads: none of its own; the engine's mutex guards it.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xapian.h>

namespace kestrun {

class KeyShards {
 public:
  // At most this many shards (a bit each in the answers).
  static constexpr size_t kMaxShards = 16;

  bool Built() const { return mBuilt; }
  // Forgets everything: the next Build reads the shards again.
  void Clear();
  // Reads the key terms (those starting with prefix) of every shard, shards[k] being
  // shard k. Throws what Xapian throws; the map then stays unbuilt.
  void Build(const std::vector<Xapian::Database>& shards, std::string_view prefix);
  // A key term filed in shard k. Ignored until built: Build reads what is committed, and
  // what was filed before it must be given again (the batch's own keys).
  void Note(std::string_view term, size_t k);
  // The shards that may hold term, shard k as bit k.
  uint32_t ShardsOf(std::string_view term) const;
  // Moves the keys noted since the last merge into the sorted table.
  void Merge();

 private:
  static uint64_t HashOf(std::string_view term);

  bool mBuilt = false;
  // Hash with its low 4 bits replaced by the shard, sorted.
  std::vector<uint64_t> mSorted;
  // Keys noted since the last merge: hash without its low 4 bits -> shard bits.
  std::unordered_map<uint64_t, uint32_t> mRecent;
};

}  // namespace kestrun
