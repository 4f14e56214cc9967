#include "crawler/CrawlWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/crawler/CrawlerTestTree.h"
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

using crawler_test::kBadName;

// The fixture tree (CrawlerTestTree.h). Every case runs with the folders read on the
// caller's thread alone (0) and read ahead by worker threads.
class CrawlWalkTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(crawler_test::MakeFixtureTree(mDir)); }

  KsCrawlOptions Location() const {
    KsCrawlOptions options;
    options.root = mDir / "loc";
    options.pathFlags = 15;
    options.ignoreFolders = {mDir / "loc/ignored"};
    options.indexInvisibleFlags = 2;
    options.readAheadThreads = GetParam();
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

TEST_P(CrawlWalkTest, WalksDepthFirstInByteOrderWithInvisibleItemsSkippedOrReported) {
  KsCrawlOptions invisible = Location();
  invisible.indexInvisibleFlags = 31;
  Events withInvisible = {".dotfile", ".hidden", ".hidden/inner.txt"};
  withInvisible.insert(withInvisible.end(), kWholeLocation.begin(), kWholeLocation.end());
  ExpectWalks({{Location(), kWholeLocation}, {invisible, withInvisible}});
}

TEST_P(CrawlWalkTest, ReportsWhatEachItemIs) {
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

TEST_P(CrawlWalkTest, ResumesAtAPathOrAtTheSuccessorOfOneThatIsGone) {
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

TEST_P(CrawlWalkTest, PathFlagsDecideWhetherTheRootIsReported) {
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

TEST_P(CrawlWalkTest, FiltersWhatIsReportedNotWhatIsEntered) {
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

TEST_P(CrawlWalkTest, AnEntryThatMayNotBeLookedAtIsAPrivilegeError) {
  // A folder that may be listed but not searched: its names are known, their facts are not.
  ASSERT_EQ(::mkdir((mDir / "other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((mDir / "other/listed").c_str(), 0755), 0);
  std::ofstream(mDir / "other/listed/f.txt") << "text";
  ASSERT_EQ(::chmod((mDir / "other/listed").c_str(), 0444), 0);
  test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
    KsCrawlOptions options;
    options.root = mDir / "other";
    options.pathFlags = 15;
    options.readAheadThreads = GetParam();
    RecordingSink sink(mDir / "other");
    EXPECT_TRUE(KsCrawlWalk(options, sink));
    EXPECT_EQ(sink.mEvents, (Events{"listed", "!listed/f.txt"}));
  });
}

TEST_P(CrawlWalkTest, StopsBetweenEntriesWhenAsked) {
  RecordingSink sink(mDir / "loc");
  // Asked before each entry, the invisible ones that are then skipped included.
  int asked = 0;
  EXPECT_FALSE(KsCrawlWalk(Location(), sink, [&] { return ++asked > 5; }));
  EXPECT_EQ(sink.mEvents, (Events{"a.txt", "b", "b/c.pdf"}));
}

TEST_P(CrawlWalkTest, AMountPointIsReportedButNotEntered) {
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

std::string ThreadsName(const ::testing::TestParamInfo<int>& info) {
  if (info.param < 0) return "ReadAheadThreadsByProcessors";
  return info.param == 0 ? "NoReadAhead" : std::to_string(info.param) + "ReadAheadThreads";
}

INSTANTIATE_TEST_SUITE_P(Threads, CrawlWalkTest, ::testing::Values(0, 1, 4), ThreadsName);

// A tree of more folders than are ever read ahead at once, with names whose byte order as
// whole paths differs from the walk's ("a/b" comes before "a-c", though "-" < "/"), so the
// order, the stop and the resume are checked where the read-ahead has real work.
class CrawlWalkReadAheadTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((mDir / "loc").c_str(), 0755), 0);
    const std::vector<std::string> tops = {"a", "a-c", "a.b", "b", "B", "z z"};
    for (const std::string& top : tops) {
      for (int i = 0; i < 30; ++i) {
        const std::string upper = i == 0 ? top : top + std::to_string(i % 3 == 0 ? i : 100 - i);
        Folder({upper});
        for (const char* middle : {"m", "m-n", "n"}) {
          Folder({upper, middle});
          File({upper, middle, "x.txt"});
        }
        File({upper, "y.pdf"});
      }
      File({top + ".c"});
    }
    // The walk's order: components compared one by one, bytewise.
    std::sort(mMade.begin(), mMade.end());
    for (const auto& parts : mMade) {
      std::string path;
      for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
      mExpected.push_back(path);
    }
  }

  void Folder(const std::vector<std::string>& parts) {
    ASSERT_EQ(::mkdir(Full(parts).c_str(), 0755), 0) << Full(parts);
    mMade.push_back(parts);
  }
  void File(const std::vector<std::string>& parts) {
    std::ofstream(Full(parts)) << "text";
    mMade.push_back(parts);
  }
  std::string Full(const std::vector<std::string>& parts) const {
    std::string path = mDir / "loc";
    for (const std::string& part : parts) path += "/" + part;
    return path;
  }

  KsCrawlOptions Location() const {
    KsCrawlOptions options;
    options.root = mDir / "loc";
    options.pathFlags = 15;
    options.indexInvisibleFlags = 2;
    options.readAheadThreads = GetParam();
    return options;
  }

  ScopedTempDir mDir;
  std::vector<std::vector<std::string>> mMade;
  Events mExpected;  // every item made, in the walk's order
};

TEST_P(CrawlWalkReadAheadTest, ReportsEveryItemInTheWalksOrder) {
  ASSERT_GT(mExpected.size(), 1000u);
  for (int run = 0; run < 3; ++run) {
    RecordingSink sink(mDir / "loc");
    EXPECT_TRUE(KsCrawlWalk(Location(), sink));
    EXPECT_EQ(sink.mEvents, mExpected) << "run " << run;
  }
}

TEST_P(CrawlWalkReadAheadTest, StopsAfterAsManyEntriesAsItWasLetThrough) {
  // Each entry here is reported, so k entries let through are the first k items.
  for (const size_t k : {size_t(0), size_t(1), size_t(17), size_t(300), mExpected.size() - 1}) {
    RecordingSink sink(mDir / "loc");
    size_t asked = 0;
    EXPECT_FALSE(KsCrawlWalk(Location(), sink, [&] { return ++asked > k; })) << k;
    EXPECT_EQ(sink.mEvents, Events(mExpected.begin(), mExpected.begin() + long(k))) << k;
  }
}

TEST_P(CrawlWalkReadAheadTest, ResumesAtAnyPointWithWhatFollowsIt) {
  const auto from = [&](const std::string& first) {
    const auto at = std::find(mExpected.begin(), mExpected.end(), first);
    EXPECT_NE(at, mExpected.end()) << first;
    return Events(at, mExpected.end());
  };
  const struct {
    const char* resumeAt;
    const char* first;  // the first item reported
  } cases[] = {
      {"a-c15/m-n/x.txt", "a-c15/m-n/x.txt"},
      {"a/m", "a/m"},
      {"a/m/zzz", "a/m-n"},  // gone: what follows the subtree of a/m
      {"a/b", "a/m"},        // gone: the first of a's own that follows it
      {"a/zz", "a-c"},       // gone, after all of a: the next top folder, though "-" < "/"
      {"a.b", "a.b"},
      {"a.b.b", "a.b.c"},  // gone: the next name
      {"b99/n", "b99/n"},
  };
  for (const auto& c : cases) {
    KsCrawlOptions options = Location();
    options.resumeAtPath = mDir / "loc/" + c.resumeAt;
    RecordingSink sink(mDir / "loc");
    EXPECT_TRUE(KsCrawlWalk(options, sink));
    EXPECT_EQ(sink.mEvents, from(c.first)) << c.resumeAt;
  }
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A sink that keeps the most descriptors open at any item.
class DescriptorSink : public RecordingSink {
 public:
  using RecordingSink::RecordingSink;
  void Item(const KsCrawlItem& item) override {
    RecordingSink::Item(item);
    mMostOpen = std::max(mMostOpen, OpenDescriptors());
  }
  int mMostOpen = 0;
};

TEST_P(CrawlWalkReadAheadTest, KeepsFewFoldersOpenAhead) {
  const int before = OpenDescriptors();
  DescriptorSink sink(mDir / "loc");
  EXPECT_TRUE(KsCrawlWalk(Location(), sink));
  EXPECT_EQ(sink.mEvents, mExpected);
  // The folders read ahead (each with its own descriptor) and those being walked are
  // bounded, whatever the size of the tree: here 180 folders hold subfolders. Besides
  // those, each worker holds the folder it reads and, while listing it, a copy; the walk
  // holds the folders it is in (three deep here), and the sink one to count them.
  const int threads = GetParam() < 0 ? kKsMaxReadAheadThreads : GetParam();
  EXPECT_LE(sink.mMostOpen, before + int(kKsMaxFoldersReadAhead) + 2 * threads + 8)
      << "before: " << before;
  EXPECT_EQ(OpenDescriptors(), before);
}

// A sink whose caller gives up (here: a failure it throws) ends the walk at once; the
// folders read ahead are let go, their descriptors with them.
TEST_P(CrawlWalkReadAheadTest, ASinkThatThrowsEndsTheWalkAndItsReadAhead) {
  class ThrowingSink : public RecordingSink {
   public:
    using RecordingSink::RecordingSink;
    void Item(const KsCrawlItem& item) override {
      if (mEvents.size() == 100) throw std::runtime_error("the connection has gone");
      RecordingSink::Item(item);
    }
  };
  const int before = OpenDescriptors();
  ThrowingSink sink(mDir / "loc");
  EXPECT_THROW(KsCrawlWalk(Location(), sink), std::runtime_error);
  EXPECT_EQ(sink.mEvents, Events(mExpected.begin(), mExpected.begin() + 100));
  EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Threads, CrawlWalkReadAheadTest, ::testing::Values(0, 1, 3, 8, -1),
                         ThreadsName);

}  // namespace
