// The document requests over real connections on a real index made in a temporary folder:
// the ids of "GetDocData", excerpts within the asked length, several excerpts per document,
// Spotlight attributes per id, contents by id and path with stale ids brought up to date
// (ids and paths staying pairs when an id does not read), and the replies' caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"
#include "server/indexer/query/QueryTestSupport.h"

namespace query_test {
namespace {

// A document of the test index: its path and the texts of its content and Spotlight fields.
struct Doc {
  std::string path;
  std::string content;
  std::string spotlight;
};

// Puts one record and its two text fields straight into the engine and returns the new id. The
// texts and lengths arrays run in parallel by field index, so a field that is not set here stays
// null with length zero.
int32_t AddDoc(Indexer& indexer, const Doc& doc) {
  Indexer::DocData record;
  indexer.AllocDocData(doc.path.c_str(), "", "", 1000000, 900000, 1000000, 0, 1234, 1, true, true,
                       "", "", 0, "", record);
  // The converted strings need names of their own, because texts holds only pointers into them and
  // they must live until AddDocument returns. Their lengths count UTF-16 units, not the bytes of
  // the source.
  const std::u16string content = KsUTF8ToUTF16(doc.content);
  const std::u16string spotlight = KsUTF8ToUTF16(doc.spotlight);
  const char16_t* texts[Kestrun::kFieldCount] = {};
  int32_t lengths[Kestrun::kFieldCount] = {};
  texts[Kestrun::kFieldContent] = content.data();
  lengths[Kestrun::kFieldContent] = int32_t(content.size());
  texts[Kestrun::kFieldSpotlightAttributes] = spotlight.data();
  lengths[Kestrun::kFieldSpotlightAttributes] = int32_t(spotlight.size());
  const int32_t id =
      indexer.mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionNone, 10000, -1,
                                   record.Data(), nullptr, record.Length());
  // An ASSERT returns without a value and so would not compile in a function that returns an id. A
  // failed add is therefore only recorded, with the engine's message, and the negative id still
  // goes back to the caller.
  EXPECT_GE(id, 0) << indexer.mEngine->GetLastProblem();
  return id;
}

// The three hits are words 11, 22 and 33 of 34, with ten words between neighbours. An excerpt must
// span at least 12 words to hold two of them, so excerpts of four words hold one each.
const char kLong[] =
    "one two three four five six seven eight nine ten zebra eleven twelve thirteen fourteen "
    "fifteen sixteen seventeen eighteen nineteen twenty zebra twentyone twentytwo twentythree "
    "twentyfour twentyfive twentysix twentyseven twentyeight twentynine thirty zebra end";

// The index every case starts from: a, b; c indexed twice (the first id stale, as after a
// re-indexing since a search); d indexed and removed.
struct Ids {
  int32_t a = -1, b = -1, cOld = -1, cNew = -1, d = -1;
};
// Both c documents carry the same path, and the older one is removed only after the newer is in,
// which leaves cNew as the live one for that path. The ids of removed documents are kept because
// the tests send them as stale ids.
Ids FillIndex(Indexer& indexer) {
  Ids ids;
  ids.a = AddDoc(indexer, {"/data/a.txt", kLong, "kMDItemAuthors=Ann"});
  ids.b = AddDoc(indexer, {"/data/b.txt", "beta lantern", "kMDItemKind=Text"});
  ids.cOld = AddDoc(indexer, {"/data/c.txt", "old zebra text", ""});
  ids.cNew = AddDoc(indexer, {"/data/c.txt", "new zebra text", ""});
  indexer.mEngine->RemoveDocument(ids.cOld);
  ids.d = AddDoc(indexer, {"/data/d.txt", "gone", ""});
  indexer.mEngine->RemoveDocument(ids.d);
  return ids;
}

class DocumentRequestsTest : public QueryServerTest {
 protected:
  // Starts the server on the filled index; change runs before the server starts.
  void Start(const std::function<void(Indexer&)>& change = {}) {
    QueryIndexer::Options options;
    // The hook owns a copy of change, so it does not depend on the caller's argument. The index is
    // filled before change runs, so change can already read mIds.
    options.beforeStart = [this, change](Indexer& indexer) {
      mIds = FillIndex(indexer);
      if (change) change(indexer);
    };
    StartServer(std::move(options));
    // The client needs the port, which is known only once the server is up.
    mClient = std::make_unique<QueryClient>(mServer->Port());
  }
  void TearDown() override {
    // The connection is dropped before the base class tears the server down.
    mClient.reset();
    QueryServerTest::TearDown();
  }
  // Holds only -1 until Start has run, so requests must be built from it after that call.
  Ids mIds;
  std::unique_ptr<QueryClient> mClient;
};

// A request's child, in the order it is sent.
struct Child {
  const char* name;
  std::string text;
};
// Children are added in vector order, which lets a test choose how ids and paths are interleaved
// in the request.
mxml_node_t* Request(const char* name, int32_t tag, const std::vector<Child>& children) {
  mxml_node_t* request = Element(name, tag);
  for (const Child& child : children) X::AddString(request, child.name, child.text);
  return request;
}
std::string Id(int32_t id) { return std::to_string(id); }

// Collects the documents in reply order and passes over siblings of other names, such as the tag
// or the truncation mark.
std::vector<mxml_node_t*> Documents(mxml_node_t* reply) {
  std::vector<mxml_node_t*> documents;
  for (mxml_node_t* child = X::GetElement(reply, Q::document); child;
       child = X::GetNextTwinElement(child)) {
    documents.push_back(child);
  }
  return documents;
}

// (ID, the text of child name) of each "Document".
std::vector<std::pair<int32_t, std::string>> IdsAndTexts(mxml_node_t* reply, const char* name) {
  std::vector<std::pair<int32_t, std::string>> pairs;
  for (mxml_node_t* document : Documents(reply)) {
    // Each document must hold exactly these two children in this order, so a missing or extra one
    // fails here even when the texts match.
    EXPECT_EQ(ChildNames(document), (std::vector<std::string>{"ID", name}));
    pairs.emplace_back(Number(document, "ID"), Text(document, name));
  }
  return pairs;
}

std::vector<std::string> Excerpts(mxml_node_t* document) {
  std::vector<std::string> excerpts;
  mxml_node_t* list = X::GetElement(document, "ExcerptList");
  for (mxml_node_t* excerpt = X::GetElement(list, "Excerpt"); excerpt;
       excerpt = X::GetNextTwinElement(excerpt)) {
    // A null name reads the text of the excerpt element itself, not that of a child.
    excerpts.push_back(Text(excerpt, nullptr));
  }
  return excerpts;
}

// The words of an excerpt, the ellipses where it cuts the content left out.
std::vector<std::string> Words(std::string excerpt) {
  // The ellipsis takes three bytes in UTF-8, hence the 3. A space goes in its place so that words
  // on both sides stay apart: "six…zebra" counts as two words, not one. Each pass removes one
  // ellipsis, so the loop ends.
  for (size_t at; (at = excerpt.find("\u2026")) != std::string::npos;) excerpt.replace(at, 3, " ");
  std::istringstream in(excerpt);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Appends the search after the children already there and hands back the same request, so the call
// can wrap Request.
mxml_node_t* ZebraQuery(mxml_node_t* request) {
  mxml_node_t* query = X::AddElement(request, Q::searchQuery);
  X::AddString(query, "String", "zebra");
  return request;
}

TEST_F(DocumentRequestsTest, StaleIdsAreBroughtUpToDateByTheirPaths) {
  struct Row {
    const char* what;
    // Members are named by pointer because the table is built before Start has filled mIds. The
    // hook resolves them once the ids exist.
    int32_t Ids::*id;        // null: an id no document ever had
    const char* path;        // null: no path (the rows without one come last)
    int32_t Ids::*expected;  // null: -1
  };
  const Row rows[] = {
      {"current", &Ids::a, "/data/a.txt", &Ids::a},
      {"re-indexed", &Ids::cOld, "/data/c.txt", &Ids::cNew},
      {"gone", &Ids::d, "/data/d.txt", nullptr},
      {"never indexed", nullptr, "/data/none.txt", nullptr},
      {"another file's id", &Ids::a, "/data/b.txt", &Ids::b},
      {"a path that only begins another's", &Ids::b, "/data/a", nullptr},
      {"an empty path, existing", &Ids::b, "", &Ids::b},
      {"without a path, existing", &Ids::a, nullptr, &Ids::a},
      {"without a path, gone", &Ids::d, nullptr, nullptr},
  };
  std::vector<int32_t> ids;
  std::vector<int32_t> updated;
  std::vector<int32_t> expected;
  Start([&](Indexer& indexer) {
    std::vector<std::string> paths;
    for (const Row& row : rows) {
      ids.push_back(row.id ? mIds.*row.id : 99999);
      // An empty path is still pushed and keeps its place; only a null one is left out. With nine
      // ids and seven paths, the last two ids have no partner, which is why those rows must stay
      // at the end.
      if (row.path) paths.push_back(row.path);
      expected.push_back(row.expected ? mIds.*row.expected : -1);
    }
    // The call rewrites its vector in place, so it works on a copy that starts out as the ids
    // asked for.
    updated = ids;
    indexer.GetUpdatedDocIDs(updated, paths);
  });
  // Stops here if the count changed, since the loop below indexes updated by row.
  ASSERT_EQ(updated.size(), std::size(rows));
  for (size_t n = 0; n < std::size(rows); ++n) {
    EXPECT_EQ(updated[n], expected[n]) << rows[n].what;
  }
}

TEST_F(DocumentRequestsTest, ContentsPairEachIdWithItsOwnPath) {
  Start();
  const std::string a = Id(mIds.a), b = Id(mIds.b), cOld = Id(mIds.cOld), d = Id(mIds.d);
  const std::string aText = kLong, bText = "beta lantern", cText = "new zebra text";
  struct Row {
    const char* what;
    std::vector<Child> children;
    std::vector<std::pair<int32_t, std::string>> expected;
  };
  // The n-th id belongs to the n-th path however the two are interleaved. An id that does not read
  // takes its path with it: with ids "seven", a, b and paths x, a, b, dropping only the id would
  // pair a with x and b with the path of a. The expected ids are those sent, so cOld comes back
  // under its old number but with the new text, and a removed document comes back with empty
  // content.
  const Row rows[] = {
      {"pairs in order, one re-indexed",
       {{"ID", a}, {"Path", "/data/a.txt"}, {"ID", cOld}, {"Path", "/data/c.txt"}},
       {{mIds.a, aText}, {mIds.cOld, cText}}},
      {"all paths first",
       {{"Path", "/data/b.txt"}, {"Path", "/data/a.txt"}, {"ID", b}, {"ID", a}},
       {{mIds.b, bText}, {mIds.a, aText}}},
      {"an unreadable id in front",
       {{"ID", "seven"},
        {"ID", a},
        {"ID", b},
        {"Path", "/data/x.txt"},
        {"Path", "/data/a.txt"},
        {"Path", "/data/b.txt"}},
       {{mIds.a, aText}, {mIds.b, bText}}},
      {"an unreadable id between pairs",
       {{"ID", b},
        {"Path", "/data/b.txt"},
        {"ID", ""},
        {"Path", "/data/x.txt"},
        {"ID", cOld},
        {"Path", "/data/c.txt"}},
       {{mIds.b, bText}, {mIds.cOld, cText}}},
      {"gone", {{"ID", d}, {"Path", "/data/d.txt"}}, {{mIds.d, ""}}},
      {"ids without paths", {{"ID", a}, {"ID", d}}, {{mIds.a, aText}, {mIds.d, ""}}},
      {"a path without an id",
       {{"ID", b}, {"Path", "/data/b.txt"}, {"Path", "/data/a.txt"}},
       {{mIds.b, bText}}},
  };
  int32_t tag = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Reply reply = Ask(*mClient, Request(Q::getMultipleDocsContent, tag, row.children));
    ASSERT_EQ(reply.Name(), Q::multipleDocumentsContent);
    // The tag moves on after the comparison, so each row has its own, starting at 10, and a reply
    // left over from an earlier row would not match.
    EXPECT_EQ(Number(reply.element, Q::tag), tag++);
    EXPECT_EQ(IdsAndTexts(reply.element, "Content"), row.expected);
  }
}

TEST_F(DocumentRequestsTest, DocDataEchoesExactlyTheIdsThatRead) {
  Start();
  // The "x" must leave no document at all, not one with an empty or zero id, and the ids around it
  // keep their order.
  Reply reply = Ask(*mClient, Request(Q::getDocData, 3, {{"ID", "7"}, {"ID", "x"}, {"ID", "9"}}));
  ASSERT_EQ(reply.Name(), Q::documentsData);
  EXPECT_EQ(ChildNames(reply.element), (std::vector<std::string>{"Tag", "Document", "Document"}));
  std::vector<int32_t> ids;
  for (mxml_node_t* document : Documents(reply.element)) {
    EXPECT_EQ(ChildNames(document), std::vector<std::string>{"ID"});
    ids.push_back(Number(document, "ID"));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 9}));
}

