// What the action loop learns from a query action: its log text and whether the next
// action of the same priority is taken at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;

TEST(HandleQueryTest, LogTextAndGoOnFlag) {
  ScopedTempDir root;
  ScopedEnvironment environment;
  indexer_test::UsePrivateFolders(root, environment);
  auto indexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});

  struct Case {
    const char* request;
    bool goOn;
  };
  // Without a connection to answer nothing is sent; the dispatch is the same.
  const Case cases[] = {
      {"GetIndexInfo", true},   {"Login", true},   {"Search", false},  {"GetDocData", false},
      {"GetDocContent", false}, {"search", false}, {"Unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    IndexerAction::Action action;
    action.kind = IndexerAction::kActionQuery;
    action.priority = 1;
    action.node.reset(X::AddElement(nullptr, c.request));
    std::string name = "previous";
    bool goOn = !c.goOn;
    indexer->HandleQuery(action, name, goOn);
    EXPECT_EQ(name, std::string("kActionQuery ") + c.request);
    EXPECT_EQ(goOn, c.goOn);
  }
}

}  // namespace
