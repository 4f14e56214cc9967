// The indexer thread's side of the extractors' results: the text and metadata of an
// extracted file into the index (or into the reply to a search client waiting for that
// file's contents), a file blacklisted after it broke its extractor twice, and a file no
// extractor could extract, indexed by its name only. Each result ends the wait of one
// queued extraction, so that the crawl step that queued it can end, or, with none queued,
// of one waiting content request: a result without text answers it from the stored fields,
// so that every such request is answered once.
//
// Threads: everything here runs on the indexer thread. The extractor threads only post the
// results; the reply to a search client is put on its connection's pipe while the query
// listener holds its connection list (Indexer::SendReply).
#include <cstdint>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/ExtractorProtocol.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/query/QueryProtocol.h"
#include "runtime/CLogFile.h"
#include "runtime/SharedMemory.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace EP = ExtractorProtocol;
namespace Q = KestrunQueryProtocol;
namespace X = XMLHelper;

// The largest text segment read: beyond it the text is dropped (and the segment removed),
// as the extractor itself reads at most 256 MB of a file.
constexpr uint64_t kMaxContentBytes = uint64_t(1) << 30;
// An extraction that takes longer is reported as slow.
constexpr int64_t kSlowExtractionMilliseconds = 10000;

// The shared-memory segment named by a "FileContent": removed when this goes, whether its
// text was taken or not, so that no result leaves one behind, whatever happens to it.
class ResultSegment {
 public:
  explicit ResultSegment(mxml_node_t* element) {
    X::GetString(element, EP::fileContentContentSharedMem, mName);
  }
  ~ResultSegment() {
    if (!mName.empty()) KsRemoveSharedMemory(mName);
  }
  ResultSegment(const ResultSegment&) = delete;
  ResultSegment& operator=(const ResultSegment&) = delete;

  // The text: the announced size (the whole segment when absent or negative) within the
  // segment, less an odd last byte. Empty without a segment; one that cannot be read gives
  // an empty text and a line in log, never an error: the file is still indexed.
  std::u16string Take(mxml_node_t* element, const std::string& path, CLogFile* log) {
    if (mName.empty()) return std::u16string();
    const std::string name = std::move(mName);
    mName.clear();
    std::string bytes;
    try {
      bytes = KsTakeSharedMemory(name, kMaxContentBytes);
    } catch (const HierarchicalException& failure) {
      if (log) {
        log->TimedLog("### The text of %s could not be read from %s (%s): indexed without it\n",
                      path.c_str(), name.c_str(), failure.what());
      }
      return std::u16string();
    }
    int64_t announced = -1;
    X::GetInt64(element, EP::fileContentContentSharedMemSize, announced);
    uint64_t length = bytes.size();
    if (announced >= 0 && uint64_t(announced) < length) length = uint64_t(announced);
    std::u16string text(size_t(length / 2), u'\0');
    if (!text.empty()) bytes.copy(reinterpret_cast<char*>(text.data()), text.size() * 2);
    return text;
  }

 private:
  std::string mName;
};

// The metadata of a "FileContent", each empty when absent.
struct ResultTexts {
  std::u16string title, people, keywords, otherMetadata, spotlightAttributes, tags, displayName;
  std::string language;
};

ResultTexts ReadTexts(mxml_node_t* element) {
  ResultTexts texts;
  X::GetString16(element, EP::fileContentTitle, texts.title);
  X::GetString16(element, EP::fileContentPeople, texts.people);
  X::GetString16(element, EP::fileContentKeywords, texts.keywords);
  X::GetString16(element, EP::fileContentOtherMetadata, texts.otherMetadata);
  X::GetString16(element, EP::fileContentSpotlightAttributes, texts.spotlightAttributes);
  X::GetString16(element, EP::fileContentTags, texts.tags);
  X::GetString(element, EP::fileContentLanguage, texts.language);
  X::GetString16(element, EP::fileContentDisplayName, texts.displayName);
  return texts;
}

// The record with its fourth date replaced by date, when that keeps its length (the
// record's layout is then unchanged); otherwise the record stays as the crawl made it.
void SetFourthDate(const Indexer& indexer, Indexer::DocData& record, int64_t date) {
  const char *path, *title, *author, *language, *tags, *displayName;
  int64_t modified = 0, created = 0, attributes = 0, fourth = 0, size = 0;
  int32_t itemType = 0;
  bool contentFlag = false, visible = true;
  uint32_t label = 0;
  indexer.ExtractDocData(record, path, title, author, modified, created, attributes, fourth, size,
                         itemType, contentFlag, visible, language, tags, label, displayName);
  Indexer::DocData dated;
  indexer.AllocDocData(path, title, author, modified, created, attributes, date, size, itemType,
                       contentFlag, visible, language, tags, label, displayName, dated);
  if (dated.bytes.size() == record.bytes.size()) record.bytes = std::move(dated.bytes);
}

