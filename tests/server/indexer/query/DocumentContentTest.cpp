// "GetDocContent" over a real connection to an indexer on a real index, with fresh
// extractions by the real extractor program (or the scripted stand-in) started by the
// extractor pool's own code: the decision between the stored fields and a fresh extraction,
// the further file test, and one answer per request whatever the extraction gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "indexer/IndexerAction.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "server/indexer/query/QueryTestSupport.h"
#include "support/PrivateHome.h"
#include "support/Sandbox.h"
#include "threads/CMutex.h"

namespace query_test {
namespace {

// What the file of a case is when the request comes.
enum class FileState {
  kUnchanged,       // as indexed (its record has its date)
  kChanged,         // modified since it was indexed
  kGone,            // deleted since
  kLinkOutside,     // changed into a link to a file outside the index
  kIgnored,         // changed, and in IgnoredFiles
  kOutsideAnyPlace  // changed, in a folder no enabled location holds
};

struct Case {
  const char* name;
  FileState file;
  bool contentStored;  // the index holds the file's text
  bool extractIfOutdated;
  bool skipMainContent;
  bool fieldsUnreadable;  // the stored fields of its document are damaged
  const char* content;    // the answer's "Content": "stored", "fresh" or ""
};

// "stored NAME" is the indexed text, "fresh NAME" the file's text now.
const Case kCases[] = {
    {"unchanged", FileState::kUnchanged, true, true, false, false, "stored"},
    {"gone", FileState::kGone, true, true, false, false, "stored"},
    {"changed", FileState::kChanged, true, true, false, false, "fresh"},
    {"changed-not-asked", FileState::kChanged, true, false, false, false, "stored"},
    {"changed-skip", FileState::kChanged, true, true, true, false, ""},
    {"unchanged-skip", FileState::kUnchanged, true, true, true, false, ""},
    {"no-text", FileState::kUnchanged, false, true, false, false, "fresh"},
    {"no-text-skip", FileState::kUnchanged, false, true, true, false, ""},
    {"no-text-gone", FileState::kGone, false, true, false, false, ""},
    {"link", FileState::kLinkOutside, true, true, false, false, "stored"},
    {"ignored", FileState::kIgnored, true, true, false, false, "stored"},
    {"elsewhere", FileState::kOutsideAnyPlace, true, true, false, false, "stored"},
    {"damaged", FileState::kUnchanged, true, true, false, true, "fresh"},
    {"damaged-gone", FileState::kGone, true, true, false, true, ""},
};

class DocumentContentTest : public QueryServerTest {
 protected:
  DocumentContentTest() {
    KsCreateFolder(mFiles / "loc");
    KsCreateFolder(mFiles / "other");
    KsCreateFolder(mFiles / "outside");
    KsWriteFileAtomic(mFiles / "outside/secret.txt", "secret text of another file\n");
  }

  std::string PathOf(const Case& c) const {
    return mFiles / (std::string(c.file == FileState::kOutsideAnyPlace ? "other/" : "loc/") +
                     c.name + ".txt");
  }

  // The document of a case, indexed as the case says; the file then becomes what it says.
  int32_t AddCase(Indexer& indexer, const Case& c, const std::string& fileText) {
    const std::string path = PathOf(c);
    KsWriteFileAtomic(path, fileText);
    int64_t modified = KsFileModificationTime(path);
    if (c.file != FileState::kUnchanged && c.file != FileState::kGone) modified -= 100;
    const int32_t id = AddDocument(
        indexer, path, c.contentStored ? "stored " + std::string(c.name) : std::string(), modified);
    if (c.fieldsUnreadable) DamageStoredFields(indexer, id);
    if (c.file == FileState::kGone) KsDeleteFile(path);
    if (c.file == FileState::kLinkOutside) {
      KsDeleteFile(path);
      EXPECT_EQ(::symlink((mFiles / "outside/secret.txt").c_str(), path.c_str()), 0);
    }
    if (c.file == FileState::kIgnored)
      indexer.mSettings.IgnoredFiles.push_back(KsUTF8ToUTF16(path));
    return id;
  }

