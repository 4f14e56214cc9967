// Man pages in troff: the text of the page without its requests and macros, with the words
// of the heading and font macros kept (.SH, .SS, .B, .IR ...), the title "name(section)"
// from .TH, and the escapes that print a character replaced by it (\-, \(em, \[u00E9] ...)
// while those that only set fonts, sizes or motions are removed.
// Threads: any; each call works on its own state.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatText.h"
#include "runtime/TextConversion.h"

namespace {

constexpr size_t kStopTestLines = 1024;

struct NamedCharacter {
  std::u16string_view name;
  char16_t character;
};

// groff's names of the characters man pages use most.
constexpr NamedCharacter kNamedCharacters[] = {
    {u"em", u'\u2014'}, {u"en", u'\u2013'}, {u"hy", u'-'},      {u"mi", u'-'},
    {u"bu", u'\u2022'}, {u"co", u'\u00A9'}, {u"rg", u'\u00AE'}, {u"tm", u'\u2122'},
    {u"lq", u'\u201C'}, {u"rq", u'\u201D'}, {u"oq", u'\u2018'}, {u"cq", u'\u2019'},
    {u"aq", u'\''},     {u"dq", u'"'},      {u"de", u'\u00B0'}, {u"mu", u'\u00D7'},
    {u"di", u'\u00F7'}, {u"+-", u'\u00B1'}, {u">=", u'\u2265'}, {u"<=", u'\u2264'},
    {u"!=", u'\u2260'}, {u"->", u'\u2192'}, {u"<-", u'\u2190'}, {u"sc", u'\u00A7'},
    {u"ps", u'\u00B6'}, {u"ct", u'\u00A2'}, {u"Po", u'\u00A3'}, {u"Ye", u'\u00A5'},
    {u"Eu", u'\u20AC'}, {u"eu", u'\u20AC'}, {u"ga", u'`'},      {u"aa", u'\u00B4'},
    {u"ti", u'~'},      {u"ha", u'^'},      {u"rs", u'\\'},     {u"sl", u'/'},
    {u"ba", u'|'},      {u"or", u'|'},      {u"fm", u'\u2032'}, {u"dg", u'\u2020'},
    {u"ss", u'\u00DF'}, {u",c", u'\u00E7'}, {u",C", u'\u00C7'}, {u"ae", u'\u00E6'},
    {u"AE", u'\u00C6'}, {u"/o", u'\u00F8'}, {u"/O", u'\u00D8'}, {u"oa", u'\u00E5'},
    {u"oA", u'\u00C5'}, {u"Lq", u'\u201E'}, {u"Fo", u'\u00AB'}, {u"Fc", u'\u00BB'},
    {u"R", u'\u00AE'},  {u"Tm", u'\u2122'}, {u"ua", u'\u2191'}, {u"da", u'\u2193'},
};

// An accented Latin letter named by its accent and letter (\(:a, \('e, \(`e, \(^e, \(~n).
char16_t AccentedLetter(char16_t accent, char16_t letter) {
  // Latin-1 lays each vowel's accented forms out in this order: grave, acute, circumflex,
  // tilde, diaeresis; 0 where a form does not exist there.
  struct Row {
    char16_t letter;
    char16_t forms[5];
  };
  static constexpr Row kRows[] = {
      {u'A', {0xC0, 0xC1, 0xC2, 0xC3, 0xC4}}, {u'E', {0xC8, 0xC9, 0xCA, 0, 0xCB}},
      {u'I', {0xCC, 0xCD, 0xCE, 0, 0xCF}},    {u'O', {0xD2, 0xD3, 0xD4, 0xD5, 0xD6}},
      {u'U', {0xD9, 0xDA, 0xDB, 0, 0xDC}},    {u'N', {0, 0, 0, 0xD1, 0}},
      {u'a', {0xE0, 0xE1, 0xE2, 0xE3, 0xE4}}, {u'e', {0xE8, 0xE9, 0xEA, 0, 0xEB}},
      {u'i', {0xEC, 0xED, 0xEE, 0, 0xEF}},    {u'o', {0xF2, 0xF3, 0xF4, 0xF5, 0xF6}},
      {u'u', {0xF9, 0xFA, 0xFB, 0, 0xFC}},    {u'n', {0, 0, 0, 0xF1, 0}},
      {u'y', {0, 0xFD, 0, 0, 0xFF}},          {u'Y', {0, 0xDD, 0, 0, 0x178}},
  };
  static constexpr std::u16string_view kAccents = u"`'^~:";
  const size_t form = kAccents.find(accent);
  if (form == std::u16string_view::npos) return 0;
  for (const Row& row : kRows) {
    if (row.letter == letter) return row.forms[form];
  }
  return 0;
}

// The text of a named character, or nothing for a name we do not know.
std::u16string CharacterNamed(std::u16string_view name) {
  if (name.size() > 1 && name[0] == u'u') {
    // \[u00E9] (and composites such as u0065_0301, of which the base is kept)
    uint32_t code = 0;
    size_t i = 1;
    for (; i < name.size() && i < 7; ++i) {
      const char16_t c = name[i];
      const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10
                        : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                 : -1;
      if (digit < 0) break;
      code = code * 16 + uint32_t(digit);
    }
    if (i >= 5 && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      std::u16string text;
      if (code >= 0x10000) {
        code -= 0x10000;
        text.push_back(char16_t(0xD800 + (code >> 10)));
        text.push_back(char16_t(0xDC00 + (code & 0x3FF)));
      } else {
        text.push_back(char16_t(code));
      }
      return text;
    }
  }
  for (const NamedCharacter& named : kNamedCharacters) {
    if (named.name == name) return std::u16string(1, named.character);
  }
  if (name.size() == 2) {
    if (const char16_t c = AccentedLetter(name[0], name[1])) return std::u16string(1, c);
  }
  return {};
}

// Reads the name after an escape such as \( \[ \* \f \n: "(xx", "[name]" or one character.
std::u16string_view ReadName(std::u16string_view line, size_t& i) {
  if (i >= line.size()) return {};
  if (line[i] == u'(') {
    const std::u16string_view name = line.substr(i + 1, 2);
    i = std::min(line.size(), i + 3);
    return name;
  }
  if (line[i] == u'[') {
    const size_t end = line.find(u']', i + 1);
    const size_t stop = end == std::u16string_view::npos ? line.size() : end;
    const std::u16string_view name = line.substr(i + 1, stop - i - 1);
    i = std::min(line.size(), stop + 1);
    return name;
  }
  return line.substr(i++, 1);
}

// Skips a delimited argument such as the one of \h'1i' or \w'text'.
void SkipDelimited(std::u16string_view line, size_t& i) {
  if (i >= line.size()) return;
  const char16_t delimiter = line[i++];
  const size_t end = line.find(delimiter, i);
  i = end == std::u16string_view::npos ? line.size() : end + 1;
}

struct Unescaped {
  std::u16string text;
  bool joinNext = false;  // \c: the next line goes on without a space
};

Unescaped Unescape(std::u16string_view line) {
  Unescaped out;
  size_t i = 0;
  while (i < line.size()) {
    const char16_t c = line[i++];
    if (c != u'\\') {
      out.text.push_back(c);
      continue;
    }
    if (i >= line.size()) break;
    const char16_t e = line[i++];
    switch (e) {
      case u'"':
      case u'#':
        return out;  // a comment to the end of the line
      case u'-':
        out.text.push_back(u'-');
        break;
      case u'e':
      case u'\\':
        out.text.push_back(u'\\');
        break;
      case u' ':
      case u'~':
      case u'0':
        out.text.push_back(u' ');
        break;
      case u't':
        out.text.push_back(u'\t');
        break;
      case u'\'':
        out.text.push_back(u'\u00B4');
        break;
      case u'`':
        out.text.push_back(u'`');
        break;
      case u'.':
        out.text.push_back(u'.');
        break;
      case u'c':
        if (i >= line.size()) out.joinNext = true;
        break;
      case u'(':
      case u'[': {
        --i;
        out.text += CharacterNamed(ReadName(line, i));
        break;
      }
      case u'C': {
        const size_t start = i;
        SkipDelimited(line, i);
        if (i > start + 1) {
          const size_t end = line[i - 1] == line[start] ? i - 1 : i;
          out.text += CharacterNamed(line.substr(start + 1, end - start - 1));
        }
        break;
      }
      case u'*': {
        const std::u16string_view name = ReadName(line, i);
        out.text += CharacterNamed(name);
        break;
      }
      case u'f':
      case u'F':
      case u'g':
      case u'k':
      case u'm':
      case u'M':
      case u'O':
      case u'V':
      case u'Y':
        ReadName(line, i);
        break;
      case u'n':
        if (i < line.size() && (line[i] == u'+' || line[i] == u'-')) ++i;
        ReadName(line, i);
        break;
      case u's':
        if (i < line.size() && (line[i] == u'+' || line[i] == u'-')) ++i;
        if (i < line.size() && (line[i] == u'(' || line[i] == u'[')) {
          ReadName(line, i);
        } else if (i < line.size() && line[i] == u'\'') {
          SkipDelimited(line, i);
        } else {
          for (int digits = 0; digits < 2 && i < line.size() && line[i] >= u'0' && line[i] <= u'9';
               ++digits) {
            ++i;
          }
        }
        break;
      case u'h':
      case u'v':
      case u'w':
      case u'l':
      case u'L':
      case u'o':
      case u'Z':
      case u'X':
      case u'D':
      case u'x':
      case u'b':
      case u'R':
      case u'N':
      case u'A':
      case u'B':
      case u'S':
      case u'H':
        SkipDelimited(line, i);
        break;
      case u'z':
        break;
      case u'&':
      case u'|':
      case u'^':
      case u'%':
      case u'/':
      case u',':
      case u':':
      case u'd':
      case u'u':
      case u'r':
      case u'p':
      case u'a':
      case u'{':
      case u'}':
        break;
      default:
        out.text.push_back(e);
        break;
    }
  }
  return out;
}

// A request's arguments: words separated by spaces, or "quoted" with "" for a quote.
std::vector<std::u16string> Arguments(std::u16string_view rest) {
  std::vector<std::u16string> arguments;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == u' ' || rest[i] == u'\t')) ++i;
    if (i >= rest.size()) break;
    std::u16string argument;
    if (rest[i] == u'"') {
      ++i;
      while (i < rest.size()) {
        if (rest[i] == u'"') {
          if (i + 1 < rest.size() && rest[i + 1] == u'"') {
            argument.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        argument.push_back(rest[i++]);
      }
    } else {
      while (i < rest.size() && rest[i] != u' ' && rest[i] != u'\t') {
        // An escape's argument may hold a space (\(em stays one word; "\ " is a space).
        if (rest[i] == u'\\' && i + 1 < rest.size()) argument.push_back(rest[i++]);
        argument.push_back(rest[i++]);
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

bool IsOneOf(std::u16string_view word, std::initializer_list<std::u16string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

class TroffReader {
 public:
  explicit TroffReader(KsExtractedDocument& document) : mDocument(document), mCollector(document) {}

  void Read(std::u16string_view text) {
    size_t lines = 0;
    while (!text.empty() && !mCollector.Full()) {
      const size_t end = text.find(u'\n');
      const std::u16string_view line = text.substr(0, end);
      text.remove_prefix(end == std::u16string_view::npos ? text.size() : end + 1);
      if (++lines % kStopTestLines == 0 && !mCollector.Flush()) break;
      Line(line);
    }
    mCollector.Flush();
  }

 private:
  void Line(std::u16string_view line) {
    if (!mEndOfSkip.empty()) {
      if (line.substr(0, mEndOfSkip.size()) == mEndOfSkip) mEndOfSkip.clear();
      return;
    }
    if (mInTableFormat) {
      // The table's options and format lines end with the line that ends with a period.
      const std::u16string trimmed = KsTrimmed(line);
      if (!trimmed.empty() && trimmed.back() == u'.') mInTableFormat = false;
      return;
    }
    if (!line.empty() && (line[0] == u'.' || line[0] == u'\'')) {
      Request(line.substr(1));
      return;
    }
    if (KsTrimmed(line).empty()) {
      mCollector.Break();
      return;
    }
    Text(line);
  }

  void Text(std::u16string_view line) {
    Unescaped unescaped = Unescape(line);
    if (mInTable) {
      for (std::u16string_view marker : {u"T{", u"T}"}) {
        for (size_t at = unescaped.text.find(marker); at != std::u16string::npos;
             at = unescaped.text.find(marker, at)) {
          unescaped.text.replace(at, 2, u" ");
        }
      }
    }
    mCollector.Text(unescaped.text);
    // Lines are words apart, unless the line asked to go on (\c).
    if (!unescaped.joinNext) mCollector.Text(u" ");
  }

  void Request(std::u16string_view request) {
    size_t i = 0;
    while (i < request.size() && (request[i] == u' ' || request[i] == u'\t')) ++i;
    size_t j = i;
    while (j < request.size() && request[j] != u' ' && request[j] != u'\t') ++j;
    const std::u16string_view name = request.substr(i, j - i);
    if (name.empty() || name.substr(0, 2) == u"\\\"") return;  // a comment
    const std::vector<std::u16string> arguments = Arguments(request.substr(j));
    if (IsOneOf(name, {u"de", u"de1", u"am", u"ig"})) {
      // A macro definition or ignored block, up to ".." or the named end.
      const bool named = name == u"ig" ? arguments.size() >= 1 : arguments.size() >= 2;
      mEndOfSkip = u"." + (named ? arguments[name == u"ig" ? 0 : 1] : std::u16string(u"."));
    } else if (name == u"TH") {
      if (!arguments.empty()) {
        std::u16string title = KsTrimmed(Unescape(arguments[0]).text);
        if (arguments.size() > 1) title += u"(" + KsTrimmed(Unescape(arguments[1]).text) + u")";
        if (mDocument.title.empty()) mDocument.title = KsFieldText(title);
      }
    } else if (IsOneOf(name, {u"SH", u"SS"})) {
      mCollector.Break();
      Words(arguments, true);
      mCollector.Break();
    } else if (IsOneOf(name, {u"B", u"I", u"SM", u"SB"})) {
      Words(arguments, true);
    } else if (IsOneOf(name, {u"BI", u"BR", u"IB", u"IR", u"RB", u"RI"})) {
      Words(arguments, false);
    } else if (name == u"IP") {
      mCollector.Break();
      if (!arguments.empty()) Text(arguments[0]);
    } else if (IsOneOf(name, {u"PP", u"LP", u"P", u"TP", u"HP", u"sp", u"br"})) {
      mCollector.Break();
    } else if (name == u"TS") {
      mCollector.Break();
      mInTable = true;
      mInTableFormat = true;
    } else if (name == u"TE") {
      mInTable = false;
      mCollector.Break();
    }
  }

  // The words of a macro: apart (B, SH) or joined (the alternating fonts of BR, IR ...).
  void Words(const std::vector<std::u16string>& arguments, bool apart) {
    std::u16string words;
    for (const std::u16string& argument : arguments) {
      if (apart && !words.empty()) words.push_back(u' ');
      words += Unescape(argument).text;
    }
    mCollector.Text(words);
    mCollector.Text(u" ");
  }

  KsExtractedDocument& mDocument;
  KsTextCollector mCollector;
  std::u16string mEndOfSkip;  // while a definition or ignored block is skipped, its end
  bool mInTable = false;
  bool mInTableFormat = false;
};

}  // namespace

void KsReadTroff(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const std::u16string text = KsDecodeText(bytes);
  TroffReader(document).Read(text);
}