// What one extraction adds: its new document, and then its old version removed (by
// AddToIndex, before a periodic commit), only once the new one has an id: a refused add
// keeps the file in the index.
struct NewVersion {
  bool contentFlag = false;
  std::u16string content;
  ResultTexts texts;
};

void AddNewVersion(Indexer& indexer, const std::string& path, const Indexer::DocExtraction& queued,
                   const NewVersion& version, std::string& name) {
  int64_t commitSeconds = 0;
  const ResultTexts& t = version.texts;
  const int32_t id = indexer.AddToIndex(
      path, version.contentFlag, t.title, version.content, t.people, t.keywords, t.otherMetadata,
      t.spotlightAttributes, t.language, t.tags, t.displayName, queued.record, true, commitSeconds,
      queued.locationPath, queued.existedBefore ? queued.oldDocumentId : -1);
  if (id == -1 && queued.existedBefore && indexer.mLog) {
    indexer.mLog->TimedLog("### %s was not added again: its previous version stays\n",
                           path.c_str());
  }
  if (commitSeconds > 0) name.insert(0, "(commit " + std::to_string(commitSeconds) + " s) ");
  if (indexer.mStatus == 201) ++indexer.mProgress.itemsDone;
}

// Takes the extraction at position off the queue (its record goes with it) and says so.
void Unqueue(Indexer& indexer, int32_t position, const std::string& path) {
  indexer.mExtractionQueue.erase(indexer.mExtractionQueue.begin() + position);
  const int left = int(indexer.mExtractionQueue.size());
  CLogFile* log = indexer.mLog;
  if (indexer_log::Enabled(log, indexer_log::kFiles)) {
    log->Log("  unqueuing document extraction %s (position %d, size remaining=%d)\n", path.c_str(),
             int(position), left);
  } else if (indexer_log::Enabled(log, indexer_log::kExtractionQueue)) {
    log->TimedLog("  unqueuing document extraction %s (position %d, size remaining=%d)\n",
                  path.c_str(), int(position), left);
  }
}

// The path a "BlacklistFile" or "NoExtraction" carries as its text.
std::string PathText(mxml_node_t* element) {
  std::string path;
  if (element != nullptr) X::GetString(element, nullptr, path);
  return path;
}

}  // namespace

bool Indexer::SearchInExtractionQueue(const std::string& path, int32_t& position, int64_t& size,
                                      std::u16string& locationPath) const {
  locationPath.clear();
  position = 0;
  for (const DocExtraction& queued : mExtractionQueue) {
    const char *recordPath, *title, *author, *language, *tags, *displayName;
    int64_t modified = 0, created = 0, attributes = 0, fourth = 0;
    int32_t itemType = 0;
    bool contentFlag = false, visible = true;
    uint32_t label = 0;
    ExtractDocData(queued.record, recordPath, title, author, modified, created, attributes, fourth,
                   size, itemType, contentFlag, visible, language, tags, label, displayName);
    if (path == recordPath) {
      locationPath = queued.locationPath;
      return true;
    }
    ++position;
  }
  return false;
}

