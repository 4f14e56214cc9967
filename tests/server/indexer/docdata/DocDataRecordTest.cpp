// The document-data record codec: size codes and dates as stored, the layout of every
// index version, records cut short (fallbacks, and no read beyond the length: every
// decoded record lies in a buffer of exactly its length, so AddressSanitizer sees any
// over-read), the display-name rule, path order in both modes, byte-order conversion,
// and a seeded fuzz loop over random and cut records.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/DocDataRecord.h"

using DocDataRecord::Fields;
using DocDataRecord::Version;
using DocDataRecord::View;

namespace {

// 2 to the power 31 plays two parts here: it is the first size that no longer goes into a record
// as plain bytes, and the first date a signed 32-bit count of seconds could not hold.
constexpr int64_t k2G = int64_t(1) << 31;
constexpr int64_t kMiB = int64_t(1) << 20;
// The top bit of a size code says that the other 31 bits count MiB, so the largest code 0xFFFFFFFF
// stands for 2^31 - 1 MiB, that is 2^51 - 2^20 bytes.
constexpr int64_t kLargestStoredSize = (k2G - 1) << 20;
constexpr int64_t kLargestDate = 0xFFFFFFFFll;

// A copy of the first length bytes of a record in a heap block of exactly that length.
class ExactBuffer {
 public:
  ExactBuffer(const std::string& bytes, size_t length)
      : mData(new char[length == 0 ? 1 : length]), mLength(length) {
    // The copy stops at the shorter of the two lengths, so it cannot read past the source string.
    // The callers below pass a length of at most bytes.size(), which leaves no byte of the block
    // unset.
    std::memcpy(mData.get(), bytes.data(), std::min(length, bytes.size()));
  }
  ExactBuffer(const std::string& bytes) : ExactBuffer(bytes, bytes.size()) {}
  char* data() { return mData.get(); }
  int64_t length() const { return int64_t(mLength); }
  std::string str() const { return std::string(mData.get(), mLength); }

