// extract_bench: text extraction, in process and through the real KSFileExtractor, against
// the plain tool of each format on the same files in one run.
//
// The files of each format come from the documentation installed on the machine, when
// there is some (/usr/share/doc/**/*.pdf and *.html, /usr/share/man/**/*.gz as man pages),
// and from a set the bench writes itself (large text, HTML, RTF, ODT and DOCX as stored zip
// archives, PDF by hand), so that it runs on any machine. Each side reads every file of a
// format; the best of three rounds counts, in MB/s of input bytes:
//   ours      in this process: the file read, KsFormatOfFile on its head, KsReadDocument,
//             the text taken
//   protocol  KSFileExtractor started as an indexer starts it (parameters file, result
//             file with the port), greeted, one Extract per file, the text read from the
//             segment the answer names and the segment removed; the time runs from the
//             start of the program to the last answer
//   peer      the plain tool once per file, its output thrown away: pdftotext, html2text,
//             unrtf --text, odt2txt, docx2txt, gzip -dc | groff -Tutf8 -man, cat
// The ratios printed are ours / peer and protocol / peer (above 1: we are faster).
//
// usage: extract_bench [--files N] [--dir DIR] [--extractor PATH]
//   --files N         at most N installed files per format (default 200)
//   --dir DIR         write the generated set in DIR (created when missing, kept)
//   --extractor PATH  the KSFileExtractor program (default: the one of this build)
//
// Threads: the main thread only; the peers run as child processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchTree.h"
#include "formats/FormatDocument.h"
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"
#include "runtime/SharedMemory.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

#ifndef KS_EXTRACTOR_PROGRAM
#define KS_EXTRACTOR_PROGRAM ""
#endif

namespace {

using bench_tree::Clock;
namespace fs = std::filesystem;

constexpr int kWaitSeconds = 60;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// ---- The generated set ------------------------------------------------------------------

// Words in a fixed pseudo-random order, so that every run writes the same files.
class Words {
 public:
  std::string Next() {
    static const char* const kWords[] = {
        "archive", "binding", "cluster", "daemon", "engine",  "folder", "gateway",
        "harbour", "index",   "journal", "kernel", "ledger",  "mirror", "network",
        "offset",  "parcel",  "quorum",  "record", "segment", "thread", "update",
        "vector",  "window",  "zenith",  "été",    "naïve",   "über",   "ångström"};
    mState = mState * 6364136223846793005ull + 1442695040888963407ull;
    return kWords[(mState >> 33) % (sizeof kWords / sizeof kWords[0])];
  }
  std::string Sentence(int count) {
    std::string sentence;
    for (int i = 0; i < count; ++i) sentence += (i ? " " : "") + Next();
    return sentence + ".";
  }

 private:
  uint64_t mState = 42;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) Fail("cannot write " + path.string());
}