  static int32_t AddDocument(Indexer& indexer, const std::string& path, const std::string& content,
                             int64_t modified) {
    Indexer::DocData record;
    indexer.AllocDocData(path.c_str(), "the title", "", modified, modified, modified, 0, 20, 0,
                         !content.empty(), true, "en", "", 0, "shown name", record);
    const std::u16string text = KsUTF8ToUTF16(content);
    const std::u16string title = u"the title";
    const std::u16string keywords = u"kw";
    const char16_t* texts[Kestrun::kFieldCount] = {};
    int32_t lengths[Kestrun::kFieldCount] = {};
    texts[Kestrun::kFieldContent] = text.data();
    lengths[Kestrun::kFieldContent] = int32_t(text.size());
    texts[Kestrun::kFieldTitle] = title.data();
    lengths[Kestrun::kFieldTitle] = int32_t(title.size());
    texts[Kestrun::kFieldKeywords] = keywords.data();
    lengths[Kestrun::kFieldKeywords] = int32_t(keywords.size());
    const int32_t id =
        indexer.mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionNone, 10000, -1,
                                     record.Data(), nullptr, record.Length());
    EXPECT_GE(id, 0) << indexer.mEngine->GetLastProblem();
    return id;
  }

  static void DamageStoredFields(Indexer& indexer, int32_t id) {
    Kestrun::Impl& state = indexer.mEngine->Internals();
    StMutexLocker lock(&state.mutex);
    Xapian::Document document = state.StoredDocument(id);
    document.set_data("\x01 not stored fields");
    state.ReplaceStoredDocument(id, document);
  }

  // A server whose index holds the cases' documents (ids in mIds, by case name), one
  // enabled location (mFiles/loc), one disabled (mFiles/other), the extractor program.
  void Start(const std::string& program, const std::vector<Case>& cases,
             const std::function<std::string(const Case&)>& fileText,
             const std::function<void(Indexer&)>& more = {}) {
    QueryIndexer::Options options;
    options.beforeStart = [=, this](Indexer& indexer) {
      indexer.mExtractors.path = KsUTF8ToUTF16(program);
      indexer.mExtractors.max = 1;
      indexer.mCrawler.minTimeout = 30;
      indexer.mCrawler.maxTimeout = 300;
      indexer.mCrawler.timeoutByMegabyte = 60;
      IndexedLocation location;
      location.Enabled = true;
      location.Path = KsUTF8ToUTF16(mFiles / "loc");
      indexer.mSettings.IndexedLocations.push_back(location);
      location.Enabled = false;
      location.Path = KsUTF8ToUTF16(mFiles / "other");
      indexer.mSettings.IndexedLocations.push_back(location);
      for (const Case& c : cases) mIds[c.name] = AddCase(indexer, c, fileText(c));
      if (more) more(indexer);
    };
    StartServer(std::move(options));
  }

  static mxml_node_t* ContentRequest(int32_t tag, int32_t id, bool extractIfOutdated,
                                     bool skipMainContent) {
    mxml_node_t* request = Element(Q::getDocContent, tag);
    X::AddInt(request, Q::documentID, id);
    X::AddBool(request, Q::contentExtractIfOutdated, extractIfOutdated);
    X::AddBool(request, Q::contentSkipMainContent, skipMainContent);
    return request;
  }

  // Sends the requests in one document and gives the replies by tag, each "DocumentContent";
  // checks that no tag is answered twice and that nothing more comes.
  std::map<int32_t, XMLTree> AskAll(QueryClient& client,
                                    const std::vector<mxml_node_t*>& requests) {
    mxml_node_t* document = X::AddElement(nullptr, Q::query);
    for (mxml_node_t* request : requests) X::AdoptElement(document, request);
    client.Send(document);
    std::map<int32_t, XMLTree> replies;
    while (replies.size() < requests.size()) {
      XMLTree root = client.ReceiveWithin(60);
      if (!root) {
        ADD_FAILURE() << "only " << replies.size() << " of " << requests.size() << " answered";
        break;
      }
      mxml_node_t* reply = X::GetElement(root.get(), Q::documentContent);
      if (reply == nullptr) {
        ADD_FAILURE() << "another reply than DocumentContent";
        continue;
      }
      const int32_t tag = Number(reply, Q::tag);
      EXPECT_EQ(replies.count(tag), 0u) << "tag " << tag << " answered twice";
      replies[tag] = std::move(root);
    }
    EXPECT_EQ(client.ReceiveWithin(1.5), nullptr) << "a request was answered more than once";
    mServer->Sync();
    EXPECT_TRUE(mServer->indexer().mContentQueries.empty());
    return replies;
  }

