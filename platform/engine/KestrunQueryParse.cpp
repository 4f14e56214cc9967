// Kestrun::ParseSearchString: a search string (the grammar of docs/engine.md, "Queries")
// turned into search words. Words are cut as AddDocument cuts texts (KestrunWords.h), so a
// query word is always a word the index can hold. Pure; any thread.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>
#include <unicode/uchar.h>
#include <xapian.h>

#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunWords.h"

namespace {

// The longest word an index may hold (Open's bound): the parser serves every index, and
// a word longer than an index's own limit simply finds nothing there.
constexpr int32_t kLongestWord = 200;

bool IsBlank(char16_t c) { return u_isUWhiteSpace(c) != 0; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The search compiles patterns itself; here a pattern is only checked, with the UTF check
// on, so that ill-formed UTF-16 is a parse error rather than a search failure.
bool Compiles(const std::u16string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF, &error, &offset, nullptr);
  if (code == nullptr) return false;
  pcre2_code_free(code);
  return true;
}

class Parser {
 public:
  Parser(const std::u16string& text, std::vector<Kestrun::SearchWord>& words,
         std::vector<std::u16string>& strings)
      : mText(text), mWords(words), mStrings(strings), mFirstWord(words.size()) {}

  // Reads the whole text; true when it was malformed.
  bool Run() {
    bool orPending = false, notPending = false;
    while (true) {
      while (mAt < mText.size() && IsBlank(mText[mAt])) ++mAt;
      if (mAt >= mText.size()) break;
      if (mText[mAt] == u'|') {
        ++mAt;
        orPending = true;
        continue;
      }
      if (Keyword(u"OR")) {
        orPending = true;
        continue;
      }
      if (Keyword(u"NOT")) {
        notPending = true;
        continue;
      }
      Operators item;
      item.negated = notPending;
      if (mText[mAt] == u'-' && mAt + 1 < mText.size() && !IsBlank(mText[mAt + 1]) &&
          mText[mAt + 1] != u'|') {
        item.negated = true;
        ++mAt;
      }
      // "or" needs a left side; without one it is dropped, as is a trailing operator.
      item.ored = orPending && mWords.size() > mFirstWord;
      orPending = notPending = false;
      if (!Item(item)) break;
    }
    return mError;
  }

 private:
  struct Operators {
    bool negated = false;
    bool ored = false;
  };

  // An upper-case operator word standing alone.
  bool Keyword(const std::u16string& keyword) {
    const size_t end = mAt + keyword.size();
    if (mText.compare(mAt, keyword.size(), keyword) != 0) return false;
    if (end < mText.size() && !IsBlank(mText[end])) return false;
    mAt = end;
    return true;
  }

  bool DoubledBackquoteAt(size_t at) const {
    return at + 1 < mText.size() &&
           mText[at] == Kestrun::sAnchoredExactStringSearchStringDelimiter &&
           mText[at + 1] == Kestrun::sAnchoredExactStringSearchStringDelimiter;
  }

  // One item at mAt; false when the rest of the text cannot be read.
  bool Item(const Operators& item) {
    const char16_t c = mText[mAt];
    if (c == u'"') {
      Phrase(item);
      return true;
    }
    if (c == Kestrun::sAnchoredExactStringSearchStringDelimiter && !DoubledBackquoteAt(mAt)) {
      return ExactString(item);
    }
    if (c == Kestrun::sRegExpSearchStringDelimiter && Pattern(item)) return true;
    Text(item);
    return true;
  }

  // `"words"`, to the next quote or the end, and an optional ~N right after it.
  void Phrase(const Operators& item) {
    ++mAt;
    size_t end = mText.find(u'"', mAt);
    if (end == std::u16string::npos) end = mText.size();
    const std::u16string inner = mText.substr(mAt, end - mAt);
    mAt = end < mText.size() ? end + 1 : end;
    int32_t near = -1;
    if (mAt + 1 < mText.size() && mText[mAt] == u'~' && IsDigit(mText[mAt + 1])) {
      ++mAt;
      near = 0;
      for (; mAt < mText.size() && IsDigit(mText[mAt]); ++mAt) {
        const int64_t next = int64_t(near) * 10 + (mText[mAt] - u'0');
        near = next > INT32_MAX ? INT32_MAX : int32_t(next);
      }
    }
    Emit(kestrun::WordsInOrder(inner, kLongestWord), item, 0, 0, near, false);
  }

  // `/pattern/`: from here to the first slash that a blank or the end follows, blanks
  // included (a slash inside is written \x2f). Anything else starting with a slash (a
  // path) is text.
  bool Pattern(const Operators& item) {
    size_t close = std::u16string::npos;
    for (size_t i = mAt + 1; i < mText.size() && close == std::u16string::npos; ++i) {
      if (mText[i] == Kestrun::sRegExpSearchStringDelimiter &&
          (i + 1 == mText.size() || IsBlank(mText[i + 1]))) {
        close = i;
      }
    }
    if (close == std::u16string::npos || close == mAt + 1) return false;
    const std::u16string pattern = mText.substr(mAt + 1, close - mAt - 1);
    mAt = close + 1;
    if (!Compiles(pattern)) {
      mError = true;
      return true;
    }
    Kestrun::SearchWord word;
    word.regExp = pattern;
    word.negated = item.negated;
    word.flags = item.ored ? Kestrun::kWordOr : 0;
    mWords.push_back(std::move(word));
    return true;
  }

