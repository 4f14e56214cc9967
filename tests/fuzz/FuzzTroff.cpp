// libFuzzer target: the Troff reader of the text family on any bytes.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadTroff, data, size, "fuzz.1");
  return 0;
}