uint32_t Crc32(const std::string& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// A zip archive of stored (uncompressed) members, as ODF wants its mimetype member and as
// every reader of both formats accepts for the rest.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, directory;
  auto put16 = [](std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  for (const auto& [name, data] : members) {
    const uint32_t offset = uint32_t(out.size()), crc = Crc32(data), size = uint32_t(data.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
    put32(out, crc), put32(out, size), put32(out, size);
    put16(out, uint32_t(name.size())), put16(out, 0);
    out += name + data;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0x21);
    put32(directory, crc), put32(directory, size), put32(directory, size);
    put16(directory, uint32_t(name.size())), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const uint32_t directoryOffset = uint32_t(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  put16(out, uint32_t(members.size())), put16(out, uint32_t(members.size()));
  put32(out, uint32_t(directory.size())), put32(out, directoryOffset), put16(out, 0);
  return out;
}

std::string Odt(Words& words, int paragraphs) {
  std::string body;
  for (int i = 0; i < paragraphs; ++i) body += "<text:p>" + words.Sentence(12) + "</text:p>";
  const std::string ns =
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"";
  return StoredZip({
      {"mimetype", "application/vnd.oasis.opendocument.text"},
      {"META-INF/manifest.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
       "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
       "<manifest:file-entry manifest:full-path=\"/\" "
       "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
       "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
       "</manifest:manifest>"},
      {"content.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content " + ns +
                          "><office:body><office:text>" + body +
                          "</office:text></office:body></office:document-content>"},
  });
}

std::string Docx(Words& words, int paragraphs) {
  std::string body;
  for (int i = 0; i < paragraphs; ++i) {
    body += "<w:p><w:r><w:t>" + words.Sentence(12) + "</w:t></w:r></w:p>";
  }
  return StoredZip({
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override "
       "PartName=\"/word/document.xml\" ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           body + "</w:body></w:document>"},
  });
}

std::string Html(Words& words, int paragraphs) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
                     words.Sentence(4) + "</title></head><body>\n";
  for (int i = 0; i < paragraphs; ++i) {
    html += "<h2>" + words.Sentence(3) + "</h2>\n<p>" + words.Sentence(10) + " <b>" + words.Next() +
            "</b> <a href=\"#x\">" + words.Sentence(3) + "</a></p>\n";
  }
  return html + "</body></html>\n";
}

// RTF of ASCII words: the accented words are written as \'xx escapes of Windows-1252.
std::string Rtf(Words& words, int paragraphs) {
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Times;}}\n";
  for (int i = 0; i < paragraphs; ++i) {
    std::string sentence = words.Sentence(12), escaped;
    for (size_t k = 0; k < sentence.size(); ++k) {
      const unsigned char c = sentence[k];
      if (c < 0x80) {
        escaped += char(c);
      } else if ((c & 0xE0) == 0xC0 && k + 1 < sentence.size()) {
        const unsigned code = ((c & 0x1F) << 6) | (sentence[++k] & 0x3F);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\'%02x", code);
        escaped += hex;
      }
    }
    rtf += "{\\b " + words.Next() + "} " + escaped + "\\par\n";
  }
  return rtf + "}\n";
}

// A PDF of pages of Helvetica lines, its content streams uncompressed, of ASCII words only.
std::string Pdf(Words& words, int pages) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 0; p < pages; ++p) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * p) + " 0 R >>");
    std::string stream = "BT /F1 10 Tf 12 TL 50 750 Td\n";
    for (int line = 0; line < 55; ++line) {
      std::string text;
      while (text.size() < 80) {
        const std::string word = words.Next();
        if (static_cast<unsigned char>(word[0]) < 0x80 &&
            std::all_of(word.begin(), word.end(), [](char c) { return c > 0; })) {
          text += word + " ";
        }
      }
      stream += "(" + text + ") Tj T*\n";
    }
    stream += "ET\n";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A man page in the man macros, gzip'ed by the gzip tool as the installed ones are.
std::string ManPage(Words& words, int sections) {
  std::string page = ".TH BENCH 1 \"2024\" \"bench\" \"Bench Manual\"\n.SH NAME\nbench \\- " +
                     words.Sentence(5) + "\n";
  for (int s = 0; s < sections; ++s) {
    page += ".SH SECTION" + std::to_string(s) + "\n" + words.Sentence(20) + "\n.TP\n.B " +
            words.Next() + "\n" + words.Sentence(14) + "\n.PP\n" + words.Sentence(25) + "\n";
  }
  return page;
}

struct FormatSet {
  const char* name;
  std::vector<std::string> peer;  // the command, "{}" standing for the file
  std::vector<fs::path> files;
  uint64_t bytes = 0;
};

