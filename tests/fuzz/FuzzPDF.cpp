// libFuzzer target: the PDF reader (poppler) on any bytes.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatContainerReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadPDF, data, size, "fuzz.pdf");
  return 0;
}