 private:
  std::unique_ptr<char[]> mData;
  size_t mLength;
};

// The texts of the returned view point into the buffer handed back through keep, so keep has to
// live as long as the view is read.
View DecodeExact(const Version& version, const std::string& bytes, size_t length,
                 std::unique_ptr<ExactBuffer>& keep) {
  // Assigning keep frees the buffer of an earlier call, and views decoded from that one must not
  // be used after this line.
  keep = std::make_unique<ExactBuffer>(bytes, length);
  return DocDataRecord::Decode(version, keep->data(), keep->length());
}

// Copies the integer in the byte order of the machine, which is how the expected records below
// have it; reversed order comes up only in the Swap tests.
std::string U32(uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  return std::string(bytes, 4);
}
std::string U16(uint16_t value) {
  char bytes[2];
  std::memcpy(bytes, &value, 2);
  return std::string(bytes, 2);
}
// The terminator is built as a one-character string, because appending the literal "\0" would stop
// at its first NUL and add nothing.
std::string Text(const std::string& text) { return text + std::string(1, '\0'); }

// A record whose every field differs from its fallback and from the others.
Fields Full() {
  Fields f;
  f.path = "/Volumes/Data/report.pdf";
  f.title = "Quarterly report";
  f.author = "Ann Lee";
  // The four dates differ because a missing date is expected to decode as the modification date;
  // with equal values a lost date would go unnoticed.
  f.modificationDate = 1700000000;
  f.creationDate = 1600000000;
  f.attributeDate = 1700000500;
  f.fourthDate = 1500000000;
  f.size = 123456;
  f.itemType = 3;
  f.contentFlag = true;
  // False, since a record without a usable visible flag decodes as visible.
  f.visible = false;
  f.language = "en";
  f.tags = "red,blue";
  f.label = 5;
  f.displayName = "Report for Q3";
  return f;
}

// The parts a version has (what the record's layout table lists).
struct Parts {
  // By the table below, titleAndAuthor comes in with 1.2, typeAndFlags with 2.0, moreDates with
  // 2.2, moreTexts with 2.3 and creationDate with 2.4. This is not the order inside a record,
  // where type and flags stand before the path and the title after it.
  bool typeAndFlags, titleAndAuthor, moreDates, moreTexts, creationDate;
};

struct VersionCase {
  Version version;
  Parts parts;
};

const VersionCase kVersions[] = {
    {{0, 5}, {false, false, false, false, false}}, {{1, 0}, {false, false, false, false, false}},
    {{1, 1}, {false, false, false, false, false}}, {{1, 2}, {false, true, false, false, false}},
    {{1, 9}, {false, true, false, false, false}},  {{2, 0}, {true, true, false, false, false}},
    {{2, 1}, {true, true, false, false, false}},   {{2, 2}, {true, true, true, false, false}},
    {{2, 3}, {true, true, true, true, false}},     {{2, 4}, {true, true, true, true, true}},
    {{2, 9}, {true, true, true, true, true}},      {{3, 0}, {true, true, true, true, true}},
    {{3, 7}, {true, true, true, true, true}},
};

std::string Name(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// The record of f for parts p, written out part by part from the layout table.
std::string Expected(const Parts& p, const Fields& f) {
  // Plain casts are enough for the values of Full(): the dates fit 32 bits and the size is below 2
  // GiB. Values outside those ranges would be clamped or stored in MiB by the codec and would not
  // match this text.
  std::string out = U32(uint32_t(f.modificationDate)) + U32(uint32_t(f.size));
  if (p.typeAndFlags) {
    out += U16(uint16_t(f.itemType));
    // Bit 0 is the content flag, bit 1 the visible flag, bits 2 to 4 the label. For Full() that is
    // 1 | 0 | (5 << 2) = 0x15.
    out.push_back(char((f.contentFlag ? 1 : 0) | (f.visible ? 2 : 0) | ((f.label & 7) << 2)));
  }
  out += Text(std::string(f.path));
  if (p.titleAndAuthor) out += Text(std::string(f.title)) + Text(std::string(f.author));
  if (p.moreDates) out += U32(uint32_t(f.attributeDate)) + U32(uint32_t(f.fourthDate));
  if (p.moreTexts) {
    // The display name is written out whole, which holds only while it differs from the title; an
    // equal, non-empty one is stored as a single byte.
    out += Text(std::string(f.language)) + Text(std::string(f.tags)) +
           Text(std::string(f.displayName));
  }
  if (p.creationDate) out += U32(uint32_t(f.creationDate));
  return out;
}

// The end offset of every part in the record of f, in order, with what a decoder must
// give once that part lies inside.
struct PartEnd {
  size_t end;
  const char* what;
};

// Must list the parts in the same order and under the same conditions as Expected. With Full() and
// version 2.0 the ends are 4, 8, 10, 11, then 36 for the path (24 letters and a NUL), 53 for the
// title and 61 for the author.
std::vector<PartEnd> PartEnds(const Parts& p, const Fields& f) {
  std::vector<PartEnd> ends;
  size_t at = 0;
  auto add = [&](size_t size, const char* what) {
    at += size;
    ends.push_back({at, what});
  };
  add(4, "modification");
  add(4, "size");
  if (p.typeAndFlags) {
    add(2, "itemType");
    add(1, "flags");
  }
  add(f.path.size() + 1, "path");
  if (p.titleAndAuthor) {
    add(f.title.size() + 1, "title");
    add(f.author.size() + 1, "author");
  }
  if (p.moreDates) {
    add(4, "attribute");
    add(4, "fourth");
  }
  if (p.moreTexts) {
    add(f.language.size() + 1, "language");
    add(f.tags.size() + 1, "tags");
    add(f.displayName.size() + 1, "displayName");
  }
  if (p.creationDate) add(4, "creation");
  return ends;
}

// A part counts when its end equals the length, but not one byte earlier: a path ending at 36 is
// missing at length 35, where its letters are there but its NUL is not. A part the version does
// not have gives false too, so callers expect the same fallback for absent and cut parts.
bool Inside(const std::vector<PartEnd>& ends, const char* what, size_t length) {
  for (const PartEnd& e : ends) {
    if (std::string(e.what) == what) return e.end <= length;
  }
  return false;
}

// Every text of a view is a C string: it ends with a NUL, inside [begin, end) unless it is
// empty (then it may be the codec's own empty text).
void ExpectTextsInside(const View& v, const char* begin, const char* end) {
  for (std::string_view text : {v.path, v.title, v.author, v.language, v.tags, v.displayName}) {
    // ASSERT leaves this function on a null pointer, before the next line would read through it.
    ASSERT_NE(text.data(), nullptr);
    // Reads one byte past the view on purpose, to prove that the text can be handed on as a C
    // string.
    EXPECT_EQ(text.data()[text.size()], '\0');
    if (!text.empty()) {
      EXPECT_GE(text.data(), begin);
      // Strictly less: the address checked is that of the NUL, which must itself lie inside the
      // record.
      EXPECT_LT(text.data() + text.size(), end);
    }
  }
}

// ---- Sizes and dates as stored --------------------------------------------------------

TEST(DocDataRecordTest, SizesAreStoredInBytesBelow2GiBThenInMiBNeverWrapped) {
  // From 2 GiB on a size is rounded down to whole MiB: 2^31 bytes are 2048 MiB, and every size up
  // to one byte short of 2049 MiB gets the same code. 2^51 bytes would need 2^31 MiB, one more
  // than 31 bits can count, so it stays at the largest code. Negative sizes become 0.
  struct Case {
    int64_t size;
    uint32_t code;
    int64_t stored;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {k2G - 1, 0x7FFFFFFFu, k2G - 1},
      {k2G, 0x80000000u | 2048u, k2G},
      {k2G + 1, 0x80000000u | 2048u, k2G},
      {k2G + kMiB - 1, 0x80000000u | 2048u, k2G},
      {k2G + kMiB, 0x80000000u | 2049u, k2G + kMiB},
      {(int64_t(1) << 51) - 1, 0xFFFFFFFFu, kLargestStoredSize},
      {int64_t(1) << 51, 0xFFFFFFFFu, kLargestStoredSize},
      {(int64_t(1) << 51) + kMiB, 0xFFFFFFFFu, kLargestStoredSize},
      {INT64_MAX, 0xFFFFFFFFu, kLargestStoredSize},
      {-1, 0, 0},
      {INT64_MIN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(DocDataRecord::SizeCode(c.size), c.code);
    EXPECT_EQ(DocDataRecord::SizeOfCode(c.code), c.stored);
    EXPECT_EQ(DocDataRecord::StoredSize(c.size), c.stored);
    for (const VersionCase& v : kVersions) {
      Fields f;
      f.path = "/f";
      f.size = c.size;
      const std::string record = DocDataRecord::Encode(v.version, f);
      // The size stands at offset 4 in every version, because the two leading integers come before
      // any part that depends on the version.
      EXPECT_EQ(record.substr(4, 4), U32(c.code)) << Name(v.version);
      std::unique_ptr<ExactBuffer> keep;
      EXPECT_EQ(DecodeExact(v.version, record, record.size(), keep).size, c.stored);
    }
  }
  // What the per-file decision relies on: a large size compares equal only in stored form.
  EXPECT_NE(DocDataRecord::StoredSize(k2G + 1), k2G + 1);
  // Storing is idempotent: 2^31 + 1 becomes 2^31, which stays 2^31. A size read from disk
  // therefore has to pass through StoredSize before it is compared with one from a record.
  EXPECT_EQ(DocDataRecord::StoredSize(DocDataRecord::StoredSize(k2G + 1)),
            DocDataRecord::StoredSize(k2G + 1));
}

TEST(DocDataRecordTest, DatesAreUnsignedSecondsFrom1970To2106ClampedAtBothEnds) {
  struct Case {
    int64_t seconds;
    int64_t stored;
  } cases[] = {
      {0, 0},
      {1, 1},
      {k2G - 1, k2G - 1},  // 2038-01-19 03:14:07
      {k2G, k2G},          // one second later: no wrap to 1901
      {k2G + 86400 * 365, k2G + 86400 * 365},
      {kLargestDate, kLargestDate},  // 2106-02-07 06:28:15
      {kLargestDate + 1, kLargestDate},
      {INT64_MAX, kLargestDate},
      {-1, 0},
      {INT64_MIN, 0},
  };
  // Each date is checked twice, through StoredDate alone and through a full record, so that the
  // encoder is seen to clamp all four date fields in the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(DocDataRecord::StoredDate(c.seconds), c.stored);
    Fields f;
    f.path = "/f";
    f.modificationDate = c.seconds;
    f.creationDate = c.seconds;
    f.attributeDate = c.seconds;
    f.fourthDate = c.seconds;
    // The layout of 3.0 has all four dates. In an older one the missing dates would fall back to
    // the modification date, which has the same value here, and the checks would pass without
    // testing anything.
    const std::string record = DocDataRecord::Encode({3, 0}, f);
    std::unique_ptr<ExactBuffer> keep;
    const View v = DecodeExact({3, 0}, record, record.size(), keep);
    EXPECT_EQ(v.modificationDate, c.stored);
    EXPECT_EQ(v.creationDate, c.stored);
    EXPECT_EQ(v.attributeDate, c.stored);
    EXPECT_EQ(v.fourthDate, c.stored);
  }
}

// ---- Layouts -------------------------------------------------------------------------

TEST(DocDataRecordTest, EachVersionWritesItsPartsAndDecodesTheRestAsFallbacks) {
  const Fields f = Full();
  for (const VersionCase& c : kVersions) {
    SCOPED_TRACE(Name(c.version));
    const std::string record = DocDataRecord::Encode(c.version, f);
    // Compares the bytes themselves. A decode of the encoder's own output would not reveal a
    // layout mistake that both sides share.
    EXPECT_EQ(record, Expected(c.parts, f));

    std::unique_ptr<ExactBuffer> keep;
    const View v = DecodeExact(c.version, record, record.size(), keep);
    ExpectTextsInside(v, keep->data(), keep->data() + keep->length());
    EXPECT_EQ(v.path, f.path);
    EXPECT_EQ(v.modificationDate, f.modificationDate);
    EXPECT_EQ(v.size, f.size);
    EXPECT_EQ(v.itemType, c.parts.typeAndFlags ? f.itemType : 0);
    EXPECT_EQ(v.contentFlag, c.parts.typeAndFlags && f.contentFlag);
    EXPECT_EQ(v.label, c.parts.typeAndFlags ? f.label : 0u);
    // This depends on moreTexts, not on typeAndFlags: 2.0 to 2.2 write the visible bit, but it is
    // read as true whatever was written.
    EXPECT_EQ(v.visible, c.parts.moreTexts ? f.visible : true);
    EXPECT_EQ(v.title, c.parts.titleAndAuthor ? f.title : "");
    EXPECT_EQ(v.author, c.parts.titleAndAuthor ? f.author : "");
    // A date the layout lacks takes the modification date, not 0.
    EXPECT_EQ(v.attributeDate, c.parts.moreDates ? f.attributeDate : f.modificationDate);
    EXPECT_EQ(v.fourthDate, c.parts.moreDates ? f.fourthDate : f.modificationDate);
    EXPECT_EQ(v.language, c.parts.moreTexts ? f.language : "");
    EXPECT_EQ(v.tags, c.parts.moreTexts ? f.tags : "");
    EXPECT_EQ(v.displayName, c.parts.moreTexts ? f.displayName : "");
    EXPECT_EQ(v.creationDate, c.parts.creationDate ? f.creationDate : f.modificationDate);
  }
}

// Label 9 is binary 1001, so its low three bits give 1 and the flags byte is 1 << 2 = 0x04. Label
// 0xFFFFFFFF leaves 7, which with the visible bit makes 0x1C | 0x02 = 0x1E; the higher label bits
// must not spill into the rest of the byte.
TEST(DocDataRecordTest, FlagsKeepTheirBitsAndTheLabelItsLowThreeBits) {
  struct Case {
    bool content, visible;
    uint32_t label;
    uint8_t flags;
    uint32_t decodedLabel;
  } cases[] = {
      {false, false, 0, 0x00, 0},         {true, false, 0, 0x01, 0}, {false, true, 0, 0x02, 0},
      {false, false, 7, 0x1C, 7},         {true, true, 1, 0x07, 1},  {false, false, 9, 0x04, 1},
      {false, true, 0xFFFFFFFF, 0x1E, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fields f;
    f.path = "/f";
    f.contentFlag = c.content;
    f.visible = c.visible;
    f.label = c.label;
    f.itemType = 0x12345;  // 16 bits are kept
    const std::string record = DocDataRecord::Encode({3, 0}, f);
    // Offset 10 follows the date (4 bytes), the size (4) and the item type (2).
    EXPECT_EQ(uint8_t(record[10]), c.flags);
    const View v = DocDataRecord::Decode({3, 0}, record.data(), int64_t(record.size()));
    EXPECT_EQ(v.contentFlag, c.content);
    EXPECT_EQ(v.visible, c.visible);
    EXPECT_EQ(v.label, c.decodedLabel);
    EXPECT_EQ(v.itemType, 0x2345);
  }
}

// The same written value false decodes as true in 2.2 and as false in 2.3. The rows with true
// guard against a decoder that simply ignores the flag or turns it round.
TEST(DocDataRecordTest, VisibleFlagCountsFrom2Point3On) {
  struct Case {
    Version version;
    bool written, decoded;
  } cases[] = {
      {{1, 0}, false, true},  {{2, 0}, false, true}, {{2, 2}, false, true}, {{2, 3}, false, false},
      {{3, 0}, false, false}, {{2, 2}, true, true},  {{2, 3}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.version));
    Fields f;
    f.path = "/f";
    f.visible = c.written;
    const std::string record = DocDataRecord::Encode(c.version, f);
    EXPECT_EQ(DocDataRecord::Decode(c.version, record.data(), int64_t(record.size())).visible,
              c.decoded);
  }
}

// The byte 0x01 stands for "same as the title" and is decoded back to the title's text. Two empty
// texts are stored as an empty text without that byte, and "Report " with its trailing space is a
// different name and is written whole.
TEST(DocDataRecordTest, DisplayNameEqualToANonEmptyTitleTakesOneByte) {
  struct Case {
    const char* title;
    const char* displayName;
    std::string stored;
    const char* decoded;
  } cases[] = {
      {"Report", "Report", "\x01", "Report"},
      {"", "", "", ""},
      {"Report", "Other", "Other", "Other"},
      {"", "Name", "Name", "Name"},
      {"Report", "", "", ""},
      {"Report", "Report ", "Report ", "Report "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.displayName);
    Fields f;
    f.path = "/f";
    f.title = c.title;
    f.displayName = c.displayName;
    const std::string record = DocDataRecord::Encode({2, 4}, f);
    // The display name is the last text, just before the 4-byte creation date.
    const size_t end = record.size() - 4 - 1;
    ASSERT_EQ(record[end], '\0');
    EXPECT_EQ(record.substr(end - c.stored.size(), c.stored.size()), c.stored);
    // With empty tags, the byte before the stored name is the NUL that ends them. This proves the
    // name is exactly the expected text and not a longer one with the same ending.
    EXPECT_EQ(record[end - c.stored.size() - 1], '\0') << "tags end right before";
    const View v = DocDataRecord::Decode({2, 4}, record.data(), int64_t(record.size()));
    EXPECT_EQ(v.displayName, c.decoded);
    EXPECT_EQ(v.title, c.title);
  }
}

TEST(DocDataRecordTest, TextsEndAtTheirFirstNulSoLaterPartsStayInPlace) {
  Fields f = Full();
  // The length is passed because the constructor for a plain C string would stop at the inner NUL.
  // If all five bytes were written, a decoder would take "/b" for the title and every later part
  // would be read from the wrong place.
  const std::string path("/a\0/b", 5);
  const std::string tags("x\0y", 3);
  f.path = path;
  f.tags = tags;
  const std::string record = DocDataRecord::Encode({3, 0}, f);
  const View v = DocDataRecord::Decode({3, 0}, record.data(), int64_t(record.size()));
  EXPECT_EQ(v.path, "/a");
  EXPECT_EQ(v.tags, "x");
  EXPECT_EQ(v.title, f.title);
  EXPECT_EQ(v.displayName, f.displayName);
  EXPECT_EQ(v.creationDate, f.creationDate);
}

// ---- Records cut short ---------------------------------------------------------------

TEST(DocDataRecordTest, RecordCutAtAnyByteKeepsWholePartsAndFallsBackForTheRest) {
  const Fields f = Full();
  for (const VersionCase& c : kVersions) {
    const std::string record = DocDataRecord::Encode(c.version, f);
    const std::vector<PartEnd> ends = PartEnds(c.parts, f);
    // Ties the table of ends to the encoder first; if they disagreed, the expectations in the loop
    // below would be about the wrong offsets.
    ASSERT_EQ(ends.back().end, record.size()) << Name(c.version);
    for (size_t length = 0; length <= record.size(); ++length) {
      SCOPED_TRACE(Name(c.version) + " cut at " + std::to_string(length));
      std::unique_ptr<ExactBuffer> keep;
      const View v = DecodeExact(c.version, record, length, keep);
      ExpectTextsInside(v, keep->data(), keep->data() + keep->length());
      auto in = [&](const char* what) { return Inside(ends, what, length); };
      // Below four bytes the modification date is itself missing and becomes 0, and the other
      // dates then fall back to that 0.
      const int64_t modification = in("modification") ? f.modificationDate : 0;
      EXPECT_EQ(v.modificationDate, modification);
      EXPECT_EQ(v.size, in("size") ? f.size : 0);
      EXPECT_EQ(v.itemType, in("itemType") ? f.itemType : 0);
      EXPECT_EQ(v.contentFlag, in("flags") && f.contentFlag);
      EXPECT_EQ(v.label, in("flags") ? f.label : 0u);
      // Two conditions are needed: the version must honour the flag, and the flags byte must lie
      // inside the cut. Otherwise the record counts as visible.
      EXPECT_EQ(v.visible, c.parts.moreTexts && in("flags") ? f.visible : true);
      EXPECT_EQ(v.path, in("path") ? f.path : "");
      EXPECT_EQ(v.title, in("title") ? f.title : "");
      EXPECT_EQ(v.author, in("author") ? f.author : "");
      EXPECT_EQ(v.attributeDate, in("attribute") ? f.attributeDate : modification);
      EXPECT_EQ(v.fourthDate, in("fourth") ? f.fourthDate : modification);
      EXPECT_EQ(v.language, in("language") ? f.language : "");
      EXPECT_EQ(v.tags, in("tags") ? f.tags : "");
      EXPECT_EQ(v.displayName, in("displayName") ? f.displayName : "");
      EXPECT_EQ(v.creationDate, in("creation") ? f.creationDate : modification);
    }
  }
}

TEST(DocDataRecordTest, A2Point4RecordCutAfterTheFourthDateHasNoLaterTexts) {
  const Fields f = Full();
  const std::string record = DocDataRecord::Encode({2, 4}, f);
  // 11 bytes for date, size, item type and flags, the three texts, their 3 NULs, and 8 bytes for
  // the two further dates: 11 + 24 + 16 + 7 + 3 + 8 = 69. The cut falls exactly between two parts,
  // so no text is left half inside.
  const size_t cut = 11 + f.path.size() + f.title.size() + f.author.size() + 3 + 8;
  std::unique_ptr<ExactBuffer> keep;
  const View v = DecodeExact({2, 4}, record, cut, keep);
  EXPECT_EQ(v.fourthDate, f.fourthDate);
  EXPECT_EQ(v.language, "");
  EXPECT_EQ(v.tags, "");
  EXPECT_EQ(v.displayName, "");
  EXPECT_EQ(v.creationDate, f.modificationDate);
}

TEST(DocDataRecordTest, NoBytesDecodeAsAnEmptyRecord) {
  // A length of zero or below means no bytes, even though the pointer leads to readable ones; a
  // negative length must not turn into a huge unsigned one.
  for (int64_t length : {int64_t(0), int64_t(-1), int64_t(INT32_MIN)}) {
    const View v = DocDataRecord::Decode({3, 0}, "abc", length);
    EXPECT_EQ(v.path, "");
    EXPECT_EQ(v.size, 0);
    EXPECT_TRUE(v.visible);
  }
  // The length is positive here, so the null pointer alone has to make the record empty.
  const View none = DocDataRecord::Decode({3, 0}, nullptr, 40);
  EXPECT_EQ(none.path, "");
}

// ---- Order by path -------------------------------------------------------------------

TEST(DocDataRecordTest, RecordsOrderByPathAloneInNormalAndPrefixMode) {
  // In prefix mode the first record is the key, and every path that begins with its bytes compares
  // as 0. This is a match of bytes, not of folders: "/a/b" matches "/a/b/c" and "/a/bc" alike. It
  // is not symmetric, since the key "/a/b" against "/a" gives 1.
  struct Case {
    const char* key;
    const char* other;
    int normal;  // exactly -1, 0 or 1
    int prefix;  // its sign
  } cases[] = {
      {"/a/b", "/a/b", 0, 0},      {"/a/b", "/a/b/c", -1, 0},  // inside the folder
      {"/a/b", "/a/bc", -1, 0},                                // further letters
      {"/a/b", "/a", 1, 1},                                    // a proper beginning of the key
      {"/a/b", "", 1, 1},          {"", "/a", -1, 0},  // an empty key is a beginning of every path
      {"/a/b", "/a/c", -1, -1},    {"/a/b", "/a/a/z", 1, 1},
      {"/a/z", "/a/b", 1, 1},      {"/\xC3\xA9", "/z", 1, 1},  // bytes compare unsigned
      {"/z", "/\xC3\xA9", -1, -1},
  };
  // Prefix mode is held to the sign of its result only, while normal mode must give exactly -1, 0
  // or 1.
  auto sign = [](int x) { return x < 0 ? -1 : x > 0 ? 1 : 0; };
  for (const VersionCase& v : kVersions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Name(v.version) + " " + c.key + " vs " + c.other);
      Fields a = Full();
      a.path = c.key;
      Fields b;  // other fields differ: they do not count
      b.path = c.other;
      b.size = 99;
      const std::string ra = DocDataRecord::Encode(v.version, a);
      const std::string rb = DocDataRecord::Encode(v.version, b);
      ExactBuffer ea(ra), eb(rb);
      EXPECT_EQ(
          DocDataRecord::Compare(v.version, ea.data(), ea.length(), eb.data(), eb.length(), false),
          c.normal);
      // Exchanging the records must turn the sign round, as a sorted index needs. Prefix mode has
      // no such check because the order of its arguments matters.
      EXPECT_EQ(
          -DocDataRecord::Compare(v.version, eb.data(), eb.length(), ea.data(), ea.length(), false),
          c.normal);
      EXPECT_EQ(sign(DocDataRecord::Compare(v.version, ea.data(), ea.length(), eb.data(),
                                            eb.length(), true)),
                c.prefix);
    }
  }
}

