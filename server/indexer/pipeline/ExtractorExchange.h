// The exchange of one Extract command with an extractor, and its recovery: sends the
// command, waits for the result within the command's time-out, and on a lost, silent or
// garbled extractor stops it, relaunches it and tries again, until a result comes, the file
// has made the extractor fail twice (it is then blacklisted), or the exchange gives up.
//
// The decisions are made against ExtractorExchangeLink, which the extractor thread
// implements over its connection and the process services (and a test from a script), so
// that every case of the recovery table can be played without real time passing. The log
// lines are written here.
//
// Threads: runs on the extractor thread that owns the link.
#pragma once

#include <cstdint>
#include <string>

#include "xml/XMLTreeHolder.h"

class CLogFile;

// What one exchange needs of the thread that owns the extractor.
class ExtractorExchangeLink {
 public:
  virtual ~ExtractorExchangeLink() = default;
  virtual bool HasConnection() = 0;
  // Sends the command document (uncompressed, 60 s); it stays the caller's.
  virtual void Send(mxml_node_t* document) = 0;
  // The first line of the answer, within seconds (at most 256 characters).
  virtual std::string ReadLine(uint32_t seconds) = 0;
  // The document that the header line announces (10 s).
  virtual XMLTree Receive(const std::string& headerLine) = 0;
  // Stops the extractor process and collects it; nothing without one. Never throws.
  virtual void StopExtractor() = 0;
  // Drops the connection and launches a new extractor; the connection is absent afterwards
  // when the launch failed. Throws what leaves the launch.
  virtual void Relaunch() = 0;
  // The indexer is stopping the thread: no more launches, nothing more posted.
  virtual bool Stopping() = 0;
  // Puts an element (kind 2000) on the indexer's action queue.
  virtual void Post(XMLTree element) = 0;
  virtual CLogFile* Log() = 0;
  virtual int32_t Number() = 0;
};

// What the thread remembers between exchanges: the extractor's announcement of its exit.
struct ExchangeState {
  bool willExit = false;  // cleared by every relaunch
  std::string willExitReason;
};

// How an exchange ended; with kResult the result document is the caller's.
enum class ExchangeEnd {
  kResult,
  kBlacklisted,   // "BlacklistFile" for the path has been posted
  kNoExtraction,  // no extractor to send to, or too many launches for one command
  kStopped,       // the indexer is stopping the thread
};

// Launches of an extractor within one command, after which the command is given up.
inline constexpr int kMaxLaunchesPerCommand = 5;
// Unexpected exits (and unreadable answers) of the extractor on one file that blacklist it.
inline constexpr int kQuitsToBlacklist = 2;

// Exchanges the "Extract" element extract (whose "Path" names the file) with the time-out
// in seconds. Throws the errors that are not network errors, and what leaves a launch
// (a "BlacklistFile" may have been posted before a relaunch that threw).
ExchangeEnd RunExtractorExchange(ExtractorExchangeLink& link, ExchangeState& state, XMLTree extract,
                                 uint32_t timeoutSeconds, XMLTree& result);
