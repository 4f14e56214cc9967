// RTF, read by a small parser of our own: groups, control words and symbols, \'hh bytes in
// the document's code page (\ansicpg, Windows-1252 by default), \uN characters with the \ucN
// fallback skipped, destinations that hold no document text skipped, and the info group's
// title, author and keywords as the document's fields. The group depth is bounded.
// Threads: any; each call works on its own state.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatText.h"

namespace {

constexpr size_t kFlushUnits = size_t(64) << 10;
constexpr size_t kStopTestTokens = 4096;
constexpr size_t kMaxWordLength = 32;
constexpr char16_t kReplacement = 0xFFFD;

enum class Target { kBody, kSkip, kInfo, kTitle, kAuthor, kKeywords };

struct Group {
  Target target = Target::kBody;
  int32_t unicodeSkip = 1;  // \ucN: how many fallback characters follow a \uN
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Destinations whose text is not the document's: tables, pictures, objects, field codes,
// shape properties, generator and revision data.
bool IsSkippedDestination(std::string_view word) {
  static const std::string_view kSkipped[] = {"fonttbl",
                                              "colortbl",
                                              "stylesheet",
                                              "pict",
                                              "object",
                                              "objdata",
                                              "fldinst",
                                              "listtable",
                                              "listoverridetable",
                                              "filetbl",
                                              "revtbl",
                                              "rsidtbl",
                                              "themedata",
                                              "colorschememapping",
                                              "datastore",
                                              "latentstyles",
                                              "xmlnstbl",
                                              "pntext",
                                              "pntxta",
                                              "pntxtb",
                                              "sp",
                                              "generator",
                                              "bkmkstart",
                                              "bkmkend",
                                              "private",
                                              "nonshppict"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
}

class RtfParser {
 public:
  RtfParser(std::string_view bytes, KsExtractedDocument& document)
      : mIn(bytes), mDocument(document) {}

  void Parse() {
    if (mIn.substr(0, 5) != "{\\rtf") throw KsFormatError{"not an RTF document"};
    size_t tokens = 0;
    while (mPos < mIn.size()) {
      if (++tokens % kStopTestTokens == 0 && (mDocument.text.Stopped() || mFull)) break;
      const char c = mIn[mPos++];
      if (c == '{') {
        FlushBytes();
        mSkipChars = 0;
        mStack.push_back(mGroup);
        if (mStack.size() > size_t(mDocument.limits.maxNesting)) {
          Finish();
          throw KsFormatError{"RTF groups nested deeper than " +
                              std::to_string(mDocument.limits.maxNesting)};
        }
      } else if (c == '}') {
        FlushBytes();
        mSkipChars = 0;
        if (mStack.empty()) break;  // the end of the document; what follows is not RTF
        mGroup = mStack.back();
        mStack.pop_back();
        if (mStack.empty()) break;
      } else if (c == '\\') {
        ControlWord();
      } else if (c == '\r' || c == '\n') {
        // Line ends in RTF source are not text.
      } else if (SkipFallback()) {
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        mBytes.push_back(c);
      } else {
        FlushBytes();
        Put(char16_t(c));
      }
    }
    const bool cutShort = !mStack.empty() && !mDocument.text.Stopped() && !mFull;
    Finish();
    if (cutShort) throw KsFormatError{"RTF document cut short inside a group"};
  }

 private:
  // A character after \uN that stands in for it in older readers, to be skipped.
  bool SkipFallback() {
    if (mSkipChars <= 0) return false;
    --mSkipChars;
    return true;
  }

  void ControlWord() {
    if (mPos >= mIn.size()) return;
    const char c = mIn[mPos];
    if (!IsLetter(c)) {
      ++mPos;
      ControlSymbol(c);
      return;
    }
    const size_t start = mPos;
    while (mPos < mIn.size() && IsLetter(mIn[mPos])) ++mPos;
    const std::string_view word = mIn.substr(start, std::min(mPos - start, kMaxWordLength));
    bool hasValue = false;
    bool negative = false;
    int64_t value = 0;
    if (mPos < mIn.size() && mIn[mPos] == '-') {
      negative = true;
      ++mPos;
    }
    while (mPos < mIn.size() && IsDigit(mIn[mPos])) {
      hasValue = true;
      if (value < (int64_t(1) << 40)) value = value * 10 + (mIn[mPos] - '0');
      ++mPos;
    }
    if (negative) value = -value;
    if (mPos < mIn.size() && mIn[mPos] == ' ') ++mPos;
    if (word == "bin") {
      // Binary data: skipped whole, whatever its bytes.
      mPos += size_t(std::clamp<int64_t>(value, 0, int64_t(mIn.size() - mPos)));
      return;
    }
    if (SkipFallback()) return;
    Word(word, hasValue ? value : -1, hasValue);
  }

  void ControlSymbol(char c) {
    if (c == '\'') {
      const int high = mPos < mIn.size() ? HexValue(mIn[mPos]) : -1;
      const int low = mPos + 1 < mIn.size() ? HexValue(mIn[mPos + 1]) : -1;
      if (high < 0 || low < 0) return;
      mPos += 2;
      if (SkipFallback()) return;
      mBytes.push_back(char(high * 16 + low));
      return;
    }
    if (SkipFallback()) return;
    FlushBytes();
    switch (c) {
      case '\\':
      case '{':
      case '}':
        Put(char16_t(c));
        break;
      case '~':
        Put(u' ');
        break;
      case '_':
        Put(u'-');
        break;
      case '*':
        mGroup.target = Target::kSkip;
        break;
      case '\r':
      case '\n':
        Paragraph();
        break;
      default:
        break;  // \- optional hyphen, \: index entries, \| formulas
    }
  }

  void Word(std::string_view word, int64_t value, bool hasValue) {
    FlushBytes();
    if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
      Paragraph();
    } else if (word == "tab" || word == "cell") {
      Put(u'\t');
    } else if (word == "u" && hasValue) {
      PutUnicode(value);
      mSkipChars = mGroup.unicodeSkip;
    } else if (word == "uc" && hasValue) {
      mGroup.unicodeSkip = int32_t(std::clamp<int64_t>(value, 0, 16));
    } else if (word == "ansicpg" && hasValue) {
      mCodePage = value == 65001 ? "UTF-8" : "CP" + std::to_string(value);
    } else if (word == "mac") {
      mCodePage = "MACINTOSH";
    } else if (word == "pc") {
      mCodePage = "CP437";
    } else if (word == "pca") {
      mCodePage = "CP850";
    } else if (word == "emdash") {
      Put(u'\u2014');
    } else if (word == "endash") {
      Put(u'\u2013');
    } else if (word == "bullet") {
      Put(u'\u2022');
    } else if (word == "lquote") {
      Put(u'\u2018');
    } else if (word == "rquote") {
      Put(u'\u2019');
    } else if (word == "ldblquote") {
      Put(u'\u201C');
    } else if (word == "rdblquote") {
      Put(u'\u201D');
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
      Put(u' ');
    } else if (word == "info") {
      if (mGroup.target != Target::kSkip) mGroup.target = Target::kInfo;
    } else if (word == "title" || word == "author" || word == "keywords") {
      if (mGroup.target == Target::kInfo) {
        mGroup.target = word == "title"    ? Target::kTitle
                        : word == "author" ? Target::kAuthor
                                           : Target::kKeywords;
      }
    } else if (IsSkippedDestination(word)) {
      mGroup.target = Target::kSkip;
    }
  }

  std::u16string* Destination() {
    switch (mGroup.target) {
      case Target::kBody:
        return &mBody;
      case Target::kTitle:
        return &mTitle;
      case Target::kAuthor:
        return &mAuthor;
      case Target::kKeywords:
        return &mKeywords;
      case Target::kSkip:
      case Target::kInfo:
        break;
    }
    return nullptr;
  }

  // A \uN character: signed 16-bit values, surrogates kept only as whole pairs so that
  // the text stays well-formed.
  void PutUnicode(int64_t value) {
    const char16_t unit = value < -32768 || value > 65535
                              ? kReplacement
                              : char16_t(value < 0 ? value + 65536 : value);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (mLead) PutRaw(kReplacement);
      mLead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (mLead) {
        PutRaw(mLead);
        PutRaw(unit);
        mLead = 0;
      } else {
        PutRaw(kReplacement);
      }
    } else {
      Put(unit);
    }
  }