TEST_F(DocumentRequestsTest, AnExcerptHoldsTheWordWithinTheAskedLength) {
  Start();
  // The length doubles as the request's tag. The range runs from a few words around one hit to 12,
  // just enough to span two.
  for (int32_t length : {3, 5, 12}) {
    SCOPED_TRACE(length);
    mxml_node_t* request = ZebraQuery(Request(Q::getDocExcerpt, length, {{"ID", Id(mIds.a)}}));
    X::AddInt(request, "ExcerptsLengthInWords", length);
    Reply reply = Ask(*mClient, request);
    ASSERT_EQ(reply.Name(), Q::documentsExcerpt);
    const auto pairs = IdsAndTexts(reply.element, "Excerpt");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, mIds.a);
    const std::vector<std::string> words = Words(pairs[0].second);
    // The length is an upper bound, so a shorter excerpt passes. Ellipses are not counted as
    // words.
    EXPECT_LE(words.size(), size_t(length)) << pairs[0].second;
    EXPECT_NE(std::find(words.begin(), words.end(), "zebra"), words.end()) << pairs[0].second;
  }
}

TEST_F(DocumentRequestsTest, MultipleExcerptsKeepTheCountAndFollowAReindexedFile) {
  Start();
  struct Row {
    int32_t maxPerDocument;  // -1: absent (10)
    size_t expectedForA;     // the long text has three hits, far apart
  };
  // The first two rows cut the three hits of a down to the limit; the last shows that all three
  // come back when the default leaves room.
  const Row rows[] = {{1, 1}, {2, 2}, {-1, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxPerDocument);
    // Both ids come before both paths, so the second path must still find its way to cOld.
    mxml_node_t* request = ZebraQuery(Request(Q::getDocMultipleExcerpts, 5,
                                              {{"ID", Id(mIds.a)},
                                               {"ID", Id(mIds.cOld)},
                                               {"Path", "/data/a.txt"},
                                               {"Path", "/data/c.txt"}}));
    X::AddInt(request, "ExcerptsLengthInWords", 4);
    if (row.maxPerDocument >= 0)
      X::AddInt(request, "MaxNumberOfExcertpsPerDoc", row.maxPerDocument);
    Reply reply = Ask(*mClient, request);
    ASSERT_EQ(reply.Name(), Q::documentsMultipleExcerpts);
    const std::vector<mxml_node_t*> documents = Documents(reply.element);
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(Number(documents[0], "ID"), mIds.a);
    EXPECT_EQ(ChildNames(documents[0]), (std::vector<std::string>{"ID", "ExcerptList"}));
    const std::vector<std::string> excerpts = Excerpts(documents[0]);
    EXPECT_EQ(excerpts.size(), row.expectedForA);
    for (const std::string& excerpt : excerpts) {
      EXPECT_NE(excerpt.find("zebra"), std::string::npos) << excerpt;
      EXPECT_LE(Words(excerpt).size(), 4u) << excerpt;
    }
    // The old id, answered with the new document's text.
    EXPECT_EQ(Number(documents[1], "ID"), mIds.cOld);
    const std::vector<std::string> reindexed = Excerpts(documents[1]);
    // The text of c has a single hit, so one excerpt is expected whatever the limit. The check
    // also guards the access to the first element below.
    ASSERT_EQ(reindexed.size(), 1u);
    EXPECT_NE(reindexed[0].find("new zebra"), std::string::npos) << reindexed[0];
  }
}

