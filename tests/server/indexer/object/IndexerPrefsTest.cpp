// ReloadPrefs against a real engine: what each tuning preference does to the engine's
// garbage-word filter, PDF compression and automatic compaction.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectTestSupport.h"
#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "indexer/Indexer.h"
#include "threads/CMutex.h"

namespace {

using object_test::IndexerEnvironment;
using object_test::kIndexerDomain;
using object_test::kSharedDomain;
using object_test::MakeIndexer;

// The engine's tuning as ReloadPrefs leaves it.
struct Tuning {
  // Zero means that the filter is off. ReloadPrefs stores a maximum below 100 as 0.
  int32_t maxNewWords;
  // A fraction, while the preference is a percentage: 40 becomes 0.40.
  float minNewShare;
  bool compressPDF;
  bool autoCompact;
};

Tuning TuningOf(Kestrun& engine) {
  Kestrun::Impl& state = engine.Internals();
  // Held while all four fields are read, so they belong to the same moment. The returned struct is
  // filled before the lock is released.
  StMutexLocker lock(&state.mutex);
  return {state.garbageMaxNewWords, state.garbageMinNewShare, state.compressPDF, state.autoCompact};
}

// An indexer with its index open in a fresh package, as after OpenIndex.
class IndexerReloadPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    mIndexer = MakeIndexer();
    mEngine = std::make_unique<Kestrun>();
    KestrunOpenOptions options;
    options.creatorCode = KsClassCode("KsRn");
    options.typeCode = KsClassCode("Indx");
    options.name = "Test";
    options.writable = true;
    options.createIfMissing = true;
    options.durableCommits = false;
    // The engine gets a plain pointer to the indexer, which must therefore outlive it. The fixture
    // closes the engine in TearDown, and it declares mEngine after mIndexer so that the engine is
    // destroyed first.
    options.comparator = mIndexer.get();
    KestrunVersion version{3, 0};
    mEngine->Open(mEnvironment.Root() / "Test.ksindex", options, version);
    // The indexer only borrows the engine; the fixture owns it.
    mIndexer->mEngine = mEngine.get();
  }
  void TearDown() override {
    // Detached before the close, so that the indexer is not left pointing at a closed engine.
    mIndexer->mEngine = nullptr;
    mEngine->Close();
  }

  // Sets the engine's tuning to the given state, writes the preference files, reloads.
  Tuning Reload(const std::vector<std::string>& indexerPrefs,
                const std::vector<std::string>& sharedPrefs, bool compressPDF = true,
                bool autoCompact = true) {
    // Starting values that no case expects. When a case then finds 0, ReloadPrefs must have
    // written it; a filter left untouched would still show 777 and 0.77.
    mEngine->SetGarbageFilter(777, 0.77f);
    mEngine->SetCompressPDF(compressPDF);
    mEngine->SetAutoCompact(autoCompact);
    // Both files are rewritten on every call, with an empty list too. One environment and one
    // engine serve a whole test, so a key from the previous case would otherwise still count.
    mEnvironment.WritePrefs(kIndexerDomain, indexerPrefs);
    mEnvironment.WritePrefs(kSharedDomain, sharedPrefs);
    mIndexer->ReloadPrefs();
    return TuningOf(*mEngine);
  }

  IndexerEnvironment mEnvironment;
  object_test::IndexerPtr mIndexer;
  std::unique_ptr<Kestrun> mEngine;
};

