// The messages of the crawler protocol as plain records, each with its builder (record to a
// standalone XML element) and its reader (element to record). The indexer builds commands
// and reads results; the crawler process does the reverse, so both ends share one form.
// Element names are in CrawlerProtocol.h; the wire form is in docs/wire-format.md, "Crawler
// protocol".
//
// Commands travel one per "CrawlerCommand" document, results any number per
// "CrawlerResult" document; the builders make the bare message element, which the sending
// side puts under its document root.
//
// Threads: plain values and free functions, any thread. Builders return a tree the caller
// owns; readers only read the element they are given. A reader refuses a malformed
// element with a HierarchicalException of class "Crwl" (numbers below; the level's name
// says which message and child, "FileReference/Size"): the caller decides whether to drop
// the message or give up.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/CrawlerProtocol.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace crawler_error {

inline constexpr uint32_t kClass = KsClassCode("Crwl");

enum What : int32_t {
  kMissingChild = 1,    // a required child is absent, or a required text is empty
  kWrongType = 2,       // a child's text does not read as its type
  kOutOfRange = 3,      // a number or flag word outside what the message allows
  kWrongElement = 4,    // the element is null or not the message the reader reads
  kUnknownMessage = 5,  // ReadCrawlerCommand / ReadCrawlerResult: a name of no message
};

enum When : int32_t {
  kReadCommand = 1,
  kReadResult = 2,
};

}  // namespace crawler_error

namespace CrawlerMessages {

// ---- Commands ------------------------------------------------------------------------

// Crawl one location (or one path). Every field but the three lists and resumeAtPath is
// required on the wire; the defaults here are only those of a new record.
struct StartCrawling {
  std::string path;                                                                // not empty
  CrawlerProtocol::PathFlags pathFlags = CrawlerProtocol::kPathFlagsFullLocation;  // 0-15
  int32_t fileTypeMask = -1;  // all 32 bits: every file type
  bool onlyExtractable = false;
  std::vector<std::string> ignoreFolders;
  std::vector<std::string> onlyIndexInsideFolderPatterns;
  std::vector<std::string> onlyIndexFilePatterns;
  int32_t indexInvisibleFlags = CrawlerProtocol::kIndexInvisibleFlagsUsual;
  int32_t pauseAfterNbItems = 0;  // 0 or less: never pauses
  // Where an interrupted crawl continues; empty for a crawl from the start (the element is
  // then left out).
  std::string resumeAtPath;

  bool operator==(const StartCrawling&) const = default;
};

// Stop the running crawl; the crawler still ends it with CrawlingDone.
struct AbortCrawling {
  bool operator==(const AbortCrawling&) const = default;
};

// Continue a crawl that has reported CrawlingPaused.
struct ResumeCrawling {
  bool operator==(const ResumeCrawling&) const = default;
};

using CrawlerCommand = std::variant<StartCrawling, AbortCrawling, ResumeCrawling>;

// ---- Results -------------------------------------------------------------------------

// One file or folder the crawl found. Dates are seconds since 1970-01-01T00:00:00Z.
struct FileReference {
  // Required.
  std::string path;  // not empty
  int64_t modifDate = 0;
  int64_t creationDate = 0;
  int64_t attribDate = 0;
  int64_t size = 0;      // not negative
  int32_t itemType = 0;  // 0-65535: the index stores it in 16 bits
  // Optional, with the value an absent child means.
  bool visible = true;
  int32_t label = 0;  // not negative
  bool extractable = true;
  std::string keywords;
  std::string tags;
  std::string otherMetadata;
  std::string spotlightAttributes;

  bool operator==(const FileReference&) const = default;
};

// The crawler lacked the rights to read an item.
struct PrivilegeError {
  std::string path;  // not empty

  bool operator==(const PrivilegeError&) const = default;
};

// The crawler has sent pauseAfterNbItems items since the start or the last resume.
struct CrawlingPaused {
  bool operator==(const CrawlingPaused&) const = default;
};

// The crawl has ended, normally or after AbortCrawling: the last result of a crawl.
struct CrawlingDone {
  bool operator==(const CrawlingDone&) const = default;
};

using CrawlerResult = std::variant<FileReference, PrivilegeError, CrawlingPaused, CrawlingDone>;

// ---- Builders: the standalone message element ----------------------------------------

XMLTree Build(const StartCrawling& command);
XMLTree Build(const AbortCrawling& command);
XMLTree Build(const ResumeCrawling& command);
XMLTree Build(const CrawlerCommand& command);
XMLTree Build(const FileReference& result);
XMLTree Build(const PrivilegeError& result);
XMLTree Build(const CrawlingPaused& result);
XMLTree Build(const CrawlingDone& result);
XMLTree Build(const CrawlerResult& result);

// ---- Result documents as text ----------------------------------------------------------
//
// A "CrawlerResult" document written straight as the text it travels as: byte for byte the
// compact text (XMLHelper::SaveCompactText) of a "CrawlerResult" root holding what Build
// makes of the same results, without the trees. The crawler sends one element for every
// item it finds, and building and saving trees cost it more than its walk.
// Threads: one thread at a time.
class ResultDocument {
 public:
  ResultDocument() = default;
  ResultDocument(const ResultDocument&) = delete;
  ResultDocument& operator=(const ResultDocument&) = delete;

  void Add(const FileReference& result);
  void Add(const PrivilegeError& result);
  void Add(const CrawlingPaused& result);
  void Add(const CrawlingDone& result);
  void Add(const CrawlerResult& result);

  // Results added since the last Take.
  size_t Count() const { return mCount; }
  // The document's text (with no result, the empty root); the next Add starts a new one.
  std::string Take();

 private:
  void StartIfEmpty();

  std::string mText;
  XMLHelper::XMLTextWriter mWriter{mText};
  size_t mCount = 0;
  size_t mLastSize = 0;
};

// ---- Readers -------------------------------------------------------------------------
// Each takes the message element itself. Children the message does not know are ignored,
// so a later version may add some; the empty messages ignore any children.

StartCrawling ReadStartCrawling(mxml_node_t* element);
AbortCrawling ReadAbortCrawling(mxml_node_t* element);
ResumeCrawling ReadResumeCrawling(mxml_node_t* element);
FileReference ReadFileReference(mxml_node_t* element);
PrivilegeError ReadPrivilegeError(mxml_node_t* element);
CrawlingPaused ReadCrawlingPaused(mxml_node_t* element);
CrawlingDone ReadCrawlingDone(mxml_node_t* element);

// By the element's name: a child of "CrawlerCommand", or of "CrawlerResult". Another name
// throws kUnknownMessage.
CrawlerCommand ReadCrawlerCommand(mxml_node_t* element);
CrawlerResult ReadCrawlerResult(mxml_node_t* element);

}  // namespace CrawlerMessages
