// Logins over real connections: the answers and flags for each kind of credential, the
// single use of a challenge, and the back-off after failures (with the server's clock
// under the test's control).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/indexer/query/QueryTestSupport.h"

namespace query_test {
namespace {

constexpr char kAlice[] = "alice's secret";
constexpr char kBob[] = "bob's secret";
constexpr char kBoss[] = "boss's secret";
constexpr char kCarol[] = "carol's secret";
constexpr char kGuest[] = "guest";

// alice and bob may use the index, carol may not; boss is an administrator (this machine
// only); anonymous users log in with the guest password.
void FillUsers(StarterSettings& settings) {
  settings.Users.push_back(MakeUser(1, "alice", kAlice));
  settings.Users.push_back(MakeUser(2, "bob", kBob));
  settings.Users.push_back(MakeUser(3, "boss", kBoss, true));
  settings.Users.push_back(MakeUser(4, "carol", kCarol));
  StarterSettings::Source& source = IndexSource(settings);
  source.UserUIDs = {1, 2};
  source.AllowRemoteConnection = true;
  source.AnonymousLogin = true;
  source.AnonymousPasswordHashSHA3_512 = StoredHash(kGuest);
}

class QueryLoginTest : public QueryServerTest {
 protected:
  void Start() { StartServer(FillUsers, true); }
};

TEST_F(QueryLoginTest, EachCredentialGetsItsAnswerAndFlags) {
  enum class Proof { Nothing, Right, Wrong, StoredHash };
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    Proof proof;
    bool askAdmin;
    int32_t error;
    bool logged;
    bool admin;
  };
  const Case cases[] = {
      {"nothing given", "", "", Proof::Nothing, false, Q::loginErrorNoCredentials, false, false},
      {"a wrong password", "alice", "guess", Proof::Wrong, false, Q::loginErrorBadCredentials,
       false, false},
      {"the stored hash instead of the answer", "alice", kAlice, Proof::StoredHash, false,
       Q::loginErrorBadCredentials, false, false},
      {"a user this index does not allow", "carol", kCarol, Proof::Right, false,
       Q::loginErrorNotAllowed, false, false},
      {"rights asked by a user without them", "alice", kAlice, Proof::Right, true,
       Q::loginErrorAdminRefused, false, false},
      {"a user of the index", "alice", kAlice, Proof::Right, false, Q::loginErrorNone, true, false},
      {"anonymous", "", kGuest, Proof::Right, false, Q::loginErrorNone, true, false},
      {"an administrator asking for rights", "boss", kBoss, Proof::Right, true, Q::loginErrorNone,
       true, true},
      // Rights open every index; without them an administrator is a user like the others.
      {"an administrator not listed for the index, without asking", "boss", kBoss, Proof::Right,
       false, Q::loginErrorNotAllowed, false, false},
  };
  Start();
  QueryClient client(mServer->Port());
  int32_t tag = 1;
  // One connection for all: each login replaces what the one before it set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string challenge = Challenge(client);
    std::string proof;
    switch (c.proof) {
      case Proof::Nothing:
        break;
      case Proof::Right:
        proof = AnswerFor(StoredHash(c.password), challenge);
        break;
      case Proof::Wrong:
        proof = AnswerFor(StoredHash(c.password), challenge);
        break;
      case Proof::StoredHash:
        proof = StoredHash(c.password);
        break;
    }
    Reply result = Login(client, {c.user, proof, c.askAdmin}, tag);
    std::vector<std::string> children{"Tag", "Logged", "Admin"};
    if (c.admin) {
      children.insert(children.end(), {"AdminMajorVersion", "AdminMinorVersion"});
    }
    children.push_back("Error");
    EXPECT_EQ(ChildNames(result.element), children);
    EXPECT_EQ(Number(result.element, Q::tag), tag++);
    EXPECT_EQ(Flag(result.element, Q::loginLogged, !c.logged), c.logged);
    EXPECT_EQ(Flag(result.element, Q::loginAdmin, !c.admin), c.admin);
    EXPECT_EQ(Number(result.element, Q::error), c.error);
    if (c.admin) {
      EXPECT_EQ(Number(result.element, Q::loginAdminMajorVersion), 1);
      EXPECT_EQ(Number(result.element, Q::loginAdminMinorVersion), 0);
    }
    EXPECT_EQ(ServerFlags(), std::make_pair(c.logged, c.admin));
  }
}