  static mxml_node_t* Content(const XMLTree& root) {
    return X::GetElement(root.get(), Q::documentContent);
  }

  // Ends the server, then the extractor pool (its threads and their programs).
  void EndServer() {
    if (!mServer) return;
    mServer->Stop();
    mServer->indexer().StopExtractorThreads();
    EXPECT_TRUE(mServer->indexer().mExtractors.threads.empty());
    StopServer();
  }
  void TearDown() override { EndServer(); }

  ScopedTempDir mFiles;
  ScopedEnvironment mEnvironment;
  std::map<std::string, int32_t> mIds;
};

const std::vector<std::string> kFullReply = {
    "Tag",      "Path",     "Content",       "Title",
    "People",   "Keywords", "OtherMetadata", "SpotlightAttributes",
    "Language", "Tags",     "DisplayName"};
const std::vector<std::string> kBareReply = {"Tag", "Path", "Content"};

TEST_F(DocumentContentTest, EachCaseIsAnsweredOnceFromTheStoredFieldsOrAFreshExtraction) {
  const std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  Start(KS_EXTRACTOR_PROGRAM, cases,
        [](const Case& c) { return "fresh " + std::string(c.name) + "\n"; });
  QueryClient client(mServer->Port());
  std::vector<mxml_node_t*> requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    requests.push_back(ContentRequest(int32_t(i + 1), mIds[cases[i].name],
                                      cases[i].extractIfOutdated, cases[i].skipMainContent));
  }
  const int32_t unknownTag = int32_t(cases.size() + 1);
  requests.push_back(ContentRequest(unknownTag, 987654, true, false));
  std::map<int32_t, XMLTree> replies = AskAll(client, requests);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(replies.count(int32_t(i + 1)), 1u);
    mxml_node_t* reply = Content(replies[int32_t(i + 1)]);
    const std::string content = Text(reply, Q::contentContent, "(none)");
    const std::string expected =
        std::string(c.content).empty() ? "" : std::string(c.content) + " " + c.name;
    if (std::string(c.content) == "fresh") {
      EXPECT_NE(content.find(expected), std::string::npos) << content;
    } else {
      EXPECT_EQ(content, expected);
    }
    EXPECT_EQ(content.find("secret"), std::string::npos);
    EXPECT_EQ(Text(reply, Q::contentPath), PathOf(c));
    const bool bare = c.fieldsUnreadable && std::string(c.content).empty();
    EXPECT_EQ(ChildNames(reply), bare ? kBareReply : kFullReply);
    if (!bare && std::string(c.content) != "fresh" &&
        !(c.skipMainContent && c.file == FileState::kChanged)) {
      // From the stored fields and the record.
      EXPECT_EQ(Text(reply, Q::contentTitle), "the title");
      EXPECT_EQ(Text(reply, Q::contentKeywords), "kw");
      EXPECT_EQ(Text(reply, Q::contentLanguage), "en");
      EXPECT_EQ(Text(reply, Q::contentDisplayName), "shown name");
    }
  }
  // An id the index does not hold: the bare answer, with no path.
  mxml_node_t* unknown = Content(replies[unknownTag]);
  EXPECT_EQ(ChildNames(unknown), kBareReply);
  EXPECT_EQ(Text(unknown, Q::contentPath, "(none)"), "");
  EXPECT_EQ(mServer->ExceptionsLogged(), 0) << mServer->LogText();

  EndServer();
}

