// The engine index of the generated corpus that the search benchmarks share, and the
// same index as bare Xapian sees it.
#pragma once

#include <xapian.h>

#include <cstdint>
#include <string>
#include <vector>

// Makes an index of the first count documents of BenchCorpus at path, as the indexer
// files them (their record, the content and name fields), and commits it; says its
// progress on stderr under program's name.
void MakeBenchIndex(const std::string& path, uint64_t count, const char* program);

// The glass databases of the index at path, in shard order: Database/ itself for an
// index of one database, else Database/0 ... Database/N-1.
std::vector<std::string> BenchShardFolders(const std::string& path);

// The index's shards as one Xapian database: every document has its engine id.
Xapian::Database OpenBenchShards(const std::string& path);
