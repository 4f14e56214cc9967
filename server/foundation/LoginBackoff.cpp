#include "foundation/LoginBackoff.h"

#include <algorithm>
#include <string>

#include "base/Text.h"

std::string LoginBackoff::RecordedUser(const std::string& user) {
  return user.substr(0, kMaxRecordedUserName);
}

LoginBackoff::Attempt& LoginBackoff::FindOrAdd(const std::string& host, const std::string& user,
                                               int64_t now) {
  const std::string recorded = RecordedUser(user);
  for (Attempt& record : mRecords) {
    if (record.host == host && record.user == recorded) return record;
  }
  if (mRecords.size() >= kMaxRecords) {
    // Dropping a record hands its pair a fresh allowance. Records in their delay go last;
    // of the others the one with the fewest failures goes (the oldest among equals), so a
    // peer that floods the table with made-up user names pushes out its own throw-away
    // records long before the record of the user it is guessing for.
    auto victim = mRecords.end();
    for (auto it = mRecords.begin(); it != mRecords.end(); ++it) {
      if (DelayRunning(*it, now)) continue;
      if (victim == mRecords.end() || it->failures < victim->failures) victim = it;
    }
    if (victim == mRecords.end()) victim = mRecords.begin();
    mRecords.erase(victim);
  }
  Attempt added;
  added.host = host;
  added.user = recorded;
  mRecords.push_back(std::move(added));
  return mRecords.back();
}

bool LoginBackoff::DelayRunning(const Attempt& record, int64_t now) {
  return record.delay > 0 && now < record.lastFailure + record.delay;
}

void LoginBackoff::NoteSuccess(Attempt& record) {
  record.failures = 0;
  record.lastFailure = 0;
  record.delay = 0;
}

void LoginBackoff::NoteFailure(Attempt& record, int64_t now) {
  if (record.failures < INT32_MAX) ++record.failures;
  record.lastFailure = now;
  if (record.failures < kFailuresBeforeDelay) {
    record.delay = 0;
  } else if (record.failures < kFailuresBeforeDelay + 2) {
    record.delay = kFirstDelaySeconds;
  } else {
    record.delay = record.delay >= kLongestDelaySeconds / 2
                       ? kLongestDelaySeconds
                       : std::max(record.delay, kFirstDelaySeconds / 2) * 2;
  }
}

std::string LoginBackoff::EscapeForLog(const std::string& text) {
  return KsLogSafe(text, {.alsoEscaped = "\\\""});
}