TEST_F(QueryLoginTest, AChallengeServesOneLoginOnly) {
  Start();
  QueryClient client(mServer->Port());
  const std::string challenge = Challenge(client);
  const std::string answer = AnswerFor(StoredHash(kAlice), challenge);
  EXPECT_EQ(Number(Login(client, {"alice", answer}).element, Q::error), Q::loginErrorNone);

  // The same answer again, as an eavesdropper would replay it.
  Reply replayed = Login(client, {"alice", answer});
  EXPECT_EQ(Number(replayed.element, Q::error), Q::loginErrorBadCredentials);
  EXPECT_FALSE(Flag(replayed.element, Q::loginLogged, true));
  EXPECT_EQ(ServerFlags(), std::make_pair(false, false)) << "the failed login logs out";
  EXPECT_EQ(Number(Ask(client, SearchRequest(1)).element, Q::error), Q::errorLoginRequired);

  // A failed login uses up its challenge too.
  const std::string second = Challenge(client);
  EXPECT_NE(second, challenge);
  Login(client, {"alice", AnswerFor(StoredHash("guess"), second)});
  EXPECT_EQ(
      Number(Login(client, {"alice", AnswerFor(StoredHash(kAlice), second)}).element, Q::error),
      Q::loginErrorBadCredentials);

  const std::string third = Challenge(client);
  EXPECT_EQ(
      Number(Login(client, {"alice", AnswerFor(StoredHash(kAlice), third)}).element, Q::error),
      Q::loginErrorNone);
}

TEST_F(QueryLoginTest, NoLoginWithoutAChallenge) {
  Start();
  struct Case {
    const char* what;
    std::string proof;
  };
  // Without a challenge the stored hash is what an unguarded check would compare with.
  const Case cases[] = {
      {"the stored hash", StoredHash(kAlice)},
      {"an answer over an empty challenge", AnswerFor(StoredHash(kAlice), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryClient client(mServer->Port());
    Reply result = Login(client, {"alice", c.proof});
    EXPECT_EQ(Number(result.element, Q::error), Q::loginErrorBadCredentials);
    EXPECT_FALSE(Flag(result.element, Q::loginLogged, true));
  }
}

TEST_F(QueryLoginTest, FailedLoginsAreSlowedPerHostAndUser) {
  mControlClock = true;
  Start();
  QueryClient client(mServer->Port());
  struct Step {
    int64_t advance;  // seconds the server's clock moves first
    const char* user;
    const char* password;  // null: no credentials at all
    int32_t error;
  };
  std::vector<Step> steps;
  // Empty probes try nothing and cost nothing.
  for (int i = 0; i < 12; ++i) steps.push_back({0, "", nullptr, Q::loginErrorNoCredentials});
  for (int i = 0; i < 10; ++i) steps.push_back({0, "alice", "guess", Q::loginErrorBadCredentials});
  steps.push_back({0, "alice", kAlice, Q::loginErrorDelayed});  // not even checked
  steps.push_back({0, "bob", kBob, Q::loginErrorNone});         // another user is not slowed
  steps.push_back({14, "alice", kAlice, Q::loginErrorDelayed});
  steps.push_back({1, "alice", kAlice, Q::loginErrorNone});             // the delay is over
  steps.push_back({0, "alice", "guess", Q::loginErrorBadCredentials});  // counting starts anew
  steps.push_back({0, "alice", kAlice, Q::loginErrorNone});
  // Anonymous guesses count like named ones.
  for (int i = 0; i < 10; ++i) steps.push_back({0, "", "guess", Q::loginErrorBadCredentials});
  steps.push_back({0, "", kGuest, Q::loginErrorDelayed});
  steps.push_back({15, "", kGuest, Q::loginErrorNone});

  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    mNow += step.advance;
    Reply result = step.password == nullptr ? (Challenge(client), Login(client, {}))
                                            : LoginWithPassword(client, step.user, step.password);
    EXPECT_EQ(Number(result.element, Q::error), step.error);
    EXPECT_EQ(Flag(result.element, Q::loginLogged, step.error != 0), step.error == 0);
  }
  mServer->Sync();
  EXPECT_NE(mServer->LogText().find("failed login for user=\"alice\" from host 127.0.0.1\n"),
            std::string::npos);
}

TEST_F(QueryLoginTest, LoggedUserNamesAreCutAndEscaped) {
  Start();
  QueryClient client(mServer->Port());
  const std::string name = "evil\n### forged line \"quoted\"" + std::string(1000, 'x');
  EXPECT_EQ(Number(LoginWithPassword(client, name, "guess").element, Q::error),
            Q::loginErrorBadCredentials);
  mServer->Sync();
  const std::string log = mServer->LogText();
  const size_t line =
      log.find("failed login for user=\"evil\\x0A### forged line \\x22quoted\\x22x");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string rest = log.substr(line, log.find('\n', line) - line);
  EXPECT_LT(rest.size(), 400u) << "the whole name was logged";
}

}  // namespace
}  // namespace query_test