  void Put(char16_t c) {
    if (mLead) {
      mLead = 0;
      PutRaw(kReplacement);
    }
    PutRaw(c);
  }

  void PutRaw(char16_t c) {
    std::u16string* destination = Destination();
    if (!destination) return;
    destination->push_back(c);
    if (destination == &mBody && mBody.size() >= kFlushUnits) FlushBody();
  }

  void PutText(const std::u16string& text) {
    if (mLead) {
      mLead = 0;
      PutRaw(kReplacement);
    }
    std::u16string* destination = Destination();
    if (!destination) return;
    destination->append(text);
    if (destination == &mBody && mBody.size() >= kFlushUnits) FlushBody();
  }

  void Paragraph() {
    if (mGroup.target != Target::kBody) return;
    FlushBody();
    if (!mDocument.text.Break()) mFull = true;
  }

  // The bytes of \'hh escapes (and of 8-bit characters) in the document's code page. A
  // code page of one byte a character is looked up in a table made once; the others (two
  // bytes a character) are decoded a run at once.
  void FlushBytes() {
    if (mBytes.empty()) return;
    if (mTableCodePage != mCodePage) MakeTable();
    std::u16string text;
    if (mTable.size() == 128) {
      for (const char c : mBytes) {
        const auto b = static_cast<unsigned char>(c);
        text.push_back(b < 0x80 ? char16_t(b) : mTable[b - 0x80]);
      }
    } else if (!KsDecodeTextAs(mBytes, mCodePage, text)) {
      KsDecodeTextAs(mBytes, "CP1252", text);
    }
    mBytes.clear();
    PutText(text);
  }

