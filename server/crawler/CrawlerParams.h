// CrawlerParams: what the indexer tells its crawler process at launch, through the
// four-line parameters file whose path is the program's first argument: the port to
// listen on (0: any free one), the index's name and path, and whether the server runs as
// a daemon. docs/wire-format.md, "Crawler protocol", gives the file.
//
// Threads: a plain record and a function, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/HierarchicalException.h"

namespace crawler_params_error {

// A file that does not have the four lines: what is the line at fault (1 to 4), or 5 for
// lines after the fourth; the name says what is wrong with it.
inline constexpr uint32_t kClass = KsClassCode("CrPa");
inline constexpr int32_t kMoreLines = 5;

}  // namespace crawler_params_error

struct KsCrawlerParams {
  uint16_t port = 0;  // 0: a port the system chooses
  std::string indexName;
  std::string indexPath;  // the index package, where the crawler's log goes
  bool daemonMode = false;

  bool operator==(const KsCrawlerParams&) const = default;
};

// Reads the file at path. A file that cannot be read passes the file services' "file"
// exception through; one that is not four well-formed lines throws crawler_params_error.
KsCrawlerParams KsReadCrawlerParams(const std::string& path);

// The same from the file's text.
KsCrawlerParams KsParseCrawlerParams(const std::string& text);
