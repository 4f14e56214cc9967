// libFuzzer target: the document-data record codec on any bytes, as an index file hands a
// record to the indexer. The first byte picks the index version; the rest is the record.
// A decoded record, encoded again, must decode to the same fields; swapping the byte order
// twice must give the record back; a record compares equal to itself.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/DocDataRecord.h"

namespace {

constexpr DocDataRecord::Version kVersions[] = {{1, 0}, {1, 2}, {2, 0}, {2, 2},
                                                {2, 3}, {2, 4}, {3, 0}};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

bool SameFields(const DocDataRecord::View& a, const DocDataRecord::View& b) {
  return a.path == b.path && a.title == b.title && a.author == b.author &&
         a.modificationDate == b.modificationDate && a.creationDate == b.creationDate &&
         a.attributeDate == b.attributeDate && a.fourthDate == b.fourthDate && a.size == b.size &&
         a.itemType == b.itemType && a.contentFlag == b.contentFlag && a.visible == b.visible &&
         a.language == b.language && a.tags == b.tags && a.label == b.label &&
         a.displayName == b.displayName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const DocDataRecord::Version version = kVersions[data[0] % std::size(kVersions)];
  // A copy of exactly the record's bytes, so that AddressSanitizer sees any read past them.
  std::string record(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto length = int64_t(record.size());

  const DocDataRecord::View view = DocDataRecord::Decode(version, record.data(), length);
  const std::string encoded = DocDataRecord::Encode(version, view);
  const DocDataRecord::View again =
      DocDataRecord::Decode(version, encoded.data(), int64_t(encoded.size()));
  if (!SameFields(view, again)) Fail("an encoded record decodes to other fields");

  if (DocDataRecord::Compare(version, record.data(), length, record.data(), length, false) != 0) {
    Fail("a record does not compare equal to itself");
  }
  (void)DocDataRecord::Compare(version, record.data(), length, encoded.data(),
                               int64_t(encoded.size()), true);

  std::string swapped = record;
  DocDataRecord::Swap(version, swapped.data(), length);
  (void)DocDataRecord::Decode(version, swapped.data(), length);
  DocDataRecord::Swap(version, swapped.data(), length);
  if (swapped != record) Fail("swapping twice changed the record");
  return 0;
}
