// Administration commands over a real query connection of an administrator: each command
// of a request gets its own reply, in order, with its tag when it had one and the success
// the indexer thread found; the status command is answered at once and only refreshes the
// snapshot when its queued copy runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/IndexSettingsXML.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"

namespace {

using namespace query_fixture;

// An index with one enabled folder, served to one administrator's connection.
class AdminConnectionTest : public ::testing::Test {
 protected:
  static QueryIndexer::Options ServerOptions() {
    QueryIndexer::Options options;
    options.beforeStart = [](Indexer& indexer) {
      IndexedLocation location;
      IndexSettingsXML::LocationForPath(u"/data/A", 0xFFFFFFFF, 2, false, location);
      indexer.mSettings.IndexedLocations = {location};
    };
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(server.WaitForReceivers(1));
    server.SetLoginOfAll(true, true);
  }

  // The "Result" of an admin reply; fails the test when the reply is not one.
  static mxml_node_t* ResultOf(const XMLTree& reply) {
    EXPECT_EQ(X::GetElementName(reply.get()), "KestrunAdminResult");
    mxml_node_t* result = X::GetElement(reply.get(), "Result");
    EXPECT_NE(result, nullptr);
    return result;
  }

  // The location steps saved in the index's Config.
  std::vector<std::string> SavedSteps() {
    std::vector<std::string> paths;
    const std::string path = server.IndexPath() + "/Config";
    if (!KsFileExists(path)) return paths;
    XMLTree config(X::RepairAndExtractRoot(X::LoadFile(path), "Config"));
    mxml_node_t* queue = X::GetElement(X::GetElement(config.get(), "IndexState"), "CrawlerQueue");
    for (mxml_node_t* item = X::GetFirstChildElement(queue); item;
         item = X::GetNextSiblingElement(item)) {
      paths.push_back(Text(X::GetElement(item, "Location"), "Path"));
    }
    return paths;
  }

  QueryIndexer server{ServerOptions()};
  QueryClient client{server.Port()};
};

TEST_F(AdminConnectionTest, StatusAndUpdateAreAnsweredInOrderAndTheStatusOnlyOnce) {
  client.Send(RequestDocument("KestrunAdmin", {{"GetIndexStatus", 5}, {"UpdateIndex", 6}}));

  XMLTree status = client.Receive();
  mxml_node_t* statusResult = ResultOf(status);
  EXPECT_EQ(Number(statusResult, "Tag"), 5);
  EXPECT_TRUE(Flag(statusResult, "Success"));
  EXPECT_TRUE(HasChild(statusResult, "IndexStatus"));

  XMLTree update = client.Receive();
  mxml_node_t* updateResult = ResultOf(update);
  EXPECT_EQ(ChildNames(updateResult), (std::vector<std::string>{"Tag", "Success"}));
  EXPECT_EQ(Number(updateResult, "Tag"), 6);
  EXPECT_TRUE(Flag(updateResult, "Success"));
  EXPECT_EQ(SavedSteps(), std::vector<std::string>{"/data/A"});

  // The queued status command refreshed the snapshot without answering a second time.
  server.Sync();
  EXPECT_EQ(client.ReceiveWithin(1), nullptr);
  client.Send(RequestDocument("KestrunAdmin", {{"GetIndexStatus", 7}}));
  XMLTree again = client.Receive();
  mxml_node_t* snapshot = X::GetElement(ResultOf(again), "IndexStatus");
  EXPECT_EQ(Number(snapshot, "Status"), 100);
  EXPECT_TRUE(HasChild(snapshot, "DocumentCount"));
}

TEST_F(AdminConnectionTest, EachCommandGetsItsOwnResultWithItsTagAndSuccess) {
  struct Case {
    const char* command;
    int32_t tag;  // -1: sent without a tag
    bool success;
  };
  const std::vector<Case> cases = {
      {"UpdatePath", 11, true},  // without a path: nothing to do, done all the same
      {"AbortUpdate", 12, true},
      {"CompactIndex", 13, true},
      {"ResetPathsHavingPrivilegeError", 14, true},
      {"SetSettings", 15, false},   // no settings in it
      {"ArchiveIndex", 16, false},  // no archive folder
      {"AbortArchive", 17, true},   // nothing to abort, done all the same
      {"NoSuchCommand", 19, false},
      {"AbortUpdate", -1, true},
      {"NoSuchCommand", -1, false},
  };
  std::vector<Request> requests;
  for (const Case& c : cases) requests.push_back({c.command, c.tag});
  client.Send(RequestDocument("KestrunAdmin", requests));

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.tag));
    XMLTree reply = client.Receive();
    mxml_node_t* result = ResultOf(reply);
    const std::vector<std::string> expected = c.tag >= 0
                                                  ? std::vector<std::string>{"Tag", "Success"}
                                                  : std::vector<std::string>{"Success"};
    EXPECT_EQ(ChildNames(result), expected);
    if (c.tag >= 0) {
      EXPECT_EQ(Number(result, "Tag"), c.tag);
    }
    EXPECT_EQ(Flag(result, "Success", !c.success), c.success);
  }
  server.Sync();
  EXPECT_EQ(client.ReceiveWithin(1), nullptr);
}

