// HTML and XML through libxml2's SAX interface: the text of elements with white space
// collapsed and paragraph breaks between blocks; for HTML also the title, meta author and
// keywords and the language. No DTD is loaded, no entity of a document is expanded, nothing
// is fetched, and the element depth is bounded: a deeper document gives the text read so
// far and a KsFormatError.
// Threads: any; each call has its own parser context. libxml2 is initialised once.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "formats/FormatText.h"
#include "runtime/TextConversion.h"

namespace {

constexpr size_t kParseChunk = size_t(64) << 10;
constexpr size_t kCharsetWindow = 4096;

void InitialiseLibxml() {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
}

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == 0xA0;
}

std::u16string FromXml(const xmlChar* text, int length) {
  return KsUTF8ToUTF16(std::string(reinterpret_cast<const char*>(text), size_t(length)));
}

bool Equals(const xmlChar* a, const char* b) {
  return a && std::strcmp(reinterpret_cast<const char*>(a), b) == 0;
}

void IgnoreError(void*, xmlErrorPtr) {}

// What the SAX callbacks of both readers share.
struct ParseState {
  ParseState(KsExtractedDocument& document) : collector(document), document(document) {}
  KsTextCollector collector;
  KsExtractedDocument& document;
  xmlParserCtxtPtr context = nullptr;
  int32_t depth = 0;
  bool tooDeep = false;
  bool stopped = false;

  // Counts an element's start; false (and the parser stopped) past the bound.
  bool Enter() {
    if (++depth > document.limits.maxNesting) {
      tooDeep = true;
      Stop();
      return false;
    }
    return true;
  }
  void Stop() {
    if (!stopped) xmlStopParser(context);
    stopped = true;
  }
  void CheckFull() {
    if (collector.Full()) Stop();
  }
};

// ---- HTML

struct HtmlState : ParseState {
  using ParseState::ParseState;
  int32_t skipDepth = 0;  // inside script, style or template
  bool inTitle = false;
  std::u16string title;
};

bool IsSkippedElement(const xmlChar* name) {
  return Equals(name, "script") || Equals(name, "style") || Equals(name, "template");
}

bool IsBlockElement(const xmlChar* name) {
  static const char* const kBlocks[] = {
      "address", "article", "aside", "blockquote", "body",     "br",         "caption", "dd",
      "details", "div",     "dl",    "dt",         "fieldset", "figcaption", "figure",  "footer",
      "form",    "h1",      "h2",    "h3",         "h4",       "h5",         "h6",      "header",
      "hr",      "li",      "main",  "nav",        "ol",       "option",     "p",       "pre",
      "section", "summary", "table", "td",         "th",       "title",      "tr",      "ul"};
  return std::any_of(std::begin(kBlocks), std::end(kBlocks),
                     [&](const char* block) { return Equals(name, block); });
}

const xmlChar* Attribute(const xmlChar** attributes, const char* wanted) {
  for (size_t i = 0; attributes && attributes[i]; i += 2) {
    if (xmlStrcasecmp(attributes[i], reinterpret_cast<const xmlChar*>(wanted)) == 0) {
      return attributes[i + 1];
    }
  }
  return nullptr;
}

std::u16string AttributeText(const xmlChar* value) {
  return value ? FromXml(value, xmlStrlen(value)) : std::u16string();
}

// A language tag as BCP 47 writes them ("fr", "en-GB", "zh-Hant-TW"), or "" for anything
// else an attribute may hold.
std::string LanguageTag(const std::string& text) {
  const bool plain = !text.empty() && text.size() <= 35 &&
                     std::all_of(text.begin(), text.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '-' || c == '_';
                     });
  return plain ? text : std::string();
}

