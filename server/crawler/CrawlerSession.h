// CrawlerSession: the crawler process's side of its one connection with the indexer: the
// greeting, then commands in and results out until the connection ends. Each
// "StartCrawling" is queued and walked in turn (KsCrawlWalk); what the walk finds goes out
// in batches, several results to a "CrawlerResult" document, sent when a batch is full,
// when its first result has waited kBatchDelayMicroseconds, and always before
// "CrawlingPaused" and with "CrawlingDone". Every "StartCrawling" gets exactly one
// "CrawlingDone", also one refused as malformed and one aborted. docs/wire-format.md,
// "Crawler protocol", gives the order of replies.
//
// Threads: the caller's thread greets and then reads the connection (Serve); a crawl
// thread of the session walks and is the only one that writes to the connection after the
// greeting. They share the command queue and the pause and abort state under one CMutex,
// with a CSemaphore bound to it as the crawl thread's condition. When the connection ends
// the reader closes it (which ends a pending write at once) and wakes the crawl thread,
// which stops before the walk's next entry.
#pragma once

#include <cstdint>
#include <memory>

class CLogFile;
class CSSLConnection;

class KsCrawlerSession {
 public:
  // A batch is sent once it holds this many results...
  static constexpr int kBatchResults = 128;
  // ...or once its first result is this old (checked before each entry of the walk).
  static constexpr int64_t kBatchDelayMicroseconds = 150'000;

  // connection and log stay the caller's and must outlive the session; the log may be
  // closed (nothing is then logged).
  KsCrawlerSession(CSSLConnection& connection, CLogFile& log);
  ~KsCrawlerSession();
  KsCrawlerSession(const KsCrawlerSession&) = delete;
  KsCrawlerSession& operator=(const KsCrawlerSession&) = delete;

  // Reads the greeting line (trailing spaces ignored) within timeoutSeconds and answers
  // with the welcome line and the version in one write. False, logged, when the peer sent
  // anything else, nothing in time, or left; the connection is then closed.
  bool Greet(int timeoutSeconds);

  // Reads commands until the connection ends, crawling on the session's thread. Returns
  // true once that thread has ended, false when it has not within stopSeconds of the end
  // of the connection (a walk stuck in the file system): the caller then ends the process
  // without waiting for it.
  bool Serve(double stopSeconds);

  struct State;

 private:
  // Left to the process (never freed) when Serve gave up waiting for the crawl thread,
  // which still uses it.
  std::unique_ptr<State> mState;
  bool mThreadRunning = false;
};
