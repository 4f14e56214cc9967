// The text family of formats: each fixture is written by the test into a temporary folder,
// read back, given its format by KsFormatOfFile and read by KsReadDocument, as the
// extractor does; then hostile inputs (deep nesting, entity bombs, cut files, random bytes)
// that must end in text or a KsFormatError, never a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/FormatDocument.h"
#include "formats/FormatText.h"
#include "runtime/TextConversion.h"
#include "support/Sandbox.h"
#include "support/UtcSeconds.h"

namespace {

// The bytes of a literal that holds NUL bytes, without its terminator.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the terminator that ends the literal, so N - 1 keeps the NUL bytes inside and drops
  // only the last one. Bytes("\x1f\x8b\x08\0") gives four bytes, while a string built from the
  // bare pointer would stop at the first NUL and hold three.
  return std::string(literal, N - 1);
}

// The inner block closes the output stream before the file is opened for reading; without it,
// buffered bytes might not be on disk yet. Both streams are binary, so "\r\n" and NUL bytes come
// back exactly as the fixture wrote them.
std::string WriteAndReadBack(const ScopedTempDir& dir, const std::string& name,
                             const std::string& bytes) {
  const std::string path = dir / name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only this much of a file reaches KsFormatOfFile in these tests. Shorter input comes back whole,
// since substr clamps the length, and a longer one may be cut in the middle of a character.
std::string Head(const std::string& bytes) { return bytes.substr(0, 4096); }

// The units are split by shifts, so the result does not depend on the byte order of the host.
// After the byte order mark, 'ü' (0x00FC) becomes FC 00 in little-endian and 00 FC in big-endian.
// A character beyond U+FFFF is already two units in the input, and they are written in their
// order.
std::string UTF16Bytes(const std::u16string& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t c : text) {
    const char high = char(c >> 8), low = char(c & 0xFF);
    bytes.push_back(bigEndian ? high : low);
    bytes.push_back(bigEndian ? low : high);
  }
  return bytes;
}

// Brings extracted UTF-16 into the encoding of the expected strings, so that both sides can be
// compared and printed on failure.
std::string Utf8(const std::u16string& text) { return KsUTF16ToUTF8(text); }

// The tests build inputs of a megabyte and more with this, so the memory is reserved once. Zero
// times gives an empty string.
std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Reads bytes as format; a KsFormatError is an allowed end (its text stays). Returns
// whether one was thrown.
bool ReadTolerant(KsFormat format, const std::string& bytes, const std::string& name,
                  KsExtractedDocument& document) {
  // Only KsFormatError is caught. An exception of another type leaves this function and fails the
  // test, which is how the readers are held to their one permitted error.
  try {
    KsReadDocument(format, bytes, name, document);
  } catch (const KsFormatError& error) {
    // An EXPECT is needed here: the ASSERT macros return without a value and would not compile in
    // a function that returns bool.
    EXPECT_FALSE(error.reason.empty());
    return true;
  }
  return false;
}

// Fixtures() fills this by position, so the order of the members matters and a new one belongs at
// the end. Members left out take their defaults, and those defaults are checked too: a fixture
// without a title demands that the reader reports none. To set a later member, the earlier ones
// must be given as {} or "".
struct Fixture {
  const char* name;
  std::string bytes;
  KsFormat format;
  // Searched as substrings of the whole text, so a "\n" inside a word also fixes where a line
  // breaks and that no blank line comes between.
  std::vector<std::string> words{};   // each must be in the text
  // The samples plant markers such as "hiddenscript" in the parts that must not be extracted. The
  // search is for substrings, so in ls.1 the single entry "hidden" covers every marker in lower
  // case.
  std::vector<std::string> absent{};  // none may be
  // Compared for equality, not searched: stray spaces or a name too many fail the test.
  std::string title{}, people{}, keywords{}, language{};
  // Zero means that the reader must find no date.
  int64_t date = 0;
};

