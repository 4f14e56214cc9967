// What the fuzz targets of the document formats share: the small bounds every target reads
// with, and the run of one reader on one input that fails loudly (abort, so that libFuzzer
// keeps the input) when the reader breaks a promise of the formats' interface: more text
// than the bound, or a title or list field beyond its 16 Ki units. A KsFormatError is a
// reader's normal answer to a damaged file and ends the run quietly.
//
// Threads: libFuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/FormatDocument.h"

// Small enough that a run of thousands of inputs stays fast, large enough that the cuts at
// the bounds are reached by inputs of a few kilobytes that inflate or repeat.
inline KsExtractionLimits KsFuzzLimits() {
  KsExtractionLimits limits;
  limits.maxTextUnits = size_t(1) << 20;
  limits.maxInflatedBytes = uint64_t(16) << 20;
  limits.maxNesting = 256;
  limits.maxContainerDepth = 1;
  return limits;
}

[[noreturn]] inline void KsFuzzFail(const char* what, size_t size) {
  std::fprintf(stderr, "fuzz: %s (%zu)\n", what, size);
  std::abort();
}

// Reads data as the reader does, into a document with the fuzzing bounds, and checks what
// came out.
inline void KsFuzzRead(KsFormatReader reader, const uint8_t* data, size_t size,
                       const std::string& name) {
  KsExtractedDocument document(KsFuzzLimits());
  try {
    reader(std::string_view(reinterpret_cast<const char*>(data), size), name, document);
  } catch (const KsFormatError&) {
    // The text read so far stays and is checked as well.
  }
  constexpr size_t kMaxField = size_t(16) << 10;
  if (document.text.Size() > document.limits.maxTextUnits) {
    KsFuzzFail("text beyond its bound", document.text.Size());
  }
  if (document.title.size() > kMaxField) KsFuzzFail("title beyond 16 Ki", document.title.size());
  if (document.people.size() > kMaxField) {
    KsFuzzFail("people beyond 16 Ki", document.people.size());
  }
  if (document.keywords.size() > kMaxField) {
    KsFuzzFail("keywords beyond 16 Ki", document.keywords.size());
  }
  std::u16string text = document.text.Take();
  if (document.text.Size() != 0) KsFuzzFail("text left after Take", document.text.Size());
  (void)text;
}