// ---- Byte order ----------------------------------------------------------------------

uint32_t Swapped32(uint32_t x) { return __builtin_bswap32(x); }

// The bytes within each test integer differ, so a reversal cannot look like the original.
TEST(DocDataRecordTest, SwapReversesEveryIntegerAndIsItsOwnInverse) {
  Fields f = Full();
  f.modificationDate = 0x01020304;
  // Reversed, this is 0x08070605, whose top bit is clear, so it still decodes as a plain number of
  // bytes. A value whose last byte is 0x80 or more would be read as a count of MiB after the swap,
  // and the check below would fail.
  f.size = 0x05060708;
  f.itemType = 0x0A0B;
  f.attributeDate = 0x11121314;
  f.fourthDate = 0x21222324;
  f.creationDate = 0x31323334;
  for (const VersionCase& c : kVersions) {
    SCOPED_TRACE(Name(c.version));
    const std::string record = DocDataRecord::Encode(c.version, f);
    ExactBuffer swapped(record);
    DocDataRecord::Swap(c.version, swapped.data(), swapped.length());
    const View original = DocDataRecord::Decode(c.version, record.data(), int64_t(record.size()));
    const View v = DocDataRecord::Decode(c.version, swapped.data(), swapped.length());
    EXPECT_EQ(v.modificationDate, Swapped32(0x01020304));
    EXPECT_EQ(v.size, Swapped32(0x05060708));
    if (c.parts.typeAndFlags) {
      EXPECT_EQ(v.itemType, 0x0B0A);
      // Label and content flag share a single byte, which has no byte order and must come through
      // unchanged.
      EXPECT_EQ(v.label, original.label);
      EXPECT_EQ(v.contentFlag, original.contentFlag);
    }
    EXPECT_EQ(v.path, original.path);
    EXPECT_EQ(v.title, original.title);
    EXPECT_EQ(v.displayName, original.displayName);
    if (c.parts.moreDates) {
      EXPECT_EQ(v.attributeDate, Swapped32(0x11121314));
      EXPECT_EQ(v.fourthDate, Swapped32(0x21222324));
    }
    if (c.parts.creationDate) {
      EXPECT_EQ(v.creationDate, Swapped32(0x31323334));
    }
    // The second swap works on a record whose integers are already reversed. It can still find
    // every part, because the positions depend on the version and the NULs of the texts, not on
    // any integer.
    DocDataRecord::Swap(c.version, swapped.data(), swapped.length());
    EXPECT_EQ(swapped.str(), record);
  }
}

