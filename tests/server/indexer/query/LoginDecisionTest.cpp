// The login decision of a query connection, from the settings' answer to the connection's
// flags and error code. Driven directly so that remote connections (which a loopback test
// cannot make) are covered too.
#include <gtest/gtest.h>

#include <string>

#include "foundation/StarterSettings.h"
#include "indexer/query/QueryRequests.h"
#include "net/CSSLConnection.h"

namespace {

namespace Q = KestrunQueryProtocol;

// The same constant is the source's path in MakeSettings and the index path handed to the
// decision, so the source's user list and anonymous password are the ones that count in the table.
constexpr char kIndexPath[] = "/Users/Shared/Search/Docs.kestrun";
constexpr char kChallenge[] = "q8Zt1mP0aXc=";
constexpr char kIndexerKey[] = "indexer-local-key";

// Stored hashes are opaque texts to the check; readable ones keep the table short.
constexpr char kAliceHash[] = "stored-hash-alice";
constexpr char kBossHash[] = "stored-hash-boss";
constexpr char kRemoteBossHash[] = "stored-hash-remote-boss";
constexpr char kCarolHash[] = "stored-hash-carol";
constexpr char kAnonymousHash[] = "stored-hash-anonymous";

// Gives what a client that knows the stored hash would answer: the SHA3-512 hash of the stored
// text followed directly by the challenge. AnswerFor("guess") is therefore well formed but wrong,
// and a second argument gives an answer that is right for another connection's challenge only.
std::string AnswerFor(const std::string& stored, const std::string& challenge = kChallenge) {
  std::string out;
  CSSLConnection::CryptographicHashSHA3_512(stored + challenge, true, out);
  return out;
}

// The two flags are neighbours of the same type, so swapped arguments would still compile: admin
// comes first, remoteAdmin second.
StarterSettings::User MakeUser(int32_t uid, const char* name, const char* hash, bool admin,
                               bool remoteAdmin) {
  StarterSettings::User user;
  user.UID = uid;
  user.Name = name;
  user.PasswordHashSHA3_512 = hash;
  user.Admin = admin;
  user.RemoteAdmin = remoteAdmin;
  return user;
}

// Returns a new object on each call, so a test may change its copy, as the last test does when it
// clears Sources. The users cover four situations: a plain user who is listed, an administrator
// for this machine, an administrator with remote rights, and a plain user who is not listed.
StarterSettings MakeSettings() {
  StarterSettings settings;
  settings.Users = {
      MakeUser(1, "alice", kAliceHash, false, false),
      MakeUser(2, "boss", kBossHash, true, false),
      MakeUser(3, "remoteboss", kRemoteBossHash, true, true),
      MakeUser(4, "carol", kCarolHash, false, false),
  };
  StarterSettings::Source source;
  source.ID = 11;
  source.Path = kIndexPath;
  // Only alice and boss are listed. Leaving out remoteboss as well as carol lets the table show
  // that he enters with administrator rights but is refused when he comes as a plain user.
  source.UserUIDs = {1, 2};
  // No row turns this off, so the remote rows differ from the local ones only by the user, the key
  // and the rights asked for.
  source.AllowRemoteConnection = true;
  source.AnonymousLogin = true;
  source.AnonymousPasswordHashSHA3_512 = kAnonymousHash;
  settings.Sources.push_back(source);
  return settings;
}

// The rows are positional, with four neighbouring bools: local is input, the other three are
// expected. verified and logged are separate results: carol gives the right answer, so she is
// verified, but she is not on the index's list, so she is not logged in and gets
// loginErrorNotAllowed.
struct Case {
  const char* what;
  QueryLoginRequest request;
  std::string challenge;
  bool local;
  bool verified;
  bool logged;
  bool admin;
  int32_t error;
};

// The inner braces of a row hold the user name, the answer to the challenge, the indexer's local
// key and whether administrator rights are asked for, in that order. A refused wish for rights
// refuses the whole login: boss from afar gets nothing when he asks, and a plain login when he
// does not.
TEST(LoginDecisionTest, Table) {
  const Case cases[] = {
      {"nothing given",
       {"", "", "", false},
       kChallenge,
       true,
       false,
       false,
       false,
       Q::loginErrorNoCredentials},
      {"wrong answer",
       {"alice", AnswerFor("guess"), "", false},
       kChallenge,
       true,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"unknown user",
       {"mallory", AnswerFor(kAliceHash), "", false},
       kChallenge,
       true,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"a user allowed here",
       {"alice", AnswerFor(kAliceHash), "", false},
       kChallenge,
       false,
       true,
       true,
       false,
       Q::loginErrorNone},
      {"no administrator rights to give",
       {"alice", AnswerFor(kAliceHash), "", true},
       kChallenge,
       true,
       true,
       false,
       false,
       Q::loginErrorAdminRefused},
      {"an administrator from afar without remote rights",
       {"boss", AnswerFor(kBossHash), "", true},
       kChallenge,
       false,
       true,
       false,
       false,
       Q::loginErrorAdminRefused},
      {"the same without asking for rights",
       {"boss", AnswerFor(kBossHash), "", false},
       kChallenge,
       false,
       true,
       true,
       false,
       Q::loginErrorNone},
      {"an administrator on this machine",
       {"boss", AnswerFor(kBossHash), "", true},
       kChallenge,
       true,
       true,
       true,
       true,
       Q::loginErrorNone},
      {"an administrator with remote rights",
       {"remoteboss", AnswerFor(kRemoteBossHash), "", true},
       kChallenge,
       false,
       true,
       true,
       true,
       Q::loginErrorNone},
      {"that administrator as a plain user of an index not his",
       {"remoteboss", AnswerFor(kRemoteBossHash), "", false},
       kChallenge,
       false,
       true,
       false,
       false,
       Q::loginErrorNotAllowed},
      {"a user not allowed here",
       {"carol", AnswerFor(kCarolHash), "", false},
       kChallenge,
       true,
       true,
       false,
       false,
       Q::loginErrorNotAllowed},
      {"the stored hash instead of the answer",
       {"alice", kAliceHash, "", false},
       kChallenge,
       true,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"no challenge handed out: the stored hash would pass",
       {"alice", kAliceHash, "", false},
       "",
       true,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"no challenge handed out, right answer to another",
       {"alice", AnswerFor(kAliceHash), "", false},
       "",
       true,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"an answer to another connection's challenge",
       {"alice", AnswerFor(kAliceHash, "b3RoZXIgb25l"), "", false},
       kChallenge,
       true,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"anonymous with the index's password",
       {"", AnswerFor(kAnonymousHash), "", false},
       kChallenge,
       false,
       true,
       true,
       false,
       Q::loginErrorNone},
      {"anonymous with a wrong password",
       {"", AnswerFor("guess"), "", false},
       kChallenge,
       false,
       false,
       false,
       false,
       Q::loginErrorBadCredentials},
      {"the local key on this machine",
       {"", "", kIndexerKey, false},
       kChallenge,
       true,
       true,
       true,
       false,
       Q::loginErrorNone},
      {"the local key asking for rights",
       {"", "", kIndexerKey, true},
       kChallenge,
       true,
       true,
       true,
       true,
       Q::loginErrorNone},
      {"the local key from afar",
       {"", "", kIndexerKey, true},
       kChallenge,
       false,
       false,
       false,
       false,
       Q::loginErrorNoCredentials},
      {"a wrong local key",
       {"", "", "not-the-key", true},
       kChallenge,
       true,
       false,
       false,
       false,
       Q::loginErrorNoCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so no row depends on what an earlier one did with its settings.
    StarterSettings settings = MakeSettings();
    const QueryLoginOutcome outcome =
        KsDecideQueryLogin(settings, c.request, c.challenge, kIndexerKey, kIndexPath, c.local);
    EXPECT_EQ(outcome.verified, c.verified);
    EXPECT_EQ(outcome.logged, c.logged);
    EXPECT_EQ(outcome.admin, c.admin);
    EXPECT_EQ(outcome.error, c.error);
    // Holds for each row whatever its expected values say: admin implies logged. It would also
    // catch a new row whose expectations break that rule.
    EXPECT_TRUE(outcome.logged || !outcome.admin) << "rights without a login";
  }
}

// Without a source there is no user list to be on, so alice is refused although her answer is
// right. boss passes because he asks for administrator rights and the connection is local, the
// last argument being true.
TEST(LoginDecisionTest, AnIndexWithoutASourceAdmitsAdministratorsOnly) {
  StarterSettings settings = MakeSettings();
  settings.Sources.clear();
  const QueryLoginOutcome user =
      KsDecideQueryLogin(settings, {"alice", AnswerFor(kAliceHash), "", false}, kChallenge,
                         kIndexerKey, kIndexPath, true);
  EXPECT_EQ(user.error, Q::loginErrorNotAllowed);
  const QueryLoginOutcome boss =
      KsDecideQueryLogin(settings, {"boss", AnswerFor(kBossHash), "", true}, kChallenge,
                         kIndexerKey, kIndexPath, true);
  EXPECT_EQ(boss.error, Q::loginErrorNone);
  EXPECT_TRUE(boss.admin);
}

}  // namespace
