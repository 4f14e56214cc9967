// "GetPartialWordSuggestions" and "GetQuerySuggestion" over a real connection to an indexer
// on a real index made in a temporary folder: the words proposed for each kind of ask, their
// order, the fields left out or unreadable, the caps on what one request may ask for, and
// the answer when the index is not open.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"
#include "server/indexer/TextDocuments.h"
#include "server/indexer/query/QueryTestSupport.h"

namespace query_test {
namespace {

using indexer_test::AddTextDocument;

// The index of these tests: "zebu" in three documents, "zebra" in two, "apple" and "pear"
// in one each, "quagga" in one's Spotlight attributes, and, in a document of its own, more "wq..."
// words than a reply may carry.
void FillIndex(Indexer& indexer) {
  AddTextDocument(indexer, "/data/one.txt", "zebu zebra apple");
  AddTextDocument(indexer, "/data/two.txt", "zebu zebra pear");
  AddTextDocument(indexer, "/data/three.txt", "zebu");
  {
    // "quagga" only among a document's Spotlight attributes.
    Indexer::DocData record;
    indexer.AllocDocData("/data/four.txt", "", "", 1000000, 900000, 1000000, 0, 100, 1, true, true,
                         "", "", 0, "", record);
    const std::u16string attributes = u"kMDItemComment=quagga";
    const char16_t* texts[Kestrun::kFieldCount] = {};
    int32_t lengths[Kestrun::kFieldCount] = {};
    texts[Kestrun::kFieldSpotlightAttributes] = attributes.data();
    lengths[Kestrun::kFieldSpotlightAttributes] = int32_t(attributes.size());
    ASSERT_GE(indexer.mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionNone, 10000, -1,
                                           record.Data(), nullptr, record.Length()),
              0);
  }
  std::string many;
  for (int32_t i = 0; i < Indexer::kMaxSuggestions + 200; ++i) {
    many += "wq" + std::to_string(100000 + i) + " ";
  }
  AddTextDocument(indexer, "/data/many.txt", many);
}

class SuggestionsTest : public QueryServerTest {
 protected:
  void SetUp() override {
    QueryIndexer::Options options;
    options.beforeStart = [](Indexer& indexer) { FillIndex(indexer); };
    StartServer(std::move(options));
    client = std::make_unique<QueryClient>(mServer->Port());
  }
  std::unique_ptr<QueryClient> client;
};

// The texts of the reply's children of that name, in order.
std::vector<std::string> Texts(mxml_node_t* reply, const char* name) {
  std::vector<std::string> texts;
  for (mxml_node_t* child = X::GetElement(reply, name); child;
       child = X::GetNextTwinElement(child)) {
    std::u16string text;
    X::GetString16(child, nullptr, text);
    texts.push_back(KsUTF16ToUTF8(text));
  }
  return texts;
}

// A request field: absent when text is null.
struct Field {
  const char* name;
  const char* text;
};
mxml_node_t* RequestWith(const char* name, int32_t tag, const std::vector<Field>& fields) {
  mxml_node_t* request = Element(name, tag);
  for (const Field& field : fields) {
    if (field.text != nullptr) X::AddString(request, field.name, field.text);
  }
  return request;
}

TEST_F(SuggestionsTest, PartialWordsGetTheIndexWordsNearThemMostFrequentFirst) {
  struct Case {
    const char* what;
    const char* word;
    const char* startingWith;
    const char* distance;
    const char* count;
    const char* rankFactor;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"beginnings", "zeb", "true", "0", "10", nullptr, {"zebu", "zebra"}},
      {"one only", "zeb", "true", "0", "1", nullptr, {"zebu"}},
      {"a misspelt whole word", "zebro", "false", "1", "10", nullptr, {"zebra"}},
      {"exact words only", "zebro", "false", "0", "10", nullptr, {}},
      {"a beginning is no whole word", "zeb", "false", "0", "10", nullptr, {}},
      {"typed in capitals", "ZEB", "true", "0", "10", nullptr, {"zebu", "zebra"}},
      {"no count asked", "zeb", "true", "0", nullptr, nullptr, {}},
      {"a negative count", "zeb", "true", "0", "-5", nullptr, {}},
      {"no word", nullptr, "true", "2", "10", nullptr, {}},
      {"no fields at all", nullptr, nullptr, nullptr, nullptr, nullptr, {}},
      {"an unreadable distance is none", "zebro", "false", "one", "10", nullptr, {}},
      // Ranked by frequency alone, the more frequent "zebu" first; a rank factor that is no
      // number ranks the same way, never by chance.
      {"distance 2", "zebro", "false", "2", "10", nullptr, {"zebu", "zebra"}},
      {"a rank factor favours the nearer", "zebro", "false", "2", "10", "5", {"zebra", "zebu"}},
      {"an undefined rank factor", "zebro", "false", "2", "10", "nan", {"zebu", "zebra"}},
      // An infinite factor ranks by distance first, the exact word included.
      {"an infinite rank factor", "zebro", "false", "2", "10", "inf", {"zebra", "zebu"}},
      {"an infinite factor and an exact word",
       "zebra",
       "false",
       "2",
       "10",
       "inf",
       {"zebra", "zebu"}},
      {"a negative rank factor", "zebro", "false", "2", "10", "-3", {"zebu", "zebra"}},
  };
  int32_t tag = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Ask(*client, RequestWith(Q::getPartialWordSuggestions, ++tag,
                                           {{Q::suggestPartialWord, c.word},
                                            {Q::suggestWordsStartingWith, c.startingWith},
                                            {Q::suggestMaxEditDistance, c.distance},
                                            {Q::suggestCount, c.count},
                                            {Q::suggestDistanceRankFactor, c.rankFactor}}));
    ASSERT_EQ(reply.Name(), Q::partialWordSuggestions);
    EXPECT_EQ(Number(reply.element, Q::tag), tag);
    EXPECT_EQ(ChildNames(reply.element).front(), Q::tag);
    EXPECT_EQ(Texts(reply.element, Q::suggestion), c.expected);
  }
}