void HtmlStart(void* user, const xmlChar* name, const xmlChar** attributes) {
  auto& state = *static_cast<HtmlState*>(user);
  if (state.stopped || !state.Enter()) return;
  if (state.skipDepth > 0 || IsSkippedElement(name)) {
    ++state.skipDepth;
    return;
  }
  if (IsBlockElement(name)) state.collector.Break();
  if (Equals(name, "title")) {
    state.inTitle = state.title.empty();
  } else if (Equals(name, "meta")) {
    const xmlChar* metaName = Attribute(attributes, "name");
    const std::u16string content = AttributeText(Attribute(attributes, "content"));
    if (metaName && xmlStrcasecmp(metaName, BAD_CAST "author") == 0) {
      KsAddListItem(state.document.people, content);
    } else if (metaName && xmlStrcasecmp(metaName, BAD_CAST "keywords") == 0) {
      KsAddListItem(state.document.keywords, content);
    }
  } else if (Equals(name, "html")) {
    const xmlChar* lang = Attribute(attributes, "lang");
    if (lang) state.document.language = LanguageTag(KsUTF16ToUTF8(KsTrimmed(AttributeText(lang))));
  }
}

void HtmlEnd(void* user, const xmlChar* name) {
  auto& state = *static_cast<HtmlState*>(user);
  if (state.stopped) return;
  --state.depth;
  if (state.skipDepth > 0) {
    --state.skipDepth;
    return;
  }
  if (Equals(name, "title")) state.inTitle = false;
  if (IsBlockElement(name)) state.collector.Break();
  state.CheckFull();
}

void HtmlText(void* user, const xmlChar* text, int length) {
  auto& state = *static_cast<HtmlState*>(user);
  if (state.stopped || state.skipDepth > 0) return;
  if (state.inTitle) {
    state.title += FromXml(text, length);
    return;
  }
  state.collector.Text(FromXml(text, length));
  state.CheckFull();
}

// The character set an HTML document declares in a <meta> of its first bytes (charset= of
// either form), or "".
std::string DeclaredCharset(std::string_view bytes) {
  std::string head(bytes.substr(0, kCharsetWindow));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (size_t meta = head.find("<meta"); meta != std::string::npos;
       meta = head.find("<meta", meta + 5)) {
    const size_t end = std::min(head.find('>', meta), head.size());
    const size_t charset = head.find("charset", meta);
    if (charset == std::string::npos || charset > end) continue;
    size_t i = charset + 7;
    while (i < end && (head[i] == ' ' || head[i] == '=' || head[i] == '"' || head[i] == '\'')) ++i;
    size_t j = i;
    while (j < end && (std::isalnum(static_cast<unsigned char>(head[j])) || head[j] == '-' ||
                       head[j] == '_' || head[j] == '.' || head[j] == ':'))
      ++j;
    if (j > i) return head.substr(i, j - i);
  }
  return {};
}

// The document in UTF-8 for the parser, in the character set sniffed from it: a byte order
// mark, else a <meta> declaration, else what KsDecodeText finds. A document that is UTF-8
// already and says nothing else is passed as it is; storage holds a converted one.
std::string_view HtmlAsUTF8(std::string_view bytes, std::string& storage) {
  const bool bom = bytes.substr(0, 3) == "\xEF\xBB\xBF" || bytes.substr(0, 2) == "\xFF\xFE" ||
                   bytes.substr(0, 2) == "\xFE\xFF";
  const std::string declared = bom ? std::string() : DeclaredCharset(bytes);
  if (!bom && (declared.empty() || declared == "utf-8" || declared == "utf8") &&
      KsIsStrictUTF8(bytes)) {
    return bytes;
  }
  std::u16string text;
  // A declared UTF-16 without a byte order mark is a mistake in an ASCII-compatible file.
  if (declared.empty() || declared.rfind("utf-16", 0) == 0 ||
      !KsDecodeTextAs(bytes, declared, text)) {
    text = KsDecodeText(bytes);
  }
  storage = KsUTF16ToUTF8(text);
  return storage;
}

// Feeds the parser in chunks, testing the stop flag between them.
template <typename ParseChunk>
void Feed(std::string_view bytes, ParseState& state, ParseChunk parseChunk) {
  while (!bytes.empty() && !state.stopped) {
    if (state.document.text.Stopped()) return;
    const size_t length = std::min(bytes.size(), kParseChunk);
    parseChunk(bytes.data(), int(length), 0);
    bytes.remove_prefix(length);
  }
  if (!state.stopped) parseChunk(nullptr, 0, 1);
}