TEST_F(IndexerReloadPrefs, GarbageFilter) {
  struct Case {
    const char* what;
    std::vector<std::string> indexerPrefs;
    std::vector<std::string> sharedPrefs;
    int32_t maxNewWords;
    float minNewShare;
  };
  // The maximum and the percentage are handled separately: 99 words become 0 while the 40 percent
  // beside them is still stored as 0.40. The value 4294967396 is 2^32 + 100. Cut to 32 bits it
  // would be 100 and pass as a valid maximum, so this case shows that the range is checked before
  // the value is narrowed.
  const Case cases[] = {
      {"absent: filter off", {}, {}, 0, 0.0f},
      {"below 100 counts as 0",
       {"GarbageFilterNewWordsPerFileMax = int:99",
        "GarbageFilterNewWordsPerFileMinPercentage = int:40"},
       {},
       0,
       0.40f},
      {"100 is taken",
       {"GarbageFilterNewWordsPerFileMax = int:100",
        "GarbageFilterNewWordsPerFileMinPercentage = int:25"},
       {},
       100,
       0.25f},
      {"large maximum, no percentage",
       {"GarbageFilterNewWordsPerFileMax = int:5000"},
       {},
       5000,
       0.0f},
      {"negative maximum", {"GarbageFilterNewWordsPerFileMax = int:-500"}, {}, 0, 0.0f},
      {"beyond 32 bits counts as 0",
       {"GarbageFilterNewWordsPerFileMax = int:4294967396"},
       {},
       0,
       0.0f},
      {"from the shared domain",
       {},
       {"GarbageFilterNewWordsPerFileMax = int:300",
        "GarbageFilterNewWordsPerFileMinPercentage = int:100"},
       300,
       1.0f},
      {"the indexer's domain first",
       {"GarbageFilterNewWordsPerFileMax = int:200"},
       {"GarbageFilterNewWordsPerFileMax = int:900"},
       200,
       0.0f},
      {"not an integer", {"GarbageFilterNewWordsPerFileMax = string:500"}, {}, 0, 0.0f},
  };
  for (const Case& c : cases) {
    const Tuning tuning = Reload(c.indexerPrefs, c.sharedPrefs);
    EXPECT_EQ(tuning.maxNewWords, c.maxNewWords) << c.what;
    EXPECT_FLOAT_EQ(tuning.minNewShare, c.minNewShare) << c.what;
  }
}

TEST_F(IndexerReloadPrefs, CompressPDFOnlyWhenSet) {
  struct Case {
    const char* what;
    std::vector<std::string> prefs;
    bool before;
    bool after;
  };
  // A missing key has to leave the engine as it was, which takes a case from each starting state.
  // A single one could not tell "unchanged" from a fixed default.
  const Case cases[] = {
      {"absent keeps on", {}, true, true},
      {"absent keeps off", {}, false, false},
      {"false switches off", {"CompressPDF = bool:false"}, true, false},
      {"true switches on", {"CompressPDF = bool:true"}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reload(c.prefs, {}, c.before).compressPDF, c.after) << c.what;
  }
  EXPECT_FALSE(Reload({}, {"CompressPDF = bool:false"}, true).compressPDF) << "shared domain";
}

TEST_F(IndexerReloadPrefs, DisableAutoCompactOnlySwitchesOff) {
  struct Case {
    const char* what;
    std::vector<std::string> prefs;
    bool before;
    bool after;
  };
  // The preference works in one direction. "false leaves off" is the telling case: a false value
  // does not switch compaction back on.
  const Case cases[] = {
      {"true switches off", {"DisableAutoCompact = bool:true"}, true, false},
      {"false leaves on", {"DisableAutoCompact = bool:false"}, true, true},
      {"false leaves off", {"DisableAutoCompact = bool:false"}, false, false},
      {"absent leaves on", {}, true, true},
      {"absent leaves off", {}, false, false},
  };
  for (const Case& c : cases) {
    // The starting state goes in as the fourth argument, so the third, PDF compression, is written
    // out with its default.
    EXPECT_EQ(Reload(c.prefs, {}, true, c.before).autoCompact, c.after) << c.what;
  }
}

TEST(IndexerReloadPrefsWithoutEngine, DoesNothing) {
  IndexerEnvironment environment;
  // Sets one preference for each kind of tuning, so that ReloadPrefs would have something to apply
  // if it went on without an engine.
  environment.WritePrefs(kIndexerDomain,
                         {"GarbageFilterNewWordsPerFileMax = int:500", "CompressPDF = bool:false",
                          "DisableAutoCompact = bool:true"});
  auto indexer = MakeIndexer();
  ASSERT_EQ(indexer->mEngine, nullptr);
  EXPECT_NO_THROW(indexer->ReloadPrefs());
}

}  // namespace