// A client asking for everything is answered at the caps: at most kMaxSuggestions words,
// and no word farther than kMaxSuggestionEditDistance however far the ask reaches.
TEST_F(SuggestionsTest, AHugeAskIsAnsweredAtTheCaps) {
  Reply many = Ask(*client, RequestWith(Q::getPartialWordSuggestions, 7,
                                        {{Q::suggestPartialWord, "wq"},
                                         {Q::suggestWordsStartingWith, "true"},
                                         {Q::suggestMaxEditDistance, "1000"},
                                         {Q::suggestCount, "2000000000"}}));
  ASSERT_EQ(many.Name(), Q::partialWordSuggestions);
  EXPECT_EQ(Number(many.element, Q::tag), 7);
  const std::vector<std::string> words = Texts(many.element, Q::suggestion);
  EXPECT_EQ(words.size(), size_t(Indexer::kMaxSuggestions)) << "more words than the cap";

  // "apple" is 8 edits from "qqqqqqqq": within the distance asked, beyond the cap.
  static_assert(Indexer::kMaxSuggestionEditDistance < 8);
  Reply far = Ask(*client, RequestWith(Q::getPartialWordSuggestions, 8,
                                       {{Q::suggestPartialWord, "qqqqqqqq"},
                                        {Q::suggestWordsStartingWith, "false"},
                                        {Q::suggestMaxEditDistance, "1000"},
                                        {Q::suggestCount, "2000000000"}}));
  ASSERT_EQ(far.Name(), Q::partialWordSuggestions);
  EXPECT_EQ(Texts(far.element, Q::suggestion), std::vector<std::string>{});
  // The cap itself is reached: "apple", 4 edits from "axxxx", is proposed.
  static_assert(Indexer::kMaxSuggestionEditDistance == 4);
  Reply near = Ask(*client, RequestWith(Q::getPartialWordSuggestions, 9,
                                        {{Q::suggestPartialWord, "axxxx"},
                                         {Q::suggestWordsStartingWith, "false"},
                                         {Q::suggestMaxEditDistance, "1000"},
                                         {Q::suggestCount, "2000000000"}}));
  EXPECT_EQ(Texts(near.element, Q::suggestion), std::vector<std::string>{"apple"});
}

struct QueryText {
  std::string string;
  int32_t fields = -1;  // -1: no "Fields" child
};
mxml_node_t* QuerySuggestionRequest(int32_t tag, const std::vector<QueryText>& queries,
                                    const char* distance) {
  mxml_node_t* request = Element(Q::getQuerySuggestion, tag);
  for (const QueryText& text : queries) {
    mxml_node_t* query = X::AddElement(request, Q::searchQuery);
    X::AddString(query, "String", text.string);
    if (text.fields >= 0) X::AddInt(query, "Fields", text.fields);
  }
  if (distance != nullptr) X::AddString(request, Q::suggestMaxEditDistance, distance);
  return request;
}

