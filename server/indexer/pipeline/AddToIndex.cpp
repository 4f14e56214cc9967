// Adding documents to the index: the texts a file's path gives its engine fields (the file
// name with the words split out of it, the parent folder), with decomposed Hangul
// recomposed so that a name matches however the file system spelled it.
//
// Threads: the functions here are pure; the indexer thread calls them as it adds a
// document.
#include <cstddef>
#include <string>
#include <string_view>

#include "indexer/Indexer.h"

namespace {

// The jamo ranges and the syllable block, as the Unicode Standard's Hangul composition
// defines them.
constexpr char16_t kLeadFirst = 0x1100;
constexpr char16_t kLeadLast = 0x1112;
constexpr char16_t kVowelFirst = 0x1161;
constexpr char16_t kVowelLast = 0x1175;
constexpr char16_t kTrailFirst = 0x11A8;
constexpr char16_t kTrailLast = 0x11C2;
constexpr char16_t kTrailBase = 0x11A7;  // one below the first: no trailing consonant is 0
constexpr char16_t kSyllableBase = 0xAC00;
constexpr int kVowelCount = 21;
constexpr int kTrailCount = 28;

bool InRange(char16_t c, char16_t first, char16_t last) { return c >= first && c <= last; }

// Only ASCII letters and digits make words: other scripts have no case to split at, and
// an accented letter ends a run like any other non-ASCII code unit.
bool IsUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool IsLetter(char16_t c) { return IsUpper(c) || IsLower(c); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Whether a word of run begins at i (0 < i < run.size()): a change between letters and
// digits, lower to upper case, or the last capital of a capital run that a lower-case letter
// follows ("XMLParser": before the 'P').
bool WordStartsAt(std::u16string_view run, size_t i) {
  const char16_t previous = run[i - 1];
  const char16_t current = run[i];
  if ((IsLetter(previous) && IsDigit(current)) || (IsDigit(previous) && IsLetter(current))) {
    return true;
  }
  if (IsLower(previous) && IsUpper(current)) {
    return true;
  }
  return IsUpper(previous) && IsUpper(current) && i + 1 < run.size() && IsLower(run[i + 1]);
}

// The words of the file name's runs that split at least once, the runs separated by single
// spaces and the words of each run too; empty when no run splits.
std::u16string SplitWords(std::u16string_view name) {
  std::u16string words;
  size_t i = 0;
  while (i < name.size()) {
    if (!IsLetter(name[i]) && !IsDigit(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && (IsLetter(name[end]) || IsDigit(name[end]))) {
      ++end;
    }
    const std::u16string_view run = name.substr(i, end - i);
    std::u16string spaced;
    for (size_t k = 0; k < run.size(); ++k) {
      if (k > 0 && WordStartsAt(run, k)) {
        spaced += u' ';
      }
      spaced += run[k];
    }
    if (spaced.size() > run.size()) {
      if (!words.empty()) {
        words += u' ';
      }
      words += spaced;
    }
    i = end;
  }
  return words;
}

// What is before the path's last separator, and what follows it.
struct PathSplit {
  bool hasSeparator = false;
  std::u16string_view folder;
  std::u16string_view name;
};

PathSplit SplitAtLastSeparator(std::u16string_view path, char16_t separator) {
  const size_t last = path.rfind(separator);
  if (last == std::u16string_view::npos) {
    return {false, {}, path};
  }
  return {true, path.substr(0, last), path.substr(last + 1)};
}

// The last component of folder: all of it when it holds no separator.
std::u16string_view LastComponent(std::u16string_view folder, char16_t separator) {
  const size_t last = folder.rfind(separator);
  return last == std::u16string_view::npos ? folder : folder.substr(last + 1);
}

}  // namespace

char16_t Indexer::PathSeparator(std::u16string_view path) {
  const size_t first = path.find_first_of(u"/\\");
  return first != std::u16string_view::npos && path[first] == u'\\' ? u'\\' : u'/';
}

void Indexer::ExtractFileNameAndContainerName(const std::u16string& path, std::u16string& fileName,
                                              std::u16string& container, char16_t separator) {
  const PathSplit split = SplitAtLastSeparator(path, separator);
  fileName = split.name;
  if (split.hasSeparator) {
    container = LastComponent(split.folder, separator);
  }
  RecomposeKoreanHangulSyllablesFromJamos(fileName);
  RecomposeKoreanHangulSyllablesFromJamos(container);
  const std::u16string words = SplitWords(fileName);
  if (!words.empty()) {
    fileName += kMetadataSeparator;
    fileName += words;
  }
}

void Indexer::RecomposeKoreanHangulSyllablesFromJamos(std::u16string& text) {
  // i is the vowel's position. After a composition the syllable stands at i - 1 and what
  // followed the jamos at i: the next pair looked at is (i, i + 1).
  for (size_t i = 1; i < text.size(); ++i) {
    const char16_t lead = text[i - 1];
    const char16_t vowel = text[i];
    if (!InRange(lead, kLeadFirst, kLeadLast) || !InRange(vowel, kVowelFirst, kVowelLast)) {
      continue;
    }
    int syllable =
        kSyllableBase + ((lead - kLeadFirst) * kVowelCount + (vowel - kVowelFirst)) * kTrailCount;
    // A vowel at the end of the text has no trailing consonant after it.
    size_t used = 1;
    if (i + 1 < text.size() && InRange(text[i + 1], kTrailFirst, kTrailLast)) {
      syllable += text[i + 1] - kTrailBase;
      used = 2;
    }
    text[i - 1] = static_cast<char16_t>(syllable);
    text.erase(i, used);
  }
}

std::u16string Indexer::ParentFolderField(const std::u16string& path,
                                          const std::u16string& locationPath, char16_t separator,
                                          bool useRelativePath, bool useFullPath) {
  const PathSplit split = SplitAtLastSeparator(path, separator);
  // Without a separator the path has no folder to cut away.
  const std::u16string_view folder = split.hasSeparator ? split.folder : split.name;
  if (useRelativePath) {
    if (path == locationPath) {
      return {};
    }
    std::u16string_view relative = folder;
    if (relative.substr(0, locationPath.size()) == locationPath) {
      relative.remove_prefix(locationPath.size());
    }
    if (relative.size() >= 2 && relative.front() == separator) {
      relative.remove_prefix(1);
    }
    return std::u16string(relative);
  }
  if (useFullPath) {
    return std::u16string(folder);
  }
  std::u16string container(split.hasSeparator ? LastComponent(split.folder, separator)
                                              : std::u16string_view());
  RecomposeKoreanHangulSyllablesFromJamos(container);
  return container;
}
