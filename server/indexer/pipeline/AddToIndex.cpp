// Adding documents to the index: the texts a file's path gives its engine fields (the file
// name with the words split out of it, the parent folder), with decomposed Hangul
// recomposed so that a name matches however the file system spelled it; the adding itself
// (fields, document data, raw copy, orphan bookkeeping, periodic commit); and the lookup
// of the documents at and inside a folder.
//
// Threads: the text functions are pure; the others run on the indexer thread only, which
// is also the thread the engine calls the comparison back on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/TextConversion.h"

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

// Item types whose files are not worth a raw copy (the crawler's numbering): 11 to 15 and
// 19.
bool KeepsNoRawCopy(int32_t itemType) {
  return (itemType >= 11 && itemType <= 15) || itemType == 19;
}

// text up to its first kMetadataSeparator (all of it when it holds none), in UTF-8: what
// follows the separator was appended for searching and is no part of the shown text.
std::string CutBeforeMetadata(const std::u16string& text) {
  const size_t cut = text.find(Indexer::kMetadataSeparator);
  return KsUTF16ToUTF8(cut == std::u16string::npos ? text : text.substr(0, cut));
}

// Switches the indexer's path-prefix comparison on for its life: the engine's comparison
// callback must see it off again once the lookup is done, also when the lookup throws.
class PrefixComparison {
 public:
  explicit PrefixComparison(bool& mode) : mMode(mode) { mMode = true; }
  ~PrefixComparison() { mMode = false; }
  PrefixComparison(const PrefixComparison&) = delete;
  PrefixComparison& operator=(const PrefixComparison&) = delete;

 private:
  bool& mMode;
};

