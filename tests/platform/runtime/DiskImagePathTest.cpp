// Which paths count as disk images (the daemon's "CheckPath" and the indexer's protection of
// a location that delivered nothing both ask): a regular file, or a link to one, whose name
// ends in .dmg, .iso or .img.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"

namespace {

TEST(DiskImageNameTest, TheThreeEndingsInAnyCaseAfterSomething) {
  struct Row {
    const char* name;
    bool diskImage;
  };
  // Something must come before the ending: ".dmg" alone names no image.
  const Row rows[] = {
      {"Backup.dmg", true}, {"INSTALL.ISO", true}, {"card.Img", true}, {"a.iMg", true},
      {".dmg", false},      {"dmg", false},        {"a.dmgx", false},  {"a.dmg.txt", false},
      {"a_dmg", false},     {"", false},           {"a.bin", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KsIsDiskImageName(row.name), row.diskImage) << '"' << row.name << '"';
  }
}

TEST(DiskImagePathTest, OnlyARegularFileOrALinkToOneIsADiskImage) {
  ScopedTempDir dir;
  KsWriteFileAtomic(dir / "disk.iso", "x");
  KsWriteFileAtomic(dir / "notes.txt", "x");
  KsCreateFolder(dir / "folder.dmg");
  ASSERT_EQ(::symlink((dir / "disk.iso").c_str(), (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "notes.txt").c_str(), (dir / "link.img").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling.dmg").c_str()), 0);

  struct Row {
    const char* name;
    bool diskImage;
  };
  const Row rows[] = {
      {"disk.iso", true},
      {"notes.txt", false},
      {"folder.dmg", false},
      {"folder.dmg/", false},
      // A link is judged by its own name, as the file browser shows it.
      {"link.img", true},
      {"link.txt", false},
      {"dangling.dmg", false},
      {"missing.dmg", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KsDescribePath(dir / row.name).isDiskImage, row.diskImage) << row.name;
  }
}

}  // namespace
