// DocDataRecord: the codec of the document-data record (see DocDataRecord.h).
#include "foundation/DocDataRecord.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace DocDataRecord {

namespace {

// Which parts a version's records have, and where the first text starts.
struct Layout {
  bool typeAndFlags;    // item type, flags (2.0 on)
  bool titleAndAuthor;  // 1.2 on
  bool moreDates;       // attribute and fourth dates (2.2 on)
  bool moreTexts;       // language, tags, display name; the visible bit counts (2.3 on)
  bool creationDate;    // 2.4 on
  int64_t firstText;    // offset of the path
};

// Each part, once introduced, stays in all later versions, so Encode, Decode and Swap can test the
// flags in one fixed order. Version 1.1 gets none of the optional parts, 2.3 gets all but the
// creation date, and a major version of 3 or more gets everything whatever its minor number.
Layout LayoutOf(const Version& v) {
  Layout layout{};
  layout.typeAndFlags = v.major >= 2;
  layout.titleAndAuthor = (v.major == 1 && v.minor >= 2) || v.major >= 2;
  layout.moreDates = (v.major == 2 && v.minor >= 2) || v.major >= 3;
  layout.moreTexts = (v.major == 2 && v.minor >= 3) || v.major >= 3;
  layout.creationDate = (v.major == 2 && v.minor >= 4) || v.major >= 3;
  // The fixed head is a 4-byte date and a 4-byte size, 8 bytes; from 2.0 on a 2-byte item type and
  // 1 byte of flags follow, which makes 11. Swap starts its search for the later dates here, so
  // this must match what Encode writes before the path.
  layout.firstText = layout.typeAndFlags ? 11 : 8;
  return layout;
}

constexpr uint8_t kContentBit = 0x01;
constexpr uint8_t kVisibleBit = 0x02;
constexpr int kLabelShift = 2;
constexpr uint32_t kLabelMask = 7;
constexpr uint32_t kMiBCodeBit = 0x80000000u;
constexpr int kMiBShift = 20;
constexpr int64_t kLargestDate = 0xFFFFFFFFll;
// A display name equal to a non-empty title is stored as this one-byte text.
constexpr char kSameAsTitle[] = "\x01";
constexpr char kEmpty[] = "";

// A text as a record stores it: up to its first NUL.
std::string_view AsStored(std::string_view text) {
  // Without a NUL, find gives npos and min falls back to the whole size. A NUL left inside a text
  // would end it early for the reader and shift every part after it.
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

template <typename T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  // Copying by memcpy keeps the machine's byte order and needs no alignment, which matters because
  // parts after a text can start at any offset.
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void PutText(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

// Reads parts in order from the first length bytes. Once a part does not lie inside,
// none of the later ones can be found either, so the reader stays failed.
class Reader {
 public:
  Reader(const void* bytes, int64_t length)
      : mBytes(static_cast<const uint8_t*>(bytes)), mLength(length < 0 ? 0 : length) {
    // With no bytes the length becomes 0, so the bounds checks in Get and GetText fail before the
    // null pointer is used.
    if (mBytes == nullptr) mLength = 0;
  }

  template <typename T>
  bool Get(T& value) {
    // The test subtracts from the length instead of adding to the position. On failure value is
    // left as it was, so callers can keep the fallback they set beforehand.
    if (mFailed || mLength - mAt < int64_t(sizeof(T))) return Fail();
    std::memcpy(&value, mBytes + mAt, sizeof(T));
    mAt += int64_t(sizeof(T));
    return true;
  }

  // A NUL-terminated text; the view leaves the NUL out.
  bool GetText(std::string_view& text) {
    if (mFailed || mAt >= mLength) return Fail();
    const void* end = std::memchr(mBytes + mAt, 0, size_t(mLength - mAt));
    // A text whose NUL lies beyond the length counts as absent, not as cut short: a view of it
    // would not be a C string.
    if (end == nullptr) return Fail();
    const char* start = reinterpret_cast<const char*>(mBytes + mAt);
    const size_t size = size_t(static_cast<const char*>(end) - start);
    text = std::string_view(start, size);
    mAt += int64_t(size) + 1;
    return true;
  }

  bool SkipText() {
    std::string_view ignored;
    return GetText(ignored);
  }

  void Seek(int64_t at) {
    if (at > mLength) {
      Fail();
    } else {
      mAt = at;
    }
  }
  int64_t At() const { return mAt; }
  bool Failed() const { return mFailed; }

 private:
  bool Fail() {
    mFailed = true;
    return false;
  }

  const uint8_t* mBytes;
  int64_t mLength;
  int64_t mAt = 0;
  bool mFailed = false;
};

void SwapAt(uint8_t* bytes, int64_t at, int size) {
  for (int i = 0; i < size / 2; ++i) std::swap(bytes[at + i], bytes[at + size - 1 - i]);
}

}  // namespace

uint32_t SizeCode(int64_t size) {
  if (size < 0) return 0;
  if (size <= 0x7FFFFFFF) return uint32_t(size);
  // The shift drops the part below a whole MiB: 3,000,000,000 bytes become 2861 MiB, which
  // SizeOfCode gives back as 2,999,975,936. The count is capped so that it cannot run into the
  // marker bit.
  const int64_t mebibytes = size >> kMiBShift;
  return kMiBCodeBit | uint32_t(mebibytes > 0x7FFFFFFF ? 0x7FFFFFFF : mebibytes);
}

int64_t SizeOfCode(uint32_t code) {
  // With the top bit set the other 31 bits count MiB: 0x80000800 is 2048 MiB, or 2^31 bytes. The
  // widening to 64 bits must come before the shift, or the result would overflow 32 bits.
  if (code & kMiBCodeBit) return int64_t(code & ~kMiBCodeBit) << kMiBShift;
  return int64_t(code);
}

int64_t StoredSize(int64_t size) { return SizeOfCode(SizeCode(size)); }

int64_t StoredDate(int64_t seconds) {
  return seconds < 0 ? 0 : seconds > kLargestDate ? kLargestDate : seconds;
}

std::string Encode(const Version& version, const Fields& fields) {
  const Layout layout = LayoutOf(version);
  const std::string_view path = AsStored(fields.path);
  const std::string_view title = AsStored(fields.title);
  const std::string_view author = AsStored(fields.author);
  const std::string_view language = AsStored(fields.language);
  const std::string_view tags = AsStored(fields.tags);
  std::string_view displayName = AsStored(fields.displayName);
  // This has to happen before the length is added up, since the marker takes one byte in place of
  // the whole title. An empty name is left empty, so that it does not read back as the title.
  if (!displayName.empty() && displayName == title) displayName = kSameAsTitle;

  // Each text costs its bytes plus one NUL. For version 2.4 with path "/a" and the other texts
  // empty: 11 + 3, + 2 for title and author, + 8 for two dates, + 3 for three texts, + 4 for the
  // creation date, 31 in all.
  size_t length = size_t(layout.firstText) + path.size() + 1;
  if (layout.titleAndAuthor) length += title.size() + author.size() + 2;
  if (layout.moreDates) length += 8;
  if (layout.moreTexts) length += language.size() + tags.size() + displayName.size() + 3;
  if (layout.creationDate) length += 4;

  std::string out;
  out.reserve(length);
  Put(out, uint32_t(StoredDate(fields.modificationDate)));
  Put(out, SizeCode(fields.size));
  if (layout.typeAndFlags) {
    Put(out, uint16_t(fields.itemType));
    // Bit 0 is the content flag, bit 1 the visible flag and bits 2 to 4 the label. Label 5 with
    // both flags set gives 20 + 1 + 2 = 23; a label above 7 loses its higher bits.
    uint8_t flags = uint8_t((fields.label & kLabelMask) << kLabelShift);
    if (fields.contentFlag) flags |= kContentBit;
    if (fields.visible) flags |= kVisibleBit;
    Put(out, flags);
  }
  PutText(out, path);
  if (layout.titleAndAuthor) {
    PutText(out, title);
    PutText(out, author);
  }
  if (layout.moreDates) {
    Put(out, uint32_t(StoredDate(fields.attributeDate)));
    Put(out, uint32_t(StoredDate(fields.fourthDate)));
  }
  if (layout.moreTexts) {
    PutText(out, language);
    PutText(out, tags);
    PutText(out, displayName);
  }
  if (layout.creationDate) Put(out, uint32_t(StoredDate(fields.creationDate)));
  return out;
}

View Decode(const Version& version, const void* bytes, int64_t length) {
  const Layout layout = LayoutOf(version);
  View view;
  // Every text starts at a static empty one because GetText leaves its argument alone on failure.
  // A missing text thus still has a non-null, NUL-terminated data().
  view.path = view.title = view.author = view.language = view.tags = view.displayName = kEmpty;
  view.visible = true;
  Reader reader(bytes, length);

  uint32_t value = 0;
  if (reader.Get(value)) view.modificationDate = int64_t(value);
  // The other dates fall back to the modification date, so this must stand after that date is read
  // and before their own parts are tried.
  view.creationDate = view.attributeDate = view.fourthDate = view.modificationDate;
  if (reader.Get(value)) view.size = SizeOfCode(value);
  if (layout.typeAndFlags) {
    uint16_t itemType = 0;
    uint8_t flags = 0;
    if (reader.Get(itemType)) view.itemType = itemType;
    if (reader.Get(flags)) {
      view.contentFlag = (flags & kContentBit) != 0;
      // Encode sets the visible bit from 2.0 on, but it is believed only from 2.3 on; for older
      // versions the record stays visible whatever the bit says.
      if (layout.moreTexts) view.visible = (flags & kVisibleBit) != 0;
      view.label = (flags >> kLabelShift) & kLabelMask;
    }
  }
  reader.GetText(view.path);
  if (layout.titleAndAuthor) {
    reader.GetText(view.title);
    reader.GetText(view.author);
  }
  if (layout.moreDates) {
    if (reader.Get(value)) view.attributeDate = int64_t(value);
    if (reader.Get(value)) view.fourthDate = int64_t(value);
  }
  if (layout.moreTexts) {
    reader.GetText(view.language);
    reader.GetText(view.tags);
    // The title was read earlier in the record, so the marker can be replaced by the same view of
    // it, without a copy.
    if (reader.GetText(view.displayName) && view.displayName == kSameAsTitle) {
      view.displayName = view.title;
    }
  }
  if (layout.creationDate && reader.Get(value)) view.creationDate = int64_t(value);
  return view;
}

int Compare(const Version& version, const void* a, int64_t aLength, const void* b, int64_t bLength,
            bool prefixMode) {
  // A record whose path cannot be read takes part with an empty path, so it sorts before any
  // record with a non-empty one.
  const std::string_view pathA = Decode(version, a, aLength).path;
  const std::string_view pathB = Decode(version, b, bLength).path;
  if (!prefixMode) {
    const int order = pathA.compare(pathB);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  const size_t common = std::min(pathA.size(), pathB.size());
  // With a "/doc" and b "/docs/x" the first 4 bytes agree and b is longer, so the answer is 0;
  // with the two exchanged it is 1. Prefix mode is therefore not symmetric, and the key must be
  // given as a.
  const int order = pathA.substr(0, common).compare(pathB.substr(0, common));
  if (order != 0) return order < 0 ? -1 : 1;
  return pathB.size() < pathA.size() ? 1 : 0;
}

void Swap(const Version& version, void* bytes, int64_t length) {
  const Layout layout = LayoutOf(version);
  uint8_t* record = static_cast<uint8_t*>(bytes);
  if (record == nullptr || length <= 0) return;
  // The texts are found by their NUL bytes, which swapping the integers before them does
  // not move; so the parts are located the same way before and after the swap.
  auto swapIfInside = [&](int64_t at, int size) {
    if (at >= 0 && length - at >= size) SwapAt(record, at, size);
  };
  swapIfInside(0, 4);
  swapIfInside(4, 4);
  if (layout.typeAndFlags) swapIfInside(8, 2);
  // Versions before 2.2 have no integer after the path, so the work ends here; the flags are a
  // single byte and need no swap.
  if (!layout.moreDates) return;

  Reader reader(bytes, length);
  reader.Seek(layout.firstText);
  // The three texts passed over are path, title and author. Any version with the later dates also
  // has title and author, so the count is fixed here.
  reader.SkipText();
  reader.SkipText();
  reader.SkipText();
  if (reader.Failed()) return;
  const int64_t dates = reader.At();
  swapIfInside(dates, 4);
  swapIfInside(dates + 4, 4);
  if (!layout.creationDate) return;
  // The two dates take 8 bytes, then language, tags and display name lead to the creation date. If
  // the record ends before that, Seek fails and the reader stays failed through the skips.
  reader.Seek(dates + 8);
  reader.SkipText();
  reader.SkipText();
  reader.SkipText();
  if (!reader.Failed()) swapIfInside(reader.At(), 4);
}

}  // namespace DocDataRecord
