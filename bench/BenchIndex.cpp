/*
 * Fills an index with generated corpus documents through the engine, and opens the databases of
 * such an index directly with Xapian. MakeBenchIndex writes, commits and closes; OpenBenchShards
 * then combines whatever folders BenchShardFolders finds under the same path. Failures to add a
 * document or to find a database are thrown as runtime errors.
 */
#include "BenchIndex.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "BenchCorpus.h"
#include "EngineToolRecord.h"
#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"

void MakeBenchIndex(const std::string& path, uint64_t count, const char* program) {
  // Declared before the engine so that it is destroyed after it.
  EngineToolRecordComparator comparator;
  Kestrun engine;
  const KestrunVersion version = OpenEngineToolIndex(engine, comparator, path, true, true);
  const BenchCorpus corpus;
  BenchDocument d;
  for (uint64_t i = 0; i < count; ++i) {
    corpus.Generate(i, d);
    // The position in this array is the engine's field number, so the order must not change;
    // fields without corpus data stay empty.
    const std::u16string fields[Kestrun::kFieldCount] = {KsUTF8ToUTF16(d.content),
                                                         KsUTF8ToUTF16(d.name),
                                                         KsUTF8ToUTF16(d.folder),
                                                         KsUTF8ToUTF16(d.people),
                                                         KsUTF8ToUTF16(d.keywords),
                                                         u"",
                                                         KsUTF8ToUTF16(d.title),
                                                         u"",
                                                         u""};
    const char16_t* texts[Kestrun::kFieldCount];
    int32_t lengths[Kestrun::kFieldCount];
    for (int f = 0; f < Kestrun::kFieldCount; ++f) {
      // These pointers borrow from fields, which must outlive the AddDocument call. Lengths count
      // UTF-16 units, not bytes.
      texts[f] = fields[f].empty() ? nullptr : fields[f].data();
      lengths[f] = int32_t(fields[f].size());
    }
    const std::string record = EngineToolRecord(version, d.path);
    if (engine.AddDocument(texts, lengths, 1, Kestrun::kCompressionZstd, 10000, -1, record.data(),
                           nullptr, int32_t(record.size())) < 0) {
      throw std::runtime_error("a document was refused: " + engine.GetLastProblem());
    }
    if ((i + 1) % 10000 == 0) {
      std::fprintf(stderr, "%s: %llu documents indexed\n", program,
                   static_cast<unsigned long long>(i + 1));
    }
  }
  engine.CommitIndex(0);
  engine.Close();
}

// An unsharded database is returned alone. Otherwise folders are counted up from 0 to the first
// gap: with 0, 1 and 3 present, only 0 and 1 are returned.
std::vector<std::string> BenchShardFolders(const std::string& path) {
  const std::string database = path + "/Database";
  if (std::filesystem::exists(database + "/iamglass")) return {database};
  std::vector<std::string> folders;
  for (int k = 0; std::filesystem::exists(database + "/" + std::to_string(k)); ++k) {
    folders.push_back(database + "/" + std::to_string(k));
  }
  if (folders.empty()) throw std::runtime_error("no database in " + path);
  return folders;
}

// The order of the shards matters, because Xapian interleaves their document ids: with three
// shards, document 2 of folder 1 becomes 5 in the combined database.
Xapian::Database OpenBenchShards(const std::string& path) {
  Xapian::Database combined;
  for (const std::string& folder : BenchShardFolders(path)) {
    combined.add_database(Xapian::Database(folder));
  }
  return combined;
}
