// The helpers the crawler's and the extractors' links share.
#include "indexer/pipeline/ProgramLink.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

#include "runtime/FileServices.h"

uint16_t KsPortFromResultFile(const std::string& path) {
  const std::string bytes = KsReadFile(path);
  if (bytes.size() < 2) return 0;
  return std::bit_cast<uint16_t>(std::array<char, 2>{bytes[0], bytes[1]});
}

void KsDeleteHandOverFile(const std::string& path, const char* program) {
  if (path.empty()) return;
  try {
    KsDeleteFile(path);
  } catch (...) {
    // Nothing is left to do about a file that will not go: the folder is the user's own,
    // and the next launch uses new names.
    std::fprintf(stderr, "could not remove the %s hand-over file %s\n", program, path.c_str());
  }
}

int32_t KsLeadingNumber(const std::string& text) {
  int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = std::min<int64_t>(number * 10 + (c - '0'), INT32_MAX);
  }
  return int32_t(number);
}
