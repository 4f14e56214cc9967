// The crawler's parameters file: four lines, each ended by a line feed (the last one may
// lack it), checked strictly so that a file from another program, or a half-written one, is
// refused with the line at fault instead of being half used.
#include "crawler/CrawlerParams.h"

#include <vector>

#include "foundation/LaunchedProgram.h"
#include "runtime/FileServices.h"

namespace {

[[noreturn]] void Refuse(int32_t line, const std::string& why) {
  throw HierarchicalException(crawler_params_error::kClass, line, 0, 0,
                              "parameters file, line " + std::to_string(line) + ": " + why);
}

// A decimal number of at most max, digits only: no sign, no space.
bool ReadDecimal(const std::string& text, uint32_t max, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + uint64_t(c - '0');
  }
  if (number > max) return false;
  value = uint32_t(number);
  return true;
}

}  // namespace

KsCrawlerParams KsParseCrawlerParams(const std::string& text) {
  const std::vector<std::string> lines = KsSplitParameterLines(text);
  if (lines.size() < 4) Refuse(int32_t(lines.size()) + 1, "missing");
  if (lines.size() > 4) Refuse(crawler_params_error::kMoreLines, "more than four lines");

  KsCrawlerParams params;
  uint32_t number = 0;
  if (!ReadDecimal(lines[0], 65535, number)) {
    Refuse(1, "the port \"" + lines[0] + "\" is not a number from 0 to 65535");
  }
  params.port = uint16_t(number);
  params.indexName = lines[1];
  if (lines[2].empty()) Refuse(3, "the index path is empty");
  params.indexPath = lines[2];
  if (lines[3] != "0" && lines[3] != "1") {
    Refuse(4, "the daemon mode \"" + lines[3] + "\" is neither 0 nor 1");
  }
  params.daemonMode = lines[3] == "1";
  return params;
}

KsCrawlerParams KsReadCrawlerParams(const std::string& path) {
  return KsParseCrawlerParams(KsReadFile(path));
}
