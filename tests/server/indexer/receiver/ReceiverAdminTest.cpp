// The administration root on a query connection: refused command by command without an
// administrator login; with one, the cached snapshots answered at once and the commands
// handed to the indexer thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"

namespace {

using namespace query_fixture;

// The "Result" of an administration reply, checked to be one.
mxml_node_t* ResultOf(const XMLTree& reply) {
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
  // result may therefore be null, and callers check it before reading its children. The node
  // belongs to the reply's tree, so the reply must outlive it.
  EXPECT_EQ(X::GetElementName(reply.get()), "KestrunAdminResult");
  mxml_node_t* result = X::GetElement(reply.get(), "Result");
  EXPECT_NE(result, nullptr);
  return result;
}

// Makes no expectation, unlike ResultOf: it picks one reply out of several, and the others are to
// be passed over without failing the test.
bool HasResultTagged(mxml_node_t* document, int32_t tag) {
  mxml_node_t* result = X::GetElement(document, "Result");
  return X::GetElementName(document) == "KestrunAdminResult" && result &&
         Number(result, "Tag") == tag;
}

bool StatusSnapshotExists(Indexer& indexer) {
  // The indexer thread refreshes the snapshot, so even the test for null is made under its mutex.
  StMutexLocker locker(&indexer.mStatusMutex);
  return indexer.mStatusSnapshot != nullptr;
}

// Each test gets its own server, so the snapshots and the handled actions start afresh. The tests
// wait for the connection's receiver to be listed before they set its login, since there is no
// receiver to mark until then.
class ReceiverAdmin : public ::testing::Test {
 protected:
  QueryIndexer server;
};

TEST_F(ReceiverAdmin, WithoutAnAdministratorEveryCommandIsRefusedAtOnceInOrder) {
  struct Login {
    const char* title;
    bool loggedIn;
  };
  // The second round shows that a login alone is not enough: the administrator flag passed to
  // SetLoginOfAll stays false in both.
  for (const Login& login : {Login{"not logged in", false}, Login{"logged in as a user", true}}) {
    SCOPED_TRACE(login.title);
    QueryClient client(server.Port());
    ASSERT_TRUE(server.WaitForReceivers(1));
    server.SetLoginOfAll(login.loggedIn, false);
    // The tags cover three forms: a positive one, none at all for UpdateIndex, and 0, which is a
    // real tag and must come back like any other.
    const std::vector<Request> commands = {
        {"GetIndexStatus", 1}, {"UpdateIndex"}, {"GetSettings", 3}, {"SetSettings", 0}};
    client.Send(RequestDocument("KestrunAdmin", commands));
    // One document with four commands brings four separate replies, matched here in the order
    // sent.
    for (const Request& command : commands) {
      SCOPED_TRACE(command.name);
      XMLTree reply = client.Receive();
      mxml_node_t* result = ResultOf(reply);
      ASSERT_NE(result, nullptr);
      if (command.tag >= 0) {
        EXPECT_EQ(ChildNames(result), (std::vector<std::string>{"Tag", "Success"}));
        EXPECT_EQ(Number(result, "Tag"), command.tag);
      } else {
        // A command sent without a tag gets a reply without one, not a made-up number.
        EXPECT_EQ(ChildNames(result), std::vector<std::string>{"Success"});
      }
      EXPECT_FALSE(Flag(result, "Success", true));
    }
    client.Close();
    // Waits until the old receiver is gone; otherwise WaitForReceivers(1) in the next round could
    // be satisfied by it, before the new connection is listed.
    ASSERT_TRUE(server.WaitForReceivers(0));
  }
  // Nothing reached the indexer thread, and the snapshots stayed as they were.
  server.Sync();
  // Checked after Sync, so that an action posted by mistake would have been handled by now and
  // would show here.
  EXPECT_TRUE(server.Handled().empty());
  EXPECT_FALSE(StatusSnapshotExists(server.indexer()));
  // Held to the end of the test body and released before the fixture destroys the server.
  StMutexLocker locker(&server.indexer().mSettingsMutex);
  EXPECT_EQ(server.indexer().mSettingsSnapshot, nullptr);
}

TEST_F(ReceiverAdmin, AnAdministratorGetsTheSnapshotsAtOnceEvenBeforeAnyExists) {
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  // Kept to check below that the posted action names the connection it came from.
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  server.SetLoginOfAll(true, true);
  client.Send(RequestDocument("KestrunAdmin", {{"GetIndexStatus", 5}, {"GetSettings"}}));

  XMLTree status = client.Receive();
  mxml_node_t* result = ResultOf(status);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ChildNames(result), (std::vector<std::string>{"Tag", "Success", "IndexStatus"}));
  EXPECT_EQ(Number(result, "Tag"), 5);
  EXPECT_TRUE(Flag(result, "Success"));
  // No snapshot exists yet, so the element is present but empty, and the command still succeeds:
  // the reply does not wait for the indexer thread to gather the status.
  EXPECT_TRUE(ChildNames(X::GetElement(result, "IndexStatus")).empty());

