// libFuzzer target: the vCard and the iCalendar readers on any bytes (the two share their
// line unfolding and property parsing, so one corpus serves both).
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadVCard, data, size, "fuzz.vcf");
  KsFuzzRead(KsReadICalendar, data, size, "fuzz.ics");
  return 0;
}