// FixturesGiveTheirWordsAndFields reads these entries whole, and CutAndRandomInputs runs cut
// copies of them through every reader of the family, so a new entry takes part in both. Literals
// are split after some hex escapes because an escape takes in all the hex digits that follow:
// "agr\xe9" "able" written in one piece would be read as \xe9ab, which does not fit in a char.
std::vector<Fixture> Fixtures() {
  // Mixes characters of one unit with U+1F600, which takes the two units D83D DE00, so le.txt and
  // be.txt also check that a pair stays in order in both byte orders.
  const std::u16string utf16Text = u"Grüße aus Köln, 東京 \U0001F600 fin";
  return {
      {"latin1.txt",
       "Le d\xe9j\xe0 vu du caf\xe9 \xe9tait tr\xe8s agr\xe9"
       "able, une fa\xe7on na\xefve "
       "de voir les choses \xe0 la fen\xeatre.\r\nDeuxi\xe8me ligne.\r\n",
       KsFormat::kText,
       {"déjà vu du café était très agréable", "façon naïve", "fenêtre.\nDeuxième"},
       {"\r"}},
      {"cp1252.txt",
       "He said \x93quoted words\x94 and it\x92s worth \x80"
       "42 \x96 a fair price for the "
       "caf\xe9 on the corner, isn\x92t it?\n",
       KsFormat::kText,
       {"“quoted words”", "it’s worth €42 – a fair price", "café"}},
      {"utf8.md",
       "Grüße aus Köln, 東京\nzweite Zeile\n",
       KsFormat::kText,
       {"Grüße aus Köln, 東京\nzweite Zeile"}},
      {"bom.txt", "\xEF\xBB\xBFGrüße mit BOM", KsFormat::kText, {"Grüße mit BOM"}, {"\uFEFF"}},
      {"le.txt", UTF16Bytes(utf16Text, false), KsFormat::kText, {Utf8(utf16Text)}, {"\uFEFF"}},
      {"be.txt", UTF16Bytes(utf16Text, true), KsFormat::kText, {Utf8(utf16Text)}, {"\uFEFF"}},
      {"page.html",
       "<!DOCTYPE html><html lang=\"fr\"><head><title>  Été à\n Paris </title>"
       "<meta name=\"author\" content=\"Zoé Martin\"><meta name=\"keywords\" "
       "content=\"voyage, été\"><style>.hiddenstyle { color: red }</style></head><body>"
       "<p>Premier   paragraphe &amp; suite&nbsp;&eacute;t&eacute;</p><div>Deuxième</div>"
       "<script>var hiddenscript = '<p>not text</p>';</script><template>hiddentemplate"
       "</template><noscript>visiblenoscript</noscript></body></html>",
       KsFormat::kHTML,
       {"Premier paragraphe & suite été\nDeuxième", "visiblenoscript"},
       {"hiddenstyle", "hiddenscript", "hiddentemplate", "not text", "Paris"},
       "Été à Paris",
       "Zoé Martin",
       "voyage, été",
       "fr"},
      {"declared.htm",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
       "charset=ISO-8859-1\"><title>Caf\xe9</title></head><body>\x93"
       "cr\xe8me\x94 "
       "br\xfbl\xe9"
       "e</body></html>",
       KsFormat::kHTML,
       {"“crème” brûlée"},
       {},
       "Café"},
      {"utf16.html",
       UTF16Bytes(u"<html><head><title>Zoë</title></head><body><p>naïve text</p></body></html>",
                  false),
       KsFormat::kHTML,
       {"naïve text"},
       {},
       "Zoë"},
      {"data.xml",
       "<?xml version=\"1.0\"?>\n<!-- hiddencomment -->\n<root a=\"hiddenattribute\">"
       "<item>alpha   beta</item><item>gamma &amp; &#233;t&#xE9;</item>"
       "<![CDATA[cdata <text>]]><?pi hiddenpi?></root>",
       KsFormat::kXML,
       {"alpha beta\ngamma & été", "cdata <text>"},
       {"hiddencomment", "hiddenattribute", "hiddenpi"}},
      {"latin1.xml",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>d\xe9j\xe0 vu</a>",
       KsFormat::kXML,
       {"déjà vu"}},
      {"letter.rtf",
       "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\froman Times New Roman;}}"
       "{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 Normal Style;}}"
       "{\\info{\\title Le titre}{\\author Jean Dupont}{\\keywords rtf, test}"
       "{\\company Hiddencorp}}{\\*\\generator Hiddengen;}"
       "{\\pict\\pngblip 89504e470d0a1a0a}"
       "\\pard Tr\\'e8s bien \\u8364? cost\\par Second {\\b bold} \\{paragraph\\}\\par "
       "{\\uc2 two\\u8212\\'97\\'97 fallbacks}\\line \\uc0\\u-10179\\u-8704 smile\\par "
       "\\u-10179 lone\\u-8704  trail\\par}",
       KsFormat::kRTF,
       {"Très bien € cost\nSecond bold {paragraph}\ntwo— fallbacks\n\U0001F600smile\n"
        "\uFFFDlone\uFFFD trail"},
       {"Times", "Normal Style", "Hiddencorp", "Hiddengen", "89504e", "\\"},
       "Le titre",
       "Jean Dupont",
       "rtf, test"},
      {"cyrillic.rtf",
       "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}",
       KsFormat::kRTF,
       {"Привет"}},
      {"japanese.rtf",
       "{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b\\'82\\'cc}",
       KsFormat::kRTF,
       {"日本の"}},
      {"ls.1",
       ".\\\" hiddencomment line\n"
       ".TH LS 1 \"2026-01-01\" \"GNU coreutils\" \"Hiddenmanual Commands\"\n"
       ".SH NAME\n"
       "ls \\- list directory contents\n"
       ".SH SYNOPSIS\n"
       ".B ls\n"
       "[\\fIOPTION\\fR]... [\\f(BIFILE\\fP]...\n"
       ".SH DESCRIPTION\n"
       "List information about the FILEs \\(em the current directory \\s-1by\\s0 default.\n"
       ".PP\n"
       ".BR dircolors (1)\n"
       "sorts \\(lqentries\\(rq alphabetically. \\\" hiddentrailing\n"
       ".de XX\n"
       "hiddenmacro body\n"
       "..\n"
       "Caf\\('e na\\[u00EF]ve\\c\n"
       "ly \\*(lqquoted\\*(rq\n",
       KsFormat::kTroff,
       {"NAME\nls - list directory contents\nSYNOPSIS\nls [OPTION]... [FILE]...",
        "FILEs — the current directory by default.", "dircolors(1) sorts “entries” alphabetically.",
        "Café naïvely “quoted”"},
       {"hidden", "\\f", "Hiddenmanual", "coreutils"},
       "LS(1)"},
      {"contacts.vcf",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Q. Public\r\nN:Public;Jane;Q.;;\r\n"
       "ORG:Example Corp;Research\r\nTITLE:Chief Scientist\r\n"
       "item1.EMAIL;TYPE=work:jane@example.com\r\nTEL;TYPE=cell:+1 555 0100\r\n"
       "ADR;TYPE=work:;;123 Main St;Springfield;IL;62701;USA\r\n"
       "NOTE:Met at the conference\\, likes long\r\n  folded notes\r\n"
       "PHOTO;ENCODING=b;TYPE=JPEG:SGlkZGVucGhvdG8=\r\nEND:VCARD\r\n"
       "BEGIN:VCARD\r\nVERSION:2.1\r\n"
       "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\r\n"
       "NOTE;ENCODING=QUOTED-PRINTABLE:Erste Zeile=0D=0A=\r\nzweite Zeile\r\nEND:VCARD\r\n",
       KsFormat::kVCard,
       {"Jane Q. Public", "Example Corp Research", "Chief Scientist", "jane@example.com",
        "+1 555 0100", "123 Main St, Springfield, IL, 62701, USA",
        "Met at the conference, likes long folded notes", "Jürgen Müller",
        "Erste Zeile zweite Zeile"},
       {"SGlkZGVucGhvdG8", "VCARD", "work"},
       "",
       "Jane Q. Public, Jürgen Müller"},
      {"meeting.ics",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Hiddenprod//EN\r\n"
       "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\nTZNAME:Hiddenzone\r\n"
       "END:STANDARD\r\nEND:VTIMEZONE\r\n"
       "BEGIN:VEVENT\r\nUID:1@example.com\r\n"
       "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
       "DTSTART:20261227T103000Z\r\n"
       "SUMMARY:Réunion d'équipe\r\n"
       "DESCRIPTION:Ordre du jour:\\n budget\\, planning\\; di\r\n vers\r\n"
       "LOCATION:Salle 4\r\n"
       "ORGANIZER;CN=\"Dupont, Marie\":mailto:marie@example.com\r\n"
       "ATTENDEE;CN=Paul Martin;ROLE=REQ-PARTICIPANT:mailto:paul@example.com\r\n"
       "END:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:Second event\r\nDTSTART:20270101T000000Z\r\n"
       "ATTENDEE;CN=Paul Martin:mailto:paul@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       KsFormat::kICalendar,
       {"Réunion d'équipe", "Ordre du jour: budget, planning; divers", "Salle 4", "Second event"},
       {"Hiddenzone", "Hiddenprod", "mailto"},
       "Réunion d'équipe",
       "Dupont, Marie, Paul Martin",
       "",
       "",
       UtcSeconds(2026, 12, 27, 10, 30, 0)},
  };
}

