// Texts of documents: stored fields alone and joined, their UTF-8 form, and excerpts
// around a query's hits (one per document, and several).
#include <gtest/gtest.h>

#include <map>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/TextConversion.h"

using namespace kestrun_test;

namespace {

// "w0 w1 ... w<n-1>" with the words of at put in their places.
std::string Numbered(int n, const std::map<int, std::string>& at = {}) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ' ';
    auto it = at.find(i);
    // A word put in takes the place of its number and the others keep theirs, so an excerpt's
    // first and last words tell exactly where its window lies.
    text += it != at.end() ? it->second : "w" + std::to_string(i);
  }
  return text;
}

// The default for flags lets a plain word be written as {"needle"} in the tables below.
struct Word {
  const char* text;
  uint32_t flags = 0;
};

// The order of the words is kept because group flags depend on it: one word opens a group and a
// later one closes it. The weights are 1 for each field, so none is left out of the query.
Kestrun::Query QueryOf(std::initializer_list<Word> words) {
  Kestrun::Query query;
  for (const Word& word : words) {
    Kestrun::SearchWord searchWord;
    searchWord.text = KsUTF8ToUTF16(word.text);
    searchWord.flags = word.flags;
    query.words.push_back(searchWord);
  }
  query.weights.assign(Kestrun::kFieldCount, 1.0f);
  return query;
}

std::string UTF8(const std::u16string& text) { return KsUTF16ToUTF8(text); }

std::vector<std::string> UTF8(const std::vector<std::u16string>& texts) {
  std::vector<std::string> out;
  for (const std::u16string& text : texts) out.push_back(UTF8(text));
  return out;
}

// Unlike the members, the engine is opened in each test, since some need other options or open the
// index twice. As a local it is destroyed before the comparator and the folder.
class KestrunTexts : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  PathComparator comparator;
  // Built from scratch, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  std::string package = scratch.Path() + "/Main.ksindex";

  // Adds the nine fields as they are, unpaired surrogates included.
  static int32_t AddUTF16(Kestrun& engine, const std::vector<std::u16string>& fields) {
    // Fields not given stay null with length 0. The arrays have kFieldCount places and the loop
    // does not check, so the caller must not pass more fields than that. The pointers lead into
    // the caller's strings, which have to live until AddDocument returns.
    const char16_t* texts[Kestrun::kFieldCount] = {};
    int32_t lengths[Kestrun::kFieldCount] = {};
    for (size_t i = 0; i < fields.size(); ++i) {
      texts[i] = fields[i].empty() ? nullptr : fields[i].data();
      lengths[i] = int32_t(fields[i].size());
    }
    return engine.AddDocument(texts, lengths, 1, Kestrun::kCompressionZstd, 10000, -1, nullptr,
                              nullptr, 0);
  }

  // Asks for a single document, so exactly one excerpt must come back, an empty one if there is
  // nothing to show.
  std::string Excerpt(Kestrun& engine, int32_t id, const Kestrun::Query& query, int32_t words,
                      int32_t context) {
    std::vector<std::u16string> excerpts;
    engine.GetExcerpts({query}, false, 0, {id}, words, context, 0, excerpts);
    // EXPECT and not ASSERT, which can't be used in a function that returns a value. The test goes
    // on after a failure, hence the check for an empty list before front().
    EXPECT_EQ(excerpts.size(), 1u);
    return excerpts.empty() ? "" : UTF8(excerpts.front());
  }
};

