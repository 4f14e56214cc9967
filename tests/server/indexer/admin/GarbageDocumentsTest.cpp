// "FindGarbageDocuments" over a real connection to an indexer on a real index made in a
// temporary folder: the documents of random tokens are listed with their paths and factors
// and the ordinary ones are not, the count and tag a command without them runs with, the
// caps that keep the reply within one message, and the refusal without administrator
// rights.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/query/QueryProtocol.h"
#include "runtime/TextConversion.h"
#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"
#include "server/indexer/TextDocuments.h"

namespace {

using namespace query_fixture;
namespace Q = KestrunQueryProtocol;

constexpr char kBigGarbage[] = "/data/dump-300.bin";    // 300 words no other file holds
constexpr char kSmallGarbage[] = "/data/dump-250.bin";  // 250 of them
const std::vector<std::string> kOrdinary = {"/data/report.txt", "/data/minutes.txt",
                                            "/data/budget.txt"};

using indexer_test::AddTextDocument;

// count tokens of random letters, each one long enough to be met nowhere else.
std::string RandomTokens(std::mt19937& random, int count) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text;
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < 12; ++j) text += char(letter(random));
    text += ' ';
  }
  return text;
}

// Three ordinary files that share their words, and two of random tokens (with two of the
// ordinary words, so that their factors are below 1).
void FillIndex(Indexer& indexer) {
  const std::string shared = "annual report budget meeting minutes figures summary ";
  for (const std::string& path : kOrdinary) AddTextDocument(indexer, path, shared + shared);
  std::mt19937 random(20);
  AddTextDocument(indexer, kBigGarbage, "annual report " + RandomTokens(random, 300));
  AddTextDocument(indexer, kSmallGarbage, "budget summary " + RandomTokens(random, 250));
}

struct Listed {
  std::string path;
  double factor = 0;
};

class GarbageDocumentsTest : public ::testing::Test {
 protected:
  // A server on the index above, its caps set by adjust, with one connection logged in
  // with these rights.
  void Start(bool administrator, const std::function<void(Indexer&)>& adjust = {}) {
    QueryIndexer::Options options;
    options.beforeStart = [adjust](Indexer& indexer) {
      FillIndex(indexer);
      if (adjust) adjust(indexer);
    };
    server = std::make_unique<QueryIndexer>(options);
    client = std::make_unique<QueryClient>(server->Port());
    ASSERT_TRUE(server->WaitForReceivers(1));
    server->SetLoginOfAll(true, administrator);
  }

  // Sends one FindGarbageDocuments (tag and count left out when negative) and returns the
  // reply's "Result".
  mxml_node_t* Find(int32_t tag, int32_t count) {
    mxml_node_t* document = X::AddElement(nullptr, Q::admin);
    mxml_node_t* command = X::AddElement(document, Q::findGarbageDocuments);
    if (tag >= 0) X::AddInt(command, Q::tag, tag);
    if (count >= 0) X::AddInt(command, Q::garbageUniqueWordsCount, count);
    client->Send(document);
    reply = client->Receive();
    EXPECT_EQ(X::GetElementName(reply.get()), Q::adminResult);
    return X::GetElement(reply.get(), Q::result);
  }

  // The list's pairs; fails the test when its children are not Tag, then pairs, then at
  // most the truncation mark.
  static std::vector<Listed> Pairs(mxml_node_t* list, bool& truncated) {
    std::vector<Listed> pairs;
    truncated = false;
    const std::vector<std::string> names = ChildNames(list);
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(names.front(), Q::tag);
    size_t i = 1;
    mxml_node_t* child = X::GetNextSiblingElement(X::GetFirstChildElement(list));
    for (; i + 1 < names.size() && names[i] == Q::garbagePath; i += 2) {
      EXPECT_EQ(names[i + 1], Q::garbageFactor);
      Listed listed;
      X::GetString(child, nullptr, listed.path);
      child = X::GetNextSiblingElement(child);
      EXPECT_TRUE(X::GetFloat(child, nullptr, listed.factor));
      child = X::GetNextSiblingElement(child);
      pairs.push_back(listed);
    }
    if (i < names.size()) {
      EXPECT_EQ(names[i], Q::garbageTruncated);
      truncated = Flag(list, Q::garbageTruncated);
      EXPECT_TRUE(truncated);
      ++i;
    }
    EXPECT_EQ(i, names.size()) << "children after the list";
    return pairs;
  }