  void MakeTable() {
    mTableCodePage = mCodePage;
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) high.push_back(char(b));
    // Each byte that does not convert gives one U+FFFD, so a code page of one byte a
    // character gives exactly 128 units; an unknown one reads as Windows-1252.
    if (!KsDecodeTextAs(high, mCodePage, mTable)) KsDecodeTextAs(high, "CP1252", mTable);
    if (mCodePage == "UTF-8") mTable.clear();
  }

  void FlushBody() {
    if (!mBody.empty() && !KsAppendChunked(mDocument, mBody)) mFull = true;
    mBody.clear();
  }

  void Finish() {
    FlushBytes();
    if (mLead) Put(u' ');
    FlushBody();
    if (mDocument.title.empty()) mDocument.title = KsFieldText(mTitle);
    KsAddListItem(mDocument.people, mAuthor);
    KsAddListItem(mDocument.keywords, mKeywords);
  }

  std::string_view mIn;
  size_t mPos = 0;
  KsExtractedDocument& mDocument;
  std::vector<Group> mStack;
  Group mGroup;
  std::string mCodePage = "CP1252";
  std::string mBytes;
  std::string mTableCodePage;  // the code page mTable was made for
  std::u16string mTable;       // bytes 0x80-0xFF of a code page of one byte a character
  int32_t mSkipChars = 0;
  char16_t mLead = 0;  // a \uN lead surrogate waiting for its trail
  bool mFull = false;
  std::u16string mBody, mTitle, mAuthor, mKeywords;
};

}  // namespace

void KsReadRTF(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  RtfParser(bytes, document).Parse();
}