// Uses a document with gaps between its fields: 0, 1, 3, 6 and 8 have text and the others are
// empty, so the joined texts show that an empty field leaves no blank line.
TEST_F(KestrunTexts, FieldsAreJoinedByLineBreaksAndUnknownDocumentsGiveEmptyTexts) {
  auto engine = OpenEngine(package, comparator);
  const int32_t a =
      Add(*engine, {"body text", "a.txt", "", "Ann", "", "", "Title A", "", "kind=1"});
  const int32_t removed = Add(*engine, {"gone", "b.txt"});
  ASSERT_TRUE(engine->RemoveDocument(removed));
  engine->CommitIndex(0);
  // An id in use, one never given out, a removed one and a negative one. Each keeps its place in
  // the result, so that texts can be matched to ids by index.
  const std::vector<int32_t> ids = {a, 9999, removed, -1};

  struct Case {
    // Both ends are included. A negative first counts as 0 and a last of -1 as the last field; a
    // range that ends before it starts, such as 6 to 2, gives an empty text and not an error.
    int32_t first, last;
    const char* joined;  // empty fields take no line
  };
  const Case cases[] = {
      {0, 8, "body text\na.txt\nAnn\nTitle A\nkind=1"},
      {0, 0, "body text"},
      {8, 8, "kind=1"},
      {1, 5, "a.txt\nAnn"},
      {3, -1, "Ann\nTitle A\nkind=1"},
      {-4, 1, "body text\na.txt"},
      {7, 7, ""},
      {6, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    std::vector<std::u16string> texts;
    engine->GetFieldsForDocuments(ids, texts, c.first, c.last);
    EXPECT_EQ(UTF8(texts), (std::vector<std::string>{c.joined, "", "", ""}));
    std::u16string text;
    engine->GetFieldsText(a, text, 0, -1, c.first, c.last);
    EXPECT_EQ(UTF8(text), c.joined);
    for (int32_t other : {9999, removed}) {
      // text still holds what an earlier call left in it, so this also checks that an unknown
      // document clears it.
      engine->GetFieldsText(other, text, 0, -1, c.first, c.last);
      EXPECT_EQ(text, u"");
    }
  }

  // start and count cut the joined text in code units.
  struct Cut {
    int32_t start, count;
    const char* text;
  };
  // Fields 0 and 1 join to "body text\na.txt", 15 units long. Start 5 is the t of "text", and
  // start 15 is just past the end and gives nothing. A start of -3 counts as 0 without shortening
  // the count: 4 units still give "body".
  for (const Cut& cut : {Cut{5, 4, "text"}, Cut{5, -1, "text\na.txt"}, Cut{-3, 4, "body"},
                         Cut{15, 1, ""}, Cut{0, 0, ""}}) {
    SCOPED_TRACE(std::to_string(cut.start) + "+" + std::to_string(cut.count));
    std::u16string text;
    engine->GetFieldsText(a, text, cut.start, cut.count, 0, 1);
    EXPECT_EQ(UTF8(text), cut.text);
  }
}

// The result has nine entries for a known document whatever range is asked for. Fields outside it
// are empty but keep their places, so an index in the result is always the field's number.
TEST_F(KestrunTexts, DocumentFieldsAreTheNineStoredTextsOfTheFieldsAskedFor) {
  auto engine = OpenEngine(package, comparator);
  const Fields fields = {"body", "a.txt", "/docs", "Ann", "key", "other", "Title", "red", "kind=1"};
  const int32_t id = Add(*engine, fields);
  const int32_t removed = Add(*engine, {"gone"});
  // No CommitIndex follows, so the reads at the end of the test must see the removal without one.
  engine->RemoveDocument(removed);

  struct Case {
    const char* label;
    // A count of -1 reads to the last field, and one that goes past the end stops there: 100 from
    // field 7 gives fields 7 and 8.
    int32_t start, count;
    bool skipMainContent;
    Fields expected;
  };
  const Case cases[] = {
      {"all", 0, -1, false, fields},
      {"main content skipped",
       0,
       -1,
       true,
       {"", "a.txt", "/docs", "Ann", "key", "other", "Title", "red", "kind=1"}},
      {"fields 3 and 4", 3, 2, false, {"", "", "", "Ann", "key", "", "", "", ""}},
      {"from field 6", 6, -1, false, {"", "", "", "", "", "", "Title", "red", "kind=1"}},
      {"count past the end", 7, 100, false, {"", "", "", "", "", "", "", "red", "kind=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::u16string> read;
    engine->GetDocumentFields(id, read, c.start, c.count, c.skipMainContent, 0.0f, 255);
    EXPECT_EQ(UTF8(read), c.expected);
  }
  for (int32_t unknown : {removed, 9999, 0}) {
    // An unknown document gives an empty list, not nine empty texts, so a caller can tell it from
    // a document without text. The stale entry shows that the list is cleared.
    std::vector<std::u16string> read = {u"stale"};
    engine->GetDocumentFields(unknown, read, 0, -1, false, 0.0f, 255);
    EXPECT_TRUE(read.empty()) << unknown;
  }
}

TEST_F(KestrunTexts, UTF8FieldsAreWellFormedWhateverTheStoredUnits) {
  auto engine = OpenEngine(package, comparator);
  // A lone high surrogate, then a pair (U+1F600).
  const std::u16string title = u"caf\u00e9 \xD800 x \U0001F600";
  // Goes in as UTF-16 because UTF-8, which Add takes, has no valid form for a lone surrogate.
  const int32_t id = AddUTF16(*engine, {u"body", u"", u"", u"", u"", u"", title});
  ASSERT_GT(id, 0);
  struct Case {
    const char* label;
    int32_t start, count;
    std::string utf8;
  };
  // Index of the high surrogate of U+1F600. The title has 11 units, so this is 9, and the low
  // surrogate is at 10. A cut of one unit at 9 or one that starts at 10 therefore leaves half a
  // pair, which must become U+FFFD (EF BF BD in UTF-8).
  const int32_t pair = int32_t(title.size()) - 2;
  const Case cases[] = {
      {"whole field", 0, -1, "caf\xC3\xA9 \xEF\xBF\xBD x \xF0\x9F\x98\x80"},
      {"a cut between the units of a pair", pair, 1, "\xEF\xBF\xBD"},
      {"a cut after a pair's first unit", pair + 1, -1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    engine->GetFieldsTextUTF8(id, text, c.start, c.count, 6, 6);
    EXPECT_EQ(text, c.utf8);
    EXPECT_TRUE(KsIsValidUTF8(text));
  }
  std::string text = "stale";
  engine->GetFieldsTextUTF8(9999, text, 0, -1, 0, 8);
  EXPECT_EQ(text, "");
}

// Calls that take a list go on past a record they can't read and leave its entry empty; calls for
// one document report kKestCorruptRecord instead.
TEST_F(KestrunTexts, AnUnreadableRecordFailsItsOwnCallButOnlyEmptiesItsEntryInAList) {
  auto engine = OpenEngine(package, comparator);
  const int32_t sound = Add(*engine, {"a sound needle", "a.txt"});
  const int32_t damaged = Add(*engine, {"a damaged needle", "b.txt"});
  engine->CommitIndex(0);
  Kestrun::Impl& impl = engine->Internals();
  Xapian::Document document = impl.StoredDocument(damaged);
  std::string data = document.get_data();
  // Changes just the first byte of the record. The document itself stays in the index under its
  // id, so the reads below find it and fail only on its data.
  data[0] = char(99);  // an unknown record format
  document.set_data(data);
  impl.ReplaceStoredDocument(damaged, document);

  std::vector<std::u16string> texts;
  // The damaged document comes first in each list, so a call that gave up at it would lose the
  // sound one too.
  engine->GetFieldsForDocuments({damaged, sound}, texts, 0, 8);
  EXPECT_EQ(UTF8(texts), (std::vector<std::string>{"", "a sound needle\na.txt"}));
  engine->GetExcerpts({QueryOf({{"needle"}})}, false, 0, {damaged, sound}, 10, 5, 0, texts);
  EXPECT_EQ(UTF8(texts), (std::vector<std::string>{"", "a sound needle"}));
  std::vector<std::vector<std::u16string>> lists;
  engine->GetMultipleExcerpts({QueryOf({{"needle"}})}, false, 1, {damaged, sound}, 10, 0.0f, 3, 1,
                              1, true, 0, lists);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0].empty());
  EXPECT_EQ(UTF8(lists[1]), (std::vector<std::string>{"a sound needle"}));
  // The list calls report no error for the damaged record, but the engine remembers it in this
  // flag.
  EXPECT_NE(impl.sanityFlags & Kestrun::kSanityRecordsUnreadable, 0u);

  std::u16string text;
  std::string utf8;
  std::vector<std::u16string> fields;
  EXPECT_EQ(KestWhat([&] { engine->GetFieldsText(damaged, text, 0, -1, 0, 8); }),
            Kestrun::kKestCorruptRecord);
  EXPECT_EQ(KestWhat([&] { engine->GetFieldsTextUTF8(damaged, utf8, 0, -1, 0, 8); }),
            Kestrun::kKestCorruptRecord);
  EXPECT_EQ(KestWhat([&] { engine->GetDocumentFields(damaged, fields, 0, -1, false, 0.0f, 255); }),
            Kestrun::kKestCorruptRecord);
}

// The window starts context words before the hit and is filled up to the word count: with 7 and 2,
// a hit at 20 gives w18 to w24. Near an end it slides to keep its length: a hit at 39 of 40 words
// gives 33 to 39. An ellipsis stands only on a side where content is cut off.
TEST_F(KestrunTexts, AnExcerptIsAWindowAroundTheBestHitsWithEllipsesWhereItCuts) {
  auto engine = OpenEngine(package, comparator);
  struct Case {
    const char* label;
    // Words are counted as indexing cuts them. Each CJK character is one word, so 東京 fills a
    // window of 2, and a run of 200 x's is cut after 64, which makes its first 64 the first word.
    std::string content;
    // Negated words, alone or in a negated group, don't draw the window. With needle and thread
    // negated it forms around w30; if no other word is left, the excerpt is the start of the
    // content, as it is without a hit.
    Kestrun::Query query;
    int32_t words, context;
    std::string excerpt;
  };
  // Distinct words count for more than repeats. In the case of 60 words, one window could hold the
  // needles at 10, 12 and 14, yet the one with needle at 40 and thread at 42 wins.
  const Case cases[] = {
      {"hit in the middle, two words of context", Numbered(40, {{20, "needle"}}),
       QueryOf({{"needle"}}), 7, 2, "…w18 w19 needle w21 w22 w23 w24…"},
      {"no context", Numbered(40, {{20, "needle"}}), QueryOf({{"needle"}}), 4, 0,
       "…needle w21 w22 w23…"},
      {"hit at the start", Numbered(40, {{0, "needle"}}), QueryOf({{"needle"}}), 7, 2,
       "needle w1 w2 w3 w4 w5 w6…"},
      {"hit at the end", Numbered(40, {{39, "needle"}}), QueryOf({{"needle"}}), 7, 2,
       "…w33 w34 w35 w36 w37 w38 needle"},
      {"no hit: the start", Numbered(40), QueryOf({{"needle"}}), 7, 2, "w0 w1 w2 w3 w4 w5 w6…"},
      {"shorter than the window", "just a needle", QueryOf({{"needle"}}), 7, 2, "just a needle"},
      {"two query words beat one repeated",
       Numbered(60,
                {{10, "needle"}, {12, "needle"}, {14, "needle"}, {40, "needle"}, {42, "thread"}}),
       QueryOf({{"needle"}, {"thread"}}), 7, 2, "…w38 w39 needle w41 thread w43 w44…"},
      {"prefix word", Numbered(40, {{20, "needles"}}), QueryOf({{"need", Kestrun::kWordPrefix}}), 7,
       2, "…w18 w19 needles w21 w22 w23 w24…"},
      {"a plain word is no prefix", Numbered(40, {{20, "needles"}}), QueryOf({{"need"}}), 3, 2,
       "w0 w1 w2…"},
      {"negated word ignored", Numbered(40, {{20, "needle"}}),
       QueryOf({{"needle", Kestrun::kWordNegated}}), 3, 2, "w0 w1 w2…"},
      {"negated group ignored", Numbered(40, {{20, "needle"}, {21, "thread"}}),
       QueryOf({{"needle", Kestrun::kWordOpensNegatedGroup},
                {"thread", Kestrun::kWordClosesGroup},
                {"w30"}}),
       3, 1, "…w29 w30 w31…"},
      {"case and punctuation as indexing cuts them", Numbered(40, {{20, "(Needle),"}}),
       QueryOf({{"needle"}}), 3, 1, "…w19 (Needle), w21…"},
      {"blank runs become one space", "alpha\n\n beta\tgamma  ", QueryOf({{"beta"}}), 7, 2,
       "alpha beta gamma"},
      {"CJK characters are words", "大きい東京です", QueryOf({{"東京"}}), 2, 0, "…東京…"},
      {"a run without blanks is cut into words", std::string(200, 'x'), QueryOf({{"y"}}), 1, 0,
       std::string(64, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The documents pile up in one index, but Excerpt asks by id, so earlier cases don't affect
    // later ones.
    const int32_t id = Add(*engine, {c.content});
    EXPECT_EQ(Excerpt(*engine, id, c.query, c.words, c.context), c.excerpt);
  }
}

TEST_F(KestrunTexts, ExcerptsComeInTheOrderOfTheIdsAndAreEmptyWithoutStoredContent) {
  OpenOptions options;
  // Without stored content there is no text to cut an excerpt from, even though the document
  // contains the query's word. The other fields are still stored and read back.
  options.storeContents = false;
  {
    auto engine = OpenEngine(package, comparator, options);
    const int32_t id = Add(*engine, {"a needle here", "a.txt", "", "", "", "", "Title"});
    std::vector<std::u16string> excerpts;
    engine->GetExcerpts({QueryOf({{"needle"}})}, false, 0, {id, 9999}, 10, 5, 0, excerpts);
    EXPECT_EQ(UTF8(excerpts), (std::vector<std::string>{"", ""}));
    std::vector<std::vector<std::u16string>> lists;
    engine->GetMultipleExcerpts({QueryOf({{"needle"}})}, false, 1, {id}, 10, 0.0f, 3, 1, 1, true, 0,
                                lists);
    ASSERT_EQ(lists.size(), 1u);
    // An empty list, unlike a document whose stored content has no hit, which gives its first
    // words.
    EXPECT_TRUE(lists[0].empty());
    std::vector<std::u16string> fields;
    engine->GetDocumentFields(id, fields, 0, -1, false, 0.0f, 255);
    EXPECT_EQ(UTF8(fields), (Fields{"", "a.txt", "", "", "", "", "Title", "", ""}));
    engine->Close();
  }
  // The second index uses the same path with default options, so the first must be closed and its
  // files removed, or its documents and settings would still be there.
  std::filesystem::remove_all(package);
  auto engine = OpenEngine(package, comparator);
  const int32_t first = Add(*engine, {"first needle"});
  const int32_t second = Add(*engine, {"second needle"});
  const int32_t empty = Add(*engine, {"", "name.txt"});
  std::vector<std::u16string> excerpts;
  // The ids are neither ascending nor all in use, so the result must follow the list as given. The
  // last document has a name but no content, and its name does not stand in for an excerpt.
  engine->GetExcerpts({QueryOf({{"needle"}})}, false, 0, {second, 9999, first, empty}, 10, 5, 0,
                      excerpts);
  EXPECT_EQ(UTF8(excerpts), (std::vector<std::string>{"second needle", "", "first needle", ""}));
}

// Each window is 6 words long and here ends at its last hit: the needle at 10 gives w5 to w9 and
// then the needle. The hits at 50 and 52 fit into one window, from 47 to 52, and so share an
// excerpt.
TEST_F(KestrunTexts, MultipleExcerptsAreSeparateWindowsByScoreOrByPosition) {
  auto engine = OpenEngine(package, comparator);
  const int32_t id = Add(
      *engine, {Numbered(100, {{10, "needle"}, {50, "needle"}, {52, "thread"}, {90, "needle"}})});
  // The hits are six words apart, exactly one window's length, so the windows 45 to 50 and 51 to
  // 56 meet without sharing a word.
  const int32_t close = Add(*engine, {Numbered(100, {{50, "needle"}, {56, "needle"}})});
  const int32_t none = Add(*engine, {Numbered(100)});
  const std::string both = "…w47 w48 w49 needle w51 thread…";
  const std::string early = "…w5 w6 w7 w8 w9 needle…";
  const std::string late = "…w85 w86 w87 w88 w89 needle…";
  struct Case {
    const char* label;
    int32_t id;
    // Compared with a score in which distinct query words count: at 2.0 the window with needle and
    // thread stays, and those with a needle alone drop out.
    float minimumScore;
    // The best windows are kept, and of equal ones the earlier: with 2, early stays and late goes.
    // A value of 0 means none, not that there is no limit.
    int32_t maxPerDocument;
    // If false, the windows kept are put in the order of the text. If true, the best comes first
    // and equal ones follow the text, as early and late do.
    bool sortByRank;
    std::vector<std::string> excerpts;
  };
  const Case cases[] = {
      {"by score", id, 0.0f, 5, true, {both, early, late}},
      {"by position", id, 0.0f, 5, false, {early, both, late}},
      {"the best two, by position", id, 0.0f, 2, false, {early, both}},
      {"at least two distinct words", id, 2.0f, 5, true, {both}},
      {"none asked for", id, 0.0f, 0, true, {}},
      {"neighbouring hits do not overlap",
       close,
       0.0f,
       5,
       false,
       {"…w45 w46 w47 w48 w49 needle…", "…w51 w52 w53 w54 w55 needle…"}},
      {"no hit: the start", none, 0.0f, 5, true, {"w0 w1 w2 w3 w4 w5…"}},
      {"unknown document", 9999, 0.0f, 5, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::vector<std::u16string>> lists;
    engine->GetMultipleExcerpts({QueryOf({{"needle"}, {"thread"}})}, false, 1, {c.id}, 6,
                                c.minimumScore, c.maxPerDocument, 1, 1, c.sortByRank, 0, lists);
    // One entry for the one id asked for, also when the document is unknown and its list is empty.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(UTF8(lists[0]), c.excerpts);
  }
}

}  // namespace
