// The extractor protocol's documents: each record comes back from its XML form as it was,
// and the readers refuse what is not their message.
#include "foundation/ExtractorMessages.h"

#include <gtest/gtest.h>

#include "foundation/ExtractorProtocol.h"
#include "xml/XMLHelper.h"

namespace {

namespace EM = ExtractorMessages;

// Through the text a message carries.
XMLTree ThroughText(const XMLTree& tree) {
  // Saving to compact text and parsing it again puts escaping and whitespace handling under test,
  // which comparing against the tree just built would miss.
  return XMLTree(XMLHelper::LoadString(XMLHelper::SaveCompactText(tree.get())));
}

TEST(ExtractorMessagesTest, ACommandKeepsItsPathByteForByte) {
  // Each path is at risk in its own way: plain text as the base case, "&", "<" and ">" that need
  // escaping, outer and doubled blanks that trimming or collapsing would lose, and multi-byte
  // UTF-8.
  const std::string paths[] = {"/a/b.txt", "/a name & a space/<x>.pdf", "  /lead and trail  ",
                               "/été/文書.odt"};
  for (const std::string& path : paths) {
    const XMLTree tree = ThroughText(EM::BuildCommand({path}));
    EXPECT_EQ(EM::ReadCommand(tree.get()).path, path);
  }
}

TEST(ExtractorMessagesTest, AResultComesBackAsItWas) {
  EM::FileContent full;
  full.path = "/docs/a & b.html";
  full.contentSharedMem = "/ks-1000-42-1-0";
  full.contentSharedMemSize = 14;
  full.title = u"Café";
  full.people = u"Anne; Bob";
  full.keywords = u"x, y";
  full.otherMetadata = u"more";
  full.date = 1700000000;
  full.language = "fr";
  full.extractDuration = 12;
  EM::FileContent bare;
  bare.path = "/missing";
  bare.extractDuration = 0;
  // The two optional parts vary separately: content alone, content with an error, an error alone.
  // The bare content has an empty title, people and language, so fields without text must also
  // come back equal.
  const EM::Result cases[] = {
      {full, std::nullopt},
      {bare, std::string("time limit")},
      {bare, std::nullopt},
      {std::nullopt, std::string("memory use")},
  };
  for (const EM::Result& result : cases) {
    const XMLTree tree = ThroughText(EM::BuildResult(result));
    EXPECT_EQ(EM::ReadResult(tree.get()), result) << XMLHelper::SaveCompactText(tree.get());
  }
}

TEST(ExtractorMessagesTest, ReadersRefuseOtherDocuments) {
  struct Case {
    std::string text;
    bool command;  // read as a command, else as a result
    int32_t what;
  };
  // The root element is judged first: a wrong root gives kWrongElement, while the right root
  // without Extract, or with an Extract that lacks Path, gives kMissingChild. Text where a number
  // belongs gives kWrongType instead of reading as 0.
  const Case cases[] = {
      {"<ExtractorResult/>", true, extractor_error::kWrongElement},
      {"<ExtractorCommand/>", true, extractor_error::kMissingChild},
      {"<ExtractorCommand><Extract/></ExtractorCommand>", true, extractor_error::kMissingChild},
      {"<ExtractorCommand/>", false, extractor_error::kWrongElement},
      {"<ExtractorResult><FileContent><Path>/a</Path><Date>soon</Date></FileContent>"
       "</ExtractorResult>",
       false, extractor_error::kWrongType},
      {"<ExtractorResult><FileContent><Path>/a</Path><ExtractDuration>x</ExtractDuration>"
       "</FileContent></ExtractorResult>",
       false, extractor_error::kWrongType},
  };
  for (const Case& c : cases) {
    const XMLTree tree(XMLHelper::LoadString(c.text));
    try {
      if (c.command) {
        EM::ReadCommand(tree.get());
      } else {
        EM::ReadResult(tree.get());
      }
      // Reached when the reader returns normally; without this line a document that was wrongly
      // accepted would pass the test unnoticed.
      ADD_FAILURE() << c.text << " was read";
    } catch (const HierarchicalException& failure) {
      EXPECT_TRUE(failure.FirstIs(extractor_error::kClass, c.what)) << c.text;
    }
  }
  // A FileContent without Path is left out, as the indexer ignores it.
  const XMLTree pathless(XMLHelper::LoadString(
      "<ExtractorResult><FileContent><Title>t</Title></FileContent></ExtractorResult>"));
  // Unlike a command without Path, this does not throw: the result is read and its fileContent
  // stays empty.
  EXPECT_FALSE(EM::ReadResult(pathless.get()).fileContent);
}

}  // namespace
