// Helpers of the index settings tests: an environment with a known home folder and empty
// preferences, trees freed at the end of a scope, and field-by-field comparisons.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "indexer/Indexer.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/TextConversion.h"
#include "server/indexer/IndexerTestSupport.h"
#include "xml/XMLHelper.h"

namespace settings_test {

// The expected paths in the tests spell this folder out, in full and as a tilde, so a change here
// needs the same change there.
inline constexpr char kHome[] = "/Users/x";

// HOME is /Users/x; the preference folders are empty temporary ones, so no preference of
// the machine or of the user running the tests leaks in.
class SettingsEnvironment : public ::testing::Test {
 protected:
  // The variables are set before the body of a test runs, and a test may still change them, as the
  // one that moves HOME does. Both XDG variables are needed, one for the user's preferences and
  // one for those of the machine.
  SettingsEnvironment() {
    mEnvironment.Set("HOME", kHome);
    mEnvironment.Set("XDG_CONFIG_HOME", mTemp / "config");
    mEnvironment.Set("XDG_CONFIG_DIRS", mTemp / "etc");
  }

  // Writes a preference file of the user's preferences for domain.
  void WritePreferences(const std::string& domain, const std::string& lines) {
    const std::filesystem::path folder = std::filesystem::path(mTemp / "config") / "kestrun";
    std::filesystem::create_directories(folder);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // when the preferences are next read. Opening it drops the old content, which is why passing
    // empty lines takes back earlier preferences.
    std::ofstream(folder / (domain + ".prefs")) << lines;
  }

  // Declared first, so it exists before the constructor body uses it and is destroyed after
  // mEnvironment, while its folders are still named by the variables.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
};

using indexer_test::ChildNames;
using indexer_test::ChildText;

inline std::u16string U16(const std::string& text) { return KsUTF8ToUTF16(text); }

// An absent tree gives an empty text, so two absent trees compare as equal and an absent one
// differs from an element without children.
inline std::string TreeText(const XMLNode& node) {
  mxml_node_t* tree = node.GetNode(false);
  return tree ? XMLHelper::SaveAllocString(tree) : std::string();
}

// Goes on after a difference, so one run reports every field that is off. Languages are compared
// by their text, since two equal locations hold separate trees. A field added to the location has
// to be added here as well, or its loss goes unnoticed.
inline void ExpectSameLocation(const IndexedLocation& actual, const IndexedLocation& expected) {
  EXPECT_EQ(actual.Enabled, expected.Enabled);
  EXPECT_EQ(actual.SortOrder, expected.SortOrder);
  EXPECT_EQ(actual.KSDefID, expected.KSDefID);
  EXPECT_EQ(actual.Version, expected.Version);
  EXPECT_EQ(actual.CustomLocationVersion, expected.CustomLocationVersion);
  EXPECT_TRUE(actual.MinOS == expected.MinOS);
  EXPECT_TRUE(actual.MaxOS == expected.MaxOS);
  EXPECT_EQ(TreeText(actual.Languages), TreeText(expected.Languages));
  EXPECT_TRUE(actual.IconPath == expected.IconPath);
  EXPECT_TRUE(actual.Path == expected.Path) << KsUTF16ToUTF8(actual.Path);
  EXPECT_TRUE(actual.OnlyIndexInsideFolderPatterns == expected.OnlyIndexInsideFolderPatterns);
  EXPECT_TRUE(actual.OnlyIndexFilePatterns == expected.OnlyIndexFilePatterns);
  EXPECT_TRUE(actual.IgnoredFolders == expected.IgnoredFolders);
  EXPECT_EQ(actual.FileTypes, expected.FileTypes);
  EXPECT_EQ(actual.LastIndexedFileTypes, expected.LastIndexedFileTypes);
  EXPECT_EQ(actual.IndexInvisibleFlags, expected.IndexInvisibleFlags);
  EXPECT_EQ(actual.OnlyIndexFilenameWhenIndexingContent,
            expected.OnlyIndexFilenameWhenIndexingContent);
}

inline void ExpectSameSettings(const IndexSettings& actual, const IndexSettings& expected) {
  EXPECT_EQ(actual.StoreContents, expected.StoreContents);
  EXPECT_EQ(actual.StoreRawFiles, expected.StoreRawFiles);
  EXPECT_EQ(actual.IndexedLocations.size(), expected.IndexedLocations.size());
  // The size check above does not stop the function, so the loop is bounded by both lists to stay
  // within the shorter one.
  for (size_t i = 0; i < actual.IndexedLocations.size() && i < expected.IndexedLocations.size();
       ++i) {
    SCOPED_TRACE("location " + std::to_string(i));
    ExpectSameLocation(actual.IndexedLocations[i], expected.IndexedLocations[i]);
  }
  EXPECT_TRUE(actual.IgnoredFiles == expected.IgnoredFiles);
  EXPECT_EQ(actual.IgnoredFilesNewChangeCount, expected.IgnoredFilesNewChangeCount);
  EXPECT_EQ(actual.IgnoredFilesOldChangeCount, expected.IgnoredFilesOldChangeCount);
  EXPECT_EQ(actual.ConsecutiveUnexpectedStops, expected.ConsecutiveUnexpectedStops);
  EXPECT_EQ(actual.ConsecutiveUnexpectedStopsNotified, expected.ConsecutiveUnexpectedStopsNotified);
  EXPECT_TRUE(actual.ManualIgnoredFiles == expected.ManualIgnoredFiles);
  EXPECT_EQ(actual.UpdateEveryEnabled, expected.UpdateEveryEnabled);
  EXPECT_EQ(actual.UpdateEveryDay, expected.UpdateEveryDay);
  EXPECT_EQ(actual.UpdateEveryHour, expected.UpdateEveryHour);
  EXPECT_EQ(actual.UpdateEveryMinute, expected.UpdateEveryMinute);
  EXPECT_TRUE(actual.ArchivePath == expected.ArchivePath);
  EXPECT_EQ(actual.ArchiveAfterManualUpdate, expected.ArchiveAfterManualUpdate);
  EXPECT_EQ(actual.ArchiveAfterScheduledUpdate, expected.ArchiveAfterScheduledUpdate);
  EXPECT_EQ(actual.ArchiveAction, expected.ArchiveAction);
  EXPECT_EQ(actual.ArchiveActionScriptPath, expected.ArchiveActionScriptPath);
  EXPECT_EQ(actual.ArchiveActionServer, expected.ArchiveActionServer);
  EXPECT_EQ(actual.ArchiveActionUsername, expected.ArchiveActionUsername);
  EXPECT_EQ(actual.ArchiveActionPassword, expected.ArchiveActionPassword);
  EXPECT_EQ(actual.ArchiveActionPort, expected.ArchiveActionPort);
  EXPECT_EQ(actual.ArchiveActionUploadPath, expected.ArchiveActionUploadPath);
}

}  // namespace settings_test
