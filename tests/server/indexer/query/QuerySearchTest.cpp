// "Search" over real connections on a real index made in a temporary folder: the order of
// its errors, the reply's children and their order, the "Document" of each kind of record,
// the reply's caps, the connection's own time-out and abort, the progress a connection
// reads while a search runs, and the login gate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/TextConversion.h"
#include "server/indexer/query/QueryTestSupport.h"

namespace query_test {
namespace {

using Clock = std::chrono::steady_clock;

// One document of a test index: its record and the text of its content and title fields.
struct Doc {
  std::string path = "";
  std::string content = "";
  std::string title = "";
  std::string author = "";
  int64_t modified = 1000000;
  int64_t fourth = 0;  // the document's own date; 0 unknown
  int64_t created = 900000;
  bool visible = true;
  std::string language = "";
  std::string tags = "";
  uint32_t label = 0;
  std::string displayName = "";
  int64_t size = 1234;
  int32_t itemType = 1;
};

int32_t AddDoc(Indexer& indexer, const Doc& doc) {
  Indexer::DocData record;
  indexer.AllocDocData(doc.path.c_str(), doc.title.c_str(), doc.author.c_str(), doc.modified,
                       doc.created, doc.modified, doc.fourth, doc.size, doc.itemType, true,
                       doc.visible, doc.language.c_str(), doc.tags.c_str(), doc.label,
                       doc.displayName.c_str(), record);
  const std::u16string content = KsUTF8ToUTF16(doc.content);
  const std::u16string title = KsUTF8ToUTF16(doc.title);
  const char16_t* texts[Kestrun::kFieldCount] = {};
  int32_t lengths[Kestrun::kFieldCount] = {};
  texts[Kestrun::kFieldContent] = content.data();
  lengths[Kestrun::kFieldContent] = int32_t(content.size());
  texts[Kestrun::kFieldTitle] = title.data();
  lengths[Kestrun::kFieldTitle] = int32_t(title.size());
  const int32_t id =
      indexer.mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionNone, 10000, -1,
                                   record.Data(), nullptr, record.Length());
  EXPECT_GE(id, 0) << indexer.mEngine->GetLastProblem();
  return id;
}

void AddLocation(Indexer& indexer) {
  IndexedLocation location;
  location.Enabled = true;
  location.Path = u"/data";
  indexer.mSettings.IndexedLocations.push_back(location);
}

struct QuerySpec {
  std::string string;
  int32_t op = 4;
};

// A "Search" element; negative maxResults and timeout leave those fields out.
mxml_node_t* SearchElement(int32_t tag, const std::vector<QuerySpec>& queries,
                           int32_t maxResults = -1, double timeout = -1) {
  mxml_node_t* search = Element(Q::search, tag);
  for (const QuerySpec& spec : queries) {
    mxml_node_t* query = X::AddElement(search, Q::searchQuery);
    X::AddString(query, "String", spec.string);
    X::AddInt(query, "SearchOperator", spec.op);
  }
  if (maxResults >= 0) X::AddInt(search, Q::searchMaxResults, maxResults);
  if (timeout >= 0) X::AddFloat(search, Q::searchTimeout, timeout);
  return search;
}

void SendQuery(QueryClient& client, mxml_node_t* request) {
  mxml_node_t* document = X::AddElement(nullptr, Q::query);
  X::AdoptElement(document, request);
  client.Send(document);
}

// The next "FoundDocuments" (progress replies before it are dropped).
Reply ReceiveFound(QueryClient& client, int seconds = 30) {
  Reply reply;
  reply.root = client.ReceiveFirst(
      [](mxml_node_t* document) { return X::GetElement(document, Q::foundDocuments) != nullptr; },
      seconds);
  reply.element = X::GetElement(reply.root.get(), Q::foundDocuments);
  return reply;
}

std::vector<mxml_node_t*> Documents(mxml_node_t* found) {
  std::vector<mxml_node_t*> documents;
  for (mxml_node_t* child = X::GetElement(found, Q::document); child;
       child = X::GetNextTwinElement(child)) {
    documents.push_back(child);
  }
  return documents;
}

mxml_node_t* DocumentWithPath(mxml_node_t* found, const std::string& path) {
  for (mxml_node_t* document : Documents(found)) {
    if (Text(document, Q::documentPath) == path) return document;
  }
  return nullptr;
}

// The reply's children with the run of "Document"s shown once.
std::vector<std::string> Shape(mxml_node_t* found) {
  std::vector<std::string> shape;
  for (const std::string& name : ChildNames(found)) {
    if (name == Q::document && !shape.empty() && shape.back() == "Document...") continue;
    shape.push_back(name == Q::document ? "Document..." : name);
  }
  return shape;
}

// The progress the connection reads now.
std::pair<int32_t, float> Progress(QueryClient& client) {
  SendQuery(client, Element(Q::getSearchProgress, 999));
  XMLTree reply = client.ReceiveFirst(
      [](mxml_node_t* document) { return X::GetElement(document, Q::searchProgress) != nullptr; });
  mxml_node_t* progress = X::GetElement(reply.get(), Q::searchProgress);
  double value = 0;
  X::GetFloat(progress, Q::searchProgressValue, value);
  return {Number(progress, Q::searchProgressAction), float(value)};
}

// Waits until the connection's search shows the progress action wanted (a search runs).
bool WaitForProgress(QueryClient& client, int32_t action) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (Progress(client).first == action) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Abort(QueryClient& client, int32_t tag) {
  mxml_node_t* abort = X::AddElement(nullptr, Q::abortSearch);
  X::AddInt(abort, Q::abortSearchTag, tag);
  SendQuery(client, abort);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr char kHome[] = "/home/al";
// Backtracks until the engine's match limits on thirty x's, a blank and a y.
constexpr char kSlowPattern[] = "(x+x+)+y";

// Four documents: "report" is in three of them, with different weights.
const Doc kDocs[] = {
    {.path = "/data/a.txt",
     .content = "report report report alpha",
     .title = "Quarterly report",
     .author = "Ann",
     .modified = 1000000,
     .fourth = 0,
     .created = 900000,
     .visible = false,
     .language = "en",
     .tags = "red",
     .label = 3,
     .displayName = "The A",
     .size = 5000000000,
     .itemType = 7},
    {.path = "/home/al/b.txt", .content = "report beta", .fourth = 2000000},
    {.path = "/home/alice/c.txt", .content = "report gamma"},
    {.path = "/home/al", .content = "delta"},
};

class QuerySearchTest : public QueryServerTest {
 protected:
  // A server on an index holding docs, with one indexed location unless told otherwise.
  QueryIndexer& Start(const std::vector<Doc>& docs, bool withLocation = true,
                      std::function<void(Indexer&)> more = {}) {
    QueryIndexer::Options options;
    options.logCategory = indexer_log::kDefault | indexer_log::kSearchTiming;
    options.beforeStart = [=](Indexer& indexer) {
      indexer.mHomePath = kHome;
      if (withLocation) AddLocation(indexer);
      for (const Doc& doc : docs) AddDoc(indexer, doc);
      if (more) more(indexer);
    };
    return StartServer(std::move(options));
  }
  QueryIndexer& StartWithFourDocs(std::function<void(Indexer&)> more = {}) {
    return Start(std::vector<Doc>(std::begin(kDocs), std::end(kDocs)), true, std::move(more));
  }
};

TEST_F(QuerySearchTest, ErrorsComeInTheirOrderAndAnUnreadableStringNeverReachesTheEngine) {
  struct Case {
    const char* what;
    bool withLocation;
    std::vector<QuerySpec> queries;
    int32_t error;  // 0: success
  };
  const Case cases[] = {
      {"no location, unreadable string", false, {{"`never closed", 4}}, Q::searchErrorNoLocation},
      {"no location, readable string", false, {{"report", 4}}, Q::searchErrorNoLocation},
      {"unreadable exact string",
       true,
       {{"report", 4}, {"`never closed", 4}},
       Q::searchErrorUnparsable},
      {"pattern that does not compile", true, {{"(", 8}}, Q::searchErrorUnparsable},
      {"readable", true, {{"report", 4}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({kDocs[0]}, c.withLocation);
    QueryClient client(mServer->Port());
    Reply reply = Ask(client, SearchElement(7, c.queries));
    ASSERT_EQ(reply.Name(), Q::foundDocuments);
    EXPECT_EQ(Number(reply.element, Q::tag), 7);
    if (c.error != 0) {
      EXPECT_EQ(ChildNames(reply.element), (std::vector<std::string>{"Tag", "Error"}));
      EXPECT_EQ(Number(reply.element, Q::error), c.error);
    } else {
      EXPECT_FALSE(HasChild(reply.element, Q::error));
    }
    // The engine's search writes its timing line; a refused search never got there.
    mServer->Sync();
    EXPECT_EQ(mServer->LogText().find("search done in") != std::string::npos, c.error == 0);
    StopServer();
  }
}

TEST_F(QuerySearchTest, TheReplyHoldsItsChildrenInOrder) {
  struct Case {
    const char* what;
    std::vector<QuerySpec> queries;
    int32_t maxResults;
    size_t documents;
    std::vector<std::string> shape;
    int32_t lowRelevance;  // -1: absent
  };
  const Case cases[] = {
      {"ranked", {{"report", 4}}, -1, 3, {"Tag", "DefaultData", "Document..."}, -1},
      {"ranked, at most two",
       {{"report", 4}},
       2,
       2,
       {"Tag", "DefaultData", "Document...", "LowRelevanceDocumentsCount"},
       1},
      {"find-all, unranked: the maximum does not apply",
       {{"", 12}},
       2,
       4,
       {"Tag", "DefaultData", "Document...", "ResultsAreRanked"},
       -1},
      {"nothing found", {{"absentword", 4}}, -1, 0, {"Tag", "DefaultData"}, -1},
  };
  StartWithFourDocs();
  QueryClient client(mServer->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Ask(client, SearchElement(3, c.queries, c.maxResults));
    ASSERT_EQ(reply.Name(), Q::foundDocuments);
    EXPECT_EQ(Shape(reply.element), c.shape);
    EXPECT_EQ(Documents(reply.element).size(), c.documents);
    EXPECT_EQ(Number(reply.element, Q::lowRelevanceDocumentsCount), c.lowRelevance);
    mxml_node_t* defaults = X::GetElement(reply.element, Q::defaultData);
    EXPECT_EQ(Text(defaults, Q::locationType), "!KSCategoryKind!Location!Files!");
    if (HasChild(reply.element, Q::resultsAreRanked)) {
      EXPECT_FALSE(Flag(reply.element, Q::resultsAreRanked, true));
      for (mxml_node_t* document : Documents(reply.element)) {
        EXPECT_FALSE(HasChild(document, Q::documentRank)) << "an unranked list has no ranks";
      }
    }
  }
  // Ranked results come best first: the document with "report" three times and in its title.
  Reply ranked = Ask(client, SearchElement(4, {{"report", 4}}));
  std::vector<mxml_node_t*> documents = Documents(ranked.element);
  ASSERT_FALSE(documents.empty());
  EXPECT_EQ(Text(documents[0], Q::documentPath), "/data/a.txt");
  double best = 0;
  EXPECT_TRUE(X::GetFloat(documents[0], Q::documentRank, best));
  EXPECT_FLOAT_EQ(float(best), 1.0f);
}

// The passes a search needs, each seen by its timing line (the filters of this build keep
// every document, so the passes' results stay the search's).
TEST_F(QuerySearchTest, ThePassesRunAsTheSearchNeedsThem) {
  struct Case {
    const char* what;
    std::vector<QuerySpec> queries;
    std::string filterByPath;
    std::vector<std::string> lines;  // the timing lines written, in order
    size_t documents;
  };
  // After the time stamp: a leading blank tells each name from the others.
  const std::string search = " search done in ";
  const std::string pre = " prefiltering done in ";
  const std::string regex = " regex filtering done in ";
  const std::string unanchored = " unanchored exact string filtering done in ";
  const std::string final = " filtering and docData extraction done in ";
  const Case cases[] = {
      {"words only", {{"report", 4}}, "", {search, final}, 3},
      {"a pattern", {{"rep.rt", 8}}, "", {search, regex, final}, 3},
      {"a pattern under a path restriction",
       {{"gam+a", 8}},
       "/home/",
       {search, pre, regex, final},
       1},
      {"an unanchored exact string", {{"`{u}port gam`", 10}}, "", {search, unanchored, final}, 1},
      {"both", {{"rep.rt", 8}, {"`{u}port b`", 10}}, "", {search, regex, unanchored, final}, 1},
  };
  StartWithFourDocs();
  QueryClient client(mServer->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mServer->Sync();
    const size_t before = mServer->LogText().size();
    mxml_node_t* request = SearchElement(1, c.queries);
    if (!c.filterByPath.empty()) X::AddString(request, Q::searchFilterByPath, c.filterByPath);
    Reply reply = Ask(client, request);
    EXPECT_FALSE(HasChild(reply.element, Q::error));
    EXPECT_EQ(Documents(reply.element).size(), c.documents);
    mServer->Sync();
    const std::string log = mServer->LogText().substr(before);
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      for (const std::string* kind : {&search, &pre, &regex, &unanchored, &final}) {
        if (line.find(*kind) != std::string::npos) lines.push_back(*kind);
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    EXPECT_EQ(lines, c.lines) << log;
  }
}

// A filter's pattern that hits the match limits rejects its document; the pass's timing
// line counts it. The path restriction's rejections are counted in the reply.
TEST_F(QuerySearchTest, FilterPassesReportWhatTheyLeftOut) {
  std::vector<Doc> docs(std::begin(kDocs), std::end(kDocs));
  docs.push_back(Doc{.path = "/data/slow.txt", .content = std::string(30, 'x') + " y"});
  Start(docs);
  QueryClient client(mServer->Port());

  mxml_node_t* request = SearchElement(1, {{"", 12}});
  mxml_node_t* filter = X::AddElement(request, Q::searchFilter);
  X::AddInt(filter, "FilterKind", 5);
  X::AddInt(filter, "FilterOperator", 9);  // not matching: the stopped match fails it too
  X::AddString(filter, "FilterString", kSlowPattern);
  Reply reply = Ask(client, request);
  EXPECT_EQ(Documents(reply.element).size(), 4u);
  EXPECT_EQ(DocumentWithPath(reply.element, "/data/slow.txt"), nullptr);
  mServer->Sync();
  EXPECT_NE(mServer->LogText().find(
                "retained 4 items, 1 rejected (1 of them at the pattern match limits)"),
            std::string::npos)
      << mServer->LogText();

  mxml_node_t* byPath = SearchElement(2, {{"report", 4}});
  X::AddString(byPath, Q::searchFilterByPath, "/home/");
  Reply restricted = Ask(client, byPath);
  EXPECT_EQ(Shape(restricted.element),
            (std::vector<std::string>{"Tag", "DefaultData", "Document...",
                                      "FilteredOutByPathDocsCount"}));
  EXPECT_EQ(Documents(restricted.element).size(), 2u);
  EXPECT_EQ(Number(restricted.element, Q::filteredOutByPathDocsCount), 1);

  // Cut at the maximum while the restriction is in force: those not examined might have
  // been left out by it, and the reply says so.
  mxml_node_t* cut = SearchElement(3, {{"report", 4}}, 1);
  X::AddString(cut, Q::searchFilterByPath, "/home/");
  Reply uncertain = Ask(client, cut);
  EXPECT_EQ(
      Shape(uncertain.element),
      (std::vector<std::string>{"Tag", "DefaultData", "Document...", "LowRelevanceDocumentsCount",
                                "LowRelevanceAndFilteredOutByPathMayContainNonMatchingItems",
                                "FilteredOutByPathDocsCount"}));
  EXPECT_TRUE(Flag(uncertain.element, Q::mayContainNonMatchingItems));
  EXPECT_EQ(Number(uncertain.element, Q::lowRelevanceDocumentsCount), 1);
}

TEST_F(QuerySearchTest, AnIndexWithoutContentsSaysExcerptsCannotBeRequested) {
  StartWithFourDocs([](Indexer& indexer) {
    indexer.CloseIndex();
    indexer.mSettings.StoreContents = false;
    indexer.OpenIndex(indexer.mIndexPath);
  });
  QueryClient client(mServer->Port());
  Reply reply = Ask(client, SearchElement(1, {{"report", 4}}));
  EXPECT_EQ(Shape(reply.element), (std::vector<std::string>{"Tag", "DefaultData", "Document...",
                                                            "ExcerptsCanBeRequested"}));
  EXPECT_FALSE(Flag(reply.element, Q::excerptsCanBeRequested, true));
}

TEST_F(QuerySearchTest, EachDocumentCarriesItsRecord) {
  StartWithFourDocs();
  QueryClient client(mServer->Port());
  Reply reply = Ask(client, SearchElement(1, {{"", 12}}));
  ASSERT_EQ(Documents(reply.element).size(), 4u);

  struct Case {
    const char* path;
    std::vector<std::string> children;
  };
  const Case cases[] = {
      {"/data/a.txt",
       {"ID", "Path", "Title", "Author", "DateModified", "DateCreated", "Visible", "Language",
        "Tags", "Size", "ItemType", "Label", "DisplayName"}},
      {"/home/al/b.txt",
       {"ID", "Path", "DateModified", "DateCreated", "Language", "Tags", "Size", "ItemType",
        "Account"}},
      {"/home/alice/c.txt",
       {"ID", "Path", "DateModified", "DateCreated", "Language", "Tags", "Size", "ItemType"}},
      {"/home/al",
       {"ID", "Path", "DateModified", "DateCreated", "Language", "Tags", "Size", "ItemType",
        "Account"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    mxml_node_t* document = DocumentWithPath(reply.element, c.path);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(ChildNames(document), c.children);
  }
  mxml_node_t* a = DocumentWithPath(reply.element, "/data/a.txt");
  EXPECT_EQ(Text(a, Q::documentTitle), "Quarterly report");
  EXPECT_EQ(Text(a, Q::documentAuthor), "Ann");
  EXPECT_EQ(Text(a, Q::documentDateModified), "1970-01-12T13:46:40Z");
  EXPECT_EQ(Text(a, Q::documentDateCreated), "1970-01-11T10:00:00Z");
  EXPECT_FALSE(Flag(a, Q::documentVisible, true));
  EXPECT_EQ(Text(a, Q::documentLanguage), "en");
  EXPECT_EQ(Text(a, Q::documentTags), "red");
  int64_t size = 0;
  EXPECT_TRUE(X::GetInt64(a, Q::documentSize, size));
  EXPECT_EQ(size, int64_t(5000000000 >> 20) << 20) << "the record keeps whole MiB above 2 GiB";
  EXPECT_EQ(Number(a, Q::documentItemType), 7);
  EXPECT_EQ(Number(a, Q::documentLabel), 3);
  EXPECT_EQ(Text(a, Q::documentDisplayName), "The A");
  // The document's own date, when known, is the modification date a client shows.
  mxml_node_t* b = DocumentWithPath(reply.element, "/home/al/b.txt");
  EXPECT_EQ(Text(b, Q::documentDateModified), "1970-01-24T03:33:20Z");
  EXPECT_EQ(Text(b, Q::documentAccount), "~");

  // With binary dates the same dates come as the stored integers.
  client.Send(X::AddElement(nullptr, Q::enableBinaryDates));
  Reply binary = Ask(client, SearchElement(2, {{"", 12}}));
  EXPECT_EQ(Text(DocumentWithPath(binary.element, "/data/a.txt"), Q::documentDateModified),
            "1000000");
  EXPECT_EQ(Text(DocumentWithPath(binary.element, "/data/a.txt"), Q::documentDateCreated),
            "900000");
  EXPECT_EQ(Text(DocumentWithPath(binary.element, "/home/al/b.txt"), Q::documentDateModified),
            "2000000");
  // Another connection keeps its own choice.
  QueryClient other(mServer->Port());
  Reply dated = Ask(other, SearchElement(3, {{"", 12}}));
  EXPECT_EQ(Text(DocumentWithPath(dated.element, "/data/a.txt"), Q::documentDateModified),
            "1970-01-12T13:46:40Z");
}

TEST_F(QuerySearchTest, TheReplyIsCutAtItsCapsAndSaysSo) {
  struct Case {
    const char* what;
    int32_t maxDocuments;
    int64_t maxBytes;  // 0: as built
    size_t documents;  // 0: fewer than all four, at least one
  };
  const Case cases[] = {
      {"document cap", 2, 0, 2},
      {"no cap reached", 4, 0, 4},
      {"byte cap", 100000, 700, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWithFourDocs([&](Indexer& indexer) {
      indexer.mMaxReplyDocuments = c.maxDocuments;
      if (c.maxBytes) indexer.mMaxReplyBytes = c.maxBytes;
    });
    QueryClient client(mServer->Port());
    Reply reply = Ask(client, SearchElement(1, {{"", 12}}));
    const size_t documents = Documents(reply.element).size();
    const bool cut = documents < 4;
    if (c.documents) {
      EXPECT_EQ(documents, c.documents);
    } else {
      EXPECT_GE(documents, 1u);
      EXPECT_LT(documents, 4u);
      // Only the few children after the documents may pass the byte cap.
      EXPECT_LE(X::SaveCompactText(reply.root.get()).size(), size_t(c.maxBytes) + 200);
    }
    std::vector<std::string> names = ChildNames(reply.element);
    EXPECT_EQ(!names.empty() && names.back() == Q::resultsTruncated, cut);
    EXPECT_EQ(Flag(reply.element, Q::resultsTruncated), cut);
    StopServer();
  }
}

TEST_F(QuerySearchTest, TheQueryLogLineNamesTheClient) {
  StartWithFourDocs([](Indexer& indexer) { indexer.mLogQuery = true; });
  QueryClient client(mServer->Port());
  Reply reply = Ask(client, SearchElement(1, {{"report", 4}}, 2));
  ASSERT_EQ(Documents(reply.element).size(), 2u);
  mServer->Sync();
  const std::string log = mServer->LogText();
  EXPECT_NE(log.find("2 of 3 files found for "), std::string::npos) << log;
  EXPECT_NE(log.find(" from 127.0.0.1 in "), std::string::npos) << log;
  EXPECT_NE(log.find("filtering and docData extraction done in "), std::string::npos) << log;
}

// A failure that is neither a stop nor the engine's own refusal answers 5 and is logged;
// the indexer goes on serving.
TEST_F(QuerySearchTest, AnyOtherFailureAnswersFiveAndIsLogged) {
  StartWithFourDocs([](Indexer& indexer) { indexer.CloseIndex(); });
  QueryClient client(mServer->Port());
  Reply reply = Ask(client, SearchElement(4, {{"report", 4}}));
  EXPECT_EQ(ChildNames(reply.element), (std::vector<std::string>{"Tag", "Error"}));
  EXPECT_EQ(Number(reply.element, Q::error), Q::searchErrorOther);
  mServer->Sync();
  EXPECT_NE(mServer->LogText().find("EXCEPTION CAUGHT DoSearch"), std::string::npos);
  EXPECT_EQ(Ask(client, Element(Q::getIndexInfo, 5)).Name(), Q::indexInfo);
  // The progress shows no search again.
  const std::pair<int32_t, float> progress = Progress(client);
  EXPECT_EQ(progress.first, 0);
  EXPECT_FLOAT_EQ(progress.second, -1.0f);
}

TEST_F(QuerySearchTest, ASearchWithoutQueryGetsNoReply) {
  StartWithFourDocs();
  QueryClient client(mServer->Port());
  mxml_node_t* search = Element(Q::search, 5);
  X::AddElement(search, Q::searchFilter);
  SendQuery(client, search);
  EXPECT_EQ(client.ReceiveWithin(1), nullptr);
  EXPECT_EQ(Ask(client, Element(Q::getIndexInfo, 6)).Name(), Q::indexInfo);
}

TEST_F(QuerySearchTest, TheGateRefusesSearchesOfConnectionsNotLoggedIn) {
  StartServer([](StarterSettings& settings) {
    settings.Users.push_back(MakeUser(1, "alice", "a"));
    settings.Users.push_back(MakeUser(2, "bob", "b"));
    StarterSettings::Source& source = IndexSource(settings);
    source.UserUIDs = {1};
    source.AllowRemoteConnection = true;
  });
  QueryClient client(mServer->Port());
  struct Step {
    const char* who;
    const char* password;
    int32_t loginError;
  };
  const Step steps[] = {
      {nullptr, nullptr, 0},
      {"bob", "b", Q::loginErrorNotAllowed},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.who ? step.who : "not logged in");
    if (step.who) {
      EXPECT_EQ(Number(LoginWithPassword(client, step.who, step.password).element, Q::error),
                step.loginError);
    }
    Reply reply = Ask(client, SearchElement(9, {{"report", 4}}));
    EXPECT_EQ(reply.Name(), Q::foundDocuments);
    EXPECT_EQ(Number(reply.element, Q::error), Q::errorLoginRequired);
  }
  // The allowed user is served (the index lists no location: the search's own error 2).
  ASSERT_EQ(Number(LoginWithPassword(client, "alice", "a").element, Q::error), 0);
  EXPECT_EQ(Number(Ask(client, SearchElement(9, {{"report", 4}})).element, Q::error),
            Q::searchErrorNoLocation);
}

// ---- Searches that take their time ----
// Every document makes the pattern backtrack until the engine's match limit: a search for it
// takes far longer than the time-outs below (some 30 ms a document), and reports progress
// all along.

constexpr int kSlowDocuments = 600;

class SlowSearchTest : public QuerySearchTest {
 protected:
  void SetUp() override {
    std::vector<Doc> docs;
    const std::string text = std::string(30, 'x') + " y";
    for (int i = 0; i < kSlowDocuments; ++i) {
      docs.push_back(Doc{.path = "/data/" + std::to_string(i), .content = text, .title = text});
    }
    Start(docs);
  }
  static mxml_node_t* Slow(int32_t tag, double timeout = -1) {
    return SearchElement(tag, {{kSlowPattern, 8}}, -1, timeout);
  }
};

TEST_F(SlowSearchTest, ATimeOutHoldsForItsConnectionsLaterSearchesOnly) {
  QueryClient first(mServer->Port());
  QueryClient second(mServer->Port());

  // The time-out stops the search; the same connection's next search keeps it.
  for (const double timeout : {0.5, -1.0}) {
    SCOPED_TRACE(timeout);
    const Clock::time_point start = Clock::now();
    SendQuery(first, Slow(1, timeout));
    Reply reply = ReceiveFound(first);
    EXPECT_EQ(Number(reply.element, Q::error), Q::searchErrorStopped);
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 2.0);
  }

  // Another connection's search runs on: it is stopped here by its own abort after a second.
  const Clock::time_point start = Clock::now();
  SendQuery(second, Slow(2));
  ASSERT_TRUE(WaitForProgress(second, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Abort(second, 2);
  Reply reply = ReceiveFound(second);
  EXPECT_EQ(Number(reply.element, Q::error), Q::searchErrorStopped);
  EXPECT_GE(SecondsSince(start), 1.0) << "the other connection's time-out stopped it";
}

TEST_F(SlowSearchTest, AnAbortStopsOnlyItsOwnConnectionsRunningSearch) {
  QueryClient client(mServer->Port());
  QueryClient other(mServer->Port());

  // From the same connection, with the search's tag: stopped; the progress shows the
  // pattern pass while it runs and no search afterwards.
  SendQuery(client, Slow(5));
  ASSERT_TRUE(WaitForProgress(client, 3)) << "the pattern pass never showed";
  Abort(client, 5);
  EXPECT_EQ(Number(ReceiveFound(client).element, Q::error), Q::searchErrorStopped);
  const std::pair<int32_t, float> after = Progress(client);
  EXPECT_EQ(after.first, 0);
  EXPECT_FLOAT_EQ(after.second, -1.0f);

  // From another connection, or with another tag: no effect; the search is stopped by its
  // connection's time-out instead.
  const Clock::time_point start = Clock::now();
  SendQuery(client, Slow(6, 1.5));
  ASSERT_TRUE(WaitForProgress(client, 3));
  Abort(other, 6);
  Abort(client, 99);
  EXPECT_EQ(Number(ReceiveFound(client).element, Q::error), Q::searchErrorStopped);
  EXPECT_GE(SecondsSince(start), 1.5) << "an abort that was not the search's stopped it";
}

// The search of a connection that has gone keeps that connection's time-out, its reply is
// dropped, and the next client is served.
TEST_F(SlowSearchTest, AConnectionThatEndsDuringItsSearchLeavesTheIndexerServing) {
  {
    QueryClient client(mServer->Port());
    SendQuery(client, Slow(1, 0.5));
    ASSERT_TRUE(WaitForProgress(client, 3));
    client.Close();
  }
  ASSERT_TRUE(mServer->WaitForReceivers(0));
  QueryClient next(mServer->Port());
  const Clock::time_point start = Clock::now();
  Reply reply = Ask(next, SearchElement(2, {{"", 12}}));
  EXPECT_EQ(Number(reply.element, Q::tag), 2);
  EXPECT_FALSE(HasChild(reply.element, Q::error));
  EXPECT_EQ(Documents(reply.element).size(), size_t(kSlowDocuments));
  EXPECT_LT(SecondsSince(start), 5.0)
      << "the ended connection's search ran on without its time-out";
}

TEST_F(SlowSearchTest, AnAbortSentBeforeTheSearchHasNoEffectOnIt) {
  QueryClient client(mServer->Port());
  Abort(client, 8);
  // The engine asks the progress callback at once: a flag left raised would stop this.
  Reply reply = Ask(client, SearchElement(8, {{"", 12}}, -1));
  EXPECT_FALSE(HasChild(reply.element, Q::error));
  EXPECT_EQ(Documents(reply.element).size(), size_t(kSlowDocuments));
}

}  // namespace
}  // namespace query_test
