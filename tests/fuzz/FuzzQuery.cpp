// libFuzzer target: the search-string parser on any bytes, read as the UTF-8 text of a
// search request's string. It never throws; what it gives is not checked.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = KsUTF8ToUTF16(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<Kestrun::SearchWord> words;
  std::vector<std::u16string> strings;
  bool parseError = false;
  Kestrun::ParseSearchString(text, words, strings, parseError);
  return 0;
}
