// The shared back-off after failed logins: the delay each failure earns, the bound on the
// records and on the user names they keep, and the escaping of logged names.
#include <gtest/gtest.h>

#include <string>

#include "foundation/LoginBackoff.h"

namespace {

TEST(LoginBackoffTest, FailuresEarnADoublingDelayThatASuccessClears) {
  struct Step {
    int64_t advance;     // seconds the clock moves before the attempt
    bool delayedBefore;  // the delay runs when the attempt comes
    bool success;        // what the attempt does when it is checked
    int32_t failures;    // afterwards
    int32_t delay;       // afterwards
  };
  const Step steps[] = {
      {0, false, false, 1, 0},    {0, false, false, 2, 0},
      {0, false, false, 3, 0},    {0, false, false, 4, 0},
      {0, false, false, 5, 0},    {0, false, false, 6, 0},
      {0, false, false, 7, 0},    {0, false, false, 8, 0},
      {0, false, false, 9, 0},    {0, false, false, 10, 15},  // the tenth failure starts the delay
      {14, true, false, 10, 15},   // within it nothing is checked or counted
      {1, false, false, 11, 15},   // the eleventh keeps 15 s
      {15, false, false, 12, 30},  // then it doubles
      {29, true, true, 12, 30},   {1, false, false, 13, 60},
      {60, false, true, 0, 0},  // a success clears everything
      {0, false, false, 1, 0},
  };
  LoginBackoff backoff;
  int64_t now = 5000;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    now += step.advance;
    LoginBackoff::Attempt& record = backoff.FindOrAdd("10.0.0.2", "alice", now);
    EXPECT_EQ(LoginBackoff::DelayRunning(record, now), step.delayedBefore);
    if (!step.delayedBefore) {
      if (step.success) {
        LoginBackoff::NoteSuccess(record);
      } else {
        LoginBackoff::NoteFailure(record, now);
      }
    }
    EXPECT_EQ(record.failures, step.failures);
    EXPECT_EQ(record.delay, step.delay);
  }
  EXPECT_EQ(backoff.Records().size(), 1u);
}

TEST(LoginBackoffTest, TheDelayStopsGrowingAtOneDay) {
  LoginBackoff backoff;
  int64_t now = 0;
  int32_t previous = 0;
  for (int i = 0; i < 40; ++i) {
    LoginBackoff::Attempt& record = backoff.FindOrAdd("h", "u", now);
    LoginBackoff::NoteFailure(record, now);
    EXPECT_GE(record.delay, previous) << "after failure " << i + 1;
    EXPECT_LE(record.delay, LoginBackoff::kLongestDelaySeconds);
    previous = record.delay;
    now += record.delay;
  }
  EXPECT_EQ(previous, LoginBackoff::kLongestDelaySeconds);
}

TEST(LoginBackoffTest, PairsAreKeptApartAndUserNamesCut) {
  LoginBackoff backoff;
  LoginBackoff::Attempt& first = backoff.FindOrAdd("10.0.0.2", "alice", 0);
  for (int i = 0; i < 10; ++i) LoginBackoff::NoteFailure(first, 0);
  EXPECT_TRUE(LoginBackoff::DelayRunning(backoff.FindOrAdd("10.0.0.2", "alice", 1), 1));
  EXPECT_FALSE(LoginBackoff::DelayRunning(backoff.FindOrAdd("10.0.0.3", "alice", 1), 1));
  EXPECT_FALSE(LoginBackoff::DelayRunning(backoff.FindOrAdd("10.0.0.2", "bob", 1), 1));

  const std::string huge(100000, 'n');
  LoginBackoff::Attempt& cut = backoff.FindOrAdd("h", huge, 0);
  EXPECT_EQ(cut.user.size(), LoginBackoff::kMaxRecordedUserName);
  // Names that differ only beyond the kept prefix share one record.
  EXPECT_EQ(&backoff.FindOrAdd("h", huge + "x", 0), &backoff.Records().back());
  EXPECT_EQ(backoff.Records().size(), 4u);
}

TEST(LoginBackoffTest, RecordsStayBoundedAndRunningDelaysSurviveAFlood) {
  LoginBackoff backoff;
  const int64_t now = 100;
  LoginBackoff::Attempt& target = backoff.FindOrAdd("h", "target", now);
  for (int i = 0; i < 10; ++i) LoginBackoff::NoteFailure(target, now);
  for (size_t i = 0; i < LoginBackoff::kMaxRecords + 10; ++i) {
    LoginBackoff::NoteFailure(backoff.FindOrAdd("h", "flood " + std::to_string(i), now), now);
    ASSERT_LE(backoff.Records().size(), LoginBackoff::kMaxRecords);
  }
  EXPECT_TRUE(LoginBackoff::DelayRunning(backoff.FindOrAdd("h", "target", now), now))
      << "the record in its delay was dropped";
  bool oldestIdleKept = false;
  for (const LoginBackoff::Attempt& record : backoff.Records()) {
    if (record.user == "flood 0") oldestIdleKept = true;
  }
  EXPECT_FALSE(oldestIdleKept);
}

TEST(LoginBackoffTest, AFloodOfMadeUpNamesCannotWipeTheRecordBeingGuessedFor) {
  // Nine guesses, one short of the delay, then the table flooded with throw-away names
  // (each failing once): the guessed-for record must keep its count.
  LoginBackoff backoff;
  const int64_t now = 100;
  LoginBackoff::Attempt& target = backoff.FindOrAdd("h", "admin", now);
  for (int i = 0; i < 9; ++i) LoginBackoff::NoteFailure(target, now);
  for (size_t i = 0; i < 3 * LoginBackoff::kMaxRecords; ++i) {
    LoginBackoff::NoteFailure(backoff.FindOrAdd("h", "junk " + std::to_string(i), now), now);
  }
  LoginBackoff::Attempt& again = backoff.FindOrAdd("h", "admin", now);
  EXPECT_EQ(again.failures, 9);
  LoginBackoff::NoteFailure(again, now);
  EXPECT_TRUE(LoginBackoff::DelayRunning(again, now)) << "the tenth failure delays";
}

TEST(LoginBackoffTest, WhenEveryRecordIsDelayedTheOldestGoes) {
  LoginBackoff backoff;
  for (size_t i = 0; i < LoginBackoff::kMaxRecords; ++i) {
    LoginBackoff::Attempt& record = backoff.FindOrAdd("h", std::to_string(i), 0);
    for (int f = 0; f < 10; ++f) LoginBackoff::NoteFailure(record, 0);
  }
  backoff.FindOrAdd("h", "newcomer", 1);
  ASSERT_EQ(backoff.Records().size(), LoginBackoff::kMaxRecords);
  EXPECT_EQ(backoff.Records().front().user, "1");
  EXPECT_EQ(backoff.Records().back().user, "newcomer");
}

TEST(LoginBackoffTest, LoggedTextCannotForgeOrBreakALine) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"a\nb", "a\\x0Ab"},
      {"quote\"", "quote\\x22"},
      {"back\\slash", "back\\x5Cslash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7F", "del\\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 stays readable
  };
  for (const Case& c : cases) EXPECT_EQ(LoginBackoff::EscapeForLog(c.text), c.logged);
}

}  // namespace
