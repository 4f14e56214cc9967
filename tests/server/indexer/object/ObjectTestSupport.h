// Test support for the Indexer object: a private home, configuration and data folder per
// test (so preferences and folders come only from what the test writes), preference
// files written the way CPreferences reads them, and an Indexer built inside them.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexer/Indexer.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"

namespace object_test {

constexpr char kIndexerDomain[] = "com.velmordev.KestrunPro";
constexpr char kSharedDomain[] = "com.velmordev.KestrunShared";

class IndexerEnvironment {
 public:
  IndexerEnvironment() {
    for (const char* folder : {"home", "config", "defaults", "data", "runtime"}) {
      KsCreateFolder(mRoot / folder, 0700);
    }
    mEnvironment.Set("HOME", mRoot / "home");
    mEnvironment.Set("XDG_CONFIG_HOME", mRoot / "config");
    // No machine-wide defaults may leak into a case.
    mEnvironment.Set("XDG_CONFIG_DIRS", mRoot / "defaults");
    mEnvironment.Set("XDG_DATA_HOME", mRoot / "data");
    mEnvironment.Set("XDG_RUNTIME_DIR", mRoot / "runtime");
  }

  const ScopedTempDir& Root() const { return mRoot; }
  std::string Home() const { return mRoot / "home"; }

  // Replaces the user preference file of domain with lines ("key = type:value").
  void WritePrefs(const std::string& domain, const std::vector<std::string>& lines) const {
    const std::string folder = mRoot / "config/kestrun";
    KsCreateFolder(folder, 0700);
    std::ofstream file(folder + "/" + domain + ".prefs", std::ios::trunc);
    for (const std::string& line : lines) file << line << "\n";
    ASSERT_TRUE(file.good());
  }

 private:
  ScopedTempDir mRoot;
  ScopedEnvironment mEnvironment;
};

using IndexerPtr = std::unique_ptr<Indexer>;

inline IndexerPtr MakeIndexer(const char* programPath = "/usr/local/bin/KSServerFileIndexer",
                              const std::vector<std::string>& arguments = {}) {
  return IndexerPtr(new Indexer(programPath, arguments));
}

// The lines of a text file, without their line ends.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace object_test
