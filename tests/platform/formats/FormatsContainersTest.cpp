// The container family of formats, read from files the tests make: zips written with
// libzip, PDFs written by hand with their cross-reference offsets computed here, gzip with
// zlib, mail and mbox as text. Hostile inputs (random bytes, truncated files, zip bombs,
// lying sizes, nested gzip, archives of many members, entities, deep nesting) must give
// KsFormatError or partial text: never a crash, a hang, or text from outside the file.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/FormatContainerReaders.h"
#include "formats/FormatContainerZip.h"
#include "formats/FormatDocument.h"
#include "runtime/TextConversion.h"
#include "support/Sandbox.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

std::string U8(const std::u16string& text) { return KsUTF16ToUTF8(text); }

// The bytes of a zip archive holding members, each deflated (empty ones stored: a deflate
// stream costs a quarter of a megabyte to set up, and 100,000 of them a long while).
std::string MakeZip(const Members& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  zip_source_keep(target);
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    if (content.empty()) zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::string bytes(size_t(size), '\0');
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

// A source of a prefix, count filler bytes and a suffix, made as libzip reads it: a member
// far larger than the test's memory.
struct FillerSource {
  std::string prefix;
  uint64_t count;
  char filler;
  std::string suffix;
  uint64_t at = 0;
};

zip_int64_t FillerCallback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto& source = *static_cast<FillerSource*>(user);
  const uint64_t total = source.prefix.size() + source.count + source.suffix.size();
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source.at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      char* out = static_cast<char*>(data);
      zip_uint64_t done = 0;
      while (done < length && source.at < total) {
        const uint64_t at = source.at;
        const uint64_t fillerEnd = source.prefix.size() + source.count;
        size_t piece;
        if (at < source.prefix.size()) {
          piece = size_t(std::min<uint64_t>(length - done, source.prefix.size() - at));
          std::memcpy(out + done, source.prefix.data() + at, piece);
        } else if (at < fillerEnd) {
          piece = size_t(std::min<uint64_t>(length - done, fillerEnd - at));
          std::memset(out + done, source.filler, piece);
        } else {
          piece = size_t(std::min<uint64_t>(length - done, total - at));
          std::memcpy(out + done, source.suffix.data() + (at - fillerEnd), piece);
        }
        done += piece;
        source.at += piece;
      }
      return zip_int64_t(done);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = total;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

// A zip of members plus one member made of filler (deflated at the fastest level).
std::string MakeZipWithFiller(const Members& members, const std::string& name,
                              FillerSource& filler) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  zip_source_keep(target);
  for (const auto& [member, content] : members) {
    zip_file_add(archive, member.c_str(),
                 zip_source_buffer(archive, content.data(), content.size(), 0), 0);
  }
  const zip_int64_t index =
      zip_file_add(archive, name.c_str(), zip_source_function(archive, FillerCallback, &filler), 0);
  zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
  EXPECT_EQ(zip_close(archive), 0);
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::string bytes(size_t(size), '\0');
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A gzip stream of count zero bytes, deflated in pieces (never held whole).
std::string GzipOfZeros(uint64_t count) {
  z_stream stream{};
  deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(size_t(1) << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (uint64_t left = count;;) {
    const size_t piece = size_t(std::min<uint64_t>(left, zeros.size()));
    left -= piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = uInt(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (result == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

// A PDF of one page per text, Helvetica, with an Info dictionary, its cross-reference
// table pointing at each object's offset; encrypted: with a standard security handler whose
// user password is not the empty one.
std::string MakePdf(const std::vector<std::string>& pages, const std::string& info,
                    bool encrypted = false) {
  std::vector<std::string> objects;
  std::string kids;
  const size_t firstPage = 5;  // objects: 1 catalog, 2 pages, 3 font, 4 info, then pages
  for (size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(firstPage + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back("<< " + info + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(firstPage + 2 * i + 1) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    const std::string content = "BT /F1 18 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string trailer;
  if (encrypted) {
    const std::string key(64, 'A');
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -4 >>");
    trailer = " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + key.substr(0, 32) +
              "> <" + key.substr(0, 32) + ">]";
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R" +
         trailer + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

const char kOdfMeta[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-meta xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"><office:meta>
<dc:title> Voyage au centre </dc:title><meta:initial-creator>Jules Verne</meta:initial-creator>
<dc:creator>Pierre Hetzel</dc:creator><meta:keyword>volcan</meta:keyword>
<meta:keyword>islande</meta:keyword><dc:subject>Aventure</dc:subject>
<dc:description>Un roman</dc:description><dc:language>fr-FR</dc:language>
<dc:date>2024-03-05T10:20:30</dc:date></office:meta></office:document-meta>)";

std::string OdfContent(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"><office:body>)" +
         body + "</office:body></office:document-content>";
}

const char kOoxmlCore[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"
 xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">
<dc:title>Quarterly Figures</dc:title><dc:creator>Grace Hopper</dc:creator>
<cp:keywords>budget, forecast</cp:keywords><dc:subject>Finance</dc:subject>
<dc:language>en-GB</dc:language><dcterms:created>2020-01-01T00:00:00Z</dcterms:created>
<dcterms:modified>2024-03-05T11:20:30+01:00</dcterms:modified></cp:coreProperties>)";

const char kWordNs[] = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

std::string DocxBody(const std::string& body) {
  return std::string(R"(<?xml version="1.0"?><w:document )") + kWordNs + "><w:body>" + body +
         "</w:body></w:document>";
}

const char kSheetNs[] = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
const char kSlideNs[] =
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

std::string Slide(const std::string& words) {
  return std::string("<?xml version=\"1.0\"?><p:sld ") + kSlideNs +
         "><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + words +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

struct Expected {
  std::vector<std::string> words;  // in this order in the text
  std::string title;
  std::string people;
  std::string keywords;
  std::string otherMetadata;
  std::string language;
  int64_t date = 0;
};

struct Case {
  const char* label;
  KsFormatReader reader;
  std::string name;
  std::string bytes;
  Expected expected;
};

std::vector<Case> OpenDocumentCases() {
  std::vector<Case> cases;
  cases.push_back(
      {"odt",
       KsReadODF,
       "voyage.odt",
       MakeZip(
           {{"mimetype", "application/vnd.oasis.opendocument.text"},
            {"meta.xml", kOdfMeta},
            {"content.xml",
             OdfContent("<office:text><text:h>Chapitre premier</text:h>"
                        "<text:p>Axel<text:s text:c=\"3\"/>et<text:tab/>Lidenbrock"
                        "<text:line-break/>descendent <text:span>prudemment</text:span></text:p>"
                        "<draw:frame><draw:text-box><text:p>encadr\xC3\xA9</text:p>"
                        "</draw:text-box></draw:frame></office:text>")}}),
       {{"Chapitre premier\n", "Axel   et\tLidenbrock\ndescendent prudemment\n", "encadr\xC3\xA9"},
        "Voyage au centre",
        "Jules Verne, Pierre Hetzel",
        "volcan, islande",
        "Aventure\nUn roman",
        "fr-FR",
        1709634030}});
  cases.push_back({"ods",
                   KsReadODF,
                   "comptes.ods",
                   MakeZip({{"content.xml",
                             OdfContent("<office:spreadsheet><table:table table:name=\"Feuille1\">"
                                        "<table:table-row><table:table-cell><text:p>Pommes</text:p>"
                                        "</table:table-cell><table:table-cell office:value=\"12\">"
                                        "<text:p>12</text:p></table:table-cell></table:table-row>"
                                        "</table:table></office:spreadsheet>")}}),
                   {{"Pommes\n", "12"}, "", "", "", "", "", 0}});
  // A long body, read in many pieces, with an element of an undeclared prefix early on: an
  // error that is not fatal must not end the text there.
  std::string longBody = "<office:text><text:p>before <x:mark/>after</text:p>";
  for (int i = 0; i < 20000; ++i) longBody += "<text:p>filler paragraph number</text:p>";
  longBody += "<text:p>afterword</text:p></office:text>";
  cases.push_back({"long odt",
                   KsReadODF,
                   "long.odt",
                   MakeZip({{"content.xml", OdfContent(longBody)}}),
                   {{"before after\n", "filler", "afterword"}, "", "", "", "", "", 0}});
  return cases;
}

std::vector<Case> OfficeOpenXmlCases() {
  std::vector<Case> cases;
  cases.push_back(
      {"docx",
       KsReadOOXML,
       "figures.docx",
       MakeZip({{"docProps/core.xml", kOoxmlCore},
                {"word/document.xml",
                 DocxBody("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr>"
                          "<w:r><w:t>Revenue</w:t><w:tab/><w:t xml:space=\"preserve\">grew </w:t>"
                          "</w:r><w:r><w:t>strongly</w:t><w:br/><w:t>again</w:t></w:r></w:p>"
                          "<w:p><w:r><w:delText>retracted</w:delText><w:t>Costs fell</w:t>"
                          "</w:r></w:p>")},
                {"word/header1.xml", std::string("<w:hdr ") + kWordNs +
                                         "><w:p><w:r><w:t>Confidential</w:t></w:r></w:p></w:hdr>"},
                {"word/footnotes.xml",
                 std::string("<w:footnotes ") + kWordNs +
                     "><w:footnote><w:p><w:r><w:t>Audited</w:t></w:r></w:p></w:footnote>"
                     "</w:footnotes>"},
                {"word/footer2.xml", std::string("<w:ftr ") + kWordNs +
                                         "><w:p><w:r><w:t>Page</w:t></w:r></w:p></w:ftr>"}}),
       {{"Revenue\tgrew strongly\nagain\n", "Costs fell\n", "Confidential", "Page", "Audited"},
        "Quarterly Figures",
        "Grace Hopper",
        "budget, forecast",
        "Finance",
        "en-GB",
        1709634030}});
  cases.push_back({"xlsx",
                   KsReadOOXML,
                   "ledger.xlsm",
                   MakeZip({{"xl/workbook.xml", std::string("<workbook ") + kSheetNs +
                                                    "><sheets><sheet name=\"Inventory\"/><sheet "
                                                    "name=\"Sales\"/></sheets></workbook>"},
                            {"xl/sharedStrings.xml",
                             std::string("<sst ") + kSheetNs +
                                 "><si><t>Widgets</t></si><si><r><t>Gad</t></r><r><t>gets</t></r>"
                                 "<rPh><t>phonetic</t></rPh></si></sst>"},
                            {"xl/worksheets/sheet2.xml",
                             std::string("<worksheet ") + kSheetNs +
                                 "><sheetData><row><c t=\"inlineStr\"><is><t>Sprockets</t></is></c>"
                                 "<c><v>42</v></c></row></sheetData></worksheet>"},
                            {"xl/worksheets/sheet10.xml",
                             std::string("<worksheet ") + kSheetNs +
                                 "><sheetData><row><c t=\"inlineStr\"><is><t>Flanges</t></is></c>"
                                 "</row></sheetData></worksheet>"}}),
                   {{"Inventory\nSales\n", "Widgets\nGadgets\n", "Sprockets", "Flanges"},
                    "",
                    "",
                    "",
                    "",
                    "",
                    0}});
  cases.push_back(
      {"pptx",
       KsReadOOXML,
       "talk.pptx",
       MakeZip({{"docProps/core.xml", kOoxmlCore},
                {"ppt/presentation.xml",
                 std::string("<p:presentation ") + kSlideNs +
                     " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId7\"/>"
                     "<p:sldId id=\"257\" r:id=\"rId3\"/><p:sldId id=\"258\" r:id=\"rId5\"/>"
                     "</p:sldIdLst></p:presentation>"},
                {"ppt/_rels/presentation.xml.rels",
                 "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                 "relationships\"><Relationship Id=\"rId3\" Target=\"slides/slide10.xml\"/>"
                 "<Relationship Id=\"rId5\" Target=\"/ppt/slides/slide2.xml\"/>"
                 "<Relationship Id=\"rId7\" Target=\"slides/slide1.xml\"/></Relationships>"},
                {"ppt/slides/slide10.xml", Slide("Tenth slide")},
                {"ppt/slides/slide2.xml", Slide("Second slide")},
                {"ppt/slides/slide1.xml", Slide("Opening words")},
                {"ppt/notesSlides/notesSlide1.xml", Slide("Speaker reminder")}}),
       {{"Opening words\n", "Tenth slide\n", "Second slide\n", "Speaker reminder"},
        "Quarterly Figures",
        "Grace Hopper",
        "budget, forecast",
        "Finance",
        "en-GB",
        1709634030}});
  // Without a list of slide ids, the slides come by their numbers.
  cases.push_back({"pptx by numbers",
                   KsReadOOXML,
                   "old.potx",
                   MakeZip({{"ppt/presentation.xml", "<p:presentation/>"},
                            {"ppt/slides/slide10.xml", Slide("Tenth slide")},
                            {"ppt/slides/slide2.xml", Slide("Second slide")}}),
                   {{"Second slide\n", "Tenth slide\n"}, "", "", "", "", "", 0}});
  return cases;
}

std::vector<Case> EpubCases() {
  std::vector<Case> cases;
  const std::string epubOpf =
      R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Moby Dick</dc:title>
<dc:creator>Herman Melville</dc:creator><dc:subject>whaling</dc:subject>
<dc:language>en</dc:language><dc:date>1851-10-18</dc:date></metadata>
<manifest><item id="c1" href="text/one.xhtml" media-type="application/xhtml+xml"/>
<item id="c2" href="text/two%20b.xhtml" media-type="application/xhtml+xml"/>
<item id="c3" href="three.xhtml" media-type="application/xhtml+xml"/>
<item id="css" href="style.css" media-type="text/css"/></manifest>
<spine><itemref idref="c2"/><itemref idref="c1"/><itemref idref="css"/><itemref idref="c3"/></spine></package>)";
  const std::string chapter =
      R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>HeadOnly</title>
<style>p { color: red }</style></head><body><h1>Loomings</h1><p>Call me &amp; Isma)"
      "\xC3\xAB"
      R"(l</p>
<script>var hidden = 1;</script></body></html>)";
  const std::string chapterTwo =
      R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><p>Harpoon first</p></body></html>)";
  cases.push_back(
      {"epub",
       KsReadEPUB,
       "moby.epub",
       MakeZip({{"mimetype", "application/epub+zip"},
                {"META-INF/container.xml",
                 R"(<?xml version="1.0"?><container version="1.0"
 xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>
<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>
</rootfiles></container>)"},
                {"OEBPS/content.opf", epubOpf},
                {"OEBPS/text/one.xhtml", chapter},
                {"OEBPS/text/two b.xhtml", chapterTwo},
                {"OEBPS/three.xhtml",
                 "<?xml version='1.0' encoding='ISO-8859-1'?><html><body><p>caf\xE9 "
                 "cr\xE8me</p></body></html>"}}),
       {{"Harpoon first\n", "Loomings\n", "Call me & Isma\xC3\xABl\n", "caf\xC3\xA9 cr\xC3\xA8me"},
        "Moby Dick",
        "Herman Melville",
        "whaling",
        "",
        "en",
        -3730233600}});
  return cases;
}

std::vector<Case> PdfAndMailCases() {
  std::vector<Case> cases;
  cases.push_back({"pdf",
                   KsReadPDF,
                   "notes.pdf",
                   MakePdf({"Quokkas smile often", "Wombats dig burrows"},
                           "/Title (Marsupial Notes) /Author (Ada Lovelace) /Keywords (wildlife) "
                           "/Subject (Field notes) /CreationDate (D:20240305102030Z)"),
                   {{"Quokkas smile often", "Wombats dig burrows"},
                    "Marsupial Notes",
                    "Ada Lovelace",
                    "wildlife",
                    "Field notes",
                    "",
                    1709634030}});
  cases.push_back(
      {"mail",
       KsReadMail,
       "letter.eml",
       "From: =?UTF-8?Q?Ren=C3=A9e_Martin?= <renee@example.org>\r\n"
       "To: Bob <bob@example.org>\r\nCc: carol@example.org\r\n"
       "Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\r\n"
       "Date: Tue, 05 Mar 2024 11:20:30 +0100\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
       "--outer\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Le gar=E7on a mang=E9 une p=EAche=\r\n enti=E8re\r\n"
       "--outer\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" +
           std::string("PHA+SGVsbG8gPGI+d29ybGQ8L2I+PC9wPjxzY3JpcHQ+c2VjcmV0PC9zY3JpcHQ+") +
           "\r\n--outer\r\nContent-Type: message/rfc822\r\n\r\n"
           "Subject: Forwarded note\r\nContent-Type: text/plain\r\n\r\n"
           "Inner words here\r\n"
           "--outer\r\nContent-Type: text/plain\r\n"
           "Content-Disposition: attachment; filename=\"skip.txt\"\r\n\r\n"
           "attached words\r\n--outer--\r\n",
       {{"Le gar\xC3\xA7on a mang\xC3\xA9 une p\xC3\xAA"
         "che enti\xC3\xA8re",
         "Hello world", "Forwarded note\n", "Inner words here"},
        "Caf\xC3\xA9 cr\xC3\xA8me",
        "Ren\xC3\xA9"
        "e Martin <renee@example.org>, Bob <bob@example.org>, "
        "carol@example.org",
        "",
        "",
        "",
        1709634030}});
  cases.push_back({"mbox",
                   KsReadMbox,
                   "inbox.mbox",
                   "From alice@example.org Tue Mar  5 10:20:30 2024\n"
                   "From: Alice <alice@example.org>\nSubject: First letter\n"
                   "Date: Tue, 05 Mar 2024 10:20:30 +0000\n\nApples are ripe\n"
                   ">From the orchard\n\n"
                   "From bob@example.org Wed Mar  6 10:20:30 2024\n"
                   "From: Bob <bob@example.org>\nSubject: Second letter\n"
                   "Date: Wed, 06 Mar 2024 10:20:30 +0000\n\nPears are green\n",
                   {{"First letter\n", "Apples are ripe", "Second letter\n", "Pears are green"},
                    "First letter",
                    "Alice <alice@example.org>, Bob <bob@example.org>",
                    "",
                    "",
                    "",
                    1709634030}});
  return cases;
}

// Every format's cases, OpenDocument first (the gzip tests read the first one).
std::vector<Case> Cases() {
  std::vector<Case> cases = OpenDocumentCases();
  for (auto part : {OfficeOpenXmlCases, EpubCases, PdfAndMailCases}) {
    for (Case& c : part()) cases.push_back(std::move(c));
  }
  return cases;
}

void ExpectDocument(const KsExtractedDocument& document, const Expected& expected) {
  const std::string text = U8(document.text.Snapshot());
  size_t at = 0;
  for (const std::string& word : expected.words) {
    const size_t found = text.find(word, at);
    EXPECT_NE(found, std::string::npos)
        << "missing or out of order: [" << word << "] in [" << text << "]";
    if (found != std::string::npos) at = found + word.size();
  }
  EXPECT_EQ(U8(document.title), expected.title);
  EXPECT_EQ(U8(document.people), expected.people);
  EXPECT_EQ(U8(document.keywords), expected.keywords);
  EXPECT_EQ(U8(document.otherMetadata), expected.otherMetadata);
  EXPECT_EQ(document.language, expected.language);
  EXPECT_EQ(document.date, expected.date);
}

TEST(FormatsContainers, EachFormatGivesItsWordsAndFields) {
  ScopedTempDir sandbox;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    // Through a real file, as the extractor reads it.
    const std::string path = sandbox / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KsExtractedDocument document{KsExtractionLimits()};
    ASSERT_NO_THROW(c.reader(bytes, c.name, document));
    ExpectDocument(document, c.expected);
  }
}

TEST(FormatsContainers, DeletedAndHiddenTextIsLeftOut) {
  const struct {
    const char* label;
    KsFormatReader reader;
    std::string bytes;
  } cases[] = {
      {"odt tracked change", KsReadODF,
       MakeZip({{"content.xml",
                 OdfContent("<office:text><text:tracked-changes><text:changed-region>"
                            "<text:deletion><text:p>obsoleteword</text:p></text:deletion>"
                            "</text:changed-region></text:tracked-changes>"
                            "<text:p>kept<text:change text:change-id=\"c1\"/> text</text:p>"
                            "</office:text>")}})},
      {"docx deletion and field code", KsReadOOXML,
       MakeZip({{"word/document.xml",
                 DocxBody("<w:p><w:r><w:delText>obsoleteword</w:delText></w:r><w:r>"
                          "<w:instrText>obsoleteword</w:instrText><w:t>kept text</w:t>"
                          "</w:r></w:p>")}})},
      {"xlsx phonetic run", KsReadOOXML,
       MakeZip({{"xl/workbook.xml", "<workbook/>"},
                {"xl/sharedStrings.xml",
                 std::string("<sst ") + kSheetNs +
                     "><si><t>kept text</t><rPh><t>obsoleteword</t></rPh></si></sst>"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KsExtractedDocument document{KsExtractionLimits()};
    c.reader(c.bytes, "f", document);
    const std::string text = U8(document.text.Snapshot());
    EXPECT_NE(text.find("kept text"), std::string::npos) << text;
    EXPECT_EQ(text.find("obsoleteword"), std::string::npos) << text;
  }
}

TEST(FormatsContainers, AStoppedDocumentEndsTheReadingQuietly) {
  // The time limit raises the stop flag: each reader then ends without an error of its own
  // and adds no text.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    KsExtractedDocument document{KsExtractionLimits()};
    document.text.Stop();
    EXPECT_NO_THROW(c.reader(c.bytes, c.name, document));
    EXPECT_EQ(document.text.Size(), 0u);
  }
}

TEST(FormatsContainers, ALongReadStoppedFromAnotherThread) {
  // The time limit: the protocol thread takes the text so far and raises the stop flag
  // while the worker reads; the reader then ends without an error.
  std::string longBody = "<office:text>";
  for (int i = 0; i < 200000; ++i) longBody += "<text:p>paragraph of a long report</text:p>";
  const std::string longOdt = MakeZip({{"content.xml", OdfContent(longBody + "</office:text>")}});
  KsExtractedDocument stopped{KsExtractionLimits()};
  std::thread reader([&] { EXPECT_NO_THROW(KsReadODF(longOdt, "long.odt", stopped)); });
  while (stopped.text.Size() == 0) std::this_thread::yield();
  const std::u16string soFar = stopped.text.Snapshot();
  stopped.text.Stop();
  reader.join();
  // What the protocol thread took is what the document holds at its start.
  EXPECT_FALSE(soFar.empty());
  EXPECT_EQ(stopped.text.Snapshot().substr(0, soFar.size()), soFar);
}

TEST(FormatsContainers, TheDispatchKnowsEveryContainerFormat) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    const KsFormat format = c.reader == KsReadPDF     ? KsFormat::kPDF
                            : c.reader == KsReadODF   ? KsFormat::kODF
                            : c.reader == KsReadOOXML ? KsFormat::kOOXML
                            : c.reader == KsReadEPUB  ? KsFormat::kEPUB
                            : c.reader == KsReadMail  ? KsFormat::kMail
                                                      : KsFormat::kMbox;
    KsExtractedDocument document{KsExtractionLimits()};
    ASSERT_NO_THROW(KsReadDocument(format, c.bytes, c.name, document));
    EXPECT_EQ(document.format, format);
    ExpectDocument(document, c.expected);
  }
}

TEST(FormatsContainers, GzipReadsItsInnerFileOnce) {
  const Case odt = Cases()[0];
  std::string seenName;
  std::string seenHead;
  const KsInnerFormatChooser chooser = [&](const std::string& name, std::string_view head) {
    seenName = name;
    seenHead = std::string(head.substr(0, 2));
    return KsFormat::kODF;
  };
  KsExtractedDocument document{KsExtractionLimits()};
  // Two gzip members one after the other are one file, as gzip appends.
  const std::string half = odt.bytes.substr(0, odt.bytes.size() / 2);
  KsReadGzipWith(Gzip(half) + Gzip(odt.bytes.substr(half.size())), "voyage.odt.GZ", document,
                 chooser);
  EXPECT_EQ(seenName, "voyage.odt");
  EXPECT_EQ(seenHead, "PK");
  ExpectDocument(document, odt.expected);
  EXPECT_EQ(document.format, KsFormat::kGzip);
  EXPECT_EQ(document.containerDepth, 0);

  // A .gz inside a .gz is not opened; a .tgz is a tar archive, not read.
  KsExtractedDocument nested{KsExtractionLimits()};
  EXPECT_THROW(KsReadGzipWith(Gzip(Gzip("inner words")), "a.txt.gz.gz", nested,
                              [](const std::string&, std::string_view) { return KsFormat::kGzip; }),
               KsFormatError);
  KsExtractedDocument tar{KsExtractionLimits()};
  KsReadGzipWith(Gzip("tar bytes"), "backup.tgz", tar, chooser);
  EXPECT_TRUE(tar.text.Snapshot().empty());

  // Damaged and truncated streams.
  const std::string stream = Gzip(std::string(100000, 'x') + "tail");
  for (const std::string& bad :
       {stream.substr(0, stream.size() / 2), std::string("\x1f\x8b junk"), std::string("plain")}) {
    KsExtractedDocument damaged{KsExtractionLimits()};
    EXPECT_THROW(KsReadGzipWith(bad, "a.odt.gz", damaged, chooser), KsFormatError);
  }
}

TEST(FormatsContainers, RegisteredGzipReadsAsItsInnerFile) {
  // The registered reader picks the inner format by KsFormatOfFile: a .gz gives what its
  // inner file gives read directly, fields and all.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    KsExtractedDocument direct{KsExtractionLimits()};
    try {
      KsReadDocument(KsFormatOfFile(c.name, c.bytes), c.bytes, c.name, direct);
    } catch (const KsFormatError&) {
    }
    KsExtractedDocument zipped{KsExtractionLimits()};
    KsReadDocument(KsFormat::kGzip, Gzip(c.bytes), c.name + ".gz", zipped);
    EXPECT_EQ(zipped.format, KsFormat::kGzip);
    EXPECT_EQ(zipped.text.Snapshot(), direct.text.Snapshot());
    EXPECT_EQ(zipped.title, direct.title);
    EXPECT_EQ(zipped.people, direct.people);
    EXPECT_EQ(zipped.date, direct.date);
  }
}

TEST(FormatsContainers, GzipOfTextFamilyFiles) {
  // Compressed text and man pages, their format chosen by name and bytes as the extractor
  // does, inner format included.
  const struct {
    std::string name;
    std::string inner;
    std::string expected;
  } cases[] = {
      {"notes.txt.gz",
       "Caf\xE9 au lait, cr\xE8me br\xFBl\xE9"
       "e\n",
       "Caf\xC3\xA9 au lait"},
      {"ls.1.gz", ".TH LS 1\n.SH NAME\nls \\- list directory contents\n",
       "list directory contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Gzip(c.inner);
    const KsFormat format = KsFormatOfFile(c.name, bytes);
    EXPECT_EQ(format, KsFormat::kGzip);
    KsExtractedDocument document{KsExtractionLimits()};
    KsReadDocument(format, bytes, c.name, document);
    const std::string text = U8(document.text.Snapshot());
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST(FormatsContainers, GzipStopsInflatingAtTheBound) {
  KsExtractionLimits limits;
  limits.maxInflatedBytes = uint64_t(16) << 20;
  KsExtractedDocument document{limits};
  const std::string bomb = GzipOfZeros(uint64_t(1) << 30);  // 1 GiB in about 1 MB
  bool chosen = false;
  EXPECT_THROW(KsReadGzipWith(bomb, "bomb.txt.gz", document,
                              [&](const std::string&, std::string_view) {
                                chosen = true;
                                return KsFormat::kText;
                              }),
               KsFormatError);
  EXPECT_FALSE(chosen);
}

TEST(FormatsContainers, PdfRefusesRandomTruncatedAndStopped) {
  std::mt19937 random(18);
  std::string noise(2 << 20, '\0');
  for (char& c : noise) c = char(random());
  KsExtractedDocument document{KsExtractionLimits()};
  // poppler's complaints stay silent: the extractor's output is no place for them.
  testing::internal::CaptureStderr();
  EXPECT_THROW(KsReadPDF(noise, "noise.pdf", document), KsFormatError);
  KsExtractedDocument locked{KsExtractionLimits()};
  EXPECT_THROW(KsReadPDF(MakePdf({"Hidden words"}, "/Title (Secret)", true), "locked.pdf", locked),
               KsFormatError);
  EXPECT_EQ(locked.text.Size(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::string pdf = MakePdf({"Quokkas smile often", "Wombats dig burrows"}, "");
  for (size_t cut : {size_t(8), pdf.size() / 3, pdf.size() - 40}) {
    SCOPED_TRACE(cut);
    KsExtractedDocument truncated{KsExtractionLimits()};
    try {
      KsReadPDF(pdf.substr(0, cut), "cut.pdf", truncated);
    } catch (const KsFormatError&) {
    }
    EXPECT_LE(truncated.text.Size(), size_t(200));
  }

  // Stopped: no page is read once the stop flag is up.
  KsExtractedDocument stopped{KsExtractionLimits()};
  stopped.text.Stop();
  EXPECT_NO_THROW(KsReadPDF(pdf, "notes.pdf", stopped));
  EXPECT_EQ(stopped.text.Size(), 0u);

  // The date is the last modification's when there is one.
  KsExtractedDocument dated{KsExtractionLimits()};
  KsReadPDF(
      MakePdf({"Dated"}, "/CreationDate (D:20200101000000Z) /ModDate (D:20240305112030+01'00')"),
      "dated.pdf", dated);
  EXPECT_EQ(dated.date, 1709634030);

  // A small text bound cuts the text and still reads the fields.
  KsExtractionLimits small;
  small.maxTextUnits = 10;
  KsExtractedDocument cut{small};
  KsReadPDF(MakePdf({"Quokkas smile often"}, "/Title (Kept)"), "notes.pdf", cut);
  EXPECT_EQ(cut.text.Size(), 10u);
  EXPECT_TRUE(cut.text.Cut());
  EXPECT_EQ(U8(cut.title), "Kept");
}

TEST(FormatsContainers, ZipBombStopsAtTheInflateBound) {
  // A document.xml of 1 GiB of blanks between elements: no text to fill the sink, so only
  // the inflate bound can stop it.
  FillerSource filler{DocxBody("<w:p><w:r><w:t>Before</w:t></w:r></w:p>").substr(0, 200),
                      uint64_t(1) << 30, ' ', ""};
  filler.prefix = std::string(R"(<?xml version="1.0"?><w:document )") + kWordNs +
                  "><w:body><w:p><w:r><w:t>Before</w:t></w:r></w:p>";
  filler.suffix = "</w:body></w:document>";
  const std::string bomb = MakeZipWithFiller({}, "word/document.xml", filler);
  EXPECT_LT(bomb.size(), size_t(8) << 20);
  KsExtractionLimits limits;
  limits.maxInflatedBytes = uint64_t(32) << 20;
  KsExtractedDocument document{limits};
  EXPECT_THROW(KsReadOOXML(bomb, "bomb.docx", document), KsFormatError);
  EXPECT_EQ(U8(document.text.Snapshot()).substr(0, 6), "Before");

  // A bomb of text fills the text sink and ends there, cut, without error.
  FillerSource words{
      std::string(R"(<?xml version="1.0"?><w:document )") + kWordNs + "><w:body><w:p><w:r><w:t>",
      uint64_t(1) << 30, 'a', "</w:t></w:r></w:p></w:body></w:document>"};
  const std::string textBomb = MakeZipWithFiller({}, "word/document.xml", words);
  KsExtractionLimits textLimits;
  textLimits.maxTextUnits = size_t(1) << 20;
  KsExtractedDocument full{textLimits};
  EXPECT_NO_THROW(KsReadOOXML(textBomb, "text.docx", full));
  EXPECT_EQ(full.text.Size(), size_t(1) << 20);
  EXPECT_TRUE(full.text.Cut());
}

// Replaces the 32-bit little-endian field at offset from each header with the signature.
void PatchHeaders(std::string& bytes, const char* signature, size_t offset, uint32_t value) {
  for (size_t at = bytes.find(signature, 0, 4); at != std::string::npos;
       at = bytes.find(signature, at + 4, 4)) {
    for (int i = 0; i < 4; ++i) bytes[at + offset + i] = char((value >> (8 * i)) & 0xFF);
  }
}

TEST(FormatsContainers, ZipMembersThatLieAboutTheirSize) {
  // The sizes an archive declares are never trusted: a member declared tiny or huge is
  // read for what it holds, and the inflate bound holds whatever the declaration says.
  const std::string words(50000, 'z');
  const std::string body = DocxBody("<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>");
  for (uint32_t declared : {uint32_t(10), uint32_t(1) << 30, uint32_t(0xFFFFFFFE)}) {
    SCOPED_TRACE(declared);
    std::string bytes = MakeZip({{"word/document.xml", body}});
    PatchHeaders(bytes, "PK\x03\x04", 22, declared);  // local header: uncompressed size
    PatchHeaders(bytes, "PK\x01\x02", 24, declared);  // central directory: uncompressed size
    KsExtractedDocument document{KsExtractionLimits()};
    EXPECT_NO_THROW(KsReadOOXML(bytes, "liar.docx", document));
    EXPECT_EQ(U8(document.text.Snapshot()), words + "\n");

    KsExtractionLimits limits;
    limits.maxInflatedBytes = 20000;
    KsExtractedDocument bounded{limits};
    EXPECT_THROW(KsReadOOXML(bytes, "liar.docx", bounded), KsFormatError);
    EXPECT_LT(bounded.text.Size(), size_t(20000));
  }
}

TEST(FormatsContainers, ZipWithTooManyMembersIsRefused) {
  Members members;
  members.reserve(100000);
  for (int i = 0; i < 100000; ++i) members.emplace_back("m/" + std::to_string(i), "");
  members.emplace_back("word/document.xml", DocxBody("<w:p><w:r><w:t>x</w:t></w:r></w:p>"));
  const std::string bytes = MakeZip(members);
  KsExtractedDocument document{KsExtractionLimits()};
  EXPECT_THROW(KsReadOOXML(bytes, "many.docx", document), KsFormatError);
}

TEST(FormatsContainers, DamagedAndHostileArchives) {
  ScopedTempDir sandbox;
  const std::string secretPath = sandbox / "secret.txt";
  std::ofstream(secretPath) << "leakedsecret";
  std::string lol = "<!DOCTYPE d [<!ENTITY a \"lol\">";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string value;
    for (int i = 0; i < 10; ++i) value += std::string("&") + char(c - 1) + ";";
    lol += std::string("<!ENTITY ") + c + " \"" + value + "\">";
  }
  lol += "]>";
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<text:span>";
  struct Hostile {
    const char* label;
    KsFormatReader reader;
    std::string bytes;
  };
  std::string deepHtml = "<html><body>";
  for (int i = 0; i < 5000; ++i) deepHtml += "<div>";
  const std::string deepEpub =
      MakeZip({{"META-INF/container.xml",
                "<container><rootfiles><rootfile full-path=\"p.opf\"/>"
                "</rootfiles></container>"},
               {"p.opf",
                "<package><manifest><item id=\"a\" href=\"a.html\" media-type=\"text/html\"/>"
                "</manifest><spine><itemref idref=\"a\"/></spine></package>"},
               {"a.html", deepHtml + "deep words</body></html>"}});
  std::mt19937 random(7);
  std::string noise(1 << 16, '\0');
  for (char& c : noise) c = char(random());
  const std::string odt = Cases()[0].bytes;
  const std::vector<Hostile> hostile = {
      {"random odt", KsReadODF, noise},
      {"random docx", KsReadOOXML, noise},
      {"random epub", KsReadEPUB, noise},
      {"truncated odt", KsReadODF, odt.substr(0, odt.size() / 2)},
      {"zip without content", KsReadODF, MakeZip({{"meta.xml", kOdfMeta}})},
      {"zip of no known package", KsReadOOXML, MakeZip({{"a.txt", "a"}})},
      {"epub without container", KsReadEPUB, MakeZip({{"mimetype", "application/epub+zip"}})},
      {"damaged xml", KsReadODF, MakeZip({{"content.xml", OdfContent("<text:p>cut")}})},
      {"billion laughs", KsReadODF,
       MakeZip({{"content.xml", "<?xml version=\"1.0\"?>" + lol +
                                    OdfContent("<text:p>&k;</text:p>").substr(21)}})},
      {"external entity", KsReadODF,
       MakeZip({{"content.xml", "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file://" +
                                    secretPath + "\">]>" +
                                    OdfContent("<text:p>&x;</text:p>").substr(21)}})},
      {"deep HTML nesting", KsReadEPUB, deepEpub},
      {"deep nesting", KsReadODF,
       MakeZip({{"content.xml", OdfContent("<office:text><text:p>" + deep + "</text:p>")}})},
  };
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.label);
    KsExtractedDocument document{KsExtractionLimits()};
    try {
      h.reader(h.bytes, "hostile", document);
    } catch (const KsFormatError& error) {
      EXPECT_FALSE(error.reason.empty());
    }
    const std::string text = U8(document.text.Snapshot());
    EXPECT_EQ(text.find("leakedsecret"), std::string::npos);
    EXPECT_LT(text.size(), size_t(1000));
  }
  // What is no archive at all, or an archive missing its core, is refused.
  for (size_t i : {size_t(0), size_t(3), size_t(4), size_t(5), size_t(6), size_t(10), size_t(11)}) {
    SCOPED_TRACE(hostile[i].label);
    KsExtractedDocument document{KsExtractionLimits()};
    EXPECT_THROW(hostile[i].reader(hostile[i].bytes, "hostile", document), KsFormatError);
  }
}

TEST(FormatsContainers, MailEdgeCases) {
  // Alternatives give the plain text once; an HTML-only message gives its text; a message
  // without a charset that is no UTF-8 is read as Windows-1252.
  const struct {
    const char* label;
    std::string message;
    std::string expected;
    std::string absent;
  } cases[] = {
      {"alternative",
       "Subject: Alt\nContent-Type: multipart/alternative; boundary=b\n\n--b\n"
       "Content-Type: text/plain\n\nplain version\n--b\nContent-Type: text/html\n\n"
       "<p>html version</p>\n--b--\n",
       "plain version", "html version"},
      {"html only",
       "Subject: Html\nContent-Type: text/html; charset=utf-8\n\n<html><head><title>t</title>"
       "<meta charset=\"iso-8859-1\"></head><body><p>Caf&eacute; <i>noir</i> \xC3\xA0 "
       "emporter</p><style>x{}</style></body></html>\n",
       "Caf\xC3\xA9 noir \xC3\xA0 emporter", "x{}"},
      {"charset no iconv name",
       "Subject: Odd\nContent-Type: text/plain; charset=\"../x//TRANSLIT\"\n\ncaf\xC3\xA9 ok\n",
       "caf\xC3\xA9 ok", "\xEF\xBF\xBD"},
      {"no charset", "Subject: Raw\n\nna\xEFve \x80uro\n", "na\xC3\xAFve \xE2\x82\xACuro",
       "\xEF\xBF\xBD"},
  };
  // Hostile: multiparts nested far deeper than any mail program writes them; a message of
  // nothing but noise.
  std::string deep = "Subject: Deep\n";
  for (int i = 0; i < 20000; ++i) {
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
            std::to_string(i) + "\n";
  }
  deep += "Content-Type: text/plain\n\nbottom\n";
  std::mt19937 random(3);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = char(random());
  KsExtractedDocument deepMail{KsExtractionLimits()};
  EXPECT_THROW(KsReadMail(deep, "deep.eml", deepMail), KsFormatError);
  KsExtractedDocument deepBox{KsExtractionLimits()};
  EXPECT_THROW(KsReadMbox("From x Tue Mar  5 10:20:30 2024\n" + deep, "deep.mbox", deepBox),
               KsFormatError);
  // Noise is read for what GMime makes of it, or refused: nothing else.
  for (KsFormatReader reader : {KsReadMail, KsReadMbox}) {
    KsExtractedDocument document{KsExtractionLimits()};
    try {
      reader(noise, "noise", document);
    } catch (const KsFormatError&) {
    }
    EXPECT_LE(document.text.Size(), noise.size());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KsExtractedDocument document{KsExtractionLimits()};
    KsReadMail(c.message, "m.eml", document);
    const std::string text = U8(document.text.Snapshot());
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
}

}  // namespace