void MakeGenerated(const fs::path& dir, std::map<std::string, FormatSet>& sets) {
  fs::create_directories(dir);
  Words words;
  auto add = [&](const std::string& format, const std::string& name, const std::string& bytes) {
    const fs::path path = dir / name;
    if (!fs::exists(path)) WriteFile(path, bytes);
    sets.at(format).files.push_back(path);
  };
  {
    std::string text;
    while (text.size() < (size_t(24) << 20)) text += words.Sentence(14) + "\n";
    add("text", "large.txt", text);
  }
  for (int i = 0; i < 20; ++i) {
    std::string text;
    for (int l = 0; l < 400; ++l) text += words.Sentence(14) + "\n";
    add("text", "small-" + std::to_string(i) + ".txt", text);
  }
  add("html", "large.html", Html(words, 40000));
  for (int i = 0; i < 20; ++i) add("html", "page-" + std::to_string(i) + ".html", Html(words, 200));
  add("rtf", "large.rtf", Rtf(words, 40000));
  for (int i = 0; i < 20; ++i) add("rtf", "doc-" + std::to_string(i) + ".rtf", Rtf(words, 300));
  add("odt", "large.odt", Odt(words, 40000));
  for (int i = 0; i < 20; ++i) add("odt", "doc-" + std::to_string(i) + ".odt", Odt(words, 300));
  add("docx", "large.docx", Docx(words, 40000));
  for (int i = 0; i < 20; ++i) add("docx", "doc-" + std::to_string(i) + ".docx", Docx(words, 300));
  add("pdf", "large.pdf", Pdf(words, 300));
  for (int i = 0; i < 20; ++i) add("pdf", "doc-" + std::to_string(i) + ".pdf", Pdf(words, 5));
  for (int i = 0; i < 20; ++i) {
    const fs::path path = dir / ("bench" + std::to_string(i) + ".1.gz");
    const std::string page = ManPage(words, 60);
    if (!fs::exists(path)) {
      WriteFile(dir / ("bench" + std::to_string(i) + ".1"), page);
      const std::string command =
          "gzip -9f '" + (dir / ("bench" + std::to_string(i) + ".1")).string() + "'";
      if (std::system(command.c_str()) != 0) Fail("gzip failed");
    }
    sets.at("man").files.push_back(path);
  }
}

// Installed files of the machine: the first `count` of each kind, in name order.
void AddInstalled(long count, std::map<std::string, FormatSet>& sets) {
  std::vector<fs::path> pdf, html, man;
  std::error_code error;
  for (const char* root : {"/usr/share/doc", "/usr/share/man"}) {
    if (!fs::is_directory(root, error)) continue;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
      const std::string name = it->path().filename();
      auto ends = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
      };
      if (std::strcmp(root, "/usr/share/doc") == 0) {
        if (ends(".pdf")) pdf.push_back(it->path());
        if (ends(".html")) html.push_back(it->path());
      } else if (ends(".gz") && it->path().string().find("/man") != std::string::npos) {
        man.push_back(it->path());
      }
    }
  }
  auto take = [&](std::vector<fs::path>& found, const std::string& format) {
    std::sort(found.begin(), found.end());
    if (long(found.size()) > count) found.resize(size_t(count));
    for (const fs::path& path : found) sets.at(format).files.push_back(path);
  };
  take(pdf, "pdf");
  take(html, "html");
  take(man, "man");
}

// ---- The three sides --------------------------------------------------------------------

// Ours in process; the UTF-16 units of text it gave.
uint64_t RunOurs(const FormatSet& set) {
  uint64_t units = 0;
  for (const fs::path& path : set.files) {
    const std::string bytes = KsReadFile(path);
    const KsFormat format =
        KsFormatOfFile(path.filename(), std::string_view(bytes).substr(0, 4096));
    KsExtractedDocument document{KsExtractionLimits{}};
    try {
      KsReadDocument(format, bytes, path.filename(), document);
    } catch (const KsFormatError&) {
      // A damaged installed file: the text read so far counts, as for the indexer.
    }
    units += document.text.Take().size();
  }
  return units;
}

