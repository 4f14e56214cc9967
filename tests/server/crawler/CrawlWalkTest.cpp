#include "crawler/CrawlWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/Sandbox.h"
#include "support/UnprivilegedUser.h"

namespace {

// What the walk told, in order: an item by its path below the folder of the tree, a
// privilege error with "!" in front, a skipped entry with "?".
class RecordingSink : public KsCrawlSink {
 public:
  explicit RecordingSink(std::string base) : mBase(std::move(base) + "/") {}

  void Item(const KsCrawlItem& item) override {
    mEvents.push_back(Relative(item.path));
    mItems[Relative(item.path)] = item;
  }
  void PrivilegeError(const std::string& path) override { mEvents.push_back("!" + Relative(path)); }
  void Skipped(const std::string& path, const std::string&) override {
    mEvents.push_back("?" + Relative(path));
  }

  std::string Relative(const std::string& path) const {
    return path.compare(0, mBase.size(), mBase) == 0 ? path.substr(mBase.size()) : path;
  }

  std::vector<std::string> mEvents;
  std::map<std::string, KsCrawlItem> mItems;

 private:
  std::string mBase;
};

using Events = std::vector<std::string>;

const std::string kBadName = "bad\xff.txt";

// loc/ holds nested folders, dot items, a folder to ignore, a link back to loc, a FIFO, a
// program, a folder nobody may read and a name that is not UTF-8.
class CrawlWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"loc", "loc/.hidden", "loc/b", "loc/b/d", "loc/ignored"}) {
      ASSERT_EQ(::mkdir((mDir / folder).c_str(), 0755), 0) << folder;
    }
    for (const char* file : {"loc/.hidden/inner.txt", "loc/.dotfile", "loc/a.txt", "loc/b/c.pdf",
                             "loc/b/d/e.c", "loc/ignored/x.txt", "loc/z.mp3"}) {
      std::ofstream(mDir / file) << "some text";
    }
    std::ofstream(mDir / ("loc/" + kBadName)) << "x";
    std::ofstream(mDir / "loc/prog") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((mDir / "loc/prog").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("..", (mDir / "loc/b/loop").c_str()), 0);
    ASSERT_EQ(::mkfifo((mDir / "loc/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((mDir / "loc/locked").c_str(), 0755), 0);
    std::ofstream(mDir / "loc/locked/secret.txt") << "hidden";
    ASSERT_EQ(::chmod((mDir / "loc/locked").c_str(), 0), 0);
  }

  KsCrawlOptions Location() const {
    KsCrawlOptions options;
    options.root = mDir / "loc";
    options.pathFlags = 15;
    options.ignoreFolders = {mDir / "loc/ignored"};
    options.indexInvisibleFlags = 2;
    return options;
  }

  // The walk's events, walked as a user whom the locked folder keeps out.
  Events Walk(const KsCrawlOptions& options) {
    RecordingSink sink(mDir / "loc");
    EXPECT_TRUE(KsCrawlWalk(options, sink));
    return sink.mEvents;
  }

  void ExpectWalks(const std::vector<std::pair<KsCrawlOptions, Events>>& cases) {
    test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
      for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Walk(cases[i].first), cases[i].second) << "case " << i;
      }
    });
  }

  ScopedTempDir mDir;
};

const Events kWholeLocation = {"a.txt",        "b",    "b/c.pdf", "b/d",     "b/d/e.c", "b/loop",
                               "?" + kBadName, "fifo", "locked",  "!locked", "prog",    "z.mp3"};

TEST_F(CrawlWalkTest, WalksDepthFirstInByteOrderWithInvisibleItemsSkippedOrReported) {
  KsCrawlOptions invisible = Location();
  invisible.indexInvisibleFlags = 31;
  Events withInvisible = {".dotfile", ".hidden", ".hidden/inner.txt"};
  withInvisible.insert(withInvisible.end(), kWholeLocation.begin(), kWholeLocation.end());
  ExpectWalks({{Location(), kWholeLocation}, {invisible, withInvisible}});
}