TEST(DocDataRecordTest, SwapOfACutRecordTouchesOnlyWholePartsInsideIt) {
  const Fields f = Full();
  for (const VersionCase& c : kVersions) {
    const std::string record = DocDataRecord::Encode(c.version, f);
    const std::vector<PartEnd> ends = PartEnds(c.parts, f);
    for (size_t length = 0; length <= record.size(); ++length) {
      SCOPED_TRACE(Name(c.version) + " cut at " + std::to_string(length));
      ExactBuffer cut(record, length);
      DocDataRecord::Swap(c.version, cut.data(), cut.length());
      // A part only partly inside stays as it was; a whole one is reversed.
      for (size_t i = 0; i < ends.size(); ++i) {
        // Parts follow one another without gaps, so a part begins where the one before it ends.
        const size_t begin = i == 0 ? 0 : ends[i - 1].end;
        const size_t size = ends[i].end - begin;
        const bool integer =
            std::string(ends[i].what) != "flags" && std::string(ends[i].what) != "path" &&
            std::string(ends[i].what) != "title" && std::string(ends[i].what) != "author" &&
            std::string(ends[i].what) != "language" && std::string(ends[i].what) != "tags" &&
            std::string(ends[i].what) != "displayName";
        const std::string was = record.substr(begin, size);
        // Leaves before substr below is given a start beyond the cut, which would throw
        // std::out_of_range.
        if (begin >= length) break;
        // For a part that is only partly inside, substr returns the bytes that are left. At length
        // 6 the size part (4 to 8) gives two bytes, which must equal the first two of the
        // original, while the modification date before it is reversed.
        const std::string now = cut.str().substr(begin, size);
        if (integer && ends[i].end <= length) {
          EXPECT_EQ(now, std::string(was.rbegin(), was.rend())) << ends[i].what;
        } else {
          EXPECT_EQ(now, was.substr(0, now.size())) << ends[i].what;
        }
      }
      DocDataRecord::Swap(c.version, cut.data(), cut.length());
      EXPECT_EQ(cut.str(), record.substr(0, length));
    }
  }
}

