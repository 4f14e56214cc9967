// The extensions of the files the extractor reads, and the format each one names.
// Threads: any; the table is constant.
#include "formattypes/FormatTypes.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace {

// Maps a file name extension to a format by a linear search of a constant table. A lookup first
// normalises its argument to lower case without a leading dot, then settles the one-digit
// extensions by rule, and only then compares with the entries. Entries must therefore be written
// in lower case and without a dot, or no lookup can reach them. The yes-or-no question goes
// through the same lookup, so the two answers cannot disagree.
struct ExtensionEntry {
  std::string_view extension;
  KsFormat format;
};

// Plain text, notes and the source code of the common languages; then the other formats.
constexpr ExtensionEntry kExtensions[] = {
    {"txt", KsFormat::kText},        {"text", KsFormat::kText},   {"md", KsFormat::kText},
    {"markdown", KsFormat::kText},   {"rst", KsFormat::kText},    {"adoc", KsFormat::kText},
    {"org", KsFormat::kText},        {"csv", KsFormat::kText},    {"tsv", KsFormat::kText},
    {"log", KsFormat::kText},        {"c", KsFormat::kText},      {"h", KsFormat::kText},
    {"cpp", KsFormat::kText},        {"hpp", KsFormat::kText},    {"cc", KsFormat::kText},
    {"hh", KsFormat::kText},         {"cxx", KsFormat::kText},    {"hxx", KsFormat::kText},
    {"py", KsFormat::kText},         {"js", KsFormat::kText},     {"mjs", KsFormat::kText},
    {"ts", KsFormat::kText},         {"tsx", KsFormat::kText},    {"jsx", KsFormat::kText},
    {"java", KsFormat::kText},       {"kt", KsFormat::kText},     {"scala", KsFormat::kText},
    {"go", KsFormat::kText},         {"rs", KsFormat::kText},     {"rb", KsFormat::kText},
    {"pl", KsFormat::kText},         {"pm", KsFormat::kText},     {"sh", KsFormat::kText},
    {"bash", KsFormat::kText},       {"zsh", KsFormat::kText},    {"swift", KsFormat::kText},
    {"m", KsFormat::kText},          {"mm", KsFormat::kText},     {"cs", KsFormat::kText},
    {"php", KsFormat::kText},        {"sql", KsFormat::kText},    {"json", KsFormat::kText},
    {"yaml", KsFormat::kText},       {"yml", KsFormat::kText},    {"toml", KsFormat::kText},
    {"ini", KsFormat::kText},        {"cfg", KsFormat::kText},    {"conf", KsFormat::kText},
    {"properties", KsFormat::kText}, {"tex", KsFormat::kText},    {"bib", KsFormat::kText},
    {"sty", KsFormat::kText},        {"css", KsFormat::kText},    {"scss", KsFormat::kText},
    {"less", KsFormat::kText},       {"lua", KsFormat::kText},    {"r", KsFormat::kText},
    {"el", KsFormat::kText},         {"lisp", KsFormat::kText},   {"clj", KsFormat::kText},
    {"hs", KsFormat::kText},         {"ml", KsFormat::kText},     {"erl", KsFormat::kText},
    {"ex", KsFormat::kText},         {"exs", KsFormat::kText},    {"dart", KsFormat::kText},
    {"vb", KsFormat::kText},         {"pas", KsFormat::kText},    {"f", KsFormat::kText},
    {"f90", KsFormat::kText},        {"s", KsFormat::kText},      {"asm", KsFormat::kText},
    {"cmake", KsFormat::kText},      {"mk", KsFormat::kText},     {"gradle", KsFormat::kText},
    {"groovy", KsFormat::kText},     {"tcl", KsFormat::kText},    {"awk", KsFormat::kText},
    {"vim", KsFormat::kText},        {"diff", KsFormat::kText},   {"patch", KsFormat::kText},
    {"bat", KsFormat::kText},        {"ps1", KsFormat::kText},    {"html", KsFormat::kHTML},
    {"htm", KsFormat::kHTML},        {"xhtml", KsFormat::kHTML},  {"xml", KsFormat::kXML},
    {"svg", KsFormat::kXML},         {"plist", KsFormat::kXML},   {"pdf", KsFormat::kPDF},
    {"odt", KsFormat::kODF},         {"ods", KsFormat::kODF},     {"odp", KsFormat::kODF},
    {"odg", KsFormat::kODF},         {"ott", KsFormat::kODF},     {"ots", KsFormat::kODF},
    {"otp", KsFormat::kODF},         {"docx", KsFormat::kOOXML},  {"xlsx", KsFormat::kOOXML},
    {"pptx", KsFormat::kOOXML},      {"dotx", KsFormat::kOOXML},  {"xltx", KsFormat::kOOXML},
    {"potx", KsFormat::kOOXML},      {"docm", KsFormat::kOOXML},  {"xlsm", KsFormat::kOOXML},
    {"pptm", KsFormat::kOOXML},      {"epub", KsFormat::kEPUB},   {"rtf", KsFormat::kRTF},
    {"eml", KsFormat::kMail},        {"mbox", KsFormat::kMbox},   {"mbx", KsFormat::kMbox},
    {"vcf", KsFormat::kVCard},       {"vcard", KsFormat::kVCard}, {"ics", KsFormat::kICalendar},
    {"ifb", KsFormat::kICalendar},   {"man", KsFormat::kTroff},   {"n", KsFormat::kTroff},
    {"gz", KsFormat::kGzip},
};

// Works byte by byte on a copy. The lambda takes unsigned char because std::tolower is undefined
// for negative values other than EOF, which the bytes of a non-ASCII name would be where char is
// signed.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower;
}

}  // namespace

// The parameter is taken by value, so the steps below rewrite a private copy and the caller's
// string stays as it was.
KsFormat KsFormatOfExtension(std::string extension) {
  extension = Lower(extension);
  // One dot at most is dropped: ".TXT" becomes "txt" and matches, while "..txt" becomes ".txt" and
  // ends as kNone. The test for empty comes first because a file without an extension may pass "".
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  // The length test keeps this to a single digit: "3" is taken here, while "0", "10" and "3p" go
  // on to the table, which has no entry for them.
  if (extension.size() == 1 && extension[0] >= '1' && extension[0] <= '9') {
    return KsFormat::kTroff;  // a man page's section
  }
  // The whole string must match, so "tar.gz" finds nothing although "gz" does. The first match
  // wins; a second entry for the same extension would never be reached.
  for (const ExtensionEntry& entry : kExtensions) {
    if (entry.extension == extension) return entry.format;
  }
  // Also the answer for an empty extension or a lone dot, since no entry is empty.
  return KsFormat::kNone;
}

// True for "gz" too: the answer rests on the extension alone, not on what the compressed stream
// holds.
bool KsIsExtractableExtension(const std::string& extension) {
  return KsFormatOfExtension(extension) != KsFormat::kNone;
}
