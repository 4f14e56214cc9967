// The bounded SAX walk of the container formats over libxml2's push parsers, and the HTML
// text handler. libxml2 calls back into plain functions here; no C++ exception crosses
// its frames: a callback that must end the parse stops the parser and the reason is
// thrown once libxml2 has returned.
#include "formats/FormatContainerSax.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <array>
#include <cstring>
#include <limits>
#include <mutex>

struct KsSaxParser::State {
  State(Kind k, KsSaxHandler& h, int32_t nesting, std::string name)
      : kind(k), handler(h), maxNesting(nesting), what(std::move(name)) {}
  Kind kind;
  KsSaxHandler& handler;
  int32_t maxNesting;
  std::string what;
  xmlParserCtxtPtr context = nullptr;
  int32_t depth = 0;
  bool tooDeep = false;
  bool ended = false;
  KsSaxElement element;
};

namespace {

std::string_view View(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

void Silence(void*, const char*, ...) {}
void SilenceStructured(void*, xmlErrorPtr) {}

void AfterCallback(KsSaxParser::State& state) {
  if ((state.handler.StopRequested() || state.tooDeep) && !state.ended) {
    state.ended = true;
    xmlStopParser(state.context);
  }
}

bool Enter(KsSaxParser::State& state) {
  if (state.ended) return false;
  if (++state.depth > state.maxNesting) {
    state.tooDeep = true;
    AfterCallback(state);
    return false;
  }
  return true;
}

void StartNs(void* user, const xmlChar* localName, const xmlChar*, const xmlChar* uri, int,
             const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
  auto& state = *static_cast<KsSaxParser::State*>(user);
  if (!Enter(state)) return;
  state.element.name = View(localName);
  state.element.uri = View(uri);
  state.element.attributes.clear();
  // Five pointers per attribute: local name, prefix, URI, value start, value end.
  for (int i = 0; i < attributeCount; ++i) {
    const xmlChar** attribute = attributes + ptrdiff_t(5) * i;
    state.element.attributes.push_back(
        {View(attribute[0]), View(attribute[2]),
         std::string_view(reinterpret_cast<const char*>(attribute[3]),
                          size_t(attribute[4] - attribute[3]))});
  }
  state.handler.Start(state.element);
  AfterCallback(state);
}

void EndNs(void* user, const xmlChar* localName, const xmlChar*, const xmlChar*) {
  auto& state = *static_cast<KsSaxParser::State*>(user);
  if (state.ended) return;
  --state.depth;
  state.handler.End(View(localName));
  AfterCallback(state);
}

void StartHtml(void* user, const xmlChar* name, const xmlChar** attributes) {
  auto& state = *static_cast<KsSaxParser::State*>(user);
  if (!Enter(state)) return;
  state.element.name = View(name);
  state.element.uri = {};
  state.element.attributes.clear();
  for (const xmlChar** a = attributes; a && a[0]; a += 2) {
    state.element.attributes.push_back({View(a[0]), {}, View(a[1])});
  }
  state.handler.Start(state.element);
  AfterCallback(state);
}

void EndHtml(void* user, const xmlChar* name) {
  auto& state = *static_cast<KsSaxParser::State*>(user);
  if (state.ended) return;
  --state.depth;
  state.handler.End(View(name));
  AfterCallback(state);
}

void Characters(void* user, const xmlChar* text, int length) {
  auto& state = *static_cast<KsSaxParser::State*>(user);
  if (state.ended) return;
  state.handler.Characters(std::string_view(reinterpret_cast<const char*>(text), size_t(length)));
  AfterCallback(state);
}

}  // namespace

std::string KsSaxElement::Attribute(std::string_view attributeName) const {
  for (const KsSaxAttribute& attribute : attributes) {
    if (attribute.name == attributeName) return std::string(attribute.value);
  }
  return {};
}

std::string KsSaxElement::NamespacedAttribute(std::string_view attributeName) const {
  for (const KsSaxAttribute& attribute : attributes) {
    if (attribute.name == attributeName && !attribute.uri.empty()) {
      return std::string(attribute.value);
    }
  }
  return {};
}

KsSaxParser::KsSaxParser(Kind kind, KsSaxHandler& handler, int32_t maxNesting, std::string what,
                         const char* encoding)
    : mState(new State(kind, handler, maxNesting, std::move(what))) {
  // libxml2's global set-up is not safe to race on; readers may run on several threads.
  static std::once_flag initialized;
  std::call_once(initialized, xmlInitParser);
  static const xmlSAXHandler sax = [] {
    xmlSAXHandler s;
    std::memset(&s, 0, sizeof s);
    // No entity, DTD or reference callbacks: nothing declared in a document is expanded
    // or loaded, so neither a billion laughs nor an external entity can reach us.
    s.initialized = XML_SAX2_MAGIC;
    s.startElementNs = StartNs;
    s.endElementNs = EndNs;
    s.startElement = StartHtml;
    s.endElement = EndHtml;
    s.characters = Characters;
    s.cdataBlock = Characters;
    s.warning = Silence;
    s.error = Silence;
    s.fatalError = Silence;
    s.serror = SilenceStructured;
    return s;
  }();
  xmlSAXHandler copy = sax;
  if (kind == Kind::kXML) {
    mState->context = xmlCreatePushParserCtxt(&copy, mState, nullptr, 0, mState->what.c_str());
    if (mState->context) {
      xmlCtxtUseOptions(mState->context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                             XML_PARSE_NOCDATA | XML_PARSE_NOXINCNODE);
    }
  } else {
    mState->context = htmlCreatePushParserCtxt(&copy, mState, nullptr, 0, mState->what.c_str(),
                                               XML_CHAR_ENCODING_NONE);
    if (mState->context && encoding) {
      // Any encoding iconv knows; one it does not leaves the parser to find it.
      xmlCharEncodingHandlerPtr converter = xmlFindCharEncodingHandler(encoding);
      if (converter) {
        xmlSwitchToEncoding(mState->context, converter);
      } else {
        encoding = nullptr;
      }
    }
    if (mState->context) {
      // Bytes of a known encoding (already converted) keep it: a <meta charset> inside must
      // not switch the parser to another.
      htmlCtxtUseOptions(mState->context, HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                              HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER |
                                              HTML_PARSE_NOIMPLIED |
                                              (encoding ? HTML_PARSE_IGNORE_ENC : 0));
    }
  }
  if (!mState->context) {
    delete mState;
    throw std::bad_alloc();
  }
}

KsSaxParser::~KsSaxParser() {
  // libxml2 keeps the entity declarations of an internal subset in a document of its own
  // even for a SAX parse (where nothing looks them up); it is ours to free.
  if (mState->context->myDoc) xmlFreeDoc(mState->context->myDoc);
  if (mState->kind == Kind::kXML) {
    xmlFreeParserCtxt(mState->context);
  } else {
    htmlFreeParserCtxt(mState->context);
  }
  delete mState;
}

bool KsSaxParser::Feed(std::string_view bytes) {
  constexpr size_t kChunk = size_t(1) << 20;
  while (!bytes.empty() && !mState->ended) {
    const size_t size = std::min(bytes.size(), kChunk);
    if (mState->kind == Kind::kXML) {
      xmlParseChunk(mState->context, bytes.data(), int(size), 0);
      // A fatal error ends the parse (a namespace error, say, does not); HTML recovers from
      // everything.
      if (mState->context->disableSAX) mState->ended = true;
    } else {
      htmlParseChunk(mState->context, bytes.data(), int(size), 0);
    }
    bytes.remove_prefix(size);
  }
  return !mState->ended;
}

void KsSaxParser::Finish() {
  if (!mState->ended) {
    if (mState->kind == Kind::kXML) {
      xmlParseChunk(mState->context, nullptr, 0, 1);
    } else {
      htmlParseChunk(mState->context, nullptr, 0, 1);
    }
  }
  if (mState->tooDeep) throw KsFormatError{mState->what + ": elements nested too deep"};
  if (mState->handler.StopRequested()) return;
  if (mState->kind == Kind::kXML && !mState->context->wellFormed) {
    throw KsFormatError{mState->what + ": damaged XML"};
  }
}

void KsSaxParse(KsSaxParser::Kind kind, std::string_view bytes, KsSaxHandler& handler,
                int32_t maxNesting, const std::string& what, const char* encoding) {
  KsSaxParser parser(kind, handler, maxNesting, what, encoding);
  parser.Feed(bytes);
  parser.Finish();
}

namespace {

bool IsSkipped(std::string_view name) {
  return name == "head" || name == "script" || name == "style" || name == "noscript" ||
         name == "template";
}

bool IsBlock(std::string_view name) {
  static constexpr std::array<std::string_view, 30> kBlocks = {
      "p",  "div", "br", "h1",      "h2",     "h3",     "h4",         "h5",   "h6",      "li",
      "tr", "td",  "th", "table",   "ul",     "ol",     "blockquote", "pre",  "section", "hr",
      "dd", "dt",  "dl", "article", "header", "footer", "aside",      "body", "figure",  "caption"};
  for (std::string_view block : kBlocks) {
    if (name == block) return true;
  }
  return false;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

}  // namespace

void KsHtmlTextHandler::Check(bool appended) {
  if (!appended) RequestStop();
}

void KsHtmlTextHandler::Start(const KsSaxElement& element) {
  if (IsSkipped(element.name) || mSkipDepth > 0) {
    ++mSkipDepth;
    return;
  }
  if (IsBlock(element.name)) {
    mSpacePending = false;
    Check(mDocument.text.Break());
  }
}

void KsHtmlTextHandler::End(std::string_view name) {
  if (mSkipDepth > 0) {
    --mSkipDepth;
    return;
  }
  if (IsBlock(name)) {
    mSpacePending = false;
    Check(mDocument.text.Break());
  }
}

void KsHtmlTextHandler::Characters(std::string_view utf8) {
  if (mSkipDepth > 0) return;
  std::string collapsed;
  collapsed.reserve(utf8.size());
  for (char c : utf8) {
    if (IsHtmlSpace(c)) {
      mSpacePending = true;
      continue;
    }
    if (mSpacePending && (!collapsed.empty() || mDocument.text.Size() > 0)) collapsed += ' ';
    mSpacePending = false;
    collapsed += c;
  }
  if (!collapsed.empty()) Check(mDocument.text.AppendUTF8(collapsed));
}
