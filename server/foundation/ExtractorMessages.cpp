// Builders and readers of the extractor protocol's two documents.
#include "foundation/ExtractorMessages.h"

#include "foundation/ExtractorProtocol.h"
#include "xml/XMLHelper.h"

namespace ExtractorMessages {

namespace {

namespace EP = ExtractorProtocol;

[[noreturn]] void Refuse(int32_t what, const std::string& name) {
  throw HierarchicalException(extractor_error::kClass, what, 0, 0, name);
}

// The null test comes first, so the name is asked of a real element only. Both cases give
// kWrongElement, with the expected root named in the message.
void CheckRoot(mxml_node_t* root, const char* name) {
  if (root == nullptr || XMLHelper::GetElementName(root) != name) {
    Refuse(extractor_error::kWrongElement, std::string("not an ") + name);
  }
}

// An optional number: absent leaves value, present must read.
void ReadInt64(mxml_node_t* parent, const char* name, int64_t& value) {
  // Asking for the element first tells an absent number from a malformed one: absent, the -1 of
  // FileContent stays and means "not given"; present but unreadable, the whole result is refused.
  if (XMLHelper::GetElement(parent, name) == nullptr) return;
  if (!XMLHelper::GetInt64(parent, name, value)) {
    Refuse(extractor_error::kWrongType, std::string(EP::fileContent) + "/" + name);
  }
}

}  // namespace

XMLTree BuildCommand(const Extract& extract) {
  // The tree holder owns the root from the start, so it is freed if a later step throws. The child
  // is reached through a plain pointer and must not be used once the tree is gone.
  XMLTree root(XMLHelper::AddElement(nullptr, EP::extractorCommand));
  mxml_node_t* element = XMLHelper::AddElement(root.get(), EP::extract);
  XMLHelper::AddString(element, EP::extractPath, extract.path);
  return root;
}

Extract ReadCommand(mxml_node_t* root) {
  CheckRoot(root, EP::extractorCommand);
  mxml_node_t* element = XMLHelper::GetElement(root, EP::extract);
  Extract extract;
  // A missing "Extract" and an "Extract" without "Path" are refused alike, under the name
  // "Extract/Path". The null test must come first, as the second condition looks inside the
  // element.
  if (element == nullptr || !XMLHelper::GetString(element, EP::extractPath, extract.path)) {
    Refuse(extractor_error::kMissingChild, std::string(EP::extract) + "/" + EP::extractPath);
  }
  return extract;
}

XMLTree BuildResult(const Result& result) {
  XMLTree root(XMLHelper::AddElement(nullptr, EP::extractorResult));
  if (result.fileContent) {
    const FileContent& content = *result.fileContent;
    mxml_node_t* element = XMLHelper::AddElement(root.get(), EP::fileContent);
    XMLHelper::AddString(element, EP::fileContentPath, content.path);
    if (!content.contentSharedMem.empty()) {
      XMLHelper::AddString(element, EP::fileContentContentSharedMem, content.contentSharedMem);
      // The size is written only beside a segment name, since alone it would describe nothing. A
      // size of 0 is written; only a negative one counts as absent.
      if (content.contentSharedMemSize >= 0) {
        XMLHelper::AddInt64(element, EP::fileContentContentSharedMemSize,
                            content.contentSharedMemSize);
      }
    }
    XMLHelper::AddConditionalString16(element, EP::fileContentTitle, content.title);
    XMLHelper::AddConditionalString16(element, EP::fileContentPeople, content.people);
    XMLHelper::AddConditionalString16(element, EP::fileContentKeywords, content.keywords);
    XMLHelper::AddConditionalString16(element, EP::fileContentOtherMetadata, content.otherMetadata);
    XMLHelper::AddConditionalDateTime(element, EP::fileContentDate, content.date);
    XMLHelper::AddConditionalString(element, EP::fileContentLanguage, content.language);
    // Zero milliseconds is a valid duration and goes on the wire, which is why absence is marked
    // by -1 and not by 0 as it is for the date.
    if (content.extractDuration >= 0) {
      XMLHelper::AddInt64(element, EP::fileContentExtractDurationMillisecs,
                          content.extractDuration);
    }
  }
  // The element's presence is itself the signal, so it is written even when the reason is empty.
  if (result.willExit) XMLHelper::AddString(root.get(), EP::extractorWillExit, *result.willExit);
  return root;
}

Result ReadResult(mxml_node_t* root) {
  CheckRoot(root, EP::extractorResult);
  Result result;
  mxml_node_t* element = XMLHelper::GetElement(root, EP::fileContent);
  FileContent content;
  // The fields are gathered in a local record that reaches the result only when "Path" was read.
  // Without it the whole element is passed over, so a malformed number or date inside does not
  // raise an error either.
  if (element != nullptr && XMLHelper::GetString(element, EP::fileContentPath, content.path)) {
    XMLHelper::GetString(element, EP::fileContentContentSharedMem, content.contentSharedMem);
    ReadInt64(element, EP::fileContentContentSharedMemSize, content.contentSharedMemSize);
    // The outcome of these text reads is deliberately not tested: BuildResult leaves empty texts
    // out, so a missing one is normal. Numbers and the date are stricter, because a present one
    // that cannot be read is refused.
    XMLHelper::GetString16(element, EP::fileContentTitle, content.title);
    XMLHelper::GetString16(element, EP::fileContentPeople, content.people);
    XMLHelper::GetString16(element, EP::fileContentKeywords, content.keywords);
    XMLHelper::GetString16(element, EP::fileContentOtherMetadata, content.otherMetadata);
    if (XMLHelper::GetElement(element, EP::fileContentDate) != nullptr &&
        !XMLHelper::GetDateTime(element, EP::fileContentDate, content.date)) {
      Refuse(extractor_error::kWrongType, std::string(EP::fileContent) + "/" + EP::fileContentDate);
    }
    XMLHelper::GetString(element, EP::fileContentLanguage, content.language);
    ReadInt64(element, EP::fileContentExtractDurationMillisecs, content.extractDuration);
    result.fileContent = std::move(content);
  }
  std::string reason;
  // Presence is tested apart from the text, so an element with an empty reason still sets willExit
  // and the caller learns that the extractor is ending.
  if (XMLHelper::GetElement(root, EP::extractorWillExit) != nullptr) {
    XMLHelper::GetString(root, EP::extractorWillExit, reason);
    result.willExit = reason;
  }
  return result;
}

}  // namespace ExtractorMessages
