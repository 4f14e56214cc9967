/*
 * These tests fix the exact wording that error codes turn into: the title and message of a failed
 * launch, the question about a damaged index, the reasons for a disconnection and the report of an
 * internal error. They compare whole strings, so a change of wording in the texts has to be made
 * here as well.
 */
#include <gtest/gtest.h>

#include "app/AppTexts.h"
#include "base/HierarchicalException.h"

namespace {

// One launch failure with what is expected of it. Only the first line of the message is given,
// since the loop checks the closing advice for every case.
struct LaunchCase {
  int32_t error;
  int32_t reason;
  const char* title;
  const char* firstLine;
  bool damaged;
};

// Error 101 is the one whose message depends on the reason: 3 and 6 have lines of their own, while
// 5 falls back to the general advice. The unknown 4242 shows that the number then appears in the
// title.
TEST(AppTexts, LaunchFailuresGiveTheirTitleAndFirstLine) {
  const char* another = "Make sure Kestrun is not already running on another user’s account.";
  const LaunchCase cases[] = {
      {100, 0, "The indexer could not be launched (unavailable port)", another, false},
      {101, 3, "The indexer could not be launched (connection failed)",
       "The connection can’t be established", false},
      {101, 6, "The indexer could not be launched (connection failed)",
       "The process has disconnected.", false},
      {101, 5, "The indexer could not be launched (connection failed)", another, false},
      {102, 0, "The indexer could not be launched (can’t launch process)",
       "The application seems broken. Please reinstall it.", false},
      {1017, 0, "The indexer could not be launched (the index file is not accessible)",
       "If Kestrun has just exited, the previous indexer may still be busy (or maybe another "
       "copy of Kestrun is already launched).",
       false},
      {2005, 0, "The indexer could not be launched (the crawler can’t be launched)", another,
       false},
      {4242, 0, "The indexer could not be launched (error 4242)",
       "Tip: you can start Kestrun Search Admin with --first-aid for troubleshooting", false},
  };
  for (const LaunchCase& c : cases) {
    const LaunchFailure failure = LaunchFailureTexts(c.error, c.reason);
    EXPECT_EQ(failure.title, c.title) << c.error;
    EXPECT_EQ(failure.message.section('\n', 0, 0), c.firstLine) << c.error << "/" << c.reason;
    // Everything after the first line break must be the advice alone, so an extra line in the
    // message would fail here.
    EXPECT_EQ(failure.message.section('\n', 1),
              "You may consider rebooting your computer if the problem persists.");
    EXPECT_EQ(failure.damaged, c.damaged);
  }
}

TEST(AppTexts, DamagedIndexAsksForARebuild) {
  struct Case {
    int32_t error;
    const char* message;
  };
  // 1006 and 1007 are explained in words, while 1008 and 1010 show their number.
  const Case cases[] = {
      {1006, "The index appears corrupt (unexpected file format). Do you want to rebuild it?"},
      {1007,
       "The index appears corrupt (the file seems to have been created by a newer application "
       "version). Do you want to rebuild it?"},
      {1008, "The index appears corrupt (error 1008). Do you want to rebuild it?"},
      {1010, "The index appears corrupt (error 1010). Do you want to rebuild it?"},
  };
  for (const Case& c : cases) {
    const LaunchFailure failure = LaunchFailureTexts(c.error, 0);
    EXPECT_TRUE(failure.damaged) << c.error;
    EXPECT_EQ(failure.title, "An error occurred when opening the index.");
    EXPECT_EQ(failure.message, c.message);
  }
  // 1011 lies just past the last damaged code tested and must not offer a rebuild.
  EXPECT_FALSE(LaunchFailureTexts(1011, 0).damaged);
}

TEST(AppTexts, ReasonsAndIndexErrors) {
  for (int32_t reason : {2, 3, 4, 17, 18, 19, 20, 21})
    EXPECT_FALSE(DisconnectReasonText(reason).isEmpty()) << reason;
  // isNull is stricter than isEmpty: an unknown reason must give a null string. Reason 6 is among
  // them, although the launch message for 101 with reason 6 has its own line.
  for (int32_t reason : {0, 1, 5, 6, 7, 8, 9, 10, 22})
    EXPECT_TRUE(DisconnectReasonText(reason).isNull()) << reason;
  // The same words as the launch message for 1008, but without the question about rebuilding.
  EXPECT_EQ(IndexStartErrorDetails(1008), "The index appears corrupt (error 1008).");
  EXPECT_EQ(IndexStartErrorDetails(1017), "File permissions error.");
  EXPECT_EQ(IndexStartErrorDetails(2006), "The index location is not found.");
  EXPECT_EQ(IndexStartErrorDetails(77),
            "Kestrun error 77\nYou may consider rebooting your computer if the problem persists.");
}

TEST(AppTexts, InternalErrorNamesTheMethodThenEachLevelInOrder) {
  // The exception's own values form the first level, and each AddLevel is printed after it in the
  // order added. The last level has no name, so its line ends in "name=", and its error -1 keeps
  // its sign.
  HierarchicalException failure(KsClassCode("NetC"), 5, 3, 98, "connect");
  failure.AddLevel(KsClassCode("KSCE"), 1, 2, 0, "engine");
  failure.AddLevel(KsClassCode("uknw"), 100, 100, -1);
  EXPECT_EQ(InternalErrorText("[SearchCenterController delayedIdle:]", failure),
            "### HIERARCHICAL EXCEPTION CAUGHT in [SearchCenterController delayedIdle:] ###\n"
            "    class=NetC, what=5, when=3, err=98, name=connect\n"
            "    class=KSCE, what=1, when=2, err=0, name=engine\n"
            "    class=uknw, what=100, when=100, err=-1, name=\n");
}

}  // namespace