// The peer once per file, its output to /dev/null; false when one of its runs failed.
bool RunPeer(const FormatSet& set) {
  bool allOk = true;
  for (const fs::path& path : set.files) {
    std::vector<std::string> words;
    for (const std::string& word : set.peer) {
      if (word == "{}") {
        words.push_back(path.string());
      } else {
        const size_t at = word.find("{}");
        words.push_back(at == std::string::npos
                            ? word
                            : word.substr(0, at) + "'" + path.string() + "'" + word.substr(at + 2));
      }
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Spawned rather than forked: a fork would copy this process's page tables, a cost
    // that is the bench's and not the peer's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) Fail(std::string("cannot start ") + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) allOk = false;
  }
  return allOk;
}

// A started KSFileExtractor, stopped and collected at the end whatever happened.
class Extractor {
 public:
  Extractor(const std::string& program, const fs::path& work) {
    fs::create_directories(work / "index");
    mParams = (work / "params").string();
    mResult = (work / "result").string();
    std::ofstream(mParams) << (work / "index").string() << "\n1\n0\n";
    std::ofstream(mResult, std::ios::trunc).flush();
    std::fflush(nullptr);
    mPid = ::fork();
    if (mPid < 0) Fail("fork failed");
    if (mPid == 0) {
      ::unsetenv("KS_EXTRACTOR_TEST_HOOKS");
      ::execl(program.c_str(), program.c_str(), mParams.c_str(), mResult.c_str(), "1", nullptr);
      ::_exit(127);
    }
  }
  ~Extractor() {
    if (mPid <= 0) return;
    // It ends with the connection; one that does not is stopped.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(mPid, nullptr, WNOHANG) == mPid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // The port from the result file: two bytes in this machine's order.
  uint16_t Port() {
    const Clock::time_point start = Clock::now();
    for (;;) {
      std::ifstream in(mResult, std::ios::binary);
      std::array<char, 2> bytes{};
      if (in.read(bytes.data(), 2)) {
        const uint16_t port = std::bit_cast<uint16_t>(bytes);
        if (port != 0) return port;
      }
      if (::waitpid(mPid, nullptr, WNOHANG) == mPid) {
        mPid = 0;
        Fail("the extractor ended before it gave its port");
      }
      if (Clock::now() - start > std::chrono::seconds(kWaitSeconds)) {
        Fail("the extractor gave no port in time");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::string mParams, mResult;
  pid_t mPid = -1;
};

// Through the protocol; the UTF-16 units of text the segments held.
uint64_t RunProtocol(const std::string& program, const fs::path& work, const FormatSet& set) {
  Extractor extractor(program, work);
  CSSLConnection connection;
  connection.SetPeer("127.0.0.1", extractor.Port());
  connection.Connect(kWaitSeconds);
  const std::string greeting = "Hello Kestrun FileExtractor\n";
  connection.Write(greeting.data(), greeting.size(), kWaitSeconds);
  std::string line;
  connection.ReadLine(line, kWaitSeconds, 256);
  if (line != "Welcome to Kestrun FileExtractor") Fail("the extractor did not answer the greeting");
  connection.ReadLine(line, kWaitSeconds, 256);
  if (line != "1.0") Fail("the extractor speaks another version: " + line);
  uint64_t units = 0;
  for (const fs::path& path : set.files) {
    std::string command;
    XMLHelper::XMLTextWriter writer(command);
    writer.Open("ExtractorCommand");
    writer.Open("Extract");
    writer.AddString("Path", path.string());
    writer.Close("Extract");
    writer.Close("ExtractorCommand");
    XMLHelper::SendXMLTextToConnection(&connection, kWaitSeconds, command);
    connection.ReadLine(line, kWaitSeconds, 256);
    if (!XMLHelper::IsXMLStreamHeaderLine(line)) Fail("not a message header: " + line);
    XMLTree root(XMLHelper::ReceiveXMLFromConnection(&connection, kWaitSeconds, line, nullptr));
    mxml_node_t* content = XMLHelper::GetElement(root.get(), "FileContent");
    if (!content) Fail("an answer without FileContent for " + path.string());
    std::string segment;
    if (XMLHelper::GetString(content, "ContentSharedMem", segment) && !segment.empty()) {
      units += KsTakeSharedMemory(segment, uint64_t(1) << 30).size() / 2;
    }
    std::string reason;
    if (XMLHelper::GetString(root.get(), "ExtractorWillExit", reason)) {
      Fail("the extractor will exit (" + reason + ") after " + path.string());
    }
  }
  return units;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 200;
  std::string dir;
  std::string program = KS_EXTRACTOR_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--extractor") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: extract_bench [--files N] [--dir DIR] [--extractor PATH]\n");
      return 2;
    }
  }
  if (files < 0 || program.empty()) {
    std::fprintf(stderr, "extract_bench: --files must not be negative and the extractor known\n");
    return 2;
  }
  try {
    std::map<std::string, FormatSet> sets;
    sets["text"] = {"text", {"cat", "{}"}, {}};
    sets["html"] = {"html", {"html2text", "{}"}, {}};
    sets["rtf"] = {"rtf", {"unrtf", "--text", "{}"}, {}};
    sets["odt"] = {"odt", {"odt2txt", "{}"}, {}};
    sets["docx"] = {"docx", {"docx2txt", "{}", "-"}, {}};
    sets["pdf"] = {"pdf", {"pdftotext", "{}", "-"}, {}};
    sets["man"] = {"man", {"sh", "-c", "gzip -dc {} | groff -Tutf8 -man"}, {}};

    const bench_tree::WorkRoot root(dir, "extract_bench");
    MakeGenerated(root.Path() / "files", sets);
    AddInstalled(files, sets);
    const fs::path work = root.Path() / "work";

    std::printf("%-5s %6s %9s %10s %10s %10s %9s %9s %s\n", "kind", "files", "MB", "ours MB/s",
                "proto MB/s", "peer MB/s", "ours/peer", "prot/peer", "ours kchars");
    bool allOk = true;
    for (const char* name : {"text", "html", "rtf", "odt", "docx", "pdf", "man"}) {
      FormatSet& set = sets.at(name);
      for (const fs::path& path : set.files) set.bytes += fs::file_size(path);
      RunOurs(set);  // warms the cache for every side
      double ours = 1e30, protocol = 1e30, peer = 1e30;
      uint64_t oursUnits = 0, protocolUnits = 0;
      bool peerOk = true;
      for (int round = 0; round < 3; ++round) {
        Clock::time_point start = Clock::now();
        oursUnits = RunOurs(set);
        ours = std::min(ours, bench_tree::Seconds(Clock::now() - start));
        start = Clock::now();
        protocolUnits = RunProtocol(program, work, set);
        protocol = std::min(protocol, bench_tree::Seconds(Clock::now() - start));
        start = Clock::now();
        peerOk = RunPeer(set) && peerOk;
        peer = std::min(peer, bench_tree::Seconds(Clock::now() - start));
      }
      const double mb = double(set.bytes) / 1e6;
      std::printf("%-5s %6zu %9.1f %10.1f %10.1f %10.1f %9.2f %9.2f %llu%s\n", name,
                  set.files.size(), mb, mb / ours, mb / protocol, mb / peer, peer / ours,
                  peer / protocol, static_cast<unsigned long long>(oursUnits / 1000),
                  peerOk ? "" : "  (some peer runs failed)");
      // Both of our sides read the same files with the same readers: their text must agree.
      if (oursUnits == 0 || oursUnits != protocolUnits) {
        std::fprintf(stderr,
                     "extract_bench: %s: %llu units in process, %llu through the protocol\n", name,
                     static_cast<unsigned long long>(oursUnits),
                     static_cast<unsigned long long>(protocolUnits));
        allOk = false;
      }
    }
    return allOk ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "extract_bench: %s\n", failure.what());
    return 1;
  }
}
