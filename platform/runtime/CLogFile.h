// CLogFile: a server log file.
//
// Threads: any thread may log, open, close or change the category at any time; each
// call's text is written with one write to the end of the file, so lines from different
// threads never interleave. Nothing is buffered: another process reading the log sees a
// line as soon as the call returns. The log owns its file; the caller owns the log.
//
// Size cap: before a write that would take the file past the cap, the log drops its
// oldest part. It keeps the newest lines that fit in half the cap (less if the new text
// needs more room), cut at a line boundary, and replaces the file atomically with them,
// so the file stays under the cap and keeps its recent history. A single text longer
// than the cap is cut to the cap. A cap of 0 means no cap.
//
// A log that is not open ignores every write. A write that fails (disk full, say) cannot
// be logged; it is reported once on standard error and the log carries on. When the old
// lines cannot be dropped (the folder is read-only, say), the log keeps appending past the
// cap until it is opened again rather than lose lines.
//
// Peer lines: what peers cause to be logged before they have logged in (their
// connections, greetings, refusals, malformed messages) goes through PeerTimedLog, which
// writes at most a few such lines a minute and counts the others, so that junk
// connections cannot push the log's history out. The count is written as one timed line
// "N more lines from unauthenticated peers were left out (at most L a minute are
// written)" before the next line of any kind once that minute is over, and at Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Which of a stream of lines are written: the first `limit` of each window, the others
// only counted. A window starts with the first line after the previous one has ended.
// Not thread-safe: its owner serialises the calls. Times are microseconds of a monotonic
// clock (CDateTime::MonotonicMicroseconds).
class LogLineLimiter {
 public:
  LogLineLimiter(int limit, int64_t windowMicroseconds)
      : mLimit(limit), mWindow(windowMicroseconds) {}
  // 0: every line is written.
  void SetLimit(int limit) { mLimit = limit; }
  int GetLimit() const { return mLimit; }
  // A line at now: true when it is to be written, false when it is only counted.
  bool Admit(int64_t now);
  // The number of lines left out in a window that has ended by now, handed out once; 0
  // while the window runs or when none were left out.
  int64_t TakeLeftOut(int64_t now);
  // The lines left out so far, whether or not their window has ended, handed out once.
  int64_t TakeAllLeftOut();

 private:
  int mLimit;
  int64_t mWindow;
  bool mStarted = false;
  int64_t mWindowStart = 0;
  int mAdmitted = 0;
  int64_t mLeftOut = 0;
};

class CLogFile {
 public:
  CLogFile();
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Opens path for appending (existing lines are kept), creating it with mode 0644 and its
  // parent folder when missing. An open log is closed first. Throws "file" on failure.
  void Open(const std::string& path, uint64_t capBytes);
  void Close();
  bool IsOpen() const;
  std::string GetPath() const;

  // The category word: which optional kinds of lines the program writes. The log itself
  // does not filter; callers test bits before they log.
  void SetCategory(uint32_t category) { mCategory.store(category, std::memory_order_relaxed); }
  uint32_t GetCategory() const { return mCategory.load(std::memory_order_relaxed); }

  // printf-style; the format carries its own "\n". TimedLog prefixes the text with the
  // local time and a space ("2026-12-21 20:10:59.123456 ").
  void TimedLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // TimedLog for a line that a peer who has not logged in caused (see Peer lines above).
  void PeerTimedLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Peer lines written a minute; 0 writes them all (tests that count such lines).
  static constexpr int kPeerLinesPerMinute = 20;
  void SetPeerLineLimit(int linesPerMinute);

  // The time stamp of TimedLog lines, without the trailing space ("2026-12-21 20:10:59",
  // ".123456" appended when asked).
  static std::string FormatCurrentTime(bool withMicroseconds);

 private:
  void Write(std::string text, bool peerLine = false);
  void WriteLocked(std::string text);
  void WriteLeftOutCountLocked(int64_t count);
  void TrimLocked(size_t incoming);
  void FollowReplacedFileLocked();
  void ReportFailureLocked(const std::string& what);

  mutable std::mutex mMutex;
  int mFd = -1;  // guarded by mMutex, as are the fields below
  std::string mPath;
  uint64_t mCap = 0;
  uint64_t mSize = 0;
  bool mFailureReported = false;
  bool mTrimFailed = false;
  LogLineLimiter mPeerLines{kPeerLinesPerMinute, 60'000'000};
  std::atomic<uint32_t> mCategory{0};
};
