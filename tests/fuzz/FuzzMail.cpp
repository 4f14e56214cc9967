// libFuzzer target: the mail reader and the mbox reader on any bytes (an mbox is messages
// after "From " lines, so one corpus serves both).
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatContainerReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadMail, data, size, "fuzz.eml");
  KsFuzzRead(KsReadMbox, data, size, "fuzz.mbox");
  return 0;
}