// The record of a document being added: the caller's record of the file (path, dates,
// size, item type, visible flag, label) with the texts of this addition. Returns the item
// type.
int32_t RecordOfAddition(const Indexer& indexer, const Indexer::DocData& record, bool contentFlag,
                         const std::u16string& title, const std::u16string& people,
                         const std::string& language, const std::u16string& tags,
                         const std::u16string& displayName, Indexer::DocData& document) {
  const char* recordPath = nullptr;
  const char* recordTitle = nullptr;
  const char* recordAuthor = nullptr;
  const char* recordLanguage = nullptr;
  const char* recordTags = nullptr;
  const char* recordDisplayName = nullptr;
  int64_t modificationDate = 0;
  int64_t creationDate = 0;
  int64_t attributeDate = 0;
  int64_t fourthDate = 0;
  int64_t size = 0;
  int32_t itemType = 0;
  bool recordContentFlag = false;
  bool visible = true;
  uint32_t label = 0;
  indexer.ExtractDocData(record, recordPath, recordTitle, recordAuthor, modificationDate,
                         creationDate, attributeDate, fourthDate, size, itemType, recordContentFlag,
                         visible, recordLanguage, recordTags, label, recordDisplayName);
  indexer.AllocDocData(recordPath, CutBeforeMetadata(title).c_str(),
                       CutBeforeMetadata(people).c_str(), modificationDate, creationDate,
                       attributeDate, fourthDate, size, itemType, contentFlag, visible,
                       language.c_str(), KsUTF16ToUTF8(tags).c_str(), label,
                       KsUTF16ToUTF8(displayName).c_str(), document);
  return itemType;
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

int32_t Indexer::AddToIndex(const std::string& path, bool contentFlag, const std::u16string& title,
                            const std::u16string& content, const std::u16string& people,
                            const std::u16string& keywords, const std::u16string& otherMetadata,
                            const std::u16string& spotlightAttributes, const std::string& language,
                            const std::u16string& tags, const std::u16string& displayName,
                            const DocData& record, bool storeRawFile, int64_t& commitSeconds,
                            const std::u16string& locationPath, int32_t replacedId) {
  commitSeconds = 0;
  const std::u16string path16 = KsUTF8ToUTF16(path);
  const char16_t separator = PathSeparator(path16);
  std::u16string fileName;
  std::u16string container;
  ExtractFileNameAndContainerName(path16, fileName, container, separator);
  const std::u16string parentFolder =
      ParentFolderField(path16, locationPath, separator, mUseRelativePathForParentFolder,
                        mUseFullPathForParentFolder);

  if (indexer_log::Enabled(mLog, indexer_log::kDocumentFields)) {
    mLog->Log(
        "Adding:\n    content=%d bytes\n    title=%s\n    container=%s\n    people=%s\n"
        "    keywords=%s\n    other metadata=%s\n    spotlight metadata=%s\n    tags=%s\n",
        int(KsUTF16ToUTF8(content).size()), KsUTF16ToUTF8(title).c_str(),
        KsUTF16ToUTF8(parentFolder).c_str(), KsUTF16ToUTF8(people).c_str(),
        KsUTF16ToUTF8(keywords).c_str(), KsUTF16ToUTF8(otherMetadata).c_str(),
        KsUTF16ToUTF8(spotlightAttributes).c_str(), KsUTF16ToUTF8(tags).c_str());
  }

  const std::u16string* fields[Kestrun::kFieldCount] = {};
  fields[Kestrun::kFieldContent] = &content;
  fields[Kestrun::kFieldFileName] = &fileName;
  fields[Kestrun::kFieldParentFolder] = &parentFolder;
  fields[Kestrun::kFieldPeople] = &people;
  fields[Kestrun::kFieldKeywords] = &keywords;
  fields[Kestrun::kFieldOtherMetadata] = &otherMetadata;
  fields[Kestrun::kFieldTitle] = &title;
  fields[Kestrun::kFieldTags] = &tags;
  fields[Kestrun::kFieldSpotlightAttributes] = &spotlightAttributes;
  const char16_t* texts[Kestrun::kFieldCount] = {};
  int32_t lengths[Kestrun::kFieldCount] = {};
  for (int32_t i = 0; i < Kestrun::kFieldCount; ++i) {
    texts[i] = fields[i]->empty() ? nullptr : fields[i]->data();
    lengths[i] = int32_t(fields[i]->size());
  }
  Indexer::DocData document;
  const int32_t itemType = RecordOfAddition(*this, record, contentFlag, title, people, language,
                                            tags, displayName, document);
  // The record goes with the document: one write of it, where a record set afterwards
  // would rewrite the document just added.
  const int32_t id = mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionZstd, 10000, -1,
                                          document.Data(), nullptr, document.Length());
  if (id == -1) {
    // The file stays out of the index (and whatever version of it was there stays in):
    // the log is the only place that says why.
    if (mLog) {
      mLog->TimedLog("### The index refused the document %s: %s ###\n", path.c_str(),
                     mEngine->GetLastProblem().c_str());
    }
    return -1;
  }

  if (mPruneArmed && !mKeepOrphans && !mCrawlerQueue.empty() &&
      mCrawlerQueue.front().kind == CrawlerQueueElem::kLocation &&
      mCrawlerQueue.front().phase == kPhaseUpdate) {
    mSeenDocuments.push_back(id);
  }

  if (storeRawFile && mSettings.StoreRawFiles && !KeepsNoRawCopy(itemType)) {
    try {
      mEngine->StoreRawFile(id, Kestrun::kCompressionZstd, path);
    } catch (...) {
      // The document is in the index by now: a file that went away or cannot be read
      // since it was crawled only costs its copy. Thrown on, the caller would not learn
      // the new id and would keep the old document beside it.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (!failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestFileError)) throw;
      if (mLog) {
        mLog->TimedLog("### No raw copy of %s: %s ###\n", path.c_str(),
                       failure.First().name.c_str());
      }
    }
  }

  if (replacedId != -1) mEngine->RemoveDocument(replacedId);

  if (CDateTime::CurrentSeconds() >= mNextCommitTime) {
    const bool phaseLog = indexer_log::Enabled(mLog, indexer_log::kPhases);
    const int64_t start = CDateTime::CurrentSeconds();
    if (phaseLog) mLog->TimedLog("Periodic commit started...\n");
    const bool committed = Commit();
    const int64_t end = CDateTime::CurrentSeconds();
    commitSeconds = end - start;
    mNextCommitTime = end + mPeriodicCommitSeconds;
    if (!committed) {
      // The full disk cancelled every change since the last commit, this document with
      // them: its id names nothing, and a caller must keep the file's old document.
      if (mLog) {
        mLog->TimedLog("### Periodic commit failed on a full disk; %s is not in the index ###\n",
                       path.c_str());
      }
      return -1;
    }
    if (phaseLog) mLog->TimedLog("...Periodic commit done in %d seconds!\n", int(commitSeconds));
  }
  return id;
}

void Indexer::GetDocsAtAndInsidePath(const std::u16string& path, std::vector<int32_t>& ids) {
  std::string key = KsUTF16ToUTF8(path);
  DocData record;
  AllocDocData(key.c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", record);
  std::vector<int32_t> atPath;
  mEngine->FindDocuments(atPath, record.Data(), record.Length(), Kestrun::kFindConfirmAlways);

  // With the separator appended, a prefix match takes only what lies inside the folder,
  // not a sibling whose name begins with the folder's. A path that ends with it already
  // ("/", say) is a folder as it stands: a second one would find nothing inside.
  const char separator = char(PathSeparator(path));
  if (key.empty() || key.back() != separator) key += separator;
  AllocDocData(key.c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", record);
  {
    PrefixComparison prefix(mComparisonMode);
    mEngine->FindDocuments(ids, record.Data(), record.Length(), Kestrun::kFindConfirmAlways);
  }
  ids.insert(ids.end(), atPath.begin(), atPath.end());
}
