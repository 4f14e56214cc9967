// Query requests over real connections: which requests are answered and how, the login
// gate, and the index information with its login type and challenge.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "runtime/Base64.h"
#include "server/indexer/query/QueryTestSupport.h"

namespace query_test {
namespace {

// Every request that needs the index, with the element its reply is named by.
struct Served {
  // Name of the request element as sent; ExpectIndexRequestsAnswered compares it as a std::string,
  // by content and not by pointer.
  const char* request;
  // Expected for a refused request too: an error comes inside the reply's usual element, so this
  // name is checked before the gate's state matters.
  const char* reply;
};
// The order counts: tags are handed out by position, from 100 for "Search" to 108 for
// "GetQuerySuggestion", and the replies are expected in the same order.
const Served kIndexRequests[] = {
    {"Search", "FoundDocuments"},
    {"GetDocData", "DocumentsData"},
    {"GetDocExcerpt", "DocumentsExcerpt"},
    {"GetDocMultipleExcerpts", "DocumentsMultipleExcerpts"},
    {"GetDocSpotlightAttributes", "DocumentsSpotlightAttributes"},
    {"GetDocContent", "DocumentContent"},
    {"GetMultipleDocsContent", "MultipleDocumentsContent"},
    {"GetPartialWordSuggestions", "PartialWordSuggestions"},
    {"GetQuerySuggestion", "QuerySuggestion"},
};

// The requests that, past the gate, are served with their own reply rather than an error.
const std::set<std::string> kServedPastTheGate = {"GetDocData",
                                                  "GetDocExcerpt",
                                                  "GetDocMultipleExcerpts",
                                                  "GetDocSpotlightAttributes",
                                                  "GetMultipleDocsContent",
                                                  "GetPartialWordSuggestions",
                                                  "GetQuerySuggestion"};

// Sends every index request in one document (tags 100, 101, ...) and checks that each is
// answered, in order, with its reply element carrying error and text. Past the gate the
// document requests and the suggestions are served with their own reply, and a search is
// served: on the fixture's index, which lists no indexed location, it answers its own
// error 2 without a description; a content request without an "ID" gets its bare answer.
void ExpectIndexRequestsAnswered(QueryClient& client, int32_t error, const char* text) {
  mxml_node_t* document = X::AddElement(nullptr, Q::query);
  int32_t tag = 100;
  for (const Served& served : kIndexRequests) {
    // A bare "Search" element without a query gets no reply at all, and the receiving loop would
    // then pair each later reply with the wrong entry. SearchRequest supplies one that is
    // answered.
    X::AdoptElement(document, served.request == std::string(Q::search)
                                  ? SearchRequest(tag)
                                  : Element(served.request, tag));
    ++tag;
  }
  client.Send(document);
  // Starts over so that the second loop arrives at the same tag for each entry as the sending loop
  // did.
  tag = 100;
  for (const Served& served : kIndexRequests) {
    SCOPED_TRACE(served.request);
    Reply reply = ReceiveReply(client);
    EXPECT_EQ(reply.Name(), served.reply);
    // The increment happens even when the comparison fails, so one wrong reply does not put the
    // tags of the following ones out of step.
    EXPECT_EQ(Number(reply.element, Q::tag), tag++);
    // The expected error also tells the state of the gate: errorLoginRequired means it is closed,
    // and another value means the connection is past it.
    if (kServedPastTheGate.count(served.request) != 0 && error != Q::errorLoginRequired) {
      // No error, and for a request without any "ID" (or field) no document or suggestion
      // either.
      EXPECT_EQ(ChildNames(reply.element), std::vector<std::string>{"Tag"});
      continue;
    }
    if (served.request == std::string(Q::search) && error != Q::errorLoginRequired) {
      EXPECT_EQ(ChildNames(reply.element), (std::vector<std::string>{"Tag", "Error"}));
      // The search got through the gate and failed on its own check for indexed locations, which
      // tells this reply apart from a refusal.
      EXPECT_EQ(Number(reply.element, Q::error), Q::searchErrorNoLocation);
      continue;
    }
    // Past the gate a content request without an "ID" names no document: the bare answer.
    if (served.request == std::string(Q::getDocContent) && error != Q::errorLoginRequired) {
      EXPECT_EQ(ChildNames(reply.element), (std::vector<std::string>{"Tag", "Path", "Content"}));
      // The fallback "(none)" separates a "Path" that is there but empty from one that is missing.
      EXPECT_EQ(Text(reply.element, Q::contentPath, "(none)"), "");
      continue;
    }
    // With the gate closed all nine requests end up here, so a refusal has the same three children
    // whatever was asked.
    EXPECT_EQ(ChildNames(reply.element),
              (std::vector<std::string>{"Tag", "Error", "ErrorDescription"}));
    EXPECT_EQ(Number(reply.element, Q::error), error);
    EXPECT_EQ(Text(reply.element, Q::errorDescription), text);
  }
}

class QueryRequestsTest : public QueryServerTest {};

// Five requests travel in one document and only the last deserves an answer. As replies keep the
// order of their requests, a first reply with tag 5 shows that the four before it were passed over
// in silence.
TEST_F(QueryRequestsTest, NamesOutsideTheCatalogueAndEmptySearchesGetNothing) {
  StartServer();
  QueryClient client(mServer->Port());
  mxml_node_t* document = X::AddElement(nullptr, Q::query);
  X::AdoptElement(document, Element("search", 1));  // names are case-sensitive
  X::AdoptElement(document, Element("getindexinfo", 2));
  X::AdoptElement(document, Element("Unknown", 3));
  mxml_node_t* filtersOnly = Element(Q::search, 4);  // filters but no query
  X::AddElement(filtersOnly, "Filter");
  X::AdoptElement(document, filtersOnly);
  X::AdoptElement(document, Element(Q::getIndexInfo, 5));
  client.Send(document);

  Reply first = ReceiveReply(client);
  EXPECT_EQ(first.Name(), Q::indexInfo);
  EXPECT_EQ(Number(first.element, Q::tag), 5) << "an earlier request was answered";
  // Catches an answer that comes late, after the one with tag 5, which the check of the first
  // reply could not see.
  EXPECT_EQ(client.ReceiveWithin(1), nullptr);
}

// Asks without giving a tag, once with a request that needs the index and once with one that is
// served in front of the gate, as the two could fill in their tags differently.
TEST_F(QueryRequestsTest, ATagDefaultsToZero) {
  StartServer();
  QueryClient client(mServer->Port());
  EXPECT_EQ(Number(Ask(client, Element(Q::getDocData)).element, Q::tag), 0);
  EXPECT_EQ(Number(Ask(client, Element(Q::getIndexInfo)).element, Q::tag), 0);
}

// The three login types: what a connection that has not logged in gets, and what it gets
// once logged in.
TEST_F(QueryRequestsTest, TheGateServesOnlyLoggedInConnectionsWhereALoginIsNeeded) {
  struct Case {
    const char* what;
    // Changes the settings before the server of this case starts; each case gets a server of its
    // own.
    std::function<void(StarterSettings&)> fill;
    int32_t loginType;
    LoginFields login;  // a login that succeeds (unused for type 3); passwords, not answers
  };
  const Case cases[] = {
      {"no login", [](StarterSettings&) {}, Q::loginTypeNone, {}},
      {"anonymous",
       [](StarterSettings& settings) {
         StarterSettings::Source& source = IndexSource(settings);
         source.AnonymousLogin = true;
         source.AnonymousPasswordHashSHA3_512 = StoredHash("guest");
       },
       Q::loginTypeAnonymous,
       {"", "guest"}},
      {"users",
       [](StarterSettings& settings) {
         // The user and the source are tied by the UID: user 1 exists here, and the next line lets
         // that user into this index.
         settings.Users.push_back(MakeUser(1, "alice", "alice's secret"));
         IndexSource(settings).UserUIDs = {1};
         IndexSource(settings).AllowRemoteConnection = true;
       },
       Q::loginTypeUsers,
       {"alice", "alice's secret"}},
  };
  // A gated case goes through closed, open and closed again on a single connection, so the gate is
  // seen to follow the connection's login state and not just its first request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer(c.fill, c.loginType == Q::loginTypeUsers);
    QueryClient client(mServer->Port());
    const bool gated = c.loginType != Q::loginTypeNone;
    if (gated) {
      ExpectIndexRequestsAnswered(client, Q::errorLoginRequired, "login required");
    } else {
      // Without a login type the connection counts as past the gate from the start; passing an
      // error other than errorLoginRequired selects those expectations.
      ExpectIndexRequestsAnswered(client, Q::errorNotAvailable, "not available");
    }
    // Information and login are served whatever the gate says.
    EXPECT_EQ(Number(Ask(client, Element(Q::getIndexInfo)).element, Q::infoLoginType), c.loginType);
    // Sent before the real login on purpose, since a failed login logs the connection out. Getting
    // the login's own error shows that the request was handled and not stopped by the gate.
    EXPECT_EQ(Number(Login(client, {}).element, Q::error), Q::loginErrorNoCredentials);
    if (gated) {
      // The field passwordHash holds the plain password in this table; LoginWithPassword turns it
      // into the answer to a challenge, whereas Login sends the field as it stands.
      Reply login = LoginWithPassword(client, c.login.user, c.login.passwordHash);
      // The checks that follow mean nothing without a login, so the test ends here if it fails.
      ASSERT_EQ(Number(login.element, Q::error), Q::loginErrorNone);
      ExpectIndexRequestsAnswered(client, Q::errorNotAvailable, "not available");
      // A failed login afterwards logs the connection out again.
      Login(client, {c.login.user, "wrong"});
      ExpectIndexRequestsAnswered(client, Q::errorLoginRequired, "login required");
    }
    StopServer();
  }
}

// The expected values come in by two routes: the shared names through the settings of the source,
// and the storage flags, version and document count from the indexer itself, set or read before it
// starts serving.
TEST_F(QueryRequestsTest, IndexInfoDescribesTheIndexAndItsSource) {
  // Filled in by beforeStart through a reference. Zero is kept as the sign that nothing was read,
  // which the ASSERT_NE after the start relies on.
  uint32_t major = 0;
  uint32_t minor = 0;
  QueryIndexer::Options options;
  options.fillSettings = [](StarterSettings& settings) {
    StarterSettings::Source& source = IndexSource(settings);
    source.SharedRoot = "/Volumes/Shared";
    source.SharedVolumeName = "Shared";
    source.SharedVolumeURL = "smb://server.local/Shared";
  };
  options.beforeStart = [&](Indexer& indexer) {
    // The two storage flags get opposite values, so a reply that mixed them up would fail.
    indexer.mSettings.StoreContents = false;
    indexer.mSettings.StoreRawFiles = true;
    major = indexer.mIndexVersionMajor;
    minor = indexer.mIndexVersionMinor;
    // Three documents, one of them removed again: two are indexed.
    std::u16string text = u"some words";
    // Only the first field has text; the remaining pointers and lengths are zero-initialized. The
    // lengths count UTF-16 units, 10 for "some words", and text must live until the last
    // AddDocument call.
    const char16_t* texts[Kestrun::kFieldCount] = {text.data()};
    int32_t lengths[Kestrun::kFieldCount] = {int32_t(text.size())};
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(indexer.mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionNone,
                                                 10000, -1, nullptr, nullptr, 0));
    }
    // Takes out the middle one, so 3 added less 1 removed gives the 2 expected below; a count that
    // ignored removals would say 3.
    indexer.mEngine->RemoveDocument(ids[1]);
  };
  StartServer(std::move(options));
  ASSERT_NE(major, 0u) << "the open index has a version";

  QueryClient client(mServer->Port());
  Reply info = Ask(client, Element(Q::getIndexInfo, 77));
  ASSERT_EQ(info.Name(), Q::indexInfo);
  // Compares the whole list, so an additional, missing or misplaced child fails as well.
  EXPECT_EQ(ChildNames(info.element),
            (std::vector<std::string>{
                "Tag", "ID", "StoreContents", "StoreRawFiles", "NumberOfIndexedFiles",
                "IndexMajorVersion", "IndexMinorVersion", "PathType", "SharedRoot",
                "SharedVolumeName", "SharedVolumeURL", "LoginType", "ChallengeKey"}));
  EXPECT_EQ(Number(info.element, Q::tag), 77);
  EXPECT_EQ(Number(info.element, Q::infoID), kSourceID);
  // The fallback is the opposite of the expected value, so a missing child cannot pass for false.
  EXPECT_FALSE(Flag(info.element, Q::infoStoreContents, true));
  EXPECT_TRUE(Flag(info.element, Q::infoStoreRawFiles));
  EXPECT_EQ(Number(info.element, Q::infoNumberOfIndexedFiles), 2);
  EXPECT_EQ(Number(info.element, Q::infoIndexMajorVersion), int32_t(major));
  EXPECT_EQ(Number(info.element, Q::infoIndexMinorVersion), int32_t(minor));
  EXPECT_EQ(Text(info.element, Q::infoPathType), "posix");
  EXPECT_EQ(Text(info.element, Q::infoSharedRoot), "/Volumes/Shared");
  EXPECT_EQ(Text(info.element, Q::infoSharedVolumeName), "Shared");
  EXPECT_EQ(Text(info.element, Q::infoSharedVolumeURL), "smb://server.local/Shared");
  EXPECT_EQ(Number(info.element, Q::infoLoginType), Q::loginTypeNone);
  // The challenge is sent even though this index needs no login. It is 8 bytes once decoded, which
  // makes 12 characters of Base64 with its padding.
  EXPECT_EQ(KsBase64Decode(Text(info.element, Q::infoChallengeKey)).size(), 8u);
}

