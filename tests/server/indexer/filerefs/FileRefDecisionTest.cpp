// The per-file decision as one table: the document found or not, what changed, the stored
// contents flag, extractable, the phase, the location's file types; with files of more than
// 2 GiB and dates after 2038 and before 1970, whose stored forms are read back through the
// record codec as the indexer reads them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

#include "foundation/DocDataRecord.h"
#include "indexer/pipeline/FileRefDecision.h"

namespace {

using file_ref::ContentsNote;
using file_ref::Decide;
using file_ref::Facts;
using file_ref::Outcome;

constexpr int64_t kJan2020 = 1577836800;
constexpr int64_t kJan2040 = 2209032000;  // past the 32-bit signed seconds of 2038
constexpr int64_t kBefore1970 = -86400;
constexpr int64_t kThreeGiBAndABit = (int64_t(3) << 30) + 12345;  // stored in whole MiB

// kSize: the stored size is a byte smaller, below 2 GiB, and a MiB smaller above (what the
// record can tell apart there); kSizeByte: a byte smaller whatever the size.
enum Change { kNone, kModified, kSize, kSizeByte, kAttributesOnly };

struct Row {
  const char* name;
  bool found;
  Change change;
  bool attributeDateCounts;
  bool storedContents;
  bool extractable;
  int32_t phase;
  bool fileTypesUnchanged;
  bool headIsLocationStep;
  Outcome expected;
  int64_t modified = kJan2020;
  int64_t size = 1000;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// The values a record written for the file (changed as the row says) decodes to.
Facts FactsOf(const Row& row) {
  Facts facts;
  facts.modified = row.modified;
  facts.attributesChanged = row.modified + 5;
  facts.size = row.size;
  facts.extractable = row.extractable;
  facts.found = row.found;
  facts.attributeDateCounts = row.attributeDateCounts;
  facts.phase = row.phase;
  facts.fileTypesUnchanged = row.fileTypesUnchanged;
  facts.headIsLocationStep = row.headIsLocationStep;
  if (row.found) {
    DocDataRecord::Fields stored;
    stored.path = "/data/A/file";
    stored.modificationDate = row.modified - (row.change == kModified ? 60 : 0);
    stored.attributeDate = facts.attributesChanged - (row.change == kAttributesOnly ? 60 : 0);
    stored.creationDate = stored.modificationDate;
    if (row.change == kSize) {
      stored.size = row.size - (row.size >= (int64_t(1) << 31) ? int64_t(1) << 20 : 1);
    } else {
      stored.size = row.size - (row.change == kSizeByte ? 1 : 0);
    }
    stored.contentFlag = row.storedContents;
    const DocDataRecord::Version version{3, 0};
    const std::string record = DocDataRecord::Encode(version, stored);
    const DocDataRecord::View view =
        DocDataRecord::Decode(version, record.data(), int64_t(record.size()));
    facts.storedModified = view.modificationDate;
    facts.storedAttributesChanged = view.attributeDate;
    facts.storedSize = view.size;
    facts.storedContents = view.contentFlag;
  }
  return facts;
}

Outcome NameOnly(bool raw, bool existed = false) {
  Outcome o;
  o.nameOnly = true;
  o.rawFile = raw;
  o.existed = existed;
  return o;
}
Outcome Extraction(bool existed) {
  Outcome o;
  o.extraction = true;
  o.existed = existed;
  o.rawFile = existed;
  return o;
}
Outcome ForContents() {
  Outcome o;
  o.countedForContentsPhase = true;
  return o;
}
Outcome NameOnlyForContents() {
  Outcome o = ForContents();
  o.nameOnly = true;
  return o;
}
Outcome Changed(Outcome o) {
  o.changed = true;
  return o;
}
Outcome DatesOnly() {
  Outcome o;
  o.datesOnly = true;
  o.changed = true;
  return o;
}
// Stored contents of a file no longer extractable: kept, or dropped for a name-only
// document that replaces the old one.
Outcome Contents(ContentsNote note) {
  Outcome o = note == ContentsNote::kDropped ? NameOnly(true, true) : Outcome{};
  o.contentsNote = note;
  return o;
}

class FileRefDecisionTest : public ::testing::TestWithParam<Row> {};

TEST_P(FileRefDecisionTest, Decides) {
  const Row& row = GetParam();
  EXPECT_EQ(Decide(FactsOf(row)), row.expected);
}

// found, change, attribute date counts, stored contents, extractable, phase, file types
// unchanged, head is a location step.
INSTANTIATE_TEST_SUITE_P(
    Table, FileRefDecisionTest,
    ::testing::Values(
        // A new file.
        Row{"new, not extractable", false, kNone, true, false, false, 0, true, true,
            NameOnly(true)},
        Row{"new, extractable, updates", false, kNone, true, false, true, 0, true, true,
            Extraction(false)},
        Row{"new, extractable, contents", false, kNone, true, false, true, 2, true, true,
            Extraction(false)},
        Row{"new, extractable, names", false, kNone, true, false, true, 1, true, true,
            NameOnlyForContents()},
        Row{"new, extractable, no step at the head", false, kNone, true, false, true, 0, true,
            false, Outcome{}},
        Row{"new, not extractable, no step at the head", false, kNone, true, false, false, 0, true,
            false, NameOnly(true)},
        // Unchanged, contents as they should be.
        Row{"unchanged with contents", true, kNone, true, true, true, 0, true, true, Outcome{}},
        Row{"unchanged name only", true, kNone, true, false, false, 0, true, true, Outcome{}},
        // The file changed.
        Row{"modified, extractable", true, kModified, true, true, true, 0, true, true,
            Changed(Extraction(true))},
        Row{"resized, extractable, contents phase", true, kSize, true, true, true, 2, true, true,
            Changed(Extraction(true))},
        Row{"modified, not extractable, no stored contents", true, kModified, true, false, false, 0,
            true, true, DatesOnly()},
        Row{"modified, not extractable, stored contents", true, kModified, true, true, false, 0,
            true, true, Changed(NameOnly(true, true))},
        Row{"modified, names phase", true, kModified, true, false, true, 1, true, true,
            Changed(ForContents())},
        Row{"modified, unknown phase", true, kModified, true, true, true, 7, true, true,
            Changed(Outcome{})},
        // The attribute date counts only from version 2.2 without the option.
        Row{"attributes changed, counted", true, kAttributesOnly, true, true, true, 0, true, true,
            Changed(Extraction(true))},
        Row{"attributes changed, not counted", true, kAttributesOnly, false, true, true, 0, true,
            true, Outcome{}},
        // Unchanged, but the contents flag is not what it should be.
        Row{"extractable again, no stored contents", true, kNone, true, false, true, 0, true, true,
            Extraction(true)},
        Row{"newly ignored, same file types: contents kept", true, kNone, true, true, false, 0,
            true, true, Contents(ContentsNote::kKept)},
        Row{"newly ignored, file types changed: contents dropped", true, kNone, true, true, false,
            2, false, true, Contents(ContentsNote::kDropped)},
        Row{"extractable again, names phase", true, kNone, true, false, true, 1, true, true,
            ForContents()},
        // Stored forms: unchanged files that a raw comparison would take for changed.
        Row{"more than 2 GiB, unchanged", true, kNone, true, true, true, 0, true, true, Outcome{},
            kJan2020, kThreeGiBAndABit},
        Row{"more than 2 GiB, resized", true, kSize, true, true, true, 0, true, true,
            Changed(Extraction(true)), kJan2020, kThreeGiBAndABit},
        // The record keeps whole MiB there: a byte more is not seen.
        Row{"more than 2 GiB, a byte more", true, kSizeByte, true, true, true, 0, true, true,
            Outcome{}, kJan2020, kThreeGiBAndABit},
        Row{"below 2 GiB, a byte more", true, kSizeByte, true, true, true, 0, true, true,
            Changed(Extraction(true))},
        Row{"dated 2040, unchanged", true, kNone, true, true, true, 0, true, true, Outcome{},
            kJan2040},
        Row{"dated 2040, modified", true, kModified, true, true, true, 0, true, true,
            Changed(Extraction(true)), kJan2040},
        Row{"dated before 1970, unchanged", true, kNone, true, true, true, 0, true, true, Outcome{},
            kBefore1970}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

}  // namespace