TEST(FormatsText, FixturesGiveTheirWordsAndFields) {
  ScopedTempDir dir;
  for (const Fixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    const std::string bytes = WriteAndReadBack(dir, fixture.name, fixture.bytes);
    const KsFormat format = KsFormatOfFile(dir / fixture.name, Head(bytes));
    // An ASSERT, because the checks below mean nothing with the wrong reader. It ends the whole
    // test, so the fixtures after a misjudged one are not run.
    ASSERT_EQ(format, fixture.format) << KsFormatName(format);
    // Each fixture gets a new document, so no text or field of the one before can satisfy a check
    // or break it.
    KsExtractedDocument document{KsExtractionLimits{}};
    // Called directly and not through ReadTolerant: these inputs are well formed, so a
    // KsFormatError here has to fail the test.
    KsReadDocument(format, bytes, dir / fixture.name, document);
    // The test never sets this field; the reading has to record which format it used.
    EXPECT_EQ(document.format, fixture.format);
    const std::string text = Utf8(document.text.Take());
    for (const std::string& word : fixture.words) {
      EXPECT_NE(text.find(word), std::string::npos) << "'" << word << "' not in:\n" << text;
    }
    for (const std::string& word : fixture.absent) {
      EXPECT_EQ(text.find(word), std::string::npos) << "'" << word << "' in:\n" << text;
    }
    EXPECT_EQ(Utf8(document.title), fixture.title);
    EXPECT_EQ(Utf8(document.people), fixture.people);
    EXPECT_EQ(Utf8(document.keywords), fixture.keywords);
    EXPECT_EQ(document.language, fixture.language);
    EXPECT_EQ(document.date, fixture.date);
  }
}

