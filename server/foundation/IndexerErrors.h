// The indexer's error class ("Indx") and its numbers, for the indexer that throws them and
// the daemon that reads them: the daemon answers a failed launch with 2000 + what of the
// first "Indx" level of the indexer's reported chain, so a number here, once given, keeps
// its meaning for clients (docs/wire-format.md, "Start-up errors of the indexer"; 7 is not
// raised). 3, 4 and 5 come from the crawler link, never from the start-up.
#pragma once

#include <cstdint>

#include "base/HierarchicalException.h"

namespace indexer_error {

inline constexpr uint32_t kClass = KsClassCode("Indx");

enum What : int32_t {
  kIndexAlreadyOpen = 1,
  kNoIndexOpen = 2,
  kCrawlerGreetingRefused = 3,   // the crawler's answer line is not the expected one
  kCrawlerVersionTooNew = 4,     // its major protocol version is above ours
  kCrawlerExitedBeforeLink = 5,  // the launched crawler ended before the link was up
  kIndexFolderMissing = 6,
  kParametersSecretUnreadable = 8,
  kIndexAlreadyRunning = 9,
};

enum When : int32_t {
  kStart = 1,  // the start-up of the process, opening the index among it
  kClose = 2,
  kCrawlerLink = 3,  // launching, connecting to and greeting the crawler
};

}  // namespace indexer_error
