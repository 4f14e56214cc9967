// Fixture of the index opening, closing and extractor pool tests: an Indexer whose home,
// preferences, data and runtime folders lie in a temporary folder, preference writers,
// and helpers that fill an index with enough text for a content dictionary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CPreferences.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"

namespace index_test {

inline constexpr char kProDomain[] = "com.velmordev.KestrunPro";
inline constexpr char kSharedDomain[] = "com.velmordev.KestrunShared";

// One preference as a test sets it.
struct Pref {
  std::string domain;
  std::string key;
  std::variant<int64_t, std::string, bool> value;
};

// A text that repeats enough between documents for zstd to learn a dictionary from.
inline std::string ReportText(int i) {
  static const char* const kSubjects[] = {"The finance team", "Our northern office",
                                          "The board of directors", "The quality group"};
  static const char* const kActions[] = {
      "reviewed the quarterly figures", "approved the travel budget",
      "discussed the supplier contracts", "planned the annual inventory"};
  std::string text = "Quarterly report number " + std::to_string(i) + ". ";
  for (int s = 0; s < 6 + i % 5; ++s) {
    const int n = i * 3 + s;
    text += std::string(kSubjects[n % 4]) + " " + kActions[(n / 4) % 4] + " on meeting " +
            std::to_string(n * 37) + ". ";
  }
  return text;
}

// Adds count documents with stored contents; committed when commit is set.
inline void AddReports(Kestrun& engine, int count, bool commit = true) {
  for (int i = 0; i < count; ++i) {
    const int32_t id = kestrun_test::Add(engine, {ReportText(i), "report" + std::to_string(i)},
                                         kestrun_test::Record("/docs/report" + std::to_string(i)));
    ASSERT_GT(id, 0) << engine.GetLastProblem();
  }
  if (commit) engine.CommitIndex(0);
}

// Runs f and gives the first level of what it threw (class 0 when nothing was thrown).
template <class F>
HierarchicalLevel FirstLevelThrown(F&& f, size_t* levelCount = nullptr) {
  try {
    f();
  } catch (const HierarchicalException& e) {
    if (levelCount) *levelCount = e.GetLevelCount();
    return e.First();
  }
  return {};
}

inline IndexedLocation Location(bool enabled, uint32_t fileTypes) {
  IndexedLocation location;
  location.Enabled = enabled;
  location.FileTypes = fileTypes;
  location.Path = u"/Users/someone/Documents";
  return location;
}

class IndexerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
  }

  void TearDown() override {
    // The Indexer never frees its engine; an engine left open would keep its package
    // locked for the rest of the test program.
    delete mIndexer->mEngine;
    mIndexer->mEngine = nullptr;
  }

  // Replaces every preference of both domains with prefs.
  void SetPrefs(const std::vector<Pref>& prefs) {
    for (const char* domain : {kProDomain, kSharedDomain}) {
      KsDeleteFile(mTemp / ("config/kestrun/" + std::string(domain) + ".prefs"));
      CPreferences preferences(domain);
      for (const Pref& pref : prefs) {
        if (pref.domain != domain) continue;
        if (auto* number = std::get_if<int64_t>(&pref.value)) {
          preferences.SetInt(pref.key, *number);
        } else if (auto* text = std::get_if<std::string>(&pref.value)) {
          preferences.SetString(pref.key, *text);
        } else {
          preferences.SetBool(pref.key, std::get<bool>(pref.value));
        }
      }
      preferences.Save();
    }
  }

  std::string Package(const std::string& name) const { return mTemp / (name + ".ksindex"); }

  Indexer& indexer() { return *mIndexer; }

  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
  kestrun_test::PathComparator mComparator;
};

}  // namespace index_test