// Lays out the fixed 30 bytes of a ZIP local file header (4 + 14 + 8 + 2 + 2), then the member's
// name and its contents. With "mimetype" as the name, the contents start at byte 38. Sizes and
// checksum stay zero, so this serves to recognise a format from its head and not to unpack
// anything.
std::string ZipHead(const std::string& firstMember, const std::string& contents) {
  std::string head = "PK\x03\x04";
  head += Bytes("\x14\0\0\0\0\0\0\0\0\0\0\0\0\0");  // version, flags, method, ...
  head += std::string(8, '\0');                     // sizes
  // The name's length is a 16-bit little-endian number whose high byte is written as zero, so a
  // name must stay below 256 characters. "[Content_Types].xml" gives 19.
  head.push_back(char(firstMember.size()));
  head.push_back('\0');
  head += std::string(2, '\0');  // no extra field
  return head + firstMember + contents;
}

// The C++ standard fixes the sequence of mt19937 for a given seed, so a failure on these bytes
// repeats on every run and platform.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char(generator() & 0xFF);
  return bytes;
}

// None of the named files is created here, so the answer has to come from the name and the head
// alone.
TEST(FormatsText, FormatOfFileByExtensionThenBytes) {
  const std::string pdf = Bytes("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\0\0");
  // The signature of the next member follows the media type directly, as in a real archive where a
  // stored member has no terminator. Recognition must not depend on the type being the last thing
  // in the head.
  const std::string odt = ZipHead("mimetype", "application/vnd.oasis.opendocument.textPK\x03\x04");
  const std::string epub = ZipHead("mimetype", "application/epub+zipPK\x03\x04");
  // The contents stand for compressed data and say nothing readable, so only the first member's
  // name can give the format away.
  const std::string docx = ZipHead("[Content_Types].xml", Bytes("\x8d\x93\0\x01"));
  const std::string random = RandomBytes(4096, 7);
  // The rows fix which side wins. Bytes with a clear signature beat the extension: a PDF named
  // doc.txt is kPDF, and an ODF head named report.docx is kODF. Random bytes are kNone even as
  // doc.pdf, and plain text named photo.jpg is kText. A numeric extension is troff only if the
  // head holds troff requests, so syslog.1 with log lines is kText.
  const struct {
    const char* name;
    std::string head;
    KsFormat format;
  } cases[] = {
      {"notes.txt", "hello", KsFormat::kText},
      {"/some/dir.d/NOTES.TXT", "hello", KsFormat::kText},
      {"main.cpp", "int main() { return 0; }\n", KsFormat::kText},
      {"config.yml", "a: 1\n", KsFormat::kText},
      {"page.HTM", "<p>x", KsFormat::kHTML},
      {"image.svg", "<svg/>", KsFormat::kXML},
      {"doc.pdf", pdf, KsFormat::kPDF},
      {"doc.pdf", random, KsFormat::kNone},
      {"doc.pdf", "<!DOCTYPE html><html><body>x", KsFormat::kHTML},
      {"doc.txt", pdf, KsFormat::kPDF},
      {"noextension", pdf, KsFormat::kPDF},
      {"noextension", random, KsFormat::kNone},
      {"noextension", "plain words and more", KsFormat::kText},
      {"noextension", "", KsFormat::kNone},
      {"noextension", "{\\rtf1 hi}", KsFormat::kRTF},
      {"noextension", Bytes("\x1f\x8b\x08\0\0\0\0\0"), KsFormat::kGzip},
      {"noextension", odt, KsFormat::kODF},
      {"noextension", epub, KsFormat::kEPUB},
      {"noextension", docx, KsFormat::kOOXML},
      {"report.odt", odt, KsFormat::kODF},
      {"report.docx", odt, KsFormat::kODF},
      {"book.epub", epub, KsFormat::kEPUB},
      {"sheet.xlsx", docx, KsFormat::kOOXML},
      {"plain.zip", ZipHead("a.txt", "hello"), KsFormat::kNone},
      {"noextension", "BEGIN:VCARD\r\nVERSION:3.0\r\n", KsFormat::kVCard},
      {"noextension", "\r\nbegin:vcalendar\r\n", KsFormat::kICalendar},
      {"noextension", UTF16Bytes(u"BEGIN:VCARD\r\n", false), KsFormat::kVCard},
      {"noextension", UTF16Bytes(u"just words", true), KsFormat::kText},
      {"noextension",
       "From alice@example.com Sat Jan  3 01:05:34 1996\nFrom: a@example.com\n"
       "Subject: b\n\nbody",
       KsFormat::kMbox},
      {"noextension", "Received: by x\r\nFrom: a@b\r\nTo: c@d\r\nSubject: hi\r\n\r\nbody",
       KsFormat::kMail},
      {"noextension", "Note: this is\nnot: a message\n", KsFormat::kText},
      {"noextension", "<?xml version=\"1.0\"?><r/>", KsFormat::kXML},
      {"noextension", "<?xml version=\"1.0\"?>\n<!DOCTYPE html><html>", KsFormat::kHTML},
      {"noextension", "  <!doctype HTML><html>", KsFormat::kHTML},
      {"data.xml", random, KsFormat::kNone},
      {"ls.1", ".TH LS 1\n", KsFormat::kTroff},
      {"ls.8", "'\\\" t\n.TH X 8\n", KsFormat::kTroff},
      {"tclsh.n", "text\n.SH NAME\n", KsFormat::kTroff},
      {"syslog.1", "Dec 27 10:00:00 host kernel: up\n", KsFormat::kText},
      {"syslog.1", random, KsFormat::kNone},
      {"mail.eml", "From: a@b\nSubject: c\n\nd", KsFormat::kMail},
      {"box.mbox", "From a@b Mon Jan  1 00:00:00 2026\n", KsFormat::kMbox},
      {"card.vcf", "BEGIN:VCARD", KsFormat::kVCard},
      {"cal.ics", "BEGIN:VCALENDAR", KsFormat::kICalendar},
      {"archive.gz", Bytes("\x1f\x8b\x08\0"), KsFormat::kGzip},
      {"archive.gz", "not compressed at all", KsFormat::kText},
      {"photo.jpg", Bytes("\xFF\xD8\xFF\xE0\0\x10JFIF\0"), KsFormat::kNone},
      {"photo.jpg", "but this is text", KsFormat::kText},
      {"legacy.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", KsFormat::kNone},
      {".bashrc", "export A=1\n", KsFormat::kText},
  };
  for (const auto& c : cases) {
    // Many rows share the name "noextension", so the start of the head is needed to tell which one
    // failed. An empty head is fine, as substr clamps.
    SCOPED_TRACE(std::string(c.name) + " / " + c.head.substr(0, 20));
    EXPECT_EQ(KsFormatOfFile(c.name, c.head), c.format)
        << KsFormatName(KsFormatOfFile(c.name, c.head));
  }
}