void Indexer::HandleFileContent(mxml_node_t* element, std::string& name) {
  ResultSegment segment(element);
  const bool room = CheckAvailbleDiskSpace(false, false);
  std::string path;
  if (!X::GetString(element, EP::fileContentPath, path)) return;
  mLastExtractedPath = path;
  mCrawlExtractionsOut.erase(path);

  int32_t position = 0;
  int64_t size = 0;
  std::u16string locationPath;
  if (!SearchInExtractionQueue(path, position, size, locationPath)) {
    // The extraction a search client's content request queued (the crawl queued none).
    for (auto query = mContentQueries.begin(); query != mContentQueries.end(); ++query) {
      if (query->path != path) continue;
      XMLTree root(X::AddElement(nullptr, Q::queryResult));
      mxml_node_t* reply = X::AddElement(root.get(), Q::documentContent);
      const ResultTexts texts = ReadTexts(element);
      X::AddInt(reply, Q::tag, query->tag);
      X::AddString(reply, Q::contentPath, path);
      // A client that asked without the main content gets none, fresh or stored.
      std::u16string text = segment.Take(element, path, mLog);
      if (query->skipMainContent) text.clear();
      X::AddString16(reply, Q::contentContent, text);
      X::AddString16(reply, Q::contentTitle, texts.title);
      X::AddString16(reply, Q::contentPeople, texts.people);
      X::AddString16(reply, Q::contentKeywords, texts.keywords);
      X::AddString16(reply, Q::contentOtherMetadata, texts.otherMetadata);
      X::AddString16(reply, Q::contentSpotlightAttributes, texts.spotlightAttributes);
      X::AddString(reply, Q::contentLanguage, texts.language);
      X::AddString16(reply, Q::contentTags, texts.tags);
      X::AddString16(reply, Q::contentDisplayName, texts.displayName);
      FitContentReply(root.get());
      const ContentQuery answered = std::move(*query);
      mContentQueries.erase(query);
      // A connection that has gone meanwhile gets nothing; its request is gone all the same.
      SendReply(answered.receiver, std::move(root), answered.receiverSerial);
      break;
    }
    return;
  }

  if (indexer_log::Enabled(mLog, indexer_log::kDocumentsAdded)) {
    mLog->Log("  adding to index %s\n", path.c_str());
  }
  if (indexer_log::Enabled(mLog, indexer_log::kExtractionQueue)) {
    mLog->TimedLog("  processing document extraction %s (position %d, size remaining=%d)\n",
                   path.c_str(), int(position), int(mExtractionQueue.size()));
  }
  try {
    if (room && !mCrawl.aborted) {
      DocExtraction& queued = mExtractionQueue[size_t(position)];
      NewVersion version;
      version.contentFlag = true;
      version.content = segment.Take(element, path, mLog);
      version.texts = ReadTexts(element);
      int64_t date = 0;
      if (X::GetDateTime(element, EP::fileContentDate, date) && date != 0) {
        SetFourthDate(*this, queued.record, date);
      }
      int64_t milliseconds = 0;
      if (X::GetInt64(element, EP::fileContentExtractDurationMillisecs, milliseconds) &&
          milliseconds > kSlowExtractionMilliseconds &&
          indexer_log::Enabled(mLog, indexer_log::kSlowExtractions)) {
        mLog->TimedLog("### Crawler used %01.3f s to extract %d KB from %d KB file %s\n",
                       double(milliseconds) / 1000.0, int(version.content.size() / 1000),
                       int(size / 1000), path.c_str());
      }
      AddNewVersion(*this, path, queued, version, name);
    }
  } catch (...) {
    // The extraction has had its result: left queued, it would keep its crawl step from
    // ever ending.
    Unqueue(*this, position, path);
    throw;
  }
  Unqueue(*this, position, path);
}

void Indexer::HandleBlacklist(mxml_node_t* element) {
  const std::string path = PathText(element);
  if (path.empty()) return;
  mCrawlExtractionsOut.erase(path);
  mSettings.IgnoredFiles.push_back(KsUTF8ToUTF16(path));
  if (indexer_log::Enabled(mLog, indexer_log::kLinks)) {
    mLog->Log("The crawler crashed or hanged on %s; blacklisting this file\n", path.c_str());
  }
  // The counter lets a settings import keep this entry when an administrator sends a list
  // made before it.
  ++mSettings.IgnoredFilesNewChangeCount;
  mBlacklistUpdated = true;
  WriteConfigFile(true);
  PrepareGetSettings();

  int32_t position = 0;
  int64_t size = 0;
  std::u16string locationPath;
  if (SearchInExtractionQueue(path, position, size, locationPath)) {
    Unqueue(*this, position, path);
  } else {
    // The extraction a search client's content request queued: it gives no text, so the
    // client gets what the index stored rather than a wait without end.
    AnswerContentQueryFromStoredFields(path);
  }
}

void Indexer::HandleNoExtraction(mxml_node_t* element) {
  const std::string path = PathText(element);
  int32_t position = 0;
  int64_t size = 0;
  std::u16string locationPath;
  if (path.empty()) return;
  mCrawlExtractionsOut.erase(path);
  if (!SearchInExtractionQueue(path, position, size, locationPath)) {
    // A search client's content request waits for it: answered from the stored fields.
    AnswerContentQueryFromStoredFields(path);
    return;
  }
  if (mLog) {
    mLog->TimedLog(
        "### The contents of %s could not be extracted; the file is indexed by its name\n",
        path.c_str());
  }
  const bool room = CheckAvailbleDiskSpace(false, false);
  try {
    if (room && !mCrawl.aborted) {
      // No contents and a clear content flag: the next update extracts the file again.
      std::string name;
      AddNewVersion(*this, path, mExtractionQueue[size_t(position)], NewVersion(), name);
    }
  } catch (...) {
    Unqueue(*this, position, path);
    throw;
  }
  Unqueue(*this, position, path);
}