void EndParse(ParseState& state, const char* what) {
  state.collector.Flush();
  if (state.tooDeep) {
    throw KsFormatError{std::string(what) + " nested deeper than " +
                        std::to_string(state.document.limits.maxNesting) + " elements"};
  }
}

// ---- XML

void XmlStart(void* user, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
              int, const xmlChar**) {
  auto& state = *static_cast<ParseState*>(user);
  if (state.stopped || !state.Enter()) return;
  state.collector.Break();
}

void XmlEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto& state = *static_cast<ParseState*>(user);
  if (state.stopped) return;
  --state.depth;
  state.collector.Break();
  state.CheckFull();
}

void XmlText(void* user, const xmlChar* text, int length) {
  auto& state = *static_cast<ParseState*>(user);
  if (state.stopped) return;
  state.collector.Text(FromXml(text, length));
  state.CheckFull();
}

// The parser keeps a document of its own for what it records beside the callbacks (an
// external entity's declaration, "for expat compatibility"); it is ours to free.
struct ContextFree {
  void operator()(xmlParserCtxtPtr context) const {
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    xmlFreeParserCtxt(context);
  }
};
struct HtmlContextFree {
  void operator()(htmlParserCtxtPtr context) const {
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    htmlFreeParserCtxt(context);
  }
};

}  // namespace

void KsReadHTML(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  InitialiseLibxml();
  std::string storage;
  const std::string_view utf8 = HtmlAsUTF8(bytes, storage);
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = HtmlStart;
  sax.endElement = HtmlEnd;
  sax.characters = HtmlText;
  sax.cdataBlock = HtmlText;
  sax.ignorableWhitespace = HtmlText;
  sax.serror = IgnoreError;
  sax.initialized = XML_SAX2_MAGIC;
  HtmlState state(document);
  std::unique_ptr<htmlParserCtxt, HtmlContextFree> context(
      htmlCreatePushParserCtxt(&sax, &state, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8));
  if (!context) throw std::bad_alloc();
  state.context = context.get();
  htmlCtxtUseOptions(context.get(), HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_IGNORE_ENC);
  Feed(utf8, state, [&](const char* chunk, int size, int terminate) {
    htmlParseChunk(context.get(), chunk, size, terminate);
  });
  std::u16string title;
  for (const char16_t c : KsTrimmed(state.title)) {
    if (!IsSpace(c)) {
      title.push_back(c);
    } else if (title.back() != u' ') {
      title.push_back(u' ');
    }
  }
  document.title = KsFieldText(title);
  EndParse(state, "HTML");
}

void KsReadXML(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  InitialiseLibxml();
  // Only the callbacks below: no entity is looked up or declared, no DTD is read.
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElementNs = XmlStart;
  sax.endElementNs = XmlEnd;
  sax.characters = XmlText;
  sax.cdataBlock = XmlText;
  sax.serror = IgnoreError;
  sax.initialized = XML_SAX2_MAGIC;
  ParseState state(document);
  std::unique_ptr<xmlParserCtxt, ContextFree> context(
      xmlCreatePushParserCtxt(&sax, &state, nullptr, 0, nullptr));
  if (!context) throw std::bad_alloc();
  state.context = context.get();
  xmlCtxtUseOptions(context.get(),
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  context->replaceEntities = 0;
  context->loadsubset = 0;
  context->validate = 0;
  Feed(bytes, state, [&](const char* chunk, int size, int terminate) {
    xmlParseChunk(context.get(), chunk, size, terminate);
  });
  EndParse(state, "XML");
  if (!state.stopped && !context->wellFormed) {
    const xmlError* error = &context->lastError;
    std::string message = error->message ? error->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    throw KsFormatError{"ill-formed XML at line " + std::to_string(error->line) + ": " + message};
  }
}
