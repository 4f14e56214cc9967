// libFuzzer target: the bounded zip reader and the XML of its members, through the three
// readers of zipped documents (OpenDocument, Office Open XML, EPUB): each opens the archive
// and reads the members it knows, so one corpus of small archives serves all three.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>

#include "FuzzDocument.h"
#include "formats/FormatContainerReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzRead(KsReadODF, data, size, "fuzz.odt");
  KsFuzzRead(KsReadOOXML, data, size, "fuzz.docx");
  KsFuzzRead(KsReadEPUB, data, size, "fuzz.epub");
  return 0;
}
