// libFuzzer target: the gzip reader on any bytes; the inflated file is read as the format
// its name and first bytes choose, as in the extractor, so a seed of gzipped text, HTML or
// man page reaches those readers from inside the stream.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatContainerReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadGzip, data, size, "fuzz.gz");
  return 0;
}
