// Files of the container family made by the tests (zips written with libzip, PDFs written
// by hand with their cross-reference offsets computed here, gzip with zlib, mail and mbox as
// text), each with what its reader must give: the formats' own tests read them in process,
// the extractor's tests through the protocol.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "formats/FormatContainerReaders.h"
#include "formats/FormatDocument.h"
#include "runtime/TextConversion.h"

namespace container_fixtures {

using Members = std::vector<std::pair<std::string, std::string>>;

// Builds test input in layers. The byte builders turn strings into an archive, a compressed stream
// or a PDF in memory, and the XML wrappers put a root element and its namespaces around a body. On
// top of them, one function for each family pairs such bytes with a reader, a file name and the
// expected result, and Cases joins those lists. Nothing is cached, so a caller that loops over
// Cases builds every file again. The libzip builders borrow the strings they are given until
// ClosedZipBytes has closed the archive.
inline std::string U8(const std::u16string& text) { return KsUTF16ToUTF8(text); }

// Closes archive, written into the kept buffer source target, and gives target's bytes.
inline std::string ClosedZipBytes(zip_t* archive, zip_source_t* target) {
  // libzip reads the members' sources and compresses them during the close, not when they are
  // added, so target holds no archive before this. The close also drops the archive's own
  // reference to target, which is why the callers take another with zip_source_keep.
  EXPECT_EQ(zip_close(archive), 0);
  zip_source_open(target);
  // At the end of the source, the position is the archive's length. The seek back to 0 is needed
  // so that the read starts at the first byte.
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::string bytes(size_t(size), '\0');
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  // Gives back the reference the caller took with zip_source_keep. The buffer goes with it, so the
  // bytes are copied out first.
  zip_source_free(target);
  return bytes;
}

// The bytes of a zip archive holding members, each deflated (empty ones stored: a deflate
// stream costs a quarter of a megabyte to set up, and 100,000 of them a long while).
inline std::string MakeZip(const Members& members) {
  zip_error_t error;
  zip_error_init(&error);
  // A buffer that starts empty and grows as the archive is written into it.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  // ZIP_TRUNCATE starts a new archive instead of looking for an existing one in the empty buffer.
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  // Without this second reference, closing the archive would free target before ClosedZipBytes
  // could read it.
  zip_source_keep(target);
  for (const auto& [name, content] : members) {
    // The last argument, 0, leaves the content owned by members: libzip keeps a pointer to it and
    // reads it at the close. The loop therefore binds by reference, as a copy made for one turn
    // would be gone by then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // Once added, the source belongs to the archive and must not be freed here. The flag marks the
    // name as UTF-8 instead of letting libzip guess.
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    if (content.empty()) zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
  }
  std::string bytes = ClosedZipBytes(archive, target);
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
  // The position in prefix, filler and suffix taken as one run. With a prefix of 3 bytes and a
  // count of 5, position 3 is the first filler byte and position 8 the first byte of the suffix.
  uint64_t at = 0;
};

// Answers libzip's commands for a FillerSource, making the bytes on demand. With a prefix of 3
// bytes, 5 filler bytes, a suffix of 2 and reads of 4, the first read gives the prefix and 1
// filler byte, the second 4 filler bytes, the third the suffix, and the fourth 0, which means the
// end.
inline zip_int64_t FillerCallback(void* user, void* data, zip_uint64_t length,
                                  zip_source_cmd_t cmd) {
  auto& source = *static_cast<FillerSource*>(user);
  const uint64_t total = source.prefix.size() + source.count + source.suffix.size();
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Rewinds, so that a source opened again gives the same bytes from the start.
      source.at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      char* out = static_cast<char*>(data);
      zip_uint64_t done = 0;
      // One read may span two or three parts. Each turn copies from a single part, up to its end
      // or the end of the buffer, and moves both positions by the same amount.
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
          // Past the filler, the offset into the suffix is the position less fillerEnd.
          piece = size_t(std::min<uint64_t>(length - done, total - at));
          std::memcpy(out + done, source.suffix.data() + (at - fillerEnd), piece);
        }
        done += piece;
        source.at += piece;
      }
      return zip_int64_t(done);
    }
    // There is nothing to release: the FillerSource belongs to the caller.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    // Tells libzip the full size before any byte is read. The valid bit is needed too, since
    // libzip ignores a field whose bit is not set.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = total;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    // The list of commands ends at -1. Seeking is not among them, so libzip reads this source from
    // front to back.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

// A zip of members plus one member made of filler (deflated at the fastest level).
inline std::string MakeZipWithFiller(const Members& members, const std::string& name,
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
  // The callback gets the address of filler, so the caller's object must live until the close
  // below, and its position changes while the archive is written.
  const zip_int64_t index =
      zip_file_add(archive, name.c_str(), zip_source_function(archive, FillerCallback, &filler), 0);
  // Level 1 keeps the time down for a member of a gigabyte; a long run of one byte still shrinks
  // to a small fraction of its size.
  zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
  std::string bytes = ClosedZipBytes(archive, target);
  zip_error_fini(&error);
  return bytes;
}