// A command that the engine refuses is answered all the same, as failed, and the refusal
// is logged; the next command of the request is still answered.
TEST(AdminConnectionRefusalTest, ACompactionTheEngineRefusesIsAnsweredAsFailed) {
  QueryIndexer::Options options;
  options.beforeStart = [](Indexer& indexer) {
    // The index open for reading only: the engine refuses to compact it.
    indexer.CloseIndex();
    kestrun_test::OpenOptions readOnly;
    readOnly.writable = false;
    readOnly.creator = KsClassCode("KsRn");
    readOnly.type = KsClassCode("Indx");
    indexer.mEngine = kestrun_test::OpenEngine(indexer.mIndexPath, indexer, readOnly).release();
  };
  QueryIndexer server(options);
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  server.SetLoginOfAll(true, true);

  client.Send(RequestDocument("KestrunAdmin", {{"CompactIndex", 21}, {"AbortUpdate", 22}}));
  for (const auto& [tag, success] : {std::pair{21, false}, std::pair{22, true}}) {
    SCOPED_TRACE(tag);
    XMLTree reply = client.Receive();
    ASSERT_NE(reply.get(), nullptr) << "no reply";
    mxml_node_t* result = X::GetElement(reply.get(), "Result");
    EXPECT_EQ(Number(result, "Tag"), tag);
    EXPECT_EQ(Flag(result, "Success", !success), success);
  }
  server.Sync();
  const std::string log = server.LogText();
  EXPECT_NE(log.find("### HIERARCHICAL EXCEPTION CAUGHT CompactIndex ###"), std::string::npos)
      << log;
  EXPECT_NE(log.find("class=Kest, what=" + std::to_string(Kestrun::kKestReadOnly)),
            std::string::npos)
      << log;
}

// A settings document that fails while it is read (its archive password does not decrypt)
// is answered as failed, changes nothing, and the commands after it are still answered.
TEST_F(AdminConnectionTest, ASettingsDocumentThatFailsIsAnsweredAsFailed) {
  XMLTree request(X::AddElement(nullptr, "KestrunAdmin"));
  mxml_node_t* set = X::AddElement(request.get(), "SetSettings");
  X::AddInt(set, "Tag", 31);
  mxml_node_t* settings = X::AddElement(set, "IndexSettings");
  X::AddElement(settings, "IndexedLocations");
  X::AddString(X::AddElement(settings, "Archive"), "ArchiveActionPasswordAES256",
               "bm90IGEgcGFzc3dvcmQ=");
  X::AddInt(X::AddElement(request.get(), "AbortUpdate"), "Tag", 32);
  client.Send(request.release());  // the client frees what it sends

  for (const auto& [tag, success] : {std::pair{31, false}, std::pair{32, true}}) {
    SCOPED_TRACE(tag);
    XMLTree reply = client.ReceiveWithin(10);
    ASSERT_NE(reply.get(), nullptr) << "no reply";
    mxml_node_t* result = ResultOf(reply);
    EXPECT_EQ(Number(result, "Tag"), tag);
    EXPECT_EQ(Flag(result, "Success", !success), success);
  }
  server.Sync();
  EXPECT_NE(server.LogText().find("kActionAdminCommand SetSettings"), std::string::npos)
      << server.LogText();
}

}  // namespace
