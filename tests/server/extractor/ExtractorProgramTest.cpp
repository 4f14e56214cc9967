// The extractor program as the indexer meets it: started with a parameters file, a result
// file and its number, reached on the port it writes, greeted, and driven with framed
// commands over a real connection, the text read back from the segment each answer names.
// When the tests run as root the program runs as user nobody, so that the file it may not
// read is one it really cannot read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats/FormatDocument.h"
#include "formats/FormatRegistry.h"
#include "foundation/ExtractorMessages.h"
#include "net/CSSLConnection.h"
#include "platform/formats/ContainerFixtures.h"
#include "runtime/FileServices.h"
#include "runtime/SharedMemory.h"
#include "runtime/TextConversion.h"
#include "support/Sandbox.h"
#include "support/UnprivilegedUser.h"
#include "support/WaitUntil.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace EM = ExtractorMessages;
using Connection = std::unique_ptr<CSSLConnection>;

// Every answer must come within the time limit of a small file (20 s) and some slack.
constexpr int kAnswerSeconds = 30;

class ExtractorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir((mDir / "index").c_str(), 0755), 0); }

  void TearDown() override {
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
    }
  }

  // The user the program runs as, whose segments carry its number.
  static uid_t ProgramUser() {
    return test_support::RunningAsRoot() ? test_support::kNobodyUser : ::getuid();
  }

  // Starts the program as extractor 1, with hooks in KS_EXTRACTOR_TEST_HOOKS when given.
  void StartProgram(const std::string& hooks = "", const std::string& params = "") {
    std::ofstream(mDir / "params") << (params.empty() ? (mDir / "index") + "\n1\n0\n" : params);
    std::ofstream(mDir / "result").flush();
    if (test_support::RunningAsRoot()) test_support::HandToNobody(mDir.Path());
    std::vector<std::string> words = {KS_EXTRACTOR_PROGRAM, mDir / "params", mDir / "result", "1"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const std::string errors = mDir / "stderr";
    std::fflush(nullptr);
    mPid = ::fork();
    ASSERT_GE(mPid, 0) << std::strerror(errno);
    if (mPid == 0) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      if (hooks.empty()) {
        ::unsetenv("KS_EXTRACTOR_TEST_HOOKS");
      } else {
        ::setenv("KS_EXTRACTOR_TEST_HOOKS", hooks.c_str(), 1);
      }
      if (test_support::RunningAsRoot() && !test_support::BecomeNobody()) ::_exit(127);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
  }

  // The port from the result file, once its two bytes are there (in this machine's order).
  uint16_t WaitForPort() {
    const std::string result = mDir / "result";
    EXPECT_TRUE(WaitUntil([&] { return KsFileSize(result) >= 2; })) << "no port was written";
    const std::string bytes = KsReadFile(result);
    EXPECT_EQ(bytes.size(), 2u);
    if (bytes.size() != 2) return 0;
    return std::bit_cast<uint16_t>(std::array<char, 2>{bytes[0], bytes[1]});
  }

  Connection StartAndGreet(const std::string& hooks = "", const std::string& host = "127.0.0.1") {
    StartProgram(hooks);
    const uint16_t port = WaitForPort();
    auto connection = std::make_unique<CSSLConnection>();
    connection->SetPeer(host, port);
    connection->Connect(5);
    const std::string greeting = std::string("Hello Kestrun FileExtractor\n");
    connection->Write(greeting.data(), greeting.size(), 5);
    std::string line;
    connection->ReadLine(line, kWaitSeconds, 256);
    EXPECT_EQ(line, "Welcome to Kestrun FileExtractor");
    connection->ReadLine(line, kWaitSeconds, 256);
    EXPECT_EQ(line, "1.0");
    return connection;
  }

  // The client speaks the documents as docs/wire-format.md spells them, element names
  // written out here rather than taken from the program's own builders and readers.
  static void Send(CSSLConnection& connection, const std::string& path) {
    std::string document;
    XMLHelper::XMLTextWriter writer(document);
    writer.Open("ExtractorCommand");
    writer.Open("Extract");
    writer.AddString("Path", path);
    writer.Close("Extract");
    writer.Close("ExtractorCommand");
    XMLHelper::SendXMLTextToConnection(&connection, 5, document);
  }

  // The next result; its first line must be a message header.
  static EM::Result Receive(CSSLConnection& connection, int seconds = kAnswerSeconds) {
    std::string line;
    connection.ReadLine(line, seconds, 256);
    EXPECT_TRUE(XMLHelper::IsXMLStreamHeaderLine(line)) << line;
    XMLTree root(XMLHelper::ReceiveXMLFromConnection(&connection, 10, line, nullptr));
    EXPECT_EQ(XMLHelper::GetElementName(root.get()), "ExtractorResult");
    EM::Result result;
    if (mxml_node_t* content = XMLHelper::GetElement(root.get(), "FileContent")) {
      EXPECT_EQ(XMLHelper::GetNextTwinElement(content), nullptr) << "one FileContent";
      EM::FileContent file;
      EXPECT_TRUE(XMLHelper::GetString(content, "Path", file.path)) << "FileContent/Path";
      XMLHelper::GetString(content, "ContentSharedMem", file.contentSharedMem);
      XMLHelper::GetInt64(content, "ContentSharedMemSize", file.contentSharedMemSize);
      XMLHelper::GetString16(content, "Title", file.title);
      XMLHelper::GetString16(content, "People", file.people);
      XMLHelper::GetString16(content, "Keywords", file.keywords);
      XMLHelper::GetString16(content, "OtherMetadata", file.otherMetadata);
      XMLHelper::GetDateTime(content, "Date", file.date);
      XMLHelper::GetString(content, "Language", file.language);
      XMLHelper::GetInt64(content, "ExtractDuration", file.extractDuration);
      result.fileContent = file;
    }
    std::string reason;
    if (XMLHelper::GetString(root.get(), "ExtractorWillExit", reason)) result.willExit = reason;
    return result;
  }

  static EM::Result Extract(CSSLConnection& connection, const std::string& path) {
    Send(connection, path);
    return Receive(connection);
  }

  // The text an answer's segment holds, taken (and so removed) as the indexer does.
  static std::u16string TakeText(const EM::FileContent& content) {
    if (content.contentSharedMem.empty()) return u"";
    const std::string bytes = KsTakeSharedMemory(content.contentSharedMem, 1 << 30);
    EXPECT_EQ(int64_t(bytes.size()), content.contentSharedMemSize);
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
  }

  // The segments that the program's process pid made for this test and left in /dev/shm.
  static std::vector<std::string> SegmentsOf(pid_t pid) {
    const std::string prefix = "ks-" + std::to_string(ProgramUser()) + "-" +
                               std::to_string(::getpid()) + "-" + std::to_string(pid) + "-";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      const std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Whether the program has ended within seconds; collects it and keeps its status.
  bool EndsWithin(double seconds) {
    const bool ended = WaitUntil(
        [&] {
          const pid_t done = ::waitpid(mPid, &mStatus, WNOHANG);
          return done == mPid;
        },
        seconds);
    if (ended) mPid = 0;
    return ended;
  }

  ScopedTempDir mDir;
  pid_t mPid = 0;
  int mStatus = 0;
};

// Files that give the indexer their path and nothing else, each with its reason in the
// files log.
TEST_F(ExtractorProgramTest, EveryCommandGetsOneAnswerWithItsPath) {
  std::ofstream(mDir / "text.txt") << "some words of a text file";
  std::ofstream(mDir / "empty.txt").flush();
  std::ofstream(mDir / "secret.txt") << "secret words";
  ASSERT_EQ(::mkdir((mDir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((mDir / "text.txt").c_str(), (mDir / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((mDir / "fifo.txt").c_str(), 0644), 0);
  Connection connection = StartAndGreet();
  // After HandToNobody: the owner may not read it either.
  ASSERT_EQ(::chmod((mDir / "secret.txt").c_str(), 0), 0);

  struct Case {
    std::string path;
    const char* logged;  // the outcome word of the files log
  };
  const Case cases[] = {
      {mDir / "missing.txt", "missing"},
      {mDir / "a name & a space/missing.txt", "missing"},
      {mDir / "  spaces around  ", "missing"},
      {mDir / "<été> \"quoted\" 'x'.txt", "missing"},
      {mDir / "folder", "not a regular file"},
      {mDir / "link.txt", "symbolic link"},  // not followed, though it points at text
      {mDir / "fifo.txt", "not a regular file"},
      {mDir / "empty.txt", "empty"},
      {mDir / "secret.txt", "unreadable"},
      {"", "missing"},
  };
  for (const Case& c : cases) {
    const EM::Result result = Extract(*connection, c.path);
    ASSERT_TRUE(result.fileContent) << c.path;
    EXPECT_EQ(result.fileContent->path, c.path);
    EXPECT_EQ(result.fileContent->contentSharedMem, "") << c.path;
    EXPECT_EQ(result.fileContent->title, u"") << c.path;
    EXPECT_GE(result.fileContent->extractDuration, 0) << c.path;
    EXPECT_FALSE(result.willExit) << c.path;
  }
  connection.reset();
  ASSERT_TRUE(EndsWithin(kWaitSeconds));
  EXPECT_TRUE(WIFEXITED(mStatus) && WEXITSTATUS(mStatus) == 0) << mStatus;

  const std::string filesLog = KsReadFile(mDir / "index/KestrunExtractorFiles-1.log");
  for (const Case& c : cases) {
    EXPECT_NE(filesLog.find(c.path + "\tnone\t"), std::string::npos) << c.path;
    EXPECT_NE(filesLog.find(std::string("\t") + c.logged), std::string::npos) << c.logged;
  }
  const std::string log = KsReadFile(mDir / "index/KestrunExtractor-1.log");
  EXPECT_NE(log.find("extractor 1 started"), std::string::npos) << log;
}

// Documents whose format is known come back with their words in the segment and their
// fields in the answer.
TEST_F(ExtractorProgramTest, DocumentsGiveTheirWordsAndFields) {
  struct Case {
    std::string name;
    std::string bytes;
    std::u16string word;             // in the text
    std::u16string title = u"";      // the Title field
    std::u16string people = u"";     // the People field
    std::u16string notInText = u"";  // never in the text
    bool dated = false;              // a Date comes with it
  };
  std::string latin1;
  for (int i = 0; i < 20; ++i)
    latin1 +=
        "Caf\xe9 cr\xe8me br\xfbl\xe9"
        "e, d\xe9j\xe0 vu. ";
  std::string cp1252;
  for (int i = 0; i < 20; ++i)
    cp1252 +=
        "Il a dit \x93"
        "bonjour\x94 \x96 c'est \x80 5. ";
  const auto utf16 = [](const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
      const char high = char(unit >> 8);
      const char low = char(unit & 0xFF);
      bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const Case cases[] = {
      {"latin1.txt", latin1, u"crème brûlée"},
      {"cp1252.txt", cp1252, u"“bonjour” – c'est € 5"},
      {"bom.txt", "\xEF\xBB\xBFhello w\xC3\xB6rld", u"wörld", u"", u"", u"\uFEFF"},
      {"plain.txt", "Grüße aus Köln\n", u"Grüße aus Köln"},
      {"le.txt", utf16(u"Zoë in little endian", false), u"Zoë in little", u"", u"", u"\uFEFF"},
      {"be.txt", utf16(u"Zoë in big endian", true), u"Zoë in big", u"", u"", u"\uFEFF"},
      {"page.html",
       "<html><head><title>\xC3\x89t\xC3\xA9 \xC3\xA0 Paris</title></head><body><p>Bonjour "
       "le monde</p><script>var hidden = 1;</script></body></html>",
       u"Bonjour", u"Été à Paris", u"", u"hidden"},
      {"data.xml", "<?xml version=\"1.0\"?><root a=\"attribute\"><item>alpha beta</item></root>",
       u"alpha beta", u"", u"", u"attribute"},
      {"letter.rtf", "{\\rtf1\\ansi\\ansicpg1252 Tr\\'e8s bien \\u8364? cost\\par}",
       u"Très bien € cost"},
      {"card.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Q. Public\r\nEND:VCARD\r\n",
       u"Jane Q. Public", u"", u"Jane Q. Public"},
      {"meeting.ics",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20261227T103000Z\r\nSUMMARY:Team meeting\r\n"
       "END:VEVENT\r\nEND:VCALENDAR\r\n",
       u"Team meeting", u"Team meeting", u"", u"", true},
      {"ls.1", ".TH LS 1\n.SH NAME\nls \\- list directory contents\n", u"list directory contents",
       u"LS(1)"},
      {"a name & a space.txt", "plain words here\n", u"plain words"},
      {"cp.1.gz", container_fixtures::Gzip(".TH CP 1\n.SH NAME\ncp \\- copy files\n"),
       u"copy files", u"CP(1)"},
      {"notes.txt.gz", container_fixtures::Gzip("compressed notes inside\n"), u"compressed notes"},
  };
  Connection connection = StartAndGreet();
  int read = 0;
  for (const Case& c : cases) {
    if (KsFormatOfFile(c.name, c.bytes) == KsFormat::kNone) continue;
    ++read;
    const std::string path = mDir / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const EM::Result result = Extract(*connection, path);
    ASSERT_TRUE(result.fileContent) << c.name;
    EXPECT_EQ(result.fileContent->path, path);
    const std::u16string text = TakeText(*result.fileContent);
    EXPECT_NE(text.find(c.word), std::u16string::npos) << c.name << ": " << KsUTF16ToUTF8(text);
    if (!c.notInText.empty()) {
      EXPECT_EQ(text.find(c.notInText), std::u16string::npos) << c.name;
    }
    EXPECT_EQ(result.fileContent->title, c.title) << c.name;
    if (!c.people.empty()) {
      EXPECT_EQ(result.fileContent->people, c.people) << c.name;
    }
    EXPECT_EQ(result.fileContent->date != 0, c.dated) << c.name;
    EXPECT_FALSE(result.willExit) << c.name;
  }
  EXPECT_EQ(read, int(std::size(cases))) << "the format choice missed a case's format";
}

// The container family's fixtures (office documents, EPUB, PDF, mail, mbox, gzip) through
// the protocol: each file the extractor reads as its fixture's format gives the fixture's
// words in order and its fields in the answer.
TEST_F(ExtractorProgramTest, ContainerDocumentsGiveTheirWordsAndFields) {
  const std::vector<KsFormatEntry> readers = KsContainerFormatReaders();
  Connection connection = StartAndGreet();
  int read = 0;
  const std::vector<container_fixtures::Case> cases = container_fixtures::Cases();
  for (const container_fixtures::Case& c : cases) {
    const KsFormat format = KsFormatOfFile(c.name, c.bytes.substr(0, 4096));
    const auto entry = std::find_if(readers.begin(), readers.end(),
                                    [&](const KsFormatEntry& e) { return e.format == format; });
    if (entry == readers.end() || entry->reader != c.reader) continue;  // counted below
    ++read;
    SCOPED_TRACE(c.label);
    const std::string path = mDir / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const EM::Result result = Extract(*connection, path);
    ASSERT_TRUE(result.fileContent);
    EXPECT_EQ(result.fileContent->path, path);
    EXPECT_FALSE(result.willExit);
    const std::string text = KsUTF16ToUTF8(TakeText(*result.fileContent));
    size_t at = 0;
    for (const std::string& word : c.expected.words) {
      const size_t found = text.find(word, at);
      EXPECT_NE(found, std::string::npos)
          << "missing or out of order: [" << word << "] in [" << text << "]";
      if (found != std::string::npos) at = found + word.size();
    }
    const EM::FileContent& content = *result.fileContent;
    EXPECT_EQ(KsUTF16ToUTF8(content.title), c.expected.title);
    EXPECT_EQ(KsUTF16ToUTF8(content.people), c.expected.people);
    EXPECT_EQ(KsUTF16ToUTF8(content.keywords), c.expected.keywords);
    EXPECT_EQ(KsUTF16ToUTF8(content.otherMetadata), c.expected.otherMetadata);
    EXPECT_EQ(content.language, c.expected.language);
    EXPECT_EQ(content.date, c.expected.date);
  }
  EXPECT_EQ(read, int(cases.size())) << "the format choice missed a fixture's format";
}

// Hostile files: one answer each, in time, and the process goes on.
TEST_F(ExtractorProgramTest, HostileFilesGetOneAnswerInTime) {
  std::mt19937 random(18);
  std::string noise(2'000'000, '\0');
  for (char& byte : noise) byte = char(random());
  std::string deep = "<html><body><p>words before</p>";
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  struct Case {
    std::string name;
    std::string bytes;
    bool refused;  // the reader refuses it: the path alone comes back, whatever was read
  };
  const Case cases[] = {
      {"noise.pdf", noise, false},
      {"truncated.pdf",
       "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Ty", false},
      {"ill-formed.xml", "<r><a>words before</b></r>", true},
      {"deep.html", deep, true},
      {"bomb.docx", "", true},
      {"entity.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\" "
       "[<!ENTITY secret SYSTEM \"file:///etc/passwd\">]><r>see &secret; end</r>",
       false},
  };
  // A DOCX whose body inflates to 1 GiB of blanks: only the inflate bound stops it.
  container_fixtures::FillerSource blanks{std::string(R"(<?xml version="1.0"?><w:document )") +
                                              container_fixtures::kWordNs +
                                              "><w:body><w:p><w:r><w:t>Before</w:t></w:r></w:p>",
                                          uint64_t(1) << 30, ' ', "</w:body></w:document>"};
  const std::string bomb = container_fixtures::MakeZipWithFiller(
      {{"[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/)"
        R"(content-types"/>)"}},
      "word/document.xml", blanks);
  ASSERT_EQ(KsFormatOfFile("bomb.docx", bomb.substr(0, 4096)), KsFormat::kOOXML);
  Connection connection = StartAndGreet();
  for (Case c : cases) {
    if (c.name == "bomb.docx") c.bytes = bomb;
    std::ofstream(mDir / c.name, std::ios::binary) << c.bytes;
    const EM::Result result = Extract(*connection, mDir / c.name);
    ASSERT_TRUE(result.fileContent) << c.name;
    EXPECT_EQ(result.fileContent->path, mDir / c.name);
    EXPECT_FALSE(result.willExit) << c.name;
    const std::u16string text = TakeText(*result.fileContent);
    EXPECT_EQ(text.find(u"root:"), std::u16string::npos) << c.name;
    if (c.refused && KsFormatOfFile(c.name, c.bytes) != KsFormat::kNone) {
      EXPECT_EQ(result.fileContent->contentSharedMem, "") << c.name;
      EXPECT_EQ(text, u"") << c.name;
    }
  }
}

// Messages that are no usable command are answered all the same, with an empty Path, and
// the session goes on; a line that is no message header is skipped.
TEST_F(ExtractorProgramTest, ACommandWithoutAPathIsAnswered) {
  Connection connection = StartAndGreet();
  const std::string unusable[] = {
      "<ExtractorCommand/>",
      "<ExtractorCommand><Extract/></ExtractorCommand>",
      "<ExtractorCommand><Other><Path>/x</Path></Other></ExtractorCommand>",
      "<SomethingElse><Extract><Path>/x</Path></Extract></SomethingElse>",
      "<ExtractorCommand><Extract><Path>/x</Path></Extract>",  // not well-formed
  };
  for (const std::string& document : unusable) {
    XMLHelper::SendXMLTextToConnection(connection.get(), 5, document);
    const EM::Result result = Receive(*connection);
    ASSERT_TRUE(result.fileContent) << document;
    EXPECT_EQ(result.fileContent->path, "") << document;
    EXPECT_FALSE(result.willExit) << document;
  }
  const std::string junk = "this is no header\n";
  connection->Write(junk.data(), junk.size(), 5);
  const EM::Result result = Extract(*connection, mDir / "missing");
  ASSERT_TRUE(result.fileContent);
  EXPECT_EQ(result.fileContent->path, mDir / "missing");
}

// A parse that never returns: the answer comes at the time limit with the text so far and
// ExtractorWillExit, and the process then ends although its worker never does.
TEST_F(ExtractorProgramTest, AParseThatNeverEndsIsAnsweredAtTheLimit) {
  std::ofstream(mDir / "file.ks-test-hang") << "anything";
  Connection connection = StartAndGreet("hang,limit=2");
  const pid_t pid = mPid;
  const EM::Result result = Extract(*connection, mDir / "file.ks-test-hang");
  ASSERT_TRUE(result.fileContent);
  EXPECT_EQ(result.fileContent->path, mDir / "file.ks-test-hang");
  EXPECT_EQ(result.willExit, std::optional<std::string>("time limit"));
  EXPECT_EQ(TakeText(*result.fileContent), u"words before the hang");
  EXPECT_TRUE(EndsWithin(kWaitSeconds));
  EXPECT_TRUE(SegmentsOf(pid).empty());
}

// An allocation failure and the file count both end the process after their answer.
TEST_F(ExtractorProgramTest, TheProcessEndsAfterAnAnswerThatSaysSo) {
  std::ofstream(mDir / "file.ks-test-bad-alloc") << "anything";
  {
    Connection connection = StartAndGreet("bad-alloc");
    const EM::Result result = Extract(*connection, mDir / "file.ks-test-bad-alloc");
    ASSERT_TRUE(result.fileContent);
    EXPECT_EQ(result.fileContent->path, mDir / "file.ks-test-bad-alloc");
    EXPECT_EQ(result.fileContent->contentSharedMem, "");
    EXPECT_EQ(result.willExit, std::optional<std::string>("out of memory"));
    EXPECT_TRUE(EndsWithin(kWaitSeconds));
  }
  {
    Connection connection = StartAndGreet("files=3");
    for (int i = 1; i <= 3; ++i) {
      const EM::Result result = Extract(*connection, mDir / "missing");
      EXPECT_EQ(result.willExit.has_value(), i == 3) << i;
    }
    EXPECT_TRUE(EndsWithin(kWaitSeconds));
    EXPECT_TRUE(WIFEXITED(mStatus) && WEXITSTATUS(mStatus) == 0) << mStatus;
  }
}

// The crash hook kills the process on its file, and on no other: what the indexer's
// recovery from a crashing extractor is tried with.
TEST_F(ExtractorProgramTest, TheCrashHookKillsTheProcessOnItsFileOnly) {
  // The marker ends the name or its stem; elsewhere it marks nothing.
  for (const char* name : {"text.txt", "a.ks-test-crash.txt.bak", "a.ks-test-crashed.txt"}) {
    std::ofstream(mDir / name) << "some words\n";
  }
  std::ofstream(mDir / "file.ks-test-crash.txt") << "anything";
  Connection connection = StartAndGreet("crash");
  for (const char* name : {"text.txt", "a.ks-test-crash.txt.bak", "a.ks-test-crashed.txt"}) {
    const EM::Result served = Extract(*connection, mDir / name);
    ASSERT_TRUE(served.fileContent) << name;
    TakeText(*served.fileContent);
  }
  Send(*connection, mDir / "file.ks-test-crash.txt");
  EXPECT_TRUE(EndsWithin(kWaitSeconds));
  EXPECT_TRUE(WIFSIGNALED(mStatus) && WTERMSIG(mStatus) == SIGKILL) << mStatus;
}

// Many commands on one connection: one answer each, and once the client has taken the
// segments it got none is left.
TEST_F(ExtractorProgramTest, AThousandCommandsLeaveNoSegment) {
  std::ofstream(mDir / "text.txt") << "some words of a text file\n";
  Connection connection = StartAndGreet();
  const pid_t pid = mPid;
  for (int i = 0; i < 1000; ++i) {
    const std::string path = i % 2 ? mDir / "text.txt" : mDir / "missing";
    const EM::Result result = Extract(*connection, path);
    ASSERT_TRUE(result.fileContent) << i;
    ASSERT_EQ(result.fileContent->path, path) << i;
    TakeText(*result.fileContent);
  }
  EXPECT_TRUE(SegmentsOf(pid).empty());
}

// The end of the connection ends the process within 2 s, idle or while a file is worked on.
TEST_F(ExtractorProgramTest, ClosingTheConnectionEndsTheProcess) {
  std::ofstream(mDir / "file.ks-test-hang") << "anything";
  for (const bool working : {false, true}) {
    Connection connection = StartAndGreet("hang");
    if (working) {
      Send(*connection, mDir / "file.ks-test-hang");
      CThread::Sleep(0.3);
    }
    connection->Close();
    EXPECT_TRUE(EndsWithin(2.0)) << "working " << working;
  }
}

// A killed extractor's text stays for its reader, which still runs; the next extractor of
// the same user removes what an ended reader left.
TEST_F(ExtractorProgramTest, TheNextStartRemovesOnlyWhatEndedReadersLeft) {
  std::ofstream(mDir / "file.ks-test-hang") << "anything";
  Connection connection = StartAndGreet("hang,limit=1");
  const pid_t first = mPid;
  const EM::Result result = Extract(*connection, mDir / "file.ks-test-hang");
  ASSERT_TRUE(result.fileContent);
  ASSERT_NE(result.fileContent->contentSharedMem, "");
  ::kill(first, SIGKILL);
  ASSERT_TRUE(EndsWithin(kWaitSeconds));
  connection.reset();
  // What an indexer that has ended left behind, as the program's user.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string orphan = "/ks-" + std::to_string(ProgramUser()) + "-" + std::to_string(ended) +
                             "-" + std::to_string(first) + "-1-9";
  const int fd = ::shm_open(orphan.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fchown(fd, ProgramUser(), gid_t(-1)), 0) << std::strerror(errno);
  ::close(fd);

  StartProgram();
  WaitForPort();
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + orphan));
  ASSERT_EQ(SegmentsOf(first).size(), 1u);
  EXPECT_NE(KsTakeSharedMemory(result.fileContent->contentSharedMem, 1 << 20), "");
}

// The indexer may reach its extractor on either loopback address.
TEST_F(ExtractorProgramTest, TheIPv6LoopbackIsServedToo) {
  if (KsReadFile("/proc/net/if_inet6").find("00000000000000000000000000000001") ==
      std::string::npos) {
    GTEST_SKIP() << "this machine has no ::1";
  }
  Connection connection = StartAndGreet("", "::1");
  const EM::Result result = Extract(*connection, mDir / "missing");
  ASSERT_TRUE(result.fileContent);
  EXPECT_EQ(result.fileContent->path, mDir / "missing");
}

// One indexer per extractor: once it is connected the port takes nobody else.
TEST_F(ExtractorProgramTest, ASecondPeerIsRefused) {
  Connection connection = StartAndGreet();
  const uint16_t port = WaitForPort();
  CSSLConnection second;
  second.SetPeer("127.0.0.1", port);
  EXPECT_THROW(second.Connect(5), HierarchicalException);
  const EM::Result result = Extract(*connection, mDir / "missing");
  ASSERT_TRUE(result.fileContent);
  EXPECT_EQ(result.fileContent->path, mDir / "missing");
}

// A program started wrongly says why and ends; a peer that does not greet ends it too.
TEST_F(ExtractorProgramTest, AWrongStartOrGreetingEndsTheProgram) {
  StartProgram("", "only one line\n");
  ASSERT_TRUE(EndsWithin(kWaitSeconds));
  EXPECT_TRUE(WIFEXITED(mStatus) && WEXITSTATUS(mStatus) == 1) << mStatus;
  EXPECT_NE(KsReadFile(mDir / "stderr").find("line 2"), std::string::npos);

  StartProgram();
  const uint16_t port = WaitForPort();
  CSSLConnection connection;
  connection.SetPeer("127.0.0.1", port);
  connection.Connect(5);
  const std::string greeting = "Hello Kestrun FileCrawler\n";
  connection.Write(greeting.data(), greeting.size(), 5);
  ASSERT_TRUE(EndsWithin(kWaitSeconds));
  EXPECT_TRUE(WIFEXITED(mStatus) && WEXITSTATUS(mStatus) == 3) << mStatus;
}

}  // namespace