  std::unique_ptr<QueryIndexer> server;
  std::unique_ptr<QueryClient> client;
  XMLTree reply;
};

TEST_F(GarbageDocumentsTest, AnAdministratorGetsTheFilesOfRandomTokensAndNotTheOthers) {
  Start(true);
  struct Case {
    const char* what;
    int32_t tag;    // -1: none sent
    int32_t count;  // -1: none sent
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the default count, 200", 5, -1, {kBigGarbage, kSmallGarbage}},
      {"0 is the default", 6, 0, {kBigGarbage, kSmallGarbage}},
      {"a count between the two", 7, 260, {kBigGarbage}},
      {"a count above both", 8, 1000, {}},
      {"1: the ordinary files have no word of their own", 9, 1, {kBigGarbage, kSmallGarbage}},
      {"no tag", -1, -1, {kBigGarbage, kSmallGarbage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mxml_node_t* result = Find(c.tag, c.count);
    const std::vector<std::string> shape =
        c.tag >= 0 ? std::vector<std::string>{Q::tag, Q::success, Q::garbageDocuments}
                   : std::vector<std::string>{Q::success, Q::garbageDocuments};
    ASSERT_EQ(ChildNames(result), shape);
    if (c.tag >= 0) {
      EXPECT_EQ(Number(result, Q::tag), c.tag);
    }
    EXPECT_TRUE(Flag(result, Q::success));
    mxml_node_t* list = X::GetElement(result, Q::garbageDocuments);
    EXPECT_EQ(Number(list, Q::tag), c.tag >= 0 ? c.tag : 0);
    bool truncated = false;
    const std::vector<Listed> pairs = Pairs(list, truncated);
    EXPECT_FALSE(truncated);
    std::vector<std::string> paths;
    for (const Listed& listed : pairs) {
      paths.push_back(listed.path);
      EXPECT_GT(listed.factor, 0.0) << listed.path;
      EXPECT_LE(listed.factor, 1.0) << listed.path;
    }
    EXPECT_EQ(paths, c.expected);
  }
}

TEST_F(GarbageDocumentsTest, TheFactorIsTheShareOfWordsNoOtherFileHolds) {
  Start(true);
  bool truncated = false;
  const std::vector<Listed> pairs =
      Pairs(X::GetElement(Find(1, -1), Q::garbageDocuments), truncated);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_NEAR(pairs[0].factor, 300.0 / 302.0, 1e-6);
  EXPECT_NEAR(pairs[1].factor, 250.0 / 252.0, 1e-6);
}

// The list stops at the document cap or where one more pair would pass the byte cap (the
// message limit in the running indexer), and then says so.
TEST_F(GarbageDocumentsTest, AListPastACapIsCutAndSaysSo) {
  struct Case {
    const char* what;
    int32_t maxDocuments;
    int64_t maxBytes;
    size_t pairs;
    bool truncated;
  };
  const Case cases[] = {
      {"both fit", 2, 1 << 20, 2, false},
      {"one document", 1, 1 << 20, 1, true},
      {"bytes for one pair", 100, 220, 1, true},
      {"bytes for none", 100, 120, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(true, [&](Indexer& indexer) {
      indexer.mMaxGarbageDocuments = c.maxDocuments;
      indexer.mMaxGarbageReplyBytes = c.maxBytes;
    });
    mxml_node_t* list = X::GetElement(Find(4, -1), Q::garbageDocuments);
    ASSERT_NE(list, nullptr);
    bool truncated = false;
    const std::vector<Listed> pairs = Pairs(list, truncated);
    EXPECT_EQ(pairs.size(), c.pairs);
    EXPECT_EQ(truncated, c.truncated);
    if (!pairs.empty()) {
      EXPECT_EQ(pairs.front().path, kBigGarbage);
    }
    EXPECT_LE(int64_t(X::SaveCompactText(list).size()), c.maxBytes);
    client.reset();
    server.reset();
  }
}

TEST_F(GarbageDocumentsTest, WithoutAdministratorRightsTheCommandIsRefused) {
  Start(false);
  mxml_node_t* result = Find(3, -1);
  EXPECT_EQ(ChildNames(result), (std::vector<std::string>{Q::tag, Q::success}));
  EXPECT_EQ(Number(result, Q::tag), 3);
  EXPECT_FALSE(Flag(result, Q::success, true));
}

}  // namespace