TEST_F(CrawlWalkTest, ReportsWhatEachItemIs) {
  ASSERT_EQ(::setxattr((mDir / "loc/a.txt").c_str(), "user.xdg.tags", "red,blue", 8, 0), 0);
  ASSERT_EQ(::setxattr((mDir / "loc/a.txt").c_str(), "user.xdg.comment", "a note", 6, 0), 0);
  const timespec times[2] = {{1600000000, 0}, {1500000000, 123456000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mDir / "loc/a.txt").c_str(), times, 0), 0);
  KsCrawlOptions options = Location();
  options.indexInvisibleFlags = 31;
  RecordingSink sink(mDir / "loc");
  ASSERT_TRUE(KsCrawlWalk(options, sink));
  const KsCrawlItem& text = sink.mItems.at("a.txt");
  EXPECT_EQ(text.name, "a.txt");
  EXPECT_EQ(text.type, KsItemType::kText);
  EXPECT_EQ(text.size, 9u);
  EXPECT_EQ(text.modifiedMicroseconds, 1500000000123456);
  EXPECT_GT(text.attributesChangedMicroseconds, text.modifiedMicroseconds);
  EXPECT_GT(text.createdMicroseconds, 0);
  EXPECT_EQ(text.tags, "red,blue");
  EXPECT_EQ(text.keywords, "a note");
  EXPECT_TRUE(text.visible && text.extractable && !text.isFolder && !text.isLink);
  const struct {
    const char* path;
    KsItemType type;
    bool visible, extractable, isFolder, isLink;
  } cases[] = {
      {"b", KsItemType::kFolder, true, false, true, false},
      {"b/c.pdf", KsItemType::kPdf, true, true, false, false},
      {"b/d/e.c", KsItemType::kSource, true, true, false, false},
      {"b/loop", KsItemType::kLink, true, false, false, true},
      {"fifo", KsItemType::kSpecial, true, false, false, false},
      {"prog", KsItemType::kProgram, true, false, false, false},
      {"z.mp3", KsItemType::kAudio, true, false, false, false},
      {".hidden", KsItemType::kFolder, false, false, true, false},
      {".hidden/inner.txt", KsItemType::kText, true, true, false, false},
      {".dotfile", KsItemType::kOtherFile, false, false, false, false},
  };
  for (const auto& c : cases) {
    const KsCrawlItem& item = sink.mItems.at(c.path);
    EXPECT_EQ(item.type, c.type) << c.path;
    EXPECT_EQ(item.visible, c.visible) << c.path;
    EXPECT_EQ(item.extractable, c.extractable) << c.path;
    EXPECT_EQ(item.isFolder, c.isFolder) << c.path;
    EXPECT_EQ(item.isLink, c.isLink) << c.path;
    EXPECT_EQ(item.path, mDir / "loc/" + c.path);
  }
}

TEST_F(CrawlWalkTest, ResumesAtAPathOrAtTheSuccessorOfOneThatIsGone) {
  const auto resumingAt = [&](const std::string& path) {
    KsCrawlOptions options = Location();
    options.resumeAtPath = mDir / path;
    return options;
  };
  const Events fromD = {"b/d",    "b/d/e.c", "b/loop", "?" + kBadName, "fifo",
                        "locked", "!locked", "prog",   "z.mp3"};
  const Events fromFifo = {"fifo", "locked", "!locked", "prog", "z.mp3"};
  ExpectWalks({
      {resumingAt("loc/b/d"), fromD},
      {resumingAt("loc/b/cz"), fromD},  // gone: between c.pdf and d
      {resumingAt("loc/e"), fromFifo},  // gone, at the top, after b and its subtree
      {resumingAt("loc/b"), Events(kWholeLocation.begin() + 1, kWholeLocation.end())},
      {resumingAt("loc/zz"), {}},
      {resumingAt("elsewhere/b"), kWholeLocation},  // not below the root: the whole walk
  });
}