// Compresses data into one complete gzip member with a single deflate call. Members made by
// separate calls can be joined end to end and still form a valid gzip file.
inline std::string Gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can take, so one call with Z_FINISH reaches the
  // end of the stream and no loop is needed.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the string from its upper bound to the bytes really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A gzip stream of count zero bytes, deflated in pieces (never held whole).
inline std::string GzipOfZeros(uint64_t count) {
  z_stream stream{};
  deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(size_t(1) << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  // The loop has no condition of its own, so that a count of 0 still passes once with Z_FINISH and
  // gives a valid empty stream. For 1 MiB + 5 bytes, the first turn feeds 1 MiB without flushing
  // and the second feeds 5 bytes and finishes.
  for (uint64_t left = count;;) {
    const size_t piece = size_t(std::min<uint64_t>(left, zeros.size()));
    left -= piece;
    // The same block of zeros is fed again on every turn; deflate does not change its input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = uInt(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result;
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room. Stopping sooner would let the next turn replace input that has not been consumed.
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
inline std::string MakePdf(const std::vector<std::string>& pages, const std::string& info,
                           bool encrypted = false) {
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 5 + 2i and its content stream the next one, so two pages take 5 to 8. An
  // object added before the pages must move this number, as well as the fixed references to
  // objects 1 to 4.
  const size_t firstPage = 5;  // objects: 1 catalog, 2 pages, 3 font, 4 info, then pages
  for (size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(firstPage + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // info is pasted in as raw dictionary entries, and an empty string gives an empty dictionary.
  objects.push_back("<< " + info + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(firstPage + 2 * i + 1) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    // The page's text goes into a PDF literal string without escaping, so a backslash or an
    // unbalanced parenthesis in it would change the string.
    const std::string content = "BT /F1 18 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    // Length counts the content alone, not the line breaks that set it apart from the stream
    // keywords.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string trailer;
  // The encryption dictionary comes after the pages so that their numbers stay the same. Its own
  // number is the count of objects once it is added: 9 for two pages.
  if (encrypted) {
    // Filler in place of computed password entries. They do not match the empty password, so a
    // reader that has no other cannot open the file. The page streams themselves stay in plain
    // text.
    const std::string key(64, 'A');
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -4 >>");
    trailer = " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + key.substr(0, 32) +
              "> <" + key.substr(0, 32) + ">]";
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset must be taken before the object is appended. The header has 9 bytes, so object 1
    // is at offset 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table counts one entry more than there are objects, because entry 0 is the head of the
  // free list, with generation 65535.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, as readers find entry n by multiplying. Ten digits, five
    // digits, the letter, two blanks between them, and the last blank and line break add up to 20.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // Size is the highest object number plus one, and startxref gives the offset of the table
  // itself, where a reader begins.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R" +
         trailer + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The blanks around the title must be gone from what the reader gives. The two creators are
// expected joined in this order, as are the two keywords, and subject and description on lines of
// their own. The date has no zone and is expected as UTC, 1709634030.
inline constexpr char kOdfMeta[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-meta xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"><office:meta>
<dc:title> Voyage au centre </dc:title><meta:initial-creator>Jules Verne</meta:initial-creator>
<dc:creator>Pierre Hetzel</dc:creator><meta:keyword>volcan</meta:keyword>
<meta:keyword>islande</meta:keyword><dc:subject>Aventure</dc:subject>
<dc:description>Un roman</dc:description><dc:language>fr-FR</dc:language>
<dc:date>2024-03-05T10:20:30</dc:date></office:meta></office:document-meta>)";

// Declares the office, text, table and draw prefixes; another prefix used in body is undeclared,
// which the long document relies on. body goes in as it stands, so a caller can also pass broken
// XML.
inline std::string OdfContent(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"><office:body>)" +
         body + "</office:body></office:document-content>";
}

// Holds two dates, of which the modified one is expected: 11:20:30 at +01:00 is 10:20:30 UTC, the
// same 1709634030 as in the OpenDocument metadata.
inline constexpr char kOoxmlCore[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"
 xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">
<dc:title>Quarterly Figures</dc:title><dc:creator>Grace Hopper</dc:creator>
<cp:keywords>budget, forecast</cp:keywords><dc:subject>Finance</dc:subject>
<dc:language>en-GB</dc:language><dcterms:created>2020-01-01T00:00:00Z</dcterms:created>
<dcterms:modified>2024-03-05T11:20:30+01:00</dcterms:modified></cp:coreProperties>)";

inline constexpr char kWordNs[] =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// Leaves paragraphs and runs to the caller and escapes nothing in body.
inline std::string DocxBody(const std::string& body) {
  return std::string(R"(<?xml version="1.0"?><w:document )") + kWordNs + "><w:body>" + body +
         "</w:body></w:document>";
}

inline constexpr char kSheetNs[] =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
inline constexpr char kSlideNs[] =
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

// One shape with a single run of text. The notes page of the pptx case is made with it too, since
// its words sit in the same elements.
inline std::string Slide(const std::string& words) {
  return std::string("<?xml version=\"1.0\"?><p:sld ") + kSlideNs +
         "><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + words +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// The cases fill this by position, and several neighbours are strings, so a field added or moved
// in the middle shifts the values after it without a compile error.
struct Expected {
  // Each word is searched for from the end of the one before, and text between them is allowed.
  // The list therefore proves presence and order, but not that other text is absent.
  std::vector<std::string> words;  // in this order in the text
  std::string title;
  std::string people;
  std::string keywords;
  std::string otherMetadata;
  std::string language;
  // Seconds since 1970 in UTC, 0 where the file gives no date. The EPUB's 1851 date is negative
  // and beyond 32 bits.
  int64_t date = 0;
};

// The tests call reader directly and also compare it with the known readers to find the matching
// KsFormat, so a case for a new reader needs a branch there.
struct Case {
  const char* label;
  KsFormatReader reader;
  // The extension matters: the registered gzip test picks the inner format from this name and the
  // bytes.
  std::string name;
  std::string bytes;
  Expected expected;
};

inline std::vector<Case> OpenDocumentCases() {
  std::vector<Case> cases;
  // Blanks and breaks given as elements must become characters: text:s with a count of 3 gives
  // three blanks, text:tab a tab and text:line-break a new line. The span must add no break, and
  // the text box inside the frame must be read as well.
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
  // The archive holds neither a metadata member nor a mimetype, so the fields stay empty and the
  // date 0, and the cells must still be read.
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
  // Each paragraph is 40 bytes of XML, so the loop adds 800,000 bytes between the undeclared
  // prefix and the last word.
  for (int i = 0; i < 20000; ++i) longBody += "<text:p>filler paragraph number</text:p>";
  longBody += "<text:p>afterword</text:p></office:text>";
  // Finding the last word shows that the reading reached the end. The first expected string shows
  // that the unknown element leaves neither text nor a gap.
  cases.push_back({"long odt",
                   KsReadODF,
                   "long.odt",
                   MakeZip({{"content.xml", OdfContent(longBody)}}),
                   {{"before after\n", "filler", "afterword"}, "", "", "", "", "", 0}});
  return cases;
}

inline std::vector<Case> OfficeOpenXmlCases() {
  std::vector<Case> cases;
  // The tab in the paragraph's properties defines a tab stop, while the one in the run is a
  // character of the text. The blank kept after "grew" must survive the change of run. Footnotes
  // are stored before the footer but expected after it, so the order of the parts does not follow
  // the archive.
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
  // The two runs of the second shared string must join into "Gadgets" with the line break right
  // after, which also fails if the phonetic run is read. Sheet 2 is expected before sheet 10,
  // where sorting the names as strings would give the reverse.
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
  // The slide list gives rId7, rId3, rId5, which the relationships map to slides 1, 10 and 2.
  // Neither the numbers (1, 2, 10) nor the order in the archive (10, 2, 1) gives that result. One
  // target starts with a slash, so it counts from the root of the package, the others from the ppt
  // folder. Notes come after the slides.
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

inline std::vector<Case> EpubCases() {
  std::vector<Case> cases;
  // The spine, not the manifest, sets the reading order: c2, c1, then c3. The stylesheet it also
  // lists has no member in the archive and must not stop the reading. Paths are relative to the
  // folder of this package file, and %20 stands for the blank in the member's real name.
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
  // The accented letter sits in an ordinary literal between two raw ones, because a raw string
  // would keep the escape as typed characters. The entity must come out as a plain ampersand.
  const std::string chapter =
      R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>HeadOnly</title>
<style>p { color: red }</style></head><body><h1>Loomings</h1><p>Call me &amp; Isma)"
      "\xC3\xAB"
      R"(l</p>
<script>var hidden = 1;</script></body></html>)";
  const std::string chapterTwo =
      R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><p>Harpoon first</p></body></html>)";
  // The last chapter declares ISO-8859-1 and holds single bytes for its accents, so the expected
  // UTF-8 shows that the declared encoding was followed. The date is 43,174 days before 1970,
  // times 86,400 seconds: -3730233600.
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

inline std::vector<Case> PdfAndMailCases() {
  std::vector<Case> cases;
  // The Info entries are written as MakePdf expects them, raw. Subject goes to the other metadata,
  // and the language stays empty.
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
  // Covers encoded header words, a quoted-printable part whose soft break joins two lines, a
  // base64 HTML part and a forwarded message, whose subject belongs to the text and not to the
  // title. People are From, To and Cc in that order. The split literals among the expected strings
  // keep a hex escape from taking in the letter after it, as c and e are hex digits.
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
  // Title and date come from the first message, people from both. The quoted ">From" line is body
  // text and must not begin a third message.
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
inline std::vector<Case> Cases() {
  std::vector<Case> cases = OpenDocumentCases();
  // The three functions share one signature, so the list holds plain function pointers. A new
  // family's function must be added here to reach the tests that loop over Cases.
  for (auto part : {OfficeOpenXmlCases, EpubCases, PdfAndMailCases}) {
    // The returned vector lives as long as the loop, so its cases can be moved out instead of
    // copying their bytes.
    for (Case& c : part()) cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace container_fixtures
