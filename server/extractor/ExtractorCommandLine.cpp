// The extractor's arguments, parameters file and test hooks, checked strictly so that a file
// from another program is refused with the line at fault instead of being half used.
#include "extractor/ExtractorCommandLine.h"

#include <algorithm>
#include <charconv>

#include "foundation/LaunchedProgram.h"

namespace {

// Does not return, so the parsers go on after a failed check without an else.
[[noreturn]] void Refuse(int32_t what, const std::string& why) {
  throw HierarchicalException(extractor_params_error::kClass, what, 0, 0, why);
}

// A decimal number from 1 to INT32_MAX, digits only.
bool ReadNumber(const std::string& text, int32_t& value) {
  // The digit check comes first because from_chars would take a leading minus sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large, such as 2147483648, comes back as an error from from_chars. "0" converts
  // but fails the last test, so value may have been written even when the result is false.
  return error == std::errc() && end == text.data() + text.size() && value >= 1;
}

}  // namespace

KsExtractorParams KsParseExtractorParams(const std::string& text) {
  const std::vector<std::string> lines = KsSplitParameterLines(text);
  if (lines.size() < 3) {
    const int32_t line = int32_t(lines.size()) + 1;
    Refuse(line, "parameters file, line " + std::to_string(line) + ": missing");
  }
  if (lines.size() > 3) {
    Refuse(extractor_params_error::kMoreLines, "parameters file: more than three lines");
  }
  KsExtractorParams params;
  if (lines[0].empty()) Refuse(1, "parameters file, line 1: the index path is empty");
  params.indexPath = lines[0];
  if (!ReadNumber(lines[1], params.number)) {
    Refuse(2, "parameters file, line 2: the extractor number \"" + lines[1] +
                  "\" is not a number from 1");
  }
  // Compared as text, so "01" or "true" is refused too.
  if (lines[2] != "0" && lines[2] != "1") {
    Refuse(3, "parameters file, line 3: the daemon mode \"" + lines[2] + "\" is neither 0 nor 1");
  }
  params.daemonMode = lines[2] == "1";
  return params;
}

KsExtractorArguments KsParseExtractorArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) Refuse(extractor_params_error::kArguments, "three arguments");
  KsExtractorArguments parsed{arguments[0], arguments[1], 0};
  if (!ReadNumber(arguments[2], parsed.number)) {
    Refuse(extractor_params_error::kArguments,
           "the extractor number \"" + arguments[2] + "\" is not a number from 1");
  }
  return parsed;
}

KsExtractorTestHooks KsParseExtractorTestHooks(const std::string& text) {
  KsExtractorTestHooks hooks;
  size_t start = 0;
  // With <= an empty text or a trailing comma yields one last empty word, which matches no hook.
  // After the last word start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    int32_t value = 0;
    if (word == "hang") {
      hooks.hang = true;
    } else if (word == "bad-alloc") {
      hooks.badAlloc = true;
    } else if (word == "crash") {
      // rfind from position 0 is a prefix test, and 6 is the length of "limit=" as of "files=". A
      // number that ReadNumber rejects leaves the hook as it was.
      hooks.crash = true;
    } else if (word.rfind("limit=", 0) == 0 && ReadNumber(word.substr(6), value)) {
      hooks.limitSeconds = value;
    } else if (word.rfind("files=", 0) == 0 && ReadNumber(word.substr(6), value)) {
      hooks.maxFiles = value;
    }
    start = end + 1;
  }
  return hooks;
}

int32_t KsExtractorTimeLimitSeconds(uint64_t size) {
  const double megabytes = double(size) / 1000.0 / 1000.0;
  // Capped while still a double, so that a huge size cannot overflow the conversion to int32_t
  // below.
  const double seconds = std::min(60.0 * megabytes, 300.0);
  // The 10 s come off after the clamp, so results run from 20 to 290: 100,000 bytes give 6, raised
  // to 30, then 20; 1,000,000 bytes give 60, then 50.
  return std::clamp(int32_t(seconds), 30, 300) - 10;
}