TEST_F(CrawlWalkTest, PathFlagsDecideWhetherTheRootIsReported) {
  const auto rooted = [&](const std::string& path, int32_t flags) {
    KsCrawlOptions options = Location();
    options.root = mDir / path;
    options.pathFlags = flags;
    return options;
  };
  ExpectWalks({
      {rooted("loc/a.txt", 0), {"a.txt"}},
      {rooted("loc/a.txt", 15), {}},
      {rooted("loc/b", 0), {"b", "b/c.pdf", "b/d", "b/d/e.c", "b/loop"}},
      {rooted("loc/b/", 15), {"b/c.pdf", "b/d", "b/d/e.c", "b/loop"}},
      {rooted("loc/missing", 15), {}},
      {rooted("loc/missing", 0), {}},
      {rooted("loc/ignored", 0), {}},
      {rooted("loc/locked", 0), {"locked", "!locked"}},
  });
}

TEST_F(CrawlWalkTest, FiltersWhatIsReportedNotWhatIsEntered) {
  KsCrawlOptions pdfOnly = Location();
  pdfOnly.fileTypeMask = KsItemTypeBit(KsItemType::kPdf);
  KsCrawlOptions none = Location();
  none.fileTypeMask = 0;
  KsCrawlOptions extractable = Location();
  extractable.onlyExtractable = true;
  KsCrawlOptions namedTxt = Location();
  namedTxt.onlyFilePatterns = {"*.txt", "z*"};
  KsCrawlOptions insideD = Location();
  insideD.onlyInsideFolderPatterns = {"[d]"};
  ExpectWalks({
      {pdfOnly, {"b/c.pdf", "?" + kBadName, "!locked"}},
      {none, {"?" + kBadName, "!locked"}},
      {extractable, {"a.txt", "b/c.pdf", "b/d/e.c", "?" + kBadName, "!locked"}},
      {namedTxt, {"a.txt", "b", "b/d", "?" + kBadName, "locked", "!locked", "z.mp3"}},
      {insideD, {"b/d/e.c", "?" + kBadName, "!locked"}},
  });
}

TEST_F(CrawlWalkTest, AnEntryThatMayNotBeLookedAtIsAPrivilegeError) {
  // A folder that may be listed but not searched: its names are known, their facts are not.
  ASSERT_EQ(::mkdir((mDir / "other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((mDir / "other/listed").c_str(), 0755), 0);
  std::ofstream(mDir / "other/listed/f.txt") << "text";
  ASSERT_EQ(::chmod((mDir / "other/listed").c_str(), 0444), 0);
  test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
    KsCrawlOptions options;
    options.root = mDir / "other";
    options.pathFlags = 15;
    RecordingSink sink(mDir / "other");
    EXPECT_TRUE(KsCrawlWalk(options, sink));
    EXPECT_EQ(sink.mEvents, (Events{"listed", "!listed/f.txt"}));
  });
}

TEST_F(CrawlWalkTest, StopsBetweenEntriesWhenAsked) {
  RecordingSink sink(mDir / "loc");
  // Asked before each entry, the invisible ones that are then skipped included.
  int asked = 0;
  EXPECT_FALSE(KsCrawlWalk(Location(), sink, [&] { return ++asked > 5; }));
  EXPECT_EQ(sink.mEvents, (Events{"a.txt", "b", "b/c.pdf"}));
}

TEST_F(CrawlWalkTest, AMountPointIsReportedButNotEntered) {
  if (!test_support::RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(::mkdir((mDir / "other").c_str(), 0755), 0);
  std::ofstream(mDir / "other/inside.txt") << "elsewhere";
  ASSERT_EQ(::mkdir((mDir / "loc/b/mnt").c_str(), 0755), 0);
  // A bind mount keeps the device number, so only the kernel's mount-root mark tells.
  if (::mount((mDir / "other").c_str(), (mDir / "loc/b/mnt").c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "a bind mount is refused here: " << std::strerror(errno);
  }
  RecordingSink sink(mDir / "loc");
  const bool completed = KsCrawlWalk(Location(), sink);
  ::umount2((mDir / "loc/b/mnt").c_str(), MNT_DETACH);
  EXPECT_TRUE(completed);
  // Root reads the locked folder.
  const Events expected = {
      "a.txt", "b",      "b/c.pdf",           "b/d",  "b/d/e.c", "b/loop", "b/mnt", "?" + kBadName,
      "fifo",  "locked", "locked/secret.txt", "prog", "z.mp3"};
  EXPECT_EQ(sink.mEvents, expected);
}

}  // namespace