TEST_F(DocumentRequestsTest, SpotlightAttributesComePerId) {
  Start();
  // The unknown id sits between two known ones to show that it gets an empty text in its place and
  // does not shift its neighbours.
  Reply reply = Ask(*mClient, Request(Q::getDocSpotlightAttributes, 4,
                                      {{"ID", Id(mIds.b)}, {"ID", "99999"}, {"ID", Id(mIds.a)}}));
  ASSERT_EQ(reply.Name(), Q::documentsSpotlightAttributes);
  EXPECT_EQ(IdsAndTexts(reply.element, "SpotlightAttributes"),
            (std::vector<std::pair<int32_t, std::string>>{
                {mIds.b, "kMDItemKind=Text"}, {99999, ""}, {mIds.a, "kMDItemAuthors=Ann"}}));
}

// The caps: a reply holds at most the documents and bytes allowed and says when it was cut.
TEST_F(DocumentRequestsTest, RepliesStopAtTheirCaps) {
  struct Row {
    const char* what;
    const char* request;
    int repeats;  // the id of a (with its path) this many times
    int32_t maxDocuments;
    int64_t maxBytes;          // 0: the default
    size_t expectedDocuments;  // 0 with maxBytes: as many as fit
  };
  // A content "Document" of a is a little over 300 bytes, an id-only one about 30.
  const Row rows[] = {
      {"data within the caps", Q::getDocData, 4, 4, 0, 4},
      {"data over the count", Q::getDocData, 5, 3, 0, 3},
      {"data over the bytes", Q::getDocData, 100, 1000, 200, 0},
      {"excerpts over the count", Q::getDocExcerpt, 70, 66, 0, 66},
      {"contents over the bytes", Q::getMultipleDocsContent, 10, 1000, 1200, 0},
      {"multiple excerpts over the count", Q::getDocMultipleExcerpts, 3, 2, 0, 2},
      {"attributes at zero", Q::getDocSpotlightAttributes, 2, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The caps are set before the server starts, so each row needs a server and an index of its
    // own.
    Start([&](Indexer& indexer) {
      // The document cap is set in every row, so zero is a real limit here, while a zero byte cap
      // leaves the default alone.
      indexer.mMaxReplyDocuments = row.maxDocuments;
      if (row.maxBytes > 0) indexer.mMaxReplyBytes = row.maxBytes;
    });
    std::vector<Child> children;
    // The same document is asked for again and again. Repeated ids are not merged, so each one
    // counts towards the caps.
    for (int n = 0; n < row.repeats; ++n) {
      children.push_back({"ID", Id(mIds.a)});
      children.push_back({"Path", "/data/a.txt"});
    }
    Reply reply = Ask(*mClient, Request(row.request, 1, children));
    const std::vector<mxml_node_t*> documents = Documents(reply.element);
    // Rows with a byte cap leave the exact count open and are checked by size further down.
    // "attributes at zero" has no byte cap, so its expected zero is compared here.
    if (row.expectedDocuments > 0 || row.maxBytes == 0) {
      EXPECT_EQ(documents.size(), row.expectedDocuments);
    }
    const bool cut = documents.size() < size_t(row.repeats);
    // The mark must agree both ways: four of four documents carry none, three of five must carry
    // it.
    EXPECT_EQ(HasChild(reply.element, Q::resultsTruncated), cut);
    if (cut) {
      EXPECT_EQ(ChildNames(reply.element).back(), "ResultsTruncated");
      EXPECT_TRUE(Flag(reply.element, Q::resultsTruncated));
    }
    if (row.maxBytes > 0) {
      // Within the bytes, and one more document would not have been.
      ASSERT_TRUE(cut);
      ASSERT_FALSE(documents.empty());
      // All documents in the reply are for the same id, so the size of the first stands for that
      // of the next one that was left out.
      const int64_t oneMore = int64_t(X::SaveCompactText(documents[0]).size());
      // The mark is removed before measuring, so the size covers the reply without it. For
      // contents at about 310 bytes each and a cap of 1200, three take 930 plus the enclosing
      // element, and a fourth would go over.
      X::Delete(reply.element, Q::resultsTruncated);
      const int64_t bytes = int64_t(X::SaveCompactText(reply.element).size());
      EXPECT_LE(bytes, row.maxBytes);
      EXPECT_GT(bytes + oneMore, row.maxBytes);
    }
    // The client goes before its server, and both must be gone before the next row calls Start.
    mClient.reset();
    StopServer();
  }
}

}  // namespace
}  // namespace query_test