// Shows which setting decides the login type when several apply: users win over anonymous access,
// and an administrator calls for a login even where no source matches the index.
TEST_F(QueryRequestsTest, TheLoginTypeFollowsUsersAndSources) {
  using Fill = std::function<void(StarterSettings&)>;
  struct Case {
    const char* what;
    bool writeSettings;
    Fill fill;
    int32_t loginType;
    // Whether the reply has the shared children. They depend on a source matching this index, not
    // on the login type, as the last two cases show.
    bool sharedChildren;
  };
  // Changes the path of the only source used here, so that it no longer belongs to the index being
  // served.
  const Fill noSource = [](StarterSettings& settings) { settings.Sources[0].Path += ".elsewhere"; };
  const Case cases[] = {
      {"no settings file", false, {}, Q::loginTypeNone, false},
      {"a source without users", true, {}, Q::loginTypeNone, true},
      {"an anonymous source", true,
       [](StarterSettings& settings) { IndexSource(settings).AnonymousLogin = true; },
       Q::loginTypeAnonymous, true},
      {"users and anonymous", true,
       [](StarterSettings& settings) {
         settings.Users.push_back(MakeUser(1, "alice", "a"));
         // Both kinds of access are set on the same source, and the reply can name just one:
         // loginTypeUsers is expected.
         IndexSource(settings).UserUIDs = {1};
         IndexSource(settings).AnonymousLogin = true;
       },
       Q::loginTypeUsers, true},
      {"an administrator of other sources", true,
       [](StarterSettings& settings) { settings.Users.push_back(MakeUser(1, "boss", "b", true)); },
       Q::loginTypeUsers, true},
      {"no source for the index, a plain user", true,
       [noSource](StarterSettings& settings) {
         noSource(settings);
         settings.Users.push_back(MakeUser(1, "alice", "a"));
         // Goes through Sources[0] because the source now has another path. A plain user allowed
         // there has no bearing on this index, so no login is asked for.
         settings.Sources[0].UserUIDs = {1};
       },
       Q::loginTypeNone, false},
      {"no source for the index, an administrator", true,
       [noSource](StarterSettings& settings) {
         noSource(settings);
         // Administrator rights are not bound to a source, so this one user is enough to make the
         // type loginTypeUsers.
         settings.Users.push_back(MakeUser(1, "boss", "b", true));
       },
       Q::loginTypeUsers, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryIndexer::Options options;
    options.writeSettings = c.writeSettings;
    options.fillSettings = c.fill;
    StartServer(std::move(options));
    QueryClient client(mServer->Port());
    Reply info = Ask(client, Element(Q::getIndexInfo));
    EXPECT_EQ(Number(info.element, Q::infoLoginType), c.loginType);
    // None of the cases fills in the shared fields, so this tests that the children are present
    // and not what they contain.
    EXPECT_EQ(HasChild(info.element, Q::infoSharedRoot), c.sharedChildren);
    EXPECT_EQ(HasChild(info.element, Q::infoSharedVolumeURL), c.sharedChildren);
    StopServer();
  }
}

// The requests of the two connections are interleaved. If the server kept a single challenge for
// all, the last request on the first connection would return the second one's key.
TEST_F(QueryRequestsTest, AChallengeIsKeptByItsConnectionOnly) {
  StartServer();
  QueryClient first(mServer->Port());
  QueryClient second(mServer->Port());
  const std::string key = Challenge(first);
  EXPECT_FALSE(key.empty());
  // Asking again does not renew the challenge; no login has used it up in between.
  EXPECT_EQ(Challenge(first), key);
  const std::string other = Challenge(second);
  EXPECT_NE(other, key);
  EXPECT_EQ(Challenge(second), other);
  EXPECT_EQ(Challenge(first), key) << "the other connection changed this one's";
}

// Everything runs on one connection that stays open, with no restart, so the new settings must
// reach connections that already exist.
TEST_F(QueryRequestsTest, ASettingsChangeShowsAtTheNextIndexInfo) {
  StartServer();
  QueryClient client(mServer->Port());
  EXPECT_EQ(Number(Ask(client, Element(Q::getIndexInfo)).element, Q::infoLoginType),
            Q::loginTypeNone);
  // The starting point for the comparison: the gate is open, and the search fails only for want of
  // an indexed location.
  EXPECT_EQ(Number(Ask(client, SearchRequest(1)).element, Q::error), Q::searchErrorNoLocation);

  // Replaces the settings on disk while the server is running; user 1 is added and allowed on this
  // index, which turns the login type from none to users.
  RewriteSettings(mServer->IndexPath(), [](StarterSettings& settings) {
    settings.Users.push_back(MakeUser(1, "alice", "a"));
    IndexSource(settings).UserUIDs = {1};
  });
  // Comes before the second search on purpose: the test ties the change to the next index
  // information, and the search then checks that the gate has moved along with it.
  EXPECT_EQ(Number(Ask(client, Element(Q::getIndexInfo)).element, Q::infoLoginType),
            Q::loginTypeUsers);
  EXPECT_EQ(Number(Ask(client, SearchRequest(2)).element, Q::error), Q::errorLoginRequired)
      << "the gate still follows the old settings";
}

}  // namespace
}  // namespace query_test