  XMLTree settings = client.Receive();
  result = ResultOf(settings);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ChildNames(result), (std::vector<std::string>{"Success", "IndexSettings"}));
  EXPECT_TRUE(Flag(result, "Success"));
  EXPECT_TRUE(ChildNames(X::GetElement(result, "IndexSettings")).empty());

  // Only the status request went on to the indexer thread, which refreshed the snapshot.
  server.Sync();
  const std::vector<HandledAction> handled = server.Handled();
  // Two commands were sent but one action arrived: GetSettings is answered from the snapshot
  // alone.
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].element, "GetIndexStatus");
  EXPECT_EQ(handled[0].kind, IndexerAction::kActionAdminCommand);
  EXPECT_EQ(handled[0].priority, 0);
  EXPECT_EQ(handled[0].receiver, receiver);
  EXPECT_TRUE(StatusSnapshotExists(server.indexer()));
}

TEST_F(ReceiverAdmin, AnAdministratorsNextStatusComesFromTheRefreshedSnapshot) {
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  server.SetLoginOfAll(true, true);
  XMLTree first = client.Exchange(RequestDocument("KestrunAdmin", {{"GetIndexStatus", 1}}));
  // The first answer is still empty, but its request also goes to the indexer thread, which makes
  // the snapshot the second answer is read from.
  EXPECT_TRUE(ChildNames(X::GetElement(ResultOf(first), "IndexStatus")).empty());
  // Without this wait the second request could be answered before the snapshot exists, and would
  // be empty too.
  server.Sync();
  XMLTree second = client.Exchange(RequestDocument("KestrunAdmin", {{"GetIndexStatus", 2}}));
  mxml_node_t* result = ResultOf(second);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Number(result, "Tag"), 2);
  mxml_node_t* status = X::GetElement(result, "IndexStatus");
  EXPECT_EQ(Number(status, "Status"), 100);
  EXPECT_TRUE(HasChild(status, "DocumentCount"));
}

TEST_F(ReceiverAdmin, SetSettingsShowsInTheNextGetSettingsAndOtherCommandsArePosted) {
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  server.SetLoginOfAll(true, true);
  // All three commands travel in one document, so GetSettings is read right after SetSettings on
  // the same connection, with no pause for the indexer thread to apply the new settings.
  client.SendDocumentText(
      "<KestrunAdmin>"
      // A complete settings document (it has a location list), so that the indexer
      // thread applies it: one it refused would restore the snapshot, and the GetSettings
      // answer would depend on which thread came first.
      "<SetSettings><Tag>6</Tag><IndexSettings><ArchivePath>/new/place</ArchivePath>"
      "<IndexedLocations/></IndexSettings></SetSettings>"
      "<GetSettings><Tag>7</Tag></GetSettings>"
      "<ResetPathsHavingPrivilegeError><Tag>8</Tag></ResetPathsHavingPrivilegeError>"
      "</KestrunAdmin>");
  // The indexer thread's answer to SetSettings may come first.
  XMLTree reply =
      client.ReceiveFirst([](mxml_node_t* document) { return HasResultTagged(document, 7); });
  mxml_node_t* result = ResultOf(reply);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(Flag(result, "Success"));
  // The new path is visible although the indexer thread may not have handled SetSettings yet: the
  // receiver has already put it in the snapshot.
  EXPECT_EQ(Text(X::GetElement(result, "IndexSettings"), "ArchivePath"), "/new/place");

  server.Sync();
  // Collects the elements in the order handled. GetSettings must be missing from them, and the two
  // posted commands must keep the order in which the client sent them.
  std::vector<std::string> posted;
  for (const HandledAction& action : server.Handled()) {
    EXPECT_EQ(action.kind, IndexerAction::kActionAdminCommand);
    EXPECT_EQ(action.priority, 0);
    EXPECT_EQ(action.receiver, receiver);
    posted.push_back(action.element);
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"SetSettings", "ResetPathsHavingPrivilegeError"}));
}

}  // namespace
