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
#include "platform/formats/ContainerFixtures.h"
#include "runtime/TextConversion.h"
#include "support/Sandbox.h"

namespace {

using namespace container_fixtures;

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