// A reply that would pass the cap (the message limit less a margin; lowered here) has its
// content cut to fit and says so, whether from the stored fields or a fresh extraction; one
// within it is whole and says nothing.
TEST_F(DocumentContentTest, AReplyOverTheCapIsCutToFitAndSaysSo) {
  constexpr int64_t kCap = 3000;
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "<\xc3\xa9\xf0\x9f\x98\x80";  // escaped, two- and four-byte
  const Case changed{"changed", FileState::kChanged, true, true, false, false, "fresh"};
  const Case small{"small", FileState::kUnchanged, true, true, false, false, "stored"};
  int32_t bigId = -1;
  Start(
      KS_EXTRACTOR_PROGRAM, {changed, small},
      [&](const Case& c) { return c.name == std::string("changed") ? big : std::string("x"); },
      [&](Indexer& indexer) {
        indexer.mMaxContentReplyBytes = kCap;
        const std::string path = mFiles / "loc/big.txt";
        KsWriteFileAtomic(path, "the same");
        bigId = AddDocument(indexer, path, big, KsFileModificationTime(path));
      });
  QueryClient client(mServer->Port());
  std::map<int32_t, XMLTree> replies =
      AskAll(client, {ContentRequest(1, bigId, true, false),
                      ContentRequest(2, mIds["changed"], true, false),
                      ContentRequest(3, mIds["small"], true, false)});
  for (int32_t tag : {1, 2}) {
    SCOPED_TRACE(tag);
    ASSERT_EQ(replies.count(tag), 1u);
    EXPECT_LE(int64_t(X::SaveCompactText(replies[tag].get()).size()), kCap);
    mxml_node_t* reply = Content(replies[tag]);
    EXPECT_TRUE(Flag(reply, Q::contentTruncated));
    EXPECT_EQ(ChildNames(reply).back(), Q::contentTruncated);
    const std::string content = Text(reply, Q::contentContent);
    EXPECT_GT(content.size(), 100u);
    EXPECT_LT(content.size(), big.size());
    EXPECT_EQ(big.compare(0, content.size(), content), 0) << "not a prefix of the text";
  }
  mxml_node_t* whole = Content(replies[3]);
  EXPECT_EQ(ChildNames(whole), kFullReply);
  EXPECT_EQ(Text(whole, Q::contentContent), "stored small");
  EndServer();
}

// The scripted extractor crashes on a "FAKE:crash" file (twice: the file is blacklisted), and
// in the mode exit-early never starts (no extraction): either way the request waiting for the
// file is answered from the stored fields, once.
TEST_F(DocumentContentTest, AnExtractionThatGivesNoTextAnswersFromTheStoredFields) {
  struct Outcome {
    const char* mode;
    const char* fileText;
    bool blacklisted;
  };
  for (const Outcome& outcome :
       {Outcome{"", "FAKE:crash\n", true}, Outcome{"exit-early", "any text\n", false}}) {
    SCOPED_TRACE(outcome.mode);
    mEnvironment.Set("FAKE_EXTRACTOR_MODE", outcome.mode);
    const Case changed{"changed", FileState::kChanged, true, true, false, false, "stored"};
    Start(KS_FAKE_EXTRACTOR, {changed}, [&](const Case&) { return std::string(outcome.fileText); });
    QueryClient client(mServer->Port());
    std::map<int32_t, XMLTree> replies =
        AskAll(client, {ContentRequest(5, mIds["changed"], true, false)});
    ASSERT_EQ(replies.count(5), 1u);
    mxml_node_t* reply = Content(replies[5]);
    EXPECT_EQ(ChildNames(reply), kFullReply);
    EXPECT_EQ(Text(reply, Q::contentContent), "stored changed");
    EXPECT_EQ(Text(reply, Q::contentTitle), "the title");
    const std::vector<std::u16string>& ignored = mServer->indexer().mSettings.IgnoredFiles;
    EXPECT_EQ(ignored.size(), outcome.blacklisted ? 1u : 0u);
    EndServer();
    mIds.clear();
  }
}

