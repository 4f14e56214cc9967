// LoginBackoff: the record of failed logins per (peer host, user name) and the delay they
// earn, shared by the daemon's administrator logins and the indexer's query logins, so
// that guessing a password is as slow on one port as on the other.
//
// The rule: the first ten failures of a pair cost nothing; the tenth and eleventh start a
// delay of 15 s, each further failure doubles it, up to 24 h. While a pair's delay runs its
// logins are refused without being checked (and without counting). A success clears the
// pair's record. At most kMaxRecords pairs are kept: beyond that the oldest record whose
// delay is not running is dropped first, and only when every record is in its delay does
// the oldest of all go. A user name is kept only as its first kMaxRecordedUserName bytes,
// so that a peer cannot grow the records (or the log) through it.
//
// Threads: no lock of its own; the owner serialises every call (the daemon under its
// Starter mutex, the indexer on its indexer thread). Times are seconds of the owner's
// clock, passed in so that tests can control them. A reference returned by FindOrAdd stays
// valid until the next FindOrAdd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LoginBackoff {
 public:
  struct Attempt {
    std::string host;
    std::string user;
    int32_t failures = 0;     // failed logins since the last success
    int64_t lastFailure = 0;  // seconds of the owner's clock
    int32_t delay = 0;        // seconds; 0: none
  };

  static constexpr size_t kMaxRecords = 1024;
  static constexpr size_t kMaxRecordedUserName = 256;
  static constexpr int32_t kFailuresBeforeDelay = 10;
  static constexpr int32_t kFirstDelaySeconds = 15;
  // Doubling without a bound would overflow and end the back-off altogether.
  static constexpr int32_t kLongestDelaySeconds = 24 * 3600;

  // The part of a peer-chosen user name that is recorded and logged.
  static std::string RecordedUser(const std::string& user);
  // The record of (host, RecordedUser(user)), added when there is none.
  Attempt& FindOrAdd(const std::string& host, const std::string& user, int64_t now);
  static bool DelayRunning(const Attempt& record, int64_t now);
  static void NoteSuccess(Attempt& record);
  static void NoteFailure(Attempt& record, int64_t now);

  const std::vector<Attempt>& Records() const { return mRecords; }

  // Text from the network made safe for a log line: control bytes, DEL, the backslash and
  // the double quote become \xHH, so that it can neither forge nor break a line and reads
  // back unambiguously.
  static std::string EscapeForLog(const std::string& text);

 private:
  std::vector<Attempt> mRecords;  // oldest first
};
