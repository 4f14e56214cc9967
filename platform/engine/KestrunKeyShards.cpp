/*
 * Remembers which shards may hold each term under a prefix, as 64-bit entries with a hash above
 * and the shard number in the low four bits. Build fills a sorted table from the shards' term
 * lists, Note collects later terms in a hash table, and ShardsOf combines both. Different terms
 * can share a hash, so an answer names candidates only.
 */
#include "engine/KestrunKeyShards.h"

#include <algorithm>
#include <functional>
#include <string>

namespace kestrun {

namespace {

constexpr uint64_t kShardBits = 0xF;
// Past this many keys noted since the last merge, the next note merges: the hash table's
// entries cost several times the sorted table's.
constexpr size_t kMaxRecent = 65536;

}  // namespace

uint64_t KeyShards::HashOf(std::string_view term) {
  // The cleared bits take the shard number: hash 0xAB7 becomes 0xAB0, entered for shard 3 as
  // 0xAB3.
  return uint64_t(std::hash<std::string_view>()(term)) & ~kShardBits;
}

void KeyShards::Clear() {
  mBuilt = false;
  mSorted = {};
  mRecent = {};
}

void KeyShards::Build(const std::vector<Xapian::Database>& shards, std::string_view prefix) {
  Clear();
  const std::string start(prefix);
  std::vector<uint64_t> entries;
  for (size_t k = 0; k < shards.size() && k < kMaxShards; ++k) {
    const Xapian::Database& db = shards[k];
    entries.reserve(entries.size() + db.get_doccount());
    for (auto term = db.allterms_begin(start); term != db.allterms_end(start); ++term) {
      entries.push_back(HashOf(*term) | uint64_t(k));
    }
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  mSorted = std::move(entries);
  mBuilt = true;
}

void KeyShards::Note(std::string_view term, size_t k) {
  // A note before Build would be lost anyway, as Build clears both tables.
  if (!mBuilt || k >= kMaxShards) return;
  mRecent[HashOf(term)] |= uint32_t(1) << k;
  if (mRecent.size() > kMaxRecent) Merge();
}

uint32_t KeyShards::ShardsOf(std::string_view term) const {
  const uint64_t hash = HashOf(term);
  uint32_t bits = 0;
  // With its low bits zero, the hash sorts at or before its entries for every shard; shards 1 and
  // 3 give bits 0b1010.
  for (auto at = std::lower_bound(mSorted.begin(), mSorted.end(), hash);
       at != mSorted.end() && (*at & ~kShardBits) == hash; ++at) {
    bits |= uint32_t(1) << (*at & kShardBits);
  }
  if (const auto recent = mRecent.find(hash); recent != mRecent.end()) bits |= recent->second;
  return bits;
}

void KeyShards::Merge() {
  if (mRecent.empty()) return;
  const size_t before = mSorted.size();
  for (const auto& [hash, bits] : mRecent) {
    for (uint64_t k = 0; k < kMaxShards; ++k) {
      if ((bits >> k) & 1) mSorted.push_back(hash | k);
    }
  }
  mRecent = {};
  // Only the appended tail is unsorted; inplace_merge needs both halves in order.
  std::sort(mSorted.begin() + std::ptrdiff_t(before), mSorted.end());
  std::inplace_merge(mSorted.begin(), mSorted.begin() + std::ptrdiff_t(before), mSorted.end());
  mSorted.erase(std::unique(mSorted.begin(), mSorted.end()), mSorted.end());
}

}  // namespace kestrun
