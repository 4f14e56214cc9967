// The zipped XML formats: OpenDocument (texts, sheets, slides, drawings and templates),
// Office Open XML (documents, workbooks, presentations, their templates and macro forms)
// and EPUB. Each member is streamed from the bounded zip reader into the bounded SAX
// parser, so no member is held whole and none inflates beyond the limits.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "formats/FormatContainerFields.h"
#include "formats/FormatContainerReaders.h"
#include "formats/FormatContainerSax.h"
#include "formats/FormatContainerZip.h"

namespace {

using Kind = KsSaxParser::Kind;

// A metadata element's text is bounded: fields are, and a member of one huge title must
// not grow a string without end.
constexpr size_t kMaxElementText = size_t(64) << 10;

// Any handler can be driven by this. The parser keeps a reference to it, and it may end the walk
// early through RequestStop. Finish then returns quietly, so a handler that has had enough text
// does not turn the member into an error.
void ParseMember(const KsZipReader& zip, const std::string& member, KsSaxHandler& handler,
                 KsExtractedDocument& document) {
  KsSaxParser parser(Kind::kXML, handler, document.limits.maxNesting, member);
  // The chunk callback answers false once the time is up or Feed reports that the parse has ended,
  // be it by a stop request, too deep nesting or a fatal XML error.
  zip.Read(member,
           [&](std::string_view chunk) { return !document.text.Stopped() && parser.Feed(chunk); });
  // Stopped at the time limit: the member is cut, not damaged.
  if (document.text.Stopped()) return;
  // Closes the parse and is where problems surface: it throws KsFormatError for elements nested
  // too deep or XML that is not well formed. Feed itself only returns false, so leaving this out
  // would let a damaged member pass silently.
  parser.Finish();
}

// Replaces each percent sign followed by two hex digits with that byte, so "ch%201.xhtml" becomes
// "ch 1.xhtml". A percent sign without two hex digits after it is copied as it stands, as in
// "100%" or "%zz".
std::string PercentDecoded(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(text[i + 1]) && isxdigit(text[i + 2])) {
      decoded += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // With the loop's own step this moves past all three characters. The decoded byte is not
      // looked at again, so "%2541" gives "%41" and not "A".
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The member an href of the package document names: relative to the package document's
// folder, without its fragment, with "." and ".." resolved (never above the archive's root).
std::string MemberOfHref(const std::string& packagePath, const std::string& href) {
  // The fragment is cut before decoding, so an encoded "%23" stays part of the member's name
  // instead of starting a fragment. An href that is only a fragment leaves an empty path, and the
  // result is then empty.
  std::string path = PercentDecoded(href.substr(0, href.find('#')));
  const size_t slash = packagePath.rfind('/');
  // A path with a leading slash counts from the archive's root and gets no folder. With the
  // package at "OEBPS/content.opf", "text/a.xhtml" becomes "OEBPS/text/a.xhtml", while
  // "/text/a.xhtml" ends as "text/a.xhtml".
  if (!path.empty() && path[0] != '/' && slash != std::string::npos) {
    path = packagePath.substr(0, slash + 1) + path;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The last part has no slash after it and ends at the path's size, which puts start one past the
  // size and ends the loop. Empty parts from doubled or leading slashes are dropped, so the result
  // never begins with a slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    // "OEBPS/../images/a.xhtml" pushes OEBPS, pops it and yields "images/a.xhtml". With nothing
    // left to pop, the step up is ignored.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string member;
  for (const std::string& part : parts) member += (member.empty() ? "" : "/") + part;
  return member;
}

// The encoding of an XHTML chapter from its first bytes: a byte order mark, else the XML
// declaration's, else UTF-8 (XML's default, where the HTML parser would take Latin-1);
// empty when a <meta> may name it, for the parser to find.
std::string XhtmlEncoding(std::string_view head) {
  // Byte order marks are tested first, so they win over whatever encoding the declaration or a
  // <meta> names.
  if (head.substr(0, 3) == "\xEF\xBB\xBF") return "UTF-8";
  if (head.substr(0, 2) == "\xFF\xFE") return "UTF-16LE";
  if (head.substr(0, 2) == "\xFE\xFF") return "UTF-16BE";
  // From here on at most the first 1024 bytes count, which also bounds the lower-case copy made
  // below.
  head = head.substr(0, 1024);
  if (head.substr(0, 5) == "<?xml") {
    const std::string_view declaration = head.substr(0, head.find("?>"));
    const size_t at = declaration.find("encoding");
    if (at != std::string_view::npos) {
      // The value may stand in either kind of quote and must close with the one that opened it:
      // encoding='ISO-8859-1' gives ISO-8859-1. A declaration with no encoding, or with an
      // unclosed value, falls through to the charset search.
      const size_t open = declaration.find_first_of("\"'", at);
      const size_t close =
          open == std::string_view::npos ? open : declaration.find(declaration[open], open + 1);
      if (close != std::string_view::npos) {
        return std::string(declaration.substr(open + 1, close - open - 1));
      }
    }
  }
  // HTML names are case-insensitive, so the search runs on a lower-case copy and finds "CHARSET"
  // too. The word alone is enough, wherever it stands in these bytes; its value is left for the
  // parser to read.
  std::string lower(head);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("charset") == std::string::npos ? "UTF-8" : "";
}

// Chapters go through the HTML parser, which recovers from markup errors, so Finish does not throw
// for bad markup here as it does in ParseMember. Nesting beyond the limit is still an error.
void ParseChapter(const KsZipReader& zip, const std::string& member, KsSaxHandler& handler,
                  KsExtractedDocument& document) {
  std::unique_ptr<KsSaxParser> parser;
  zip.Read(member, [&](std::string_view chunk) {
    if (document.text.Stopped()) return false;
    // The parser takes its encoding at construction, so it cannot be made until the first chunk
    // has been seen. The encoding string may go out of scope afterwards, as the constructor is
    // done with the pointer when it returns.
    if (!parser) {
      const std::string encoding = XhtmlEncoding(chunk);
      parser = std::make_unique<KsSaxParser>(Kind::kHTML, handler, document.limits.maxNesting,
                                             member, encoding.empty() ? nullptr : encoding.c_str());
    }
    return parser->Feed(chunk);
  });
  // A member that delivered no chunk has no parser and so adds no text.
  if (parser && !document.text.Stopped()) parser->Finish();
}

// Hands each element's own text to a function as the element ends (metadata members).
class FieldHandler : public KsSaxHandler {
 public:
  using OnField = std::function<void(std::string_view name, const std::string& text)>;
  using OnStart = std::function<void(const KsSaxElement&)>;
  // Callers that need attributes and no text pass an empty OnField and do their work in OnStart.
  // The functions usually capture the caller's locals by reference, so the handler must not
  // outlive them.
  explicit FieldHandler(OnField onField, OnStart onStart = nullptr)
      : mOnField(std::move(onField)), mOnStart(std::move(onStart)) {}

  void Start(const KsSaxElement& element) override {
    // The buffer is emptied at each start and each end, so there is one buffer and no stack. For
    // <a>x<b>y</b>z</a>, b is reported with "y" and a with "z"; the "x" is gone when b starts.
    mText.clear();
    if (mOnStart) mOnStart(element);
  }
  void End(std::string_view name) override {
    mOnField(name, mText);
    mText.clear();
  }
  void Characters(std::string_view utf8) override {
    // The parser may deliver one element's text in several calls, hence the appending. The size is
    // tested before the append and each piece is cut to the limit, so the buffer stays below twice
    // kMaxElementText.
    if (mText.size() < kMaxElementText) mText.append(utf8.substr(0, kMaxElementText));
  }

 private:
  OnField mOnField;
  OnStart mOnStart;
  std::string mText;
};

// Runs of text in named elements, paragraphs ended by named elements (OOXML parts).
struct RunNames {
  // The names are local names without their prefix, as the parser reports them, so "t" matches w:t
  // in a document as well as a:t in a slide.
  std::set<std::string_view> text;        // elements whose characters are text
  std::set<std::string_view> paragraphs;  // elements whose end is a paragraph break
  std::set<std::string_view> skipped;     // elements whose content is no text at all
};

class RunTextHandler : public KsSaxHandler {
 public:
  // The names are kept by reference and must live as long as the handler; the callers in
  // KsReadOOXML pass static tables.
  RunTextHandler(const RunNames& names, KsExtractedDocument& document)
      : mNames(names), mDocument(document) {}

  void Start(const KsSaxElement& element) override {
    // Once inside a skipped element, every start counts up and every end counts down, whatever the
    // name. <rPh><t>x</t></rPh> goes 1, 2, 1, 0, so the end that brings the count to zero is that
    // of rPh itself.
    if (mSkipDepth > 0 || mNames.skipped.count(element.name)) {
      ++mSkipDepth;
      return;
    }
    if (mNames.text.count(element.name)) {
      ++mInText;
    } else if (element.name == "tab") {
      // Tabs and line breaks are elements of their own beside the text elements, so they are
      // written without asking mInText.
      Check(mDocument.text.Append(u"\t"));
    } else if (element.name == "br" || element.name == "cr") {
      Check(mDocument.text.Append(u"\n"));
    }
  }
  void End(std::string_view name) override {
    if (mSkipDepth > 0) {
      --mSkipDepth;
      return;
    }
    // Must mirror Start: a text element inside skipped content was not counted there, and End has
    // already returned for it here.
    if (mNames.text.count(name) && mInText > 0) --mInText;
    if (mNames.paragraphs.count(name)) Check(mDocument.text.Break());
  }
  void Characters(std::string_view utf8) override {
    // Characters outside the text elements, such as the white space between tags or the value of a
    // cell, are dropped.
    if (mSkipDepth == 0 && mInText > 0) Check(mDocument.text.AppendUTF8(utf8));
  }

 private:
  void Check(bool appended) {
    // A refused append ends the parse through the handler's stop flag, which the parser looks at
    // after each callback.
    if (!appended) RequestStop();
  }

  const RunNames& mNames;
  KsExtractedDocument& mDocument;
  int32_t mSkipDepth = 0;
  int32_t mInText = 0;
};

// The members named prefix + number + suffix, by number (slides, sheets, headers).
std::vector<std::string> NumberedMembers(const std::vector<std::string>& names,
                                         const std::string& prefix, const std::string& suffix) {
  // The number comes first in the pair, so the sort is numeric: slide2.xml comes before
  // slide10.xml, where the plain names would sort the other way. Equal numbers, as in slide1 and
  // slide01, fall back to the name.
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const std::string& name : names) {
    // The length test demands at least one character between prefix and suffix. It also keeps the
    // suffix position and the length of the digits from wrapping below zero.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix)) {
      continue;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits at most keep the conversion in range, so std::stoull cannot throw. Other names
    // that share the prefix, such as "ppt/slides/slideA.xml", are passed over.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    found.emplace_back(std::stoull(digits), name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> members;
  members.reserve(found.size());
  for (auto& [number, name] : found) members.push_back(std::move(name));
  return members;
}

void SetDate(KsExtractedDocument& document, const std::string& text) {
  // Zero stands for no date yet, so the first date that parses to something else stays. Callers
  // therefore offer the preferred date first.
  if (document.date == 0) document.date = KsParseIsoDate(text);
}

// --- OpenDocument ---

class OdfTextHandler : public KsSaxHandler {
 public:
  explicit OdfTextHandler(KsExtractedDocument& document) : mDocument(document) {}

  void Start(const KsSaxElement& element) override {
    const std::string_view name = element.name;
    // The deleted text of tracked changes is no longer the document's.
    if (mSkipDepth > 0 || name == "tracked-changes") {
      // Counts every element inside the tracked changes as well, so that their paragraphs neither
      // add text nor leave breaks behind.
      ++mSkipDepth;
      return;
    }
    if (name == "p" || name == "h") {
      // A count and not a flag, because a paragraph can hold another, as a note or a text box
      // does: the end of the inner one must not switch off the text of the outer one.
      ++mInParagraph;
    } else if (name == "s") {
      // A run of spaces is written as one element with its count.
      const std::string count = element.Attribute("c");
      // No count means one space. The clamp bounds what one small element can add: c="5" gives 5
      // spaces, c="100000" gives 64, and zero, a negative or an unreadable count gives 1.
      const int32_t spaces = count.empty() ? 1 : std::clamp(std::atoi(count.c_str()), 1, 64);
      Check(mDocument.text.Append(std::u16string(size_t(spaces), u' ')));
    } else if (name == "tab") {
      Check(mDocument.text.Append(u"\t"));
    } else if (name == "line-break") {
      Check(mDocument.text.Append(u"\n"));
    }
  }
  void End(std::string_view name) override {
    if (mSkipDepth > 0) {
      --mSkipDepth;
      return;
    }
    if (name == "p" || name == "h") {
      if (mInParagraph > 0) --mInParagraph;
      Check(mDocument.text.Break());
    } else if (name == "table-cell") {
      // The cell's paragraphs have already broken the text; this also covers a cell that has none.
      Check(mDocument.text.Break());
    }
  }
  void Characters(std::string_view utf8) override {
    // Text counts only inside a paragraph or heading, which keeps the white space between
    // structural elements out.
    if (mInParagraph > 0 && mSkipDepth == 0) Check(mDocument.text.AppendUTF8(utf8));
  }

 private:
  void Check(bool appended) {
    if (!appended) RequestStop();
  }

  KsExtractedDocument& mDocument;
  int32_t mInParagraph = 0;
  int32_t mSkipDepth = 0;
};

}  // namespace

// Metadata is read before the body, so that a body long enough to exhaust the text limit does not
// cost the document its title, people or date.
void KsReadODF(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const KsZipReader zip(bytes, document.limits);
  if (!zip.Has("content.xml")) throw KsFormatError{"OpenDocument without content.xml"};
  if (zip.Has("meta.xml")) {
    std::string created;
    FieldHandler meta([&](std::string_view name, const std::string& text) {
      if (name == "title") {
        KsSetFieldOnce(document.title, text);
      } else if (name == "creator" || name == "initial-creator") {
        KsAddListField(document.people, text);
      } else if (name == "keyword") {
        KsAddListField(document.keywords, text);
      } else if (name == "subject" || name == "description") {
        KsAddField(document.otherMetadata, text, u"\n");
      } else if (name == "language") {
        if (document.language.empty()) document.language = text;
      } else if (name == "date") {
        SetDate(document, text);
      } else if (name == "creation-date") {
        // Held back rather than set at once, since the creation date may stand before the other
        // date in the member and would then win. It is offered to SetDate after the parse and
        // serves when "date" gave nothing.
        created = text;
      }
    });
    ParseMember(zip, "meta.xml", meta, document);
    SetDate(document, created);
  }
  OdfTextHandler body(document);
  ParseMember(zip, "content.xml", body, document);
}

// --- Office Open XML ---

namespace {

// The properties are optional: a package without them is read for its text alone. The modified
// date is preferred over the created one, whichever order they stand in.
void ReadCoreProperties(const KsZipReader& zip, KsExtractedDocument& document) {
  if (!zip.Has("docProps/core.xml")) return;
  std::string created;
  FieldHandler core([&](std::string_view name, const std::string& text) {
    if (name == "title") {
      KsSetFieldOnce(document.title, text);
    } else if (name == "creator") {
      KsAddListField(document.people, text);
    } else if (name == "keywords") {
      KsAddListField(document.keywords, text);
    } else if (name == "subject" || name == "description") {
      KsAddField(document.otherMetadata, text, u"\n");
    } else if (name == "language") {
      if (document.language.empty()) document.language = text;
    } else if (name == "modified") {
      SetDate(document, text);
    } else if (name == "created") {
      created = text;
    }
  });
  ParseMember(zip, "docProps/core.xml", core, document);
  SetDate(document, created);
}

void ReadMembers(const KsZipReader& zip, const std::vector<std::string>& members,
                 const RunNames& names, KsExtractedDocument& document) {
  for (const std::string& member : members) {
    if (document.text.Stopped()) return;
    // A new handler for each member starts with its depths at zero, so a member cut in the middle
    // of an element cannot affect the next.
    RunTextHandler handler(names, document);
    ParseMember(zip, member, handler, document);
    // Keeps the last words of one member from running into the first of the next, and ends the
    // whole list once the text takes no more.
    if (!document.text.Break()) return;
  }
}

// The slides in the order the presentation shows them: its list of slide ids names each
// slide's relationship, whose target is the slide's member. A package without that list
// gives its slides by their numbers.
std::vector<std::string> SlidesInOrder(const KsZipReader& zip,
                                       const std::vector<std::string>& names,
                                       KsExtractedDocument& document) {
  std::vector<std::string> ids;
  FieldHandler presentation([](std::string_view, const std::string&) {},
                            [&](const KsSaxElement& element) {
                              if (element.name == "sldId") {
                                // A slide id element carries a plain id and a relationship id of
                                // the same local name. Only an attribute with a namespace is taken
                                // here, which is the relationship's; the plain one would find
                                // nothing in targets.
                                ids.push_back(element.NamespacedAttribute("id"));
                              }
                            });
  ParseMember(zip, "ppt/presentation.xml", presentation, document);
  std::map<std::string, std::string> targets;
  const std::string rels = "ppt/_rels/presentation.xml.rels";
  if (zip.Has(rels)) {
    FieldHandler relationships([](std::string_view, const std::string&) {},
                               [&](const KsSaxElement& element) {
                                 if (element.name == "Relationship") {
                                   targets[element.Attribute("Id")] = element.Attribute("Target");
                                 }
                               });
    ParseMember(zip, rels, relationships, document);
  }
  std::vector<std::string> slides;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    const auto target = targets.find(id);
    if (target == targets.end()) continue;
    // Targets are relative to the presentation's folder: "slides/slide3.xml" becomes
    // "ppt/slides/slide3.xml", and "/ppt/slides/slide3.xml" gives the same member.
    const std::string member = MemberOfHref("ppt/presentation.xml", target->second);
    // Slides are compared by resolved member, so two ids that lead to the same slide give it once,
    // at its first place. Ids without a relationship or a member are left out.
    if (zip.Has(member) && seen.insert(member).second) slides.push_back(member);
  }
  return slides.empty() ? NumberedMembers(names, "ppt/slides/slide", ".xml") : slides;
}

}  // namespace

// The kind of package is told by which main part it holds, not by the file's name, so templates
// and macro forms take the same branches.
void KsReadOOXML(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const KsZipReader zip(bytes, document.limits);
  ReadCoreProperties(zip, document);
  const std::vector<std::string> names = zip.Names();
  if (zip.Has("word/document.xml")) {
    // "tabs" is skipped because the tab stops it defines are also elements named "tab" and would
    // otherwise each write a tab character.
    static const RunNames kWord{{"t"}, {"p"}, {"tabs", "delText", "instrText"}};
    // The body comes first and headers, footers and notes follow, so if the text limit cuts the
    // list short it is the side matter that is lost.
    std::vector<std::string> members{"word/document.xml"};
    for (const char* part : {"word/header", "word/footer"}) {
      for (std::string& member : NumberedMembers(names, part, ".xml")) {
        members.push_back(std::move(member));
      }
    }
    for (const char* part : {"word/footnotes.xml", "word/endnotes.xml"}) {
      if (zip.Has(part)) members.emplace_back(part);
    }
    ReadMembers(zip, members, kWord, document);
  } else if (zip.Has("xl/workbook.xml")) {
    // Sheet names first, then the shared strings, then the strings written in the sheets.
    FieldHandler workbook([](std::string_view, const std::string&) {},
                          [&](const KsSaxElement& element) {
                            if (element.name == "sheet") {
                              document.text.AppendUTF8(element.Attribute("name"));
                              document.text.Break();
                            }
                          });
    ParseMember(zip, "xl/workbook.xml", workbook, document);
    // Each shared string item ends a paragraph. "rPh" holds a phonetic reading with "t" elements
    // of its own, which would repeat the string in another script.
    static const RunNames kStrings{{"t"}, {"si"}, {"rPh"}};
    if (zip.Has("xl/sharedStrings.xml")) {
      ReadMembers(zip, {"xl/sharedStrings.xml"}, kStrings, document);
    }
    // Cells refer to shared strings by index in an element that is not listed here, so neither
    // those indexes nor plain numbers become text; only strings written in the cell do.
    static const RunNames kInline{{"t"}, {"is"}, {"rPh"}};
    ReadMembers(zip, NumberedMembers(names, "xl/worksheets/sheet", ".xml"), kInline, document);
  } else if (zip.Has("ppt/presentation.xml")) {
    // "tabLst" is to slides what "tabs" is to documents: its "tab" children define stops and are
    // not characters.
    static const RunNames kSlides{{"t"}, {"p"}, {"tabLst"}};
    ReadMembers(zip, SlidesInOrder(zip, names, document), kSlides, document);
    // Notes follow after all the slides, in the order of their own numbers and not that of the
    // presentation's list.
    ReadMembers(zip, NumberedMembers(names, "ppt/notesSlides/notesSlide", ".xml"), kSlides,
                document);
  } else {
    throw KsFormatError{"Office Open XML package without a document, workbook or presentation"};
  }
}

// --- EPUB ---

void KsReadEPUB(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const KsZipReader zip(bytes, document.limits);
  std::string packagePath;
  FieldHandler container([](std::string_view, const std::string&) {},
                         [&](const KsSaxElement& element) {
                           // A container may list several renditions; the first one with a path is
                           // read and the rest are ignored.
                           if (element.name == "rootfile" && packagePath.empty()) {
                             packagePath = element.Attribute("full-path");
                           }
                         });
  ParseMember(zip, "META-INF/container.xml", container, document);
  // Must come before the check for an empty path: a container cut at the time limit may not have
  // reached its rootfile, and that is no reason to call the book damaged.
  if (document.text.Stopped()) return;
  if (packagePath.empty()) throw KsFormatError{"EPUB without a package document"};

  struct Item {
    std::string href;
    std::string mediaType;
  };
  std::map<std::string, Item> manifest;
  std::vector<std::string> spine;
  // Names such as "title" count only between the start and end of the metadata element, so the
  // same names elsewhere in the package document set no fields.
  bool inMetadata = false;
  FieldHandler package(
      [&](std::string_view name, const std::string& text) {
        if (name == "metadata") {
          inMetadata = false;
        } else if (!inMetadata) {
          return;
        } else if (name == "title") {
          KsSetFieldOnce(document.title, text);
        } else if (name == "creator") {
          KsAddListField(document.people, text);
        } else if (name == "subject") {
          KsAddListField(document.keywords, text);
        } else if (name == "description") {
          KsAddField(document.otherMetadata, text, u"\n");
        } else if (name == "language") {
          if (document.language.empty()) document.language = text;
        } else if (name == "date") {
          SetDate(document, text);
        }
      },
      [&](const KsSaxElement& element) {
        if (element.name == "metadata") {
          inMetadata = true;
        } else if (element.name == "item") {
          // Manifest and spine are merely collected here and matched after the parse, so their
          // order in the package does not matter. A repeated id keeps its last item.
          manifest[element.Attribute("id")] = {element.Attribute("href"),
                                               element.Attribute("media-type")};
        } else if (element.name == "itemref") {
          spine.push_back(element.Attribute("idref"));
        }
      });
  ParseMember(zip, packagePath, package, document);

  // A spine that names the same chapter twice gives its text once.
  std::set<std::string> read;
  for (const std::string& id : spine) {
    if (document.text.Stopped()) return;
    const auto item = manifest.find(id);
    if (item == manifest.end()) continue;
    const std::string member = MemberOfHref(packagePath, item->second.href);
    // The comparison is on the resolved member, so items for "a.xhtml#one" and "a.xhtml#two" read
    // the file once. An id that resolves to no member is skipped and does not fail the book.
    if (!read.insert(member).second || !zip.Has(member)) continue;
    const std::string& type = item->second.mediaType;
    // The spine may also name items such as images, which have no chapter text to parse; the
    // manifest's media type decides, not the file's extension.
    if (type != "application/xhtml+xml" && type != "text/html") continue;
    // Made anew for each chapter, so that a skipped element left open or a pending space does not
    // carry over into the next one.
    KsHtmlTextHandler chapter(document);
    ParseChapter(zip, member, chapter, document);
    if (!document.text.Break()) return;
  }
}