TEST(FormatsText, ExtractableExtensions) {
  // An extension counts with or without its leading dot and in any case. "3" stands for a section
  // of the manual pages.
  for (const char* extension : {"txt", ".PDF", "Docx", "cpp", "3", "gz", "ics", "eml", "rtf"}) {
    EXPECT_TRUE(KsIsExtractableExtension(extension)) << extension;
  }
  // The match is on the whole extension: "txt2" does not pass for "txt", nor "10" for the section
  // "1". A lone dot counts as no extension.
  for (const char* extension : {"", ".", "jpg", "doc", "zip", "10", "exe", "txt2"}) {
    EXPECT_FALSE(KsIsExtractableExtension(extension)) << extension;
  }
}

TEST(FormatsText, DecodingOfBytes) {
  // The four-byte marks have to be tried before the two-byte ones: FF FE 00 00 begins with the
  // UTF-16 mark FF FE. Read as UTF-32, the bytes 00 F6 01 00 after it are 0x0001F600; read as
  // UTF-16 they would give a NUL and two unrelated characters. Broken input never fails here, it
  // gives U+FFFD in the place of what could not be read.
  const struct {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"a\r\nb\rc\n", u"a\nb\nc\n"},
      {Bytes("\xFF\xFE\0\0\x00\xF6\x01\0"), u"\U0001F600"},
      {Bytes("\0\0\xFE\xFF\0\0\0A"), u"A"},
      {Bytes("\xFF\xFE"
             "A\0\x00\xD8"
             "B\0"),
       u"A\uFFFDB"},                         // a lone surrogate
      {Bytes("\xFE\xFF\0A\0"), u"A\uFFFD"},  // an odd byte at the end
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9",
       u"café"},
      {"\xEF\xBB\xBF"
       "bad \xC3",
       u"bad \uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KsDecodeText(c.bytes), c.text) << c.bytes;
  }
  // A stray byte in long UTF-8 text spoils that byte alone; a long ASCII preamble does not
  // hide the character set of what follows it.
  const std::string preamble = Repeat("plain ascii words ", 5000);
  // The preamble is 18 * 5000 = 90000 bytes. One invalid byte must not turn the whole text over to
  // a single-byte character set, which would make two wrong characters of every "é".
  EXPECT_EQ(KsDecodeText(preamble + Repeat("déjà ", 10) + "\xFF end"),
            KsUTF8ToUTF16(preamble + Repeat("déjà ", 10) + "\uFFFD end"));
  // Here the first byte outside ASCII comes after 90000 others, so a guess made from the beginning
  // of the text alone would miss it.
  EXPECT_EQ(KsDecodeText(preamble + "Le caf\xe9 \xe9tait tr\xe8s agr\xe9"
                                    "able, \xe0 la fen\xeatre."),
            KsUTF8ToUTF16(preamble + "Le café était très agréable, à la fenêtre."));
  // Named character sets, with the ISO-8859-1 names read as Windows-1252.
  std::u16string text;
  // 0x80 tells the two sets apart: it is a control character in ISO-8859-1 and the euro sign in
  // Windows-1252.
  ASSERT_TRUE(KsDecodeTextAs("\x80 \xe9", "iso-8859-1", text));
  EXPECT_EQ(text, u"€ é");
  // In Windows-1252 the same bytes would be "èò", so this shows that the substitution stops at the
  // ISO-8859-1 names.
  ASSERT_TRUE(KsDecodeTextAs("\xe8\xf2", "ISO-8859-2", text));
  EXPECT_EQ(text, u"čň");
  // Invalid bytes under a known name are no failure: the call returns true and each of them
  // becomes U+FFFD. False is kept for names that are refused.
  ASSERT_TRUE(KsDecodeTextAs("ok \x81 \xff", "UTF-8", text));
  EXPECT_EQ(text, u"ok \uFFFD \uFFFD");
  // A name must match as a whole. Suffixes such as iconv's "//TRANSLIT", slashes, and a trailing
  // space or newline are refused and not trimmed away.
  for (const char* name :
       {"no-such-charset", "", "UTF-8//TRANSLIT", "../../tmp/x", "CP1252 ", "ISO-8859-1\n"}) {
    EXPECT_FALSE(KsDecodeTextAs("x", name, text)) << name;
  }
  // Decoding stops where more bytes cannot give more of the text asked for.
  EXPECT_EQ(KsDecodeText(Repeat("é", 1000), 10).substr(0, 10), std::u16string(10, u'é'));
  // The second argument is a number of units that must be reached, not an exact cut: asked for 10,
  // the decoder may return some more, but has to stop well short of the 1000 available.
  EXPECT_LE(KsDecodeText(Repeat("é", 1000), 10).size(), 50u);
  EXPECT_TRUE(KsIsStrictUTF8("caf\xC3\xA9"));
  // In turn: an overlong form of '/', the surrogate U+D800, U+110000 just above the last code
  // point, a lead byte with nothing after it, and a continuation byte with no lead.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80"}) {
    EXPECT_FALSE(KsIsStrictUTF8(bad)) << bad;
  }
  // With true as the second argument, a character cut off by the end is accepted: E2 82 are the
  // first two of the three bytes of "€". A head of fixed length can end like this.
  EXPECT_TRUE(KsIsStrictUTF8("ok \xE2\x82", true));
}

