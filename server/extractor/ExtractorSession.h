// ExtractorSession: the extractor process's side of its one connection with the indexer:
// the greeting, then one "ExtractorCommand" at a time, each answered by exactly one
// "ExtractorResult" holding one "FileContent" whose Path is the command's, whatever the
// file (missing, unreadable, not regular, empty, of no known format, damaged, too slow):
// an indexer whose command got no answer would wait for it forever. A command without a
// usable Path is answered too, with an empty Path. The text goes into a shared-memory
// segment (runtime/SharedMemory.h) named in the answer; the indexer removes it.
//
// Threads: the caller's thread greets, then only reads commands (Serve), so that the end of
// the connection is seen at once even while a file is being worked on; an answer thread of
// the session takes the commands in turn from a pipe, runs each file on a worker thread
// (ExtractorWork.h), waits for it within the file's time limit and is the only writer of
// the connection after the greeting. After a result that announced ExtractorWillExit the
// answer thread closes the connection, which ends the reader.
#pragma once

#include <cstdint>
#include <memory>

#include "extractor/ExtractorCommandLine.h"

class CLogFile;
class CSSLConnection;

class KsExtractorSession {
 public:
  // connection and both logs stay the caller's and must outlive the session; a log may be
  // closed. The texts' segments are made for the process reader (the indexer that launched
  // this extractor) and carry number in their names.
  KsExtractorSession(CSSLConnection& connection, CLogFile& log, CLogFile& filesLog, int32_t reader,
                     int32_t number, const KsExtractorTestHooks& hooks);
  ~KsExtractorSession();
  KsExtractorSession(const KsExtractorSession&) = delete;
  KsExtractorSession& operator=(const KsExtractorSession&) = delete;

  // Reads the greeting line (trailing spaces ignored) within timeoutSeconds and answers
  // with the welcome line and the version in one write. False, logged, otherwise; the
  // connection is then closed.
  bool Greet(int timeoutSeconds);

  // Serves until the connection ends or an answer announced the extractor's exit. True
  // once the answer thread has ended and no worker runs; false when one of them is still
  // busy (a parse past its time limit, or stopSeconds after the end of the connection):
  // the caller then ends the process without waiting.
  bool Serve(double stopSeconds);

  struct State;

 private:
  // Left to the process (never freed) when Serve returned false.
  std::unique_ptr<State> mState;
  bool mThreadsRunning = false;
};