// A crawler that exits and cannot be started again ends the process: a request still
// waiting for its extraction (the scripted extractor hangs on the file) is answered first.
TEST_F(DocumentContentTest, TheEndAfterTheCrawlerExitedAnswersTheWaitingRequests) {
  const Case changed{"changed", FileState::kChanged, true, true, false, false, "stored"};
  Start(KS_FAKE_EXTRACTOR, {changed}, [](const Case&) { return std::string("FAKE:hang\n"); });
  QueryClient client(mServer->Port());
  mxml_node_t* document = X::AddElement(nullptr, Q::query);
  X::AdoptElement(document, ContentRequest(6, mIds["changed"], true, false));
  client.Send(document);
  EXPECT_EQ(client.ReceiveWithin(1.5), nullptr) << "answered before the extraction";

  mServer->Post(IndexerAction::kActionCrawlerExited, 0, nullptr);
  XMLTree root = client.ReceiveWithin(30);
  ASSERT_TRUE(root);
  mxml_node_t* reply = Content(root);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(Number(reply, Q::tag), 6);
  EXPECT_EQ(Text(reply, Q::contentContent), "stored changed");
  ASSERT_TRUE(WaitUntil([&] { return !mServer->Running(); }));
  EXPECT_TRUE(mServer->indexer().mContentQueries.empty());
  EndServer();
}

// The further file test alone, on an indexer without an index: each way a file may be out of
// a client's reach.
TEST(ExtractableForClientTest, OnlyAReadableRegularFileInsideAnEnabledLocationAndNotIgnored) {
  PrivateHome home;
  ScopedTempDir files;
  KsCreateFolder(files / "loc/sub");
  KsCreateFolder(files / "off");
  KsCreateFolder(files / "outside");
  for (const char* name : {"loc/sub/a.txt", "loc/ignored.txt", "off/b.txt", "outside/c.txt",
                           "loc/target-ignored.txt"}) {
    KsWriteFileAtomic(files / name, "text");
  }
  ASSERT_EQ(::symlink((files / "outside/c.txt").c_str(), (files / "loc/out-link").c_str()), 0);
  ASSERT_EQ(::symlink((files / "loc/sub/a.txt").c_str(), (files / "outside/in-link").c_str()), 0);
  ASSERT_EQ(
      ::symlink((files / "loc/target-ignored.txt").c_str(), (files / "loc/to-ignored").c_str()), 0);
  ASSERT_EQ(::symlink((files / "loc").c_str(), (files / "loc-link").c_str()), 0);

  Indexer indexer("/x/KSServerFileIndexer", {});
  indexer.mExtractors.path = KsUTF8ToUTF16(KS_EXTRACTOR_PROGRAM);
  IndexedLocation location;
  location.Enabled = true;
  location.Path = KsUTF8ToUTF16(files / "loc-link");  // a location reached through a link
  indexer.mSettings.IndexedLocations.push_back(location);
  location.Enabled = false;
  location.Path = KsUTF8ToUTF16(files / "off");
  indexer.mSettings.IndexedLocations.push_back(location);
  indexer.mSettings.IgnoredFiles.push_back(KsUTF8ToUTF16(files / "loc/ignored.txt"));
  // A link's target is compared as resolved.
  std::string ignoredTarget;
  ASSERT_TRUE(KsResolvePath(files / "loc/target-ignored.txt", ignoredTarget));
  indexer.mSettings.ManualIgnoredFiles.push_back(KsUTF8ToUTF16(ignoredTarget));

  struct Row {
    const char* path;
    bool extractable;
  };
  for (const Row& row :
       {Row{"loc/sub/a.txt", true}, Row{"loc/../loc/sub/a.txt", true}, Row{"outside/in-link", true},
        Row{"loc/sub", false}, Row{"loc/missing.txt", false}, Row{"loc/ignored.txt", false},
        Row{"loc/to-ignored", false}, Row{"loc/out-link", false}, Row{"off/b.txt", false},
        Row{"outside/c.txt", false}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(indexer.ExtractableForClient(files / row.path), row.extractable);
  }
  // Without an extractor program nothing can be extracted.
  indexer.mExtractors.path = KsUTF8ToUTF16(files / "no-such-program");
  EXPECT_FALSE(indexer.ExtractableForClient(files / "loc/sub/a.txt"));
}

}  // namespace
}  // namespace query_test