TEST(FormatsText, TextIsCutAtTheBound) {
  KsExtractionLimits limits;
  // Far below the 500000 characters of the input, so each reader meets the bound while it still
  // has text to give.
  limits.maxTextUnits = 1000;
  for (KsFormat format : {KsFormat::kText, KsFormat::kHTML, KsFormat::kRTF}) {
    SCOPED_TRACE(KsFormatName(format));
    const std::string words = Repeat("word ", 100000);
    const std::string bytes = format == KsFormat::kHTML  ? "<p>" + words + "</p>"
                              : format == KsFormat::kRTF ? "{\\rtf1 " + words + "}"
                                                         : words;
    KsExtractedDocument document(limits);
    // The result is ignored on purpose: a reader may end at the bound by returning or by a
    // KsFormatError, and only the text it leaves is checked.
    ReadTolerant(format, bytes, "x", document);
    // Equality, not an upper limit: the text must be filled up to the bound, here 200 times "word
    // ", and not dropped from the piece that crosses it.
    EXPECT_EQ(document.text.Size(), 1000u);
    EXPECT_TRUE(document.text.Cut());
  }
}

// The markup parsers are fed in chunks: a character cut by a chunk's end must come out
// whole, wherever the cut falls.
TEST(FormatsText, ChunkBoundariesKeepCharacters) {
  for (size_t pad = 0; pad < 6; ++pad) {  // each offset in the six bytes of "é€ "
    // "é€ " takes 2 + 3 + 1 bytes. The pattern repeats every six bytes, so whatever the size of a
    // chunk, the six paddings move its end over every position in the pattern. At about 240000
    // bytes the body is long enough for many chunks.
    const std::string body = std::string(pad, 'x') + Repeat("é€ ", 40000);
    for (const KsFormat format : {KsFormat::kHTML, KsFormat::kXML}) {
      SCOPED_TRACE(std::string(KsFormatName(format)) + " " + std::to_string(pad));
      KsExtractedDocument document{KsExtractionLimits{}};
      KsReadDocument(format,
                     format == KsFormat::kHTML ? "<html><body><p>" + body + "</p></body></html>"
                                               : "<r>" + body + "</r>",
                     "x", document);
      const std::string text = Utf8(document.text.Take());
      // The paragraph ends with its break.
      const std::string expected = KsUTF16ToUTF8(KsTrimmed(KsUTF8ToUTF16(body))) + "\n";
      // The form with four iterators stops at the shorter of the two strings, so it is valid when
      // characters were lost or added.
      const auto mismatch =
          std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
      // Compared as a bool with a message of its own, since EXPECT_EQ would print both strings,
      // each of hundreds of kilobytes.
      EXPECT_TRUE(text == expected) << text.size() << " bytes against " << expected.size()
                                    << ", apart from byte " << (mismatch.first - text.begin());
    }
  }
}

TEST(FormatsText, ListFieldsStayBounded) {
  KsExtractedDocument document{KsExtractionLimits{}};
  KsReadDocument(KsFormat::kVCard,
                 Repeat("BEGIN:VCARD\nFN:Someone With A Long Name\nEND:VCARD\n", 10000), "x",
                 document);
  // Unbounded, 10000 names of 24 characters with their separators would make about 260000 units;
  // the bound is 16384.
  EXPECT_LE(document.people.size(), size_t(16) << 10);
  // rfind with position 0 can only match at the start, so this tests a prefix without searching
  // the rest. It also shows that the name of a second card is kept though it equals the first.
  EXPECT_EQ(Utf8(document.people).rfind("Someone With A Long Name, Someone", 0), 0u);
  EXPECT_NE(Utf8(document.text.Take()).find("Someone With A Long Name"), std::string::npos);
}

