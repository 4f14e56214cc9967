// The crawler protocol's records to and from their XML elements (see CrawlerMessages.h).
//
// Threads: free functions, any thread.
#include "foundation/CrawlerMessages.h"

#include <string_view>

#include "xml/XMLHelper.h"

namespace CrawlerMessages {

namespace P = CrawlerProtocol;

namespace {

// Throws with the level named "message/child", or just "message" when child is null because the
// element as a whole is at fault. Being [[noreturn]], it lets callers use a value straight after
// the check that guards it.
[[noreturn]] void Refuse(crawler_error::What what, crawler_error::When when, const char* message,
                         const char* child) {
  std::string name = message;
  if (child != nullptr) {
    name += "/";
    name += child;
  }
  throw HierarchicalException(crawler_error::kClass, what, when, 0, std::move(name));
}

// Readers call this before touching any child: the null test stands first so that the name is only
// asked of a real element. Both faults give kWrongElement, and the level names the expected
// message, not the one received.
void ExpectName(mxml_node_t* element, const char* message, crawler_error::When when) {
  if (element == nullptr || XMLHelper::GetElementName(element) != message) {
    Refuse(crawler_error::kWrongElement, when, message, nullptr);
  }
}

// A required child: absent throws kMissingChild; a text that does not read as the type
// throws kWrongType.
template <typename Value, typename Getter>
Value Required(mxml_node_t* element, const char* message, const char* child,
               crawler_error::When when, Getter get) {
  // Presence is tested apart from the conversion, so that an absent child and a garbled one are
  // reported under different numbers.
  if (XMLHelper::GetElement(element, child) == nullptr) {
    Refuse(crawler_error::kMissingChild, when, message, child);
  }
  Value value{};
  // get is one of the XMLHelper getters: it fills value and returns whether the text could be
  // read, and value leaves this function only on success.
  if (!get(element, child, value)) Refuse(crawler_error::kWrongType, when, message, child);
  return value;
}

// An optional child: absent gives fallback; present, it must read as its type, since
// taking a garbled value for the default would hide a fault of the other end.
template <typename Value, typename Getter>
Value Optional(mxml_node_t* element, const char* message, const char* child,
               crawler_error::When when, Getter get, Value fallback) {
  // The fallback is for absence alone; a child that is there goes through the same conversion and
  // the same kWrongType as in Required.
  if (XMLHelper::GetElement(element, child) == nullptr) return fallback;
  Value value{};
  if (!get(element, child, value)) Refuse(crawler_error::kWrongType, when, message, child);
  return value;
}

// A path: required and not empty, as an empty one names no item.
std::string RequiredPath(mxml_node_t* element, const char* message, const char* child,
                         crawler_error::When when) {
  std::string path = Required<std::string>(element, message, child, when, XMLHelper::GetString);
  // An empty path shares kMissingChild with an absent one, so a caller has one case to handle.
  if (path.empty()) Refuse(crawler_error::kMissingChild, when, message, child);
  return path;
}

// Every child of that name, in document order.
std::vector<std::string> ReadList(mxml_node_t* element, const char* child) {
  std::vector<std::string> values;
  // Starts at the first child of that name and steps to the next sibling of the same name. With no
  // such child the loop does not run and the list is empty, which is not an error.
  for (mxml_node_t* node = XMLHelper::GetElement(element, child); node != nullptr;
       node = XMLHelper::GetNextTwinElement(node)) {
    std::string value;
    // The null child name asks for the text of node itself, not of a child below it. Each node
    // adds one entry, so the list has as many entries as there are elements.
    XMLHelper::GetString(node, nullptr, value);
    values.push_back(std::move(value));
  }
  return values;
}

// Writes one element per value directly under the message, with no element around the list. An
// empty list writes nothing, which ReadList turns back into an empty list.
void AddList(mxml_node_t* element, const char* child, const std::vector<std::string>& values) {
  for (const std::string& value : values) XMLHelper::AddString(element, child, value);
}

// The caller works out the condition, so one helper serves both the flag words and the numeric
// ranges.
void CheckRange(bool inRange, crawler_error::When when, const char* message, const char* child) {
  if (!inRange) Refuse(crawler_error::kOutOfRange, when, message, child);
}

// Whether flags has no bit outside all.
bool WithinBits(int32_t flags, int32_t all) { return (uint32_t(flags) & ~uint32_t(all)) == 0; }

// The null parent makes a root of its own, and the XMLTree returned owns it.
XMLTree EmptyElement(const char* name) { return XMLTree(XMLHelper::AddElement(nullptr, name)); }

// The setters under one element, called as XMLTextWriter is.
struct TreeOut {
  // Borrowed: the XMLTree in the calling Build owns the element and must outlive this object.
  mxml_node_t* element;
  void AddString(const char* name, const std::string& v) { XMLHelper::AddString(element, name, v); }
  void AddConditionalString(const char* name, const std::string& v) {
    XMLHelper::AddConditionalString(element, name, v);
  }
  void AddDateTime(const char* name, int64_t v) { XMLHelper::AddDateTime(element, name, v); }
  void AddInt64(const char* name, int64_t v) { XMLHelper::AddInt64(element, name, v); }
  void AddInt(const char* name, int32_t v) { XMLHelper::AddInt(element, name, v); }
  void AddConditionalInt(const char* name, int32_t v) {
    XMLHelper::AddConditionalInt(element, name, v);
  }
  void AddBool(const char* name, bool v) { XMLHelper::AddBool(element, name, v); }
};

}  // namespace

// ---- Builders --------------------------------------------------------------------------

XMLTree Build(const StartCrawling& command) {
  XMLTree tree = EmptyElement(P::startCrawling);
  mxml_node_t* element = tree.get();
  // Values are written as they stand; the limits are checked by ReadStartCrawling. A record with
  // an empty path can thus be built, but its reader refuses it.
  XMLHelper::AddString(element, P::startCrawlingPath, command.path);
  // The numbers and the flag are written even when 0 or false, since the reader takes an absent
  // one for kMissingChild.
  XMLHelper::AddInt(element, P::startCrawlingPathFlags, command.pathFlags);
  XMLHelper::AddInt(element, P::startCrawlingFileTypeMask, command.fileTypeMask);
  XMLHelper::AddBool(element, P::startCrawlingOnlyExtractable, command.onlyExtractable);
  AddList(element, P::startCrawlingIgnoreFolder, command.ignoreFolders);
  AddList(element, P::startCrawlingOnlyIndexInsideFolderPattern,
          command.onlyIndexInsideFolderPatterns);
  AddList(element, P::startCrawlingOnlyIndexFilePattern, command.onlyIndexFilePatterns);
  XMLHelper::AddInt(element, P::startCrawlingIndexInvisibleFlags, command.indexInvisibleFlags);
  XMLHelper::AddInt(element, P::startCrawlingPauseAfterNbItems, command.pauseAfterNbItems);
  // Left out when empty; the reader's fallback is the empty string, so the record comes back the
  // same.
  XMLHelper::AddConditionalString(element, P::startCrawlingResumeAt, command.resumeAtPath);
  return tree;
}

XMLTree Build(const AbortCrawling&) { return EmptyElement(P::abortCrawling); }
XMLTree Build(const ResumeCrawling&) { return EmptyElement(P::resumeCrawling); }

XMLTree Build(const CrawlerCommand& command) {
  // Overload resolution picks the builder of the alternative held. An alternative added to the
  // variant needs its own Build: without one, message would convert back to a CrawlerCommand and
  // this function would call itself without end.
  return std::visit([](const auto& message) { return Build(message); }, command);
}

// The children of a result, in their order and forms, for both of its writings: Out is a
// TreeOut (Build) or an XMLTextWriter (ResultDocument), which take the same calls.
template <typename Out>
void WriteChildren(const FileReference& result, Out& out) {
  out.AddString(P::fileRefPath, result.path);
  out.AddDateTime(P::fileRefModifDate, result.modifDate);
  out.AddDateTime(P::fileRefCreationDate, result.creationDate);
  out.AddDateTime(P::fileRefAttribDate, result.attribDate);
  out.AddInt64(P::fileRefSize, result.size);
  out.AddInt(P::fileRefItemType, result.itemType);
  // Written whatever its value, although the reader would take an absent child as true; the same
  // goes for extractable below.
  out.AddBool(P::fileRefVisible, result.visible);
  // The reader gives 0 for an absent label and an empty string for each absent text below, so
  // leaving those values out loses nothing.
  out.AddConditionalInt(P::fileRefLabel, result.label);
  out.AddBool(P::fileRefExtractable, result.extractable);
  out.AddConditionalString(P::fileRefKeywords, result.keywords);
  out.AddConditionalString(P::fileRefTags, result.tags);
  out.AddConditionalString(P::fileRefOtherMetadata, result.otherMetadata);
  out.AddConditionalString(P::fileRefSpotlightAttributes, result.spotlightAttributes);
}

template <typename Out>
void WriteChildren(const PrivilegeError& result, Out& out) {
  out.AddString(P::filePrivilegeErrorPath, result.path);
}

XMLTree Build(const FileReference& result) {
  XMLTree tree = EmptyElement(P::fileRef);
  // out only points into tree, so the children land in the element that is returned.
  TreeOut out{tree.get()};
  WriteChildren(result, out);
  return tree;
}

XMLTree Build(const PrivilegeError& result) {
  XMLTree tree = EmptyElement(P::filePrivilegeError);
  TreeOut out{tree.get()};
  WriteChildren(result, out);
  return tree;
}

XMLTree Build(const CrawlingPaused&) { return EmptyElement(P::crawlingPaused); }
XMLTree Build(const CrawlingDone&) { return EmptyElement(P::crawlingDone); }

XMLTree Build(const CrawlerResult& result) {
  // As for commands, each alternative needs a Build of its own, or the call would come back here
  // through the conversion to CrawlerResult.
  return std::visit([](const auto& message) { return Build(message); }, result);
}

// ---- Result documents as text ------------------------------------------------------------

void ResultDocument::StartIfEmpty() {
  // Counts the result and detects the first in one step: of three Adds, the first sees 0 and opens
  // the root, while the others see 1 and 2 and return. Each Add must therefore call this once,
  // before it writes anything.
  if (mCount++ > 0) return;
  // Take swaps the buffer away with its capacity, so each document starts from a fresh string.
  // Before the first Take mLastSize is 0 and this asks for nothing.
  mText.reserve(mLastSize);  // documents of a crawl are alike in size
  mWriter.Open(P::crawlerResult);
}

void ResultDocument::Add(const FileReference& result) {
  StartIfEmpty();
  // The element is opened and closed here because WriteChildren writes only what lies between; the
  // two names must match.
  mWriter.Open(P::fileRef);
  WriteChildren(result, mWriter);
  mWriter.Close(P::fileRef);
}

void ResultDocument::Add(const PrivilegeError& result) {
  StartIfEmpty();
  mWriter.Open(P::filePrivilegeError);
  WriteChildren(result, mWriter);
  mWriter.Close(P::filePrivilegeError);
}

void ResultDocument::Add(const CrawlingPaused&) {
  StartIfEmpty();
  mWriter.Empty(P::crawlingPaused);
}

void ResultDocument::Add(const CrawlingDone&) {
  StartIfEmpty();
  mWriter.Empty(P::crawlingDone);
}

void ResultDocument::Add(const CrawlerResult& result) {
  // Does not call StartIfEmpty itself, as the overload it reaches does; calling it here too would
  // count the result twice. An alternative without its own Add would convert back to CrawlerResult
  // and recurse without end.
  std::visit([this](const auto& message) { Add(message); }, result);
}

std::string ResultDocument::Take() {
  // With no result the root was not opened, so it is written whole as an empty element; otherwise
  // the root opened by the first Add is still waiting for its end.
  if (mCount == 0) {
    mWriter.Empty(P::crawlerResult);
  } else {
    mWriter.Close(P::crawlerResult);
  }
  // Makes the next Add open a new root.
  mCount = 0;
  // Must be read before the swap, which leaves mText empty.
  mLastSize = mText.size();
  std::string text;
  // The swap leaves mText certain to be empty, which a move alone would not promise. mText also
  // stays the same object, the one mWriter was built on.
  text.swap(mText);
  return text;
}

// ---- Readers ---------------------------------------------------------------------------

StartCrawling ReadStartCrawling(mxml_node_t* element) {
  constexpr auto when = crawler_error::kReadCommand;
  const char* message = P::startCrawling;
  // Children are read only once the name is known to be right. The order of the reads below
  // decides which fault is reported: with both an empty Path and PathFlags 16, the exception names
  // "StartCrawling/Path".
  ExpectName(element, message, when);
  StartCrawling command;
  command.path = RequiredPath(element, message, P::startCrawlingPath, when);
  command.pathFlags =
      Required<int32_t>(element, message, P::startCrawlingPathFlags, when, XMLHelper::GetInt);
  // Compared as bits, not as a number: 15 passes, 16 has a bit outside the mask, and -1 has all
  // the upper bits set, so both of these throw kOutOfRange.
  CheckRange(WithinBits(command.pathFlags, P::kPathFlagsAll), when, message,
             P::startCrawlingPathFlags);
  // Any 32-bit value is accepted, as -1, with every bit set, is a valid mask.
  command.fileTypeMask =
      Required<int32_t>(element, message, P::startCrawlingFileTypeMask, when, XMLHelper::GetInt);
  command.onlyExtractable =
      Required<bool>(element, message, P::startCrawlingOnlyExtractable, when, XMLHelper::GetBool);
  command.ignoreFolders = ReadList(element, P::startCrawlingIgnoreFolder);
  command.onlyIndexInsideFolderPatterns =
      ReadList(element, P::startCrawlingOnlyIndexInsideFolderPattern);
  command.onlyIndexFilePatterns = ReadList(element, P::startCrawlingOnlyIndexFilePattern);
  // Must be present and readable, but has no WithinBits check, unlike PathFlags: 32, a bit beyond
  // kIndexInvisibleFlagsAll, is let through.
  command.indexInvisibleFlags = Required<int32_t>(
      element, message, P::startCrawlingIndexInvisibleFlags, when, XMLHelper::GetInt);
  command.pauseAfterNbItems = Required<int32_t>(element, message, P::startCrawlingPauseAfterNbItems,
                                                when, XMLHelper::GetInt);
  // 0 or less never pauses: an indexer allowed no extractor processes sends 12 x 0.
  command.resumeAtPath = Optional<std::string>(element, message, P::startCrawlingResumeAt, when,
                                               XMLHelper::GetString, std::string());
  return command;
}

AbortCrawling ReadAbortCrawling(mxml_node_t* element) {
  ExpectName(element, P::abortCrawling, crawler_error::kReadCommand);
  return {};
}

ResumeCrawling ReadResumeCrawling(mxml_node_t* element) {
  ExpectName(element, P::resumeCrawling, crawler_error::kReadCommand);
  return {};
}

FileReference ReadFileReference(mxml_node_t* element) {
  constexpr auto when = crawler_error::kReadResult;
  const char* message = P::fileRef;
  ExpectName(element, message, when);
  FileReference result;
  result.path = RequiredPath(element, message, P::fileRefPath, when);
  // The three dates must be present and readable, but no range is imposed on them here.
  result.modifDate =
      Required<int64_t>(element, message, P::fileRefModifDate, when, XMLHelper::GetDateTime);
  result.creationDate =
      Required<int64_t>(element, message, P::fileRefCreationDate, when, XMLHelper::GetDateTime);
  result.attribDate =
      Required<int64_t>(element, message, P::fileRefAttribDate, when, XMLHelper::GetDateTime);
  result.size = Required<int64_t>(element, message, P::fileRefSize, when, XMLHelper::GetInt64);
  // An empty file's 0 passes; -1 throws kOutOfRange under "FileReference/Size".
  CheckRange(result.size >= 0, when, message, P::fileRefSize);
  result.itemType =
      Required<int32_t>(element, message, P::fileRefItemType, when, XMLHelper::GetInt);
  // Read as 32 bits so that an excess can be seen before the value is narrowed: 65535 passes,
  // while 65536, which would become 0 in 16 bits, is refused.
  CheckRange(result.itemType >= 0 && result.itemType <= 0xFFFF, when, message, P::fileRefItemType);
  result.visible =
      Optional<bool>(element, message, P::fileRefVisible, when, XMLHelper::GetBool, true);
  result.label = Optional<int32_t>(element, message, P::fileRefLabel, when, XMLHelper::GetInt, 0);
  // The fallback 0 passes too, so only a negative label that was really sent is refused.
  CheckRange(result.label >= 0, when, message, P::fileRefLabel);
  result.extractable =
      Optional<bool>(element, message, P::fileRefExtractable, when, XMLHelper::GetBool, true);
  result.keywords = Optional<std::string>(element, message, P::fileRefKeywords, when,
                                          XMLHelper::GetString, std::string());
  result.tags = Optional<std::string>(element, message, P::fileRefTags, when, XMLHelper::GetString,
                                      std::string());
  result.otherMetadata = Optional<std::string>(element, message, P::fileRefOtherMetadata, when,
                                               XMLHelper::GetString, std::string());
  result.spotlightAttributes = Optional<std::string>(
      element, message, P::fileRefSpotlightAttributes, when, XMLHelper::GetString, std::string());
  return result;
}

PrivilegeError ReadPrivilegeError(mxml_node_t* element) {
  constexpr auto when = crawler_error::kReadResult;
  ExpectName(element, P::filePrivilegeError, when);
  return {RequiredPath(element, P::filePrivilegeError, P::filePrivilegeErrorPath, when)};
}

CrawlingPaused ReadCrawlingPaused(mxml_node_t* element) {
  ExpectName(element, P::crawlingPaused, crawler_error::kReadResult);
  return {};
}

CrawlingDone ReadCrawlingDone(mxml_node_t* element) {
  ExpectName(element, P::crawlingDone, crawler_error::kReadResult);
  return {};
}

CrawlerCommand ReadCrawlerCommand(mxml_node_t* element) {
  // Only a view of the name, good for the comparisons here; the throw below copies it into a
  // string, since the exception outlives this call.
  const std::string_view name = XMLHelper::GetElementName(element);
  // The reader checks the name again, as it can also be called directly; the record it returns
  // becomes the matching alternative of the variant.
  if (name == P::startCrawling) return ReadStartCrawling(element);
  if (name == P::abortCrawling) return ReadAbortCrawling(element);
  if (name == P::resumeCrawling) return ReadResumeCrawling(element);
  throw HierarchicalException(crawler_error::kClass, crawler_error::kUnknownMessage,
                              crawler_error::kReadCommand, 0, std::string(name));
}

CrawlerResult ReadCrawlerResult(mxml_node_t* element) {
  const std::string_view name = XMLHelper::GetElementName(element);
  if (name == P::fileRef) return ReadFileReference(element);
  if (name == P::filePrivilegeError) return ReadPrivilegeError(element);
  if (name == P::crawlingPaused) return ReadCrawlingPaused(element);
  if (name == P::crawlingDone) return ReadCrawlingDone(element);
  // Here the level carries the name received, as no single message was expected. A command such as
  // "StartCrawling" ends here too, for it is not a result.
  throw HierarchicalException(crawler_error::kClass, crawler_error::kUnknownMessage,
                              crawler_error::kReadResult, 0, std::string(name));
}

}  // namespace CrawlerMessages
