/*
 * Pins the rules by which a reply from the engine finds the object that waits for it. A record
 * joins a listener, a handle and a tag; Deliver passes the first record that matches handle and
 * tag to a callback, then drops that record, and returns whether there was one. The fixture wraps
 * this for collections and servers, and its listeners log into one shared vector, so a test can
 * compare who was called, in which order and with what.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/ListenerRegistry.h"

namespace {

// Opaque handles as the engine gives them, numbered; never dereferenced.
char sHandles[16];
// Handle n is the address of sHandles[n], so n must stay within 0 to 15, and Number gets it back
// by subtracting the start of the array.
KSCollectionRef Collection(int n) { return reinterpret_cast<KSCollectionRef>(&sHandles[n]); }
KSServerSettingsRef Server(int n) { return reinterpret_cast<KSServerSettingsRef>(&sHandles[n]); }
int Number(const void* handle) { return int(static_cast<const char*>(handle) - sHandles); }

struct Call {
  std::string listener;
  int handle;
  KSCommandTag tag;
  bool ok;
  bool operator==(const Call&) const = default;
};

// One object serves both registries. Each call is logged before onCall runs, so a hook that throws
// still leaves its entry in the log.
class Listener : public QObject, public CollectionResultListener, public ServerResultListener {
 public:
  Listener(std::string name, std::vector<Call>& calls) : mName(std::move(name)), mCalls(calls) {}
  void ListenCollection(KSCollectionRef collection, KSCommandTag tag, bool ok) override {
    mCalls.push_back({mName, Number(collection), tag, ok});
    if (onCall) onCall();
  }
  void ListenServer(KSServerSettingsRef server, KSCommandTag tag) override {
    // A server reply carries no result, so true is logged to fill the field.
    mCalls.push_back({mName, Number(server), tag, true});
    if (onCall) onCall();
  }
  std::function<void()> onCall;

 private:
  std::string mName;
  std::vector<Call>& mCalls;
};

class ListenerRegistryTest : public ::testing::Test {
 protected:
  // The ok flag only travels to the listener; the record is chosen by handle and tag alone.
  bool DeliverCollection(int handle, KSCommandTag tag, bool ok = true) {
    return collections.Deliver(Collection(handle), tag, [&](CollectionResultListener& listener) {
      listener.ListenCollection(Collection(handle), tag, ok);
    });
  }
  bool DeliverServer(int handle, KSCommandTag tag) {
    return servers.Deliver(Server(handle), tag, [&](ServerResultListener& listener) {
      listener.ListenServer(Server(handle), tag);
    });
  }

  std::vector<Call> calls;
  CollectionListenerRegistry collections;
  ServerListenerRegistry servers;
};

// Each delivery uses up one record, so two records answer two replies and the third finds nothing.
TEST_F(ListenerRegistryTest, SamePairGoesToTheFirstRegisteredThenTheNext) {
  Listener a("a", calls), b("b", calls);
  collections.Add(&a, Collection(1), 5);
  collections.Add(&b, Collection(1), 5);
  EXPECT_TRUE(DeliverCollection(1, 5, false));
  EXPECT_TRUE(DeliverCollection(1, 5, true));
  EXPECT_FALSE(DeliverCollection(1, 5));
  EXPECT_EQ(calls, (std::vector<Call>{{"a", 1, 5, false}, {"b", 1, 5, true}}));
}

TEST_F(ListenerRegistryTest, UnmatchedReplyIsDroppedAndNotKeptForLaterRecords) {
  Listener a("a", calls);
  collections.Add(&a, Collection(1), 6);
  // Each of these replies shares just one half with the record (1, 6): first the handle, then the
  // tag.
  EXPECT_FALSE(DeliverCollection(1, 5));
  EXPECT_FALSE(DeliverCollection(2, 6));
  collections.Add(&a, Collection(1), 5);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(collections.Count(), 2u);
}

TEST_F(ListenerRegistryTest, RemovingAListenerTakesAllItsRecordsAndKeepsTheOrderOfOthers) {
  Listener a("a", calls), b("b", calls), c("c", calls);
  collections.Add(&a, Collection(1), 1);
  collections.Add(&b, Collection(1), 1);
  collections.Add(&a, Collection(2), 2);
  collections.Add(&c, Collection(1), 1);
  collections.Add(&a, Collection(3), 3);
  collections.Remove(&a);
  collections.Remove(&a);  // nothing left: nothing happens
  EXPECT_EQ(collections.Count(), 2u);
  EXPECT_FALSE(DeliverCollection(2, 2));
  EXPECT_TRUE(DeliverCollection(1, 1));
  EXPECT_TRUE(DeliverCollection(1, 1));
  EXPECT_EQ(calls, (std::vector<Call>{{"b", 1, 1, true}, {"c", 1, 1, true}}));
}

// Both handles number 9 are the same address with the same tag, so only the kind of registry keeps
// the records apart.
TEST_F(ListenerRegistryTest, CollectionAndServerRecordsNeverMatchEachOther) {
  Listener a("a", calls);
  collections.Add(&a, Collection(9), 4);
  EXPECT_FALSE(DeliverServer(9, 4));
  servers.Add(&a, Server(9), 4);
  EXPECT_TRUE(DeliverServer(9, 4));
  EXPECT_TRUE(DeliverCollection(9, 4));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ListenerRegistryTest, RecordAddedDuringTheCallWaitsForTheNextReply) {
  Listener a("a", calls), b("b", calls);
  collections.Add(&a, Collection(1), 1);
  collections.Add(&b, Collection(1), 1);
  int again = 0;
  // The records go from a, b to a, b, a with the new one, then to a, a without b. When the
  // delivered record goes, one is left for the second reply.
  a.onCall = [&] {
    // Before the delivered record goes: a new record for the same pair, and one less of b.
    if (again++ == 0) collections.Add(&a, Collection(1), 1);
    collections.Remove(&b);
  };
  EXPECT_TRUE(DeliverCollection(1, 1));
  EXPECT_EQ(collections.Count(), 1u);
  EXPECT_TRUE(DeliverCollection(1, 1));
  EXPECT_EQ(calls, (std::vector<Call>{{"a", 1, 1, true}, {"a", 1, 1, true}}));
}

TEST_F(ListenerRegistryTest, DestroyedListenerIsNeverCalled) {
  auto gone = std::make_unique<Listener>("gone", calls);
  Listener kept("kept", calls);
  collections.Add(gone.get(), Collection(1), 1);
  servers.Add(gone.get(), Server(1), 1);
  collections.Add(&kept, Collection(1), 1);
  // The record of the destroyed listener stood first for this pair, so the next reply must pass on
  // to the one behind it.
  gone.reset();
  EXPECT_TRUE(DeliverCollection(1, 1));
  EXPECT_FALSE(DeliverServer(1, 1));
  EXPECT_EQ(calls, (std::vector<Call>{{"kept", 1, 1, true}}));
  EXPECT_EQ(collections.Count(), 0u);
}

TEST_F(ListenerRegistryTest, ListenerThatThrowsKeepsItsRecord) {
  Listener a("a", calls);
  collections.Add(&a, Collection(1), 1);
  a.onCall = [] { throw std::runtime_error("listener failed"); };
  // The exception passes through Deliver to the caller before the record is dropped, so the same
  // reply can be delivered again below.
  EXPECT_THROW(DeliverCollection(1, 1), std::runtime_error);
  a.onCall = nullptr;
  EXPECT_TRUE(DeliverCollection(1, 1));
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
