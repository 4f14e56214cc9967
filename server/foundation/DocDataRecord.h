// DocDataRecord: the codec of the document-data record, the small binary record that the
// index engine stores beside each document and hands back without looking inside (path,
// title, author, dates, size, item type, flags, language, tags, label, display name).
// The indexer writes and reads it; ks-engine and engine_bench write the same records, so
// an index made by either opens in the other. docs/wire-format.md ("Document-data record")
// gives the layout of every index version.
//
// Threads: pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace DocDataRecord {

// The version (major.minor) of the index a record belongs to: it selects the layout, and
// an index keeps the layout of the version it was created with.
struct Version {
  int32_t major = 0;
  int32_t minor = 0;
};

// The logical fields of a record. Texts are UTF-8 and end at their first NUL byte, if
// any (a record stores each text NUL-terminated). Dates are seconds since 1970.
struct Fields {
  std::string_view path;
  std::string_view title;
  std::string_view author;
  int64_t modificationDate = 0;
  int64_t creationDate = 0;
  int64_t attributeDate = 0;
  int64_t fourthDate = 0;  // the document's own date (from its contents); 0 when unknown
  int64_t size = 0;        // bytes
  int32_t itemType = 0;    // the crawler's item type number; 16 bits are stored
  bool contentFlag = false;
  bool visible = true;
  std::string_view language;
  std::string_view tags;
  uint32_t label = 0;  // 0 to 7; 3 bits are stored
  std::string_view displayName;
};

// A decoded record: the same fields, with every text pointing into the record (or at a
// static empty text) and NUL-terminated there, so text.data() is also a C string. Valid as
// long as the record's bytes are.
using View = Fields;

// The record of fields for an index of version: exactly the layout's length, integers in
// this machine's byte order.
std::string Encode(const Version& version, const Fields& fields);

// Decodes the first length bytes of a record without copying. A part that the version
// does not have, or that does not lie wholly inside length, takes its fallback; nothing
// beyond length is read. A negative length reads nothing.
View Decode(const Version& version, const void* bytes, int64_t length);

// What a record stores of a size and of a date, in the form Decode gives it back: a size
// from 2^31 bytes on is kept in whole MiB, and a date is kept as unsigned seconds in 32
// bits (1970 to 2106). Compare these, never the raw values, with what a record holds.
int64_t StoredSize(int64_t size);
int64_t StoredDate(int64_t seconds);

// The record's 32-bit size code, and the size it stands for.
uint32_t SizeCode(int64_t size);
int64_t SizeOfCode(uint32_t code);

// The order of two records by their paths alone (other fields do not count): -1, 0 or 1
// by bytes. In prefix mode only the first k bytes count, k the length of the shorter
// path; when they agree the answer is 1 if b's path is the shorter, else 0, so a key
// record given as a compares equal to every record whose path begins with its path.
int Compare(const Version& version, const void* a, int64_t aLength, const void* b, int64_t bLength,
            bool prefixMode);

// Reverses in place the byte order of every integer of a record (written on a machine of
// the other byte order); only parts wholly inside length are touched. Its own inverse.
void Swap(const Version& version, void* bytes, int64_t length);

}  // namespace DocDataRecord
