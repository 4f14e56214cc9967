// What the links to the indexer's helper programs (the crawler, the extractors) share: the
// bound of a launch's waits, the port a launched program hands over in its result file,
// the removal of the hand-over files and the number at the start of a version line.
//
// Threads: plain values and free functions, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/CDateTime.h"

// The time left of one bounded wait.
class KsLinkDeadline {
 public:
  explicit KsLinkDeadline(int64_t microseconds)
      : mEnd(CDateTime::MonotonicMicroseconds() + microseconds),
        mSeconds(int((microseconds + 999999) / 1000000)) {}
  double RemainingSeconds() const {
    return double(mEnd - CDateTime::MonotonicMicroseconds()) / 1e6;
  }
  // The whole bound in seconds, rounded up, for the log.
  int BoundSeconds() const { return mSeconds; }

 private:
  int64_t mEnd;
  int mSeconds;
};

// The port a launched program wrote into its result file: two bytes in this machine's
// order; 0 while the file holds fewer (a port read from a file caught half-written would be
// a wrong one). File failures are thrown.
uint16_t KsPortFromResultFile(const std::string& path);

// Removes a hand-over file, whatever the outcome of the launch it served; one that will not
// go is said on standard error (program names whose file it was). Nothing for an empty path.
void KsDeleteHandOverFile(const std::string& path, const char* program);

// The decimal digits at the start of text, 0 without any; a larger number than 32 bits hold
// gives INT32_MAX (too large a version is then still too large).
int32_t KsLeadingNumber(const std::string& text);
