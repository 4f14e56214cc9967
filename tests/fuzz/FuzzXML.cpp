// libFuzzer target: the XML reader of the text family on any bytes.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadXML, data, size, "fuzz.xml");
  return 0;
}
