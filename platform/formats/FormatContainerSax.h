// A bounded SAX walk over the XML and HTML members of the container formats (office
// members, EPUB chapters, the HTML parts of mail), fed in chunks so that a large member is
// never held whole; and the handler that turns HTML into paragraphs of text.
//
// The parser loads no DTD, expands no entity but the predefined ones and never touches the
// network; element depth is bounded by the limits' maxNesting.
// Threads: one parser and its handler belong to the thread that feeds them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatDocument.h"

// One start tag: its local name (lower case for HTML), namespace URI (empty for HTML) and
// attributes, each with its local name and namespace URI (empty for none).
struct KsSaxAttribute {
  std::string_view name;
  std::string_view uri;
  std::string_view value;
};

struct KsSaxElement {
  std::string_view name;
  std::string_view uri;
  std::vector<KsSaxAttribute> attributes;

  // The first attribute of that local name, whatever its namespace; empty when none.
  std::string Attribute(std::string_view attributeName) const;
  // The first attribute of that local name in some namespace (as r:id beside id).
  std::string NamespacedAttribute(std::string_view attributeName) const;
};

// What a reader does with the elements and their character data (UTF-8).
class KsSaxHandler {
 public:
  virtual ~KsSaxHandler() = default;
  virtual void Start(const KsSaxElement&) {}
  virtual void End(std::string_view /*name*/) {}
  virtual void Characters(std::string_view /*utf8*/) {}

  // Ends the parse after the current callback (the text sink is full or stopped).
  void RequestStop() { mStopRequested = true; }
  bool StopRequested() const { return mStopRequested; }

 private:
  bool mStopRequested = false;
};

class KsSaxParser {
 public:
  enum class Kind { kXML, kHTML };
  // what names the input in errors ("content.xml"). encoding: for HTML, the encoding the
  // bytes are known to be in, empty to let the parser find it.
  KsSaxParser(Kind kind, KsSaxHandler& handler, int32_t maxNesting, std::string what,
              const char* encoding = nullptr);
  ~KsSaxParser();
  KsSaxParser(const KsSaxParser&) = delete;
  KsSaxParser& operator=(const KsSaxParser&) = delete;

  // Feeds the next bytes; false once the parse has ended (stopped, damaged or too deep):
  // the caller stops feeding then.
  bool Feed(std::string_view bytes);
  // Ends the input. Throws KsFormatError for damaged XML or nesting beyond the bound; a
  // stop the handler asked for is no error.
  void Finish();

  struct State;

 private:
  State* mState;
};

// Parses bytes whole (see KsSaxParser).
void KsSaxParse(KsSaxParser::Kind kind, std::string_view bytes, KsSaxHandler& handler,
                int32_t maxNesting, const std::string& what, const char* encoding = nullptr);

// The text of HTML (or XHTML read as HTML) into the document's sink: no head, script or
// style; blocks become paragraphs; runs of white space become one space.
class KsHtmlTextHandler : public KsSaxHandler {
 public:
  explicit KsHtmlTextHandler(KsExtractedDocument& document) : mDocument(document) {}
  void Start(const KsSaxElement& element) override;
  void End(std::string_view name) override;
  void Characters(std::string_view utf8) override;

 private:
  void Check(bool appended);

  KsExtractedDocument& mDocument;
  int32_t mSkipDepth = 0;  // inside head, script or style
  bool mSpacePending = false;
};