  // `` `{letters}text` ``; a doubled backquote stands for one. False when the option block
  // is not closed: where the text would begin is then unknown.
  bool ExactString(const Operators& item) {
    ++mAt;
    uint32_t mask = 0;
    bool unanchored = false;
    if (mAt < mText.size() &&
        mText[mAt] == Kestrun::sExactStringOptionsSearchStringStartDelimiter) {
      ++mAt;
      while (true) {
        if (mAt >= mText.size() ||
            mText[mAt] == Kestrun::sAnchoredExactStringSearchStringDelimiter) {
          mError = true;
          return false;
        }
        const char16_t letter = mText[mAt++];
        if (letter == Kestrun::sExactStringOptionsSearchStringStopDelimiter) break;
        switch (letter) {
          case u'c':
            mask |= Kestrun::kIgnoreCase;
            break;
          case u'd':
            mask |= Kestrun::kIgnoreDiacritics;
            break;
          case u'p':
            mask |= Kestrun::kIgnorePunctuation;
            break;
          case u'b':
            mask |= Kestrun::kIgnoreBlankRuns;
            break;
          case u'm':
            mask |= Kestrun::kIgnoreCompatibility;
            break;
          case u'k':
            mask |= Kestrun::kIgnoreKanaWidth;
            break;
          case u'u':
            unanchored = true;
            break;
          default:
            mError = true;  // an unknown letter; the others still apply
        }
      }
    }
    std::u16string exact;
    bool closed = false;
    while (mAt < mText.size()) {
      if (DoubledBackquoteAt(mAt)) {
        exact.push_back(mText[mAt]);
        mAt += 2;
      } else if (mText[mAt] == Kestrun::sAnchoredExactStringSearchStringDelimiter) {
        ++mAt;
        closed = true;
        break;
      } else {
        exact.push_back(mText[mAt++]);
      }
    }
    // Not closed: an error, but the text up to the end is what the user meant to find, and
    // callers that go on despite the error (excerpts) use it.
    if (!closed) mError = true;
    if (exact.empty()) return true;
    if (unanchored) {
      Kestrun::SearchWord word;
      word.unanchoredExactString = exact;
      word.ignoreMask = mask;
      word.negated = item.negated;
      word.flags = item.ored ? Kestrun::kWordOr : 0;
      mWords.push_back(std::move(word));
      return true;
    }
    std::vector<std::u16string> words = kestrun::WordsInOrder(exact, kLongestWord);
    // Without a word the index cannot give candidates: left out, string and all.
    if (words.empty()) return true;
    Emit(std::move(words), item, Kestrun::kWordExactString, mask, -1, false);
    mStrings.push_back(std::move(exact));
    return true;
  }

  // Plain text to a blank, '|', a quote or a backquote; a trailing '*' makes a prefix.
  void Text(const Operators& item) {
    std::u16string token;
    const size_t start = mAt;
    while (mAt < mText.size()) {
      const char16_t c = mText[mAt];
      if (IsBlank(c) || c == u'|' || c == u'"') break;
      if (DoubledBackquoteAt(mAt)) {
        token.push_back(c);
        mAt += 2;
        continue;
      }
      if (c == Kestrun::sAnchoredExactStringSearchStringDelimiter) break;
      token.push_back(c);
      ++mAt;
    }
    if (mAt == start) ++mAt;  // never stall on a character no item takes
    bool prefix = false;
    while (!token.empty() && token.back() == u'*') {
      token.pop_back();
      prefix = true;
    }
    Emit(kestrun::WordsInOrder(token, kLongestWord), item, 0, 0, -1, prefix);
  }

  // The words of one item: one word alone, or several as a group (a phrase; with near >= 0
  // a proximity group). Negation marks a word with kWordNegated and a group by its opening
  // flag; "or" marks the item's first word; a prefix its last.
  void Emit(std::vector<std::u16string> texts, const Operators& item, uint32_t flags, uint32_t mask,
            int32_t near, bool prefix) {
    if (texts.empty()) return;
    const size_t first = mWords.size();
    for (std::u16string& text : texts) {
      Kestrun::SearchWord word;
      word.text = std::move(text);
      word.flags = flags;
      word.ignoreMask = mask;
      mWords.push_back(std::move(word));
    }
    Kestrun::SearchWord& head = mWords[first];
    if (prefix) mWords.back().flags |= Kestrun::kWordPrefix;
    if (mWords.size() - first == 1) {
      if (item.negated) head.flags |= Kestrun::kWordNegated;
    } else {
      head.flags |= item.negated ? Kestrun::kWordOpensNegatedGroup : Kestrun::kWordOpensGroup;
      head.firstDistance = near;
      mWords.back().flags |= Kestrun::kWordClosesGroup;
    }
    if (item.ored) head.flags |= Kestrun::kWordOr;
  }

  const std::u16string& mText;
  std::vector<Kestrun::SearchWord>& mWords;
  std::vector<std::u16string>& mStrings;
  const size_t mFirstWord;
  size_t mAt = 0;
  bool mError = false;
};

}  // namespace

void Kestrun::ParseSearchString(const std::u16string& text, std::vector<SearchWord>& words,
                                std::vector<std::u16string>& strings, bool& parseError) {
  try {
    parseError = Parser(text, words, strings).Run();
  } catch (const std::exception&) {
    // Only the allocator or Xapian's cut can throw here; the string then counts as
    // unreadable rather than escaping a call that promises not to throw.
    parseError = true;
  } catch (const Xapian::Error&) {
    parseError = true;
  }
}