TEST(FormatsText, TitlesAndLanguageStayBounded) {
  // 1.1 million characters, against a bound of 16384 units for a title.
  const std::string huge = Repeat("long title ", 100000);
  const struct {
    KsFormat format;
    std::string bytes;
  } cases[] = {
      {KsFormat::kHTML, "<html lang=\"" + huge + "\"><title>" + huge + "</title>x</html>"},
      {KsFormat::kRTF, "{\\rtf1{\\info{\\title " + huge + "}}x}"},
      {KsFormat::kTroff, ".TH \"" + huge + "\" 1\nx\n"},
      {KsFormat::kICalendar, "BEGIN:VEVENT\nSUMMARY:" + huge + "\nEND:VEVENT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KsFormatName(c.format));
    KsExtractedDocument document{KsExtractionLimits{}};
    KsReadDocument(c.format, c.bytes, "x", document);
    EXPECT_LE(document.title.size(), size_t(16) << 10);
    EXPECT_EQ(Utf8(document.title).rfind("long title long title", 0), 0u);
    // Only the HTML case gives a language. An overlong one must be dropped, not cut, because a
    // piece of it would not be a language tag; the other formats must leave the field empty.
    EXPECT_EQ(document.language, "");
  }
}

TEST(FormatsText, StoppedReadersEndAtOnce) {
  const std::string words = Repeat("word ", 200000);
  // About a megabyte for most of the formats, in many paragraphs, cards or events, so that a
  // reader has many places at which to notice the stop.
  const struct {
    KsFormat format;
    std::string bytes;
  } cases[] = {
      {KsFormat::kText, words},
      {KsFormat::kHTML, Repeat("<p>" + words.substr(0, 5000) + "</p>", 200)},
      {KsFormat::kXML, "<r>" + Repeat("<p>" + words.substr(0, 5000) + "</p>", 200) + "</r>"},
      {KsFormat::kRTF, "{\\rtf1 " + Repeat(words.substr(0, 5000) + "\\par ", 200) + "}"},
      {KsFormat::kTroff, Repeat(words.substr(0, 5000) + "\n.PP\n", 200)},
      {KsFormat::kVCard, Repeat("BEGIN:VCARD\nFN:Someone\nEND:VCARD\n", 20000)},
      {KsFormat::kICalendar, Repeat("BEGIN:VEVENT\nSUMMARY:x\nEND:VEVENT\n", 20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KsFormatName(c.format));
    KsExtractedDocument document{KsExtractionLimits{}};
    // Stopped before the reading starts, so the reader must cope with a text that takes nothing
    // from the first word on.
    document.text.Stop();
    // Both ends are allowed for a stopped reader, a return or a KsFormatError, so the result is
    // not checked.
    ReadTolerant(c.format, c.bytes, "x", document);
    EXPECT_EQ(document.text.Size(), 0u);
  }
}

TEST(FormatsText, HostileInputsEndInTextOrAnError) {
  // Each entity holds the one before it ten times, so &lol9; would expand to 10^9 copies of "lol",
  // three gigabytes from a tiny document.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
      "]><lolz>before &lol9;</lolz>";
  // Names a DTD on the local host and an entity that points to a local file. Neither may be
  // loaded, and the table below expects no error either: the document is read without them.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\" "
      "[<!ENTITY secret SYSTEM \"file:///etc/passwd\">]><r>see &secret; end</r>";
  const struct {
    // More than a label: a name that begins with "deep" turns on the check below that the text
    // before the error was kept.
    const char* what;
    KsFormat format;
    std::string bytes;
    // Checked both ways, so a case marked false fails if the reader throws.
    bool error;  // a KsFormatError must come
  } cases[] = {
      {"deep HTML", KsFormat::kHTML, "<p>start</p>" + Repeat("<div>", 100000) + "x", true},
      {"deep HTML spans", KsFormat::kHTML, Repeat("<span>", 100000) + Repeat("</b>", 100000), true},
      {"deep XML", KsFormat::kXML, "<r>start" + Repeat("<a>", 100000) + "x", true},
      {"deep RTF", KsFormat::kRTF, "{\\rtf1 start" + Repeat("{", 100000) + "x", true},
      {"deep iCalendar", KsFormat::kICalendar, Repeat("BEGIN:VEVENT\n", 100000), true},
      {"billion laughs", KsFormat::kXML, laughs, true},
      {"external entity", KsFormat::kXML, external, false},
      {"ill-formed XML", KsFormat::kXML, "<r><a>start</b></r>", true},
      {"not RTF", KsFormat::kRTF, "plain", true},
      {"RTF cut in a group", KsFormat::kRTF, "{\\rtf1 start {\\b bold", true},
      {"RTF binary beyond the end", KsFormat::kRTF, "{\\rtf1 start \\bin99999999 x}", true},
      {"RTF huge numbers", KsFormat::kRTF, "{\\rtf1 \\u99999999999999999999 \\uc-5 a\\'zz}", false},
      {"troff unterminated escapes", KsFormat::kTroff, "a \\(\nb \\[long\nc \\h'1\n.de\n", false},
      {"vCard without colons", KsFormat::kVCard, Repeat("BEGIN;VCARD;;;", 1000), false},
      {"vCard quoted-printable to the end", KsFormat::kVCard,
       "BEGIN:VCARD\nNOTE;QUOTED-PRINTABLE:a=\n=\n=", false},
      {"iCalendar bad dates", KsFormat::kICalendar,
       "BEGIN:VEVENT\nDTSTART:99999999T999999Z\nEND:VEVENT\nBEGIN:VEVENT\nDTSTART:2026\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KsExtractedDocument document{KsExtractionLimits{}};
    EXPECT_EQ(ReadTolerant(c.format, c.bytes, "x", document), c.error);
    const std::string text = Utf8(document.text.Take());
    EXPECT_LT(text.size(), size_t(1) << 20);
    // Two copies in a row would mean that at least one level of the nested entities was expanded
    // into the text.
    EXPECT_EQ(text.find("lollol"), std::string::npos);
    // The usual beginning of the file that the external entity points to, so finding it would show
    // that the file was read.
    EXPECT_EQ(text.find("root:"), std::string::npos);
    // Holds for every case, but matters for the iCalendar dates: month 99 and a bare year must
    // leave the date unset, not give a made-up one.
    EXPECT_EQ(document.date, 0);
    if (std::string(c.what).rfind("deep", 0) == 0 || c.format == KsFormat::kXML) {
      // Some of the inputs selected above, such as the nested spans and the entity cases, do not
      // contain the word and are passed over.
      if (c.bytes.find("start") != std::string::npos) {
        EXPECT_NE(text.find("start"), std::string::npos) << text;  // the text read so far
      }
    }
  }
}

// Every reader of the family on cut fixtures, random bytes and random markup: text or a
// KsFormatError, nothing else, and never more text than the input could hold.
TEST(FormatsText, CutAndRandomInputs) {
  const KsFormat formats[] = {KsFormat::kText,     KsFormat::kHTML,  KsFormat::kXML,
                              KsFormat::kRTF,      KsFormat::kTroff, KsFormat::kVCard,
                              KsFormat::kICalendar};
  std::vector<std::string> inputs;
  for (const Fixture& fixture : Fixtures()) {
    // One byte, a third, a half, and all but the last byte, so the cuts fall in signatures, in the
    // middle of structures and just before the final closing.
    for (size_t cut : {size_t(1), fixture.bytes.size() / 3, fixture.bytes.size() / 2,
                       fixture.bytes.size() - 1}) {
      inputs.push_back(fixture.bytes.substr(0, cut));
    }
  }
  inputs.push_back(RandomBytes(1 << 16, 1));
  std::mt19937 generator(2026);
  // Characters that mean something to the RTF, markup, calendar and troff readers, and a few bytes
  // for encoding: C3 and A9 form "é" only when they happen to meet in that order, and 80 alone is
  // invalid UTF-8.
  const std::string alphabet = "{}\\'<>/&;:=.\"! \n\r\tabcuBEGIN0123456789\xC3\xA9\x80";
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 1999, so an empty input may be among them.
    std::string bytes(generator() % 2000, ' ');
    for (char& c : bytes) c = alphabet[generator() % alphabet.size()];
    // A third of the inputs starts as RTF and a third as a calendar with an open event; the rest
    // stays bare. Without the openings a reader could turn the input away at once, as the RTF
    // reader does with "plain", and its inner code would not be reached.
    if (i % 3 == 0) bytes = "{\\rtf1" + bytes;
    if (i % 3 == 1) bytes = "BEGIN:VCALENDAR\nBEGIN:VEVENT\n" + bytes;
    inputs.push_back(bytes);
  }
  for (const KsFormat format : formats) {
    // Every input goes to every reader, also to those of other formats, as a wrongly judged file
    // would.
    for (const std::string& bytes : inputs) {
      KsExtractedDocument document{KsExtractionLimits{}};
      ReadTolerant(format, bytes, "x", document);
      // A byte decodes to at most one UTF-16 unit: even a four-byte UTF-8 character gives two. The
      // 16 units on top leave room for what a reader adds itself, such as the break after a
      // paragraph.
      EXPECT_LE(document.text.Size(), bytes.size() + 16) << KsFormatName(format);
    }
  }
  // Random bytes under each extension are no format to read.
  const std::string random = RandomBytes(1 << 16, 3);
  // Each of these extensions names a format that can be read, so kNone shows that the name alone
  // is not enough when the bytes do not fit it.
  for (const char* name :
       {"a.txt", "a.html", "a.xml", "a.rtf", "a.1", "a.vcf", "a.ics", "a.cpp", "a.json"}) {
    EXPECT_EQ(KsFormatOfFile(name, Head(random)), KsFormat::kNone) << name;
  }
}

}  // namespace