TEST_F(SuggestionsTest, AQueryWordTheIndexLacksGetsItsBetterWord) {
  constexpr int32_t kSpotlightOnly = 1 << Kestrun::kFieldSpotlightAttributes;
  // Eight words the index holds: the cap on the words looked at.
  static_assert(Indexer::kMaxSuggestionQueryWords == 8);
  const std::string eightKnown = "zebu zebra apple pear wq100000 wq100001 wq100002 wq100003";
  struct Case {
    const char* what;
    std::vector<QueryText> queries;
    const char* distance;
    std::string bad;  // empty: "Tag" alone
    std::string better;
  };
  const Case cases[] = {
      {"a misspelt word", {{"zebro"}}, "1", "zebro", "zebra"},
      {"a word the index holds", {{"zebra"}}, "1", "", ""},
      {"the misspelt word of several", {{"apple zebro pear"}}, "1", "zebro", "zebra"},
      {"too far for the distance", {{"zxbrx"}}, "1", "", ""},
      {"no distance", {{"zebro"}}, nullptr, "", ""},
      {"Spotlight attributes alone take no part", {{"quaggo", kSpotlightOnly}}, "1", "", ""},
      {"with other fields they do", {{"quaggo", kSpotlightOnly | 1}}, "1", "quaggo", "quagga"},
      {"all fields", {{"quaggo"}}, "1", "quaggo", "quagga"},
      {"no query", {}, "1", "", ""},
      {"a query that does not parse is passed over",
       {{"`never closed"}, {"zebro"}},
       "1",
       "zebro",
       "zebra"},
      {"the eighth word is looked at",
       {{"zebu zebra apple pear wq100000 wq100001 wq100002 zebro"}},
       "1",
       "zebro",
       "zebra"},
      {"the ninth word is not", {{eightKnown + " zebro"}}, "1", "", ""},
      {"the cap counts the words of every query", {{eightKnown}, {"zebro"}}, "1", "", ""},
      // 8 edits from every word of the index: found at distance 1000, but not at the cap.
      {"a huge distance reaches the cap", {{"axxxx"}}, "1000", "axxxx", "apple"},
      {"and no farther", {{"qqqqqqqq"}}, "1000", "", ""},
  };
  int32_t tag = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Ask(*client, QuerySuggestionRequest(++tag, c.queries, c.distance));
    ASSERT_EQ(reply.Name(), Q::querySuggestion);
    EXPECT_EQ(Number(reply.element, Q::tag), tag);
    if (c.bad.empty()) {
      EXPECT_EQ(ChildNames(reply.element), std::vector<std::string>{Q::tag});
    } else {
      EXPECT_EQ(ChildNames(reply.element),
                (std::vector<std::string>{Q::tag, Q::suggestBadWord, Q::suggestBetterWord}));
      EXPECT_EQ(Text(reply.element, Q::suggestBadWord), c.bad);
      EXPECT_EQ(Text(reply.element, Q::suggestBetterWord), c.better);
    }
  }
}

// Without an open index both requests are still answered, with an error, so a client never
// waits for a reply that does not come.
TEST(SuggestionsWithoutIndexTest, BothRequestsAnswerWithAnError) {
  QueryIndexer::Options options;
  options.beforeStart = [](Indexer& indexer) { indexer.CloseIndex(); };
  QueryIndexer server(options);
  QueryClient client(server.Port());
  for (mxml_node_t* request :
       {RequestWith(Q::getPartialWordSuggestions, 3,
                    {{Q::suggestPartialWord, "zeb"}, {Q::suggestCount, "5"}}),
        QuerySuggestionRequest(4, {{"zebro"}}, "1")}) {
    const std::string name(X::GetElementName(request));
    SCOPED_TRACE(name);
    Reply reply = Ask(client, request);
    EXPECT_EQ(Number(reply.element, Q::tag), name == Q::getQuerySuggestion ? 4 : 3);
    EXPECT_EQ(Number(reply.element, Q::error), Q::searchErrorOther);
    EXPECT_FALSE(HasChild(reply.element, Q::suggestion));
    EXPECT_FALSE(HasChild(reply.element, Q::suggestBetterWord));
  }
}

}  // namespace
}  // namespace query_test