// ---- Fuzz ----------------------------------------------------------------------------

TEST(DocDataRecordTest, RandomAndCutRecordsDecodeCompareAndSwapSafely) {
  // The seed is fixed, so a failing iteration comes up again on the next run. The raw generator
  // with % is used since the standard fixes its sequence, while the library's distributions may
  // differ between implementations.
  std::mt19937 random(20261227);
  // Gives 0 to n - 1; n must not be 0.
  auto below = [&](uint32_t n) { return uint32_t(random() % n); };
  auto randomText = [&](size_t most) {
    std::string text(below(uint32_t(most + 1)), '\0');
    for (char& ch : text) ch = char(1 + below(255));  // no NUL inside
    return text;
  };
  for (int i = 0; i < 4000; ++i) {
    const Version version = kVersions[below(std::size(kVersions))].version;
    SCOPED_TRACE(Name(version) + " iteration " + std::to_string(i));
    std::string bytes;
    if (i % 2 == 0) {
      // Random bytes, NULs more frequent than chance so that texts end inside.
      bytes.resize(below(48));
      // A quarter of the bytes are forced to NUL; by chance alone it would be one in 256, and
      // records this short would rarely hold a complete text.
      for (char& ch : bytes) ch = below(4) == 0 ? '\0' : char(below(256));
    } else {
      const std::string path = randomText(20), title = randomText(8), author = randomText(8),
                        language = randomText(4), tags = randomText(8), display = randomText(8);
      Fields f;
      f.path = path;
      f.title = title;
      f.author = author;
      f.language = language;
      f.tags = tags;
      // One time in three the display name repeats the title, which brings in the one-byte form
      // whenever the title is not empty.
      f.displayName = below(3) == 0 ? title : display;
      // The range runs from -(2^31 - 1) to 2^31, so about half of the dates are negative and have
      // to be stored as 0.
      f.modificationDate = int64_t(random()) - INT32_MAX;
      // Up to almost 2^34, so many creation dates lie above the largest storable one.
      f.creationDate = int64_t(random()) << 2;
      // A value below 2^32 shifted by at most 29 stays below 2^61, so it cannot overflow, yet it
      // reaches plain bytes, MiB counts and sizes beyond the largest stored one.
      f.size = int64_t(random()) << below(30);
      f.itemType = int32_t(below(20));
      f.label = below(8);
      f.contentFlag = below(2) == 1;
      f.visible = below(2) == 1;
      const std::string full = DocDataRecord::Encode(version, f);
      // The + 1 makes the full length possible, so some records stay uncut; the check on
      // bytes.size() below relies on that.
      bytes = full.substr(0, below(uint32_t(full.size() + 1)));
      // A cut keeps every whole text the full record has.
      const View whole = DocDataRecord::Decode(version, full.data(), int64_t(full.size()));
      ExactBuffer cut(bytes);
      const View part = DocDataRecord::Decode(version, cut.data(), cut.length());
      // An empty path says nothing here: the cut may fall before its NUL, or the random path may
      // have been empty from the start.
      if (!part.path.empty()) {
        EXPECT_EQ(part.path, whole.path);
      }
      if (bytes.size() == full.size()) {
        EXPECT_EQ(part.path, f.path);
      }
    }
    ExactBuffer exact(bytes);
    const View v = DocDataRecord::Decode(version, exact.data(), exact.length());
    ExpectTextsInside(v, exact.data(), exact.data() + exact.length());
    // These limits hold for any bytes at all: size codes and dates decode as unsigned values, and
    // a label has three bits.
    EXPECT_GE(v.size, 0);
    EXPECT_GE(v.modificationDate, 0);
    EXPECT_LE(v.label, 7u);
    for (bool prefix : {false, true}) {
      // A record equals itself in both modes, even if it is too short to have a path.
      EXPECT_EQ(DocDataRecord::Compare(version, exact.data(), exact.length(), exact.data(),
                                       exact.length(), prefix),
                0);
    }
    DocDataRecord::Swap(version, exact.data(), exact.length());
    DocDataRecord::Swap(version, exact.data(), exact.length());
    EXPECT_EQ(exact.str(), bytes);
    // Stops at the first failing iteration, so the report is not buried under thousands of further
    // ones.
    if (HasFailure()) break;
  }
}

}  // namespace
