// Administrator logins against a daemon on a loopback port: the back-off after failures
// (with the daemon's clock under the test's control), the one-administrator rule, the
// single use of a challenge, password changes and the public information.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "runtime/CLogFile.h"
#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;

// Drives a daemon inside the test's own process through client connections and judges it by the
// error numbers in its replies, its back-off records and the settings and log files in its home
// folder. A test calls StartDaemon first, because Client needs the port and Record the Starter
// that it creates. The daemon's clock is mNow, which stands still unless a test adds to it, so a
// login delay once begun does not run out while a test does other work.
class StarterLoginsTest : public ::testing::Test {
 protected:
  // Empty settings leave the settings file as it is, so a test can put its own file there
  // beforehand and have the daemon start over it.
  void StartDaemon(const std::string& settings = {}) {
    if (!settings.empty()) mHome.WriteSettings(settings);
    mDaemon = std::make_unique<InProcessDaemon>();
    // The clock is set before Start, so that no login is ever timed by another clock; mixing two
    // would make the delays meaningless.
    mDaemon->GetStarter().SetClock([this] { return mNow.load(); });
    mDaemon->Start();
  }
  // Stops the daemon while the home folder and the clock it uses still exist. A test may have
  // reset the pointer already, which does no harm.
  void TearDown() override { mDaemon.reset(); }

  // Each call opens a connection of its own, which matters where the daemon ties a challenge or
  // the administrator login to one connection.
  std::unique_ptr<AdminClient> Client() {
    auto client = std::make_unique<AdminClient>();
    client->Open(mDaemon->Port());
    return client;
  }

  // Looks for an exact match of host and user under the Starter's mutex and copies the record, so
  // the caller can read it after the lock is gone. The result points to mRecordCopy, which the
  // next successful lookup overwrites; null means that there is no such record.
  const Starter::LoginAttempt* Record(const std::string& host, const std::string& user) {
    Starter& starter = mDaemon->GetStarter();
    StMutexLocker locker(&starter.GetMutex());
    for (const Starter::LoginAttempt& record : starter.GetLoginAttempts()) {
      if (record.host == host && record.user == user) {
        mRecordCopy = record;
        return &mRecordCopy;
      }
    }
    return nullptr;
  }

  StarterHome mHome;
  // Seconds, with an arbitrary start. Atomic, because the daemon may read the clock on another
  // thread while the test moves it.
  std::atomic<int64_t> mNow{1000000};
  // Declared after mHome and mNow, so that it is destroyed before them even without TearDown.
  std::unique_ptr<InProcessDaemon> mDaemon;
  Starter::LoginAttempt mRecordCopy;
};

TEST_F(StarterLoginsTest, FailuresDelayThatHostAndUserOnly) {
  StartDaemon();
  auto client = Client();
  struct Step {
    int64_t advance;  // seconds the clock moves before the attempt
    bool rightPassword;
    int32_t error;  // the answer
    int32_t delay;  // the record's delay afterwards
  };
  // With the clock starting at 1000000, the tenth failure blocks until 1000015. The try at 1000014
  // is refused with 3010 and neither counts nor extends the delay, so the one at 1000015 is
  // checked. That eleventh failure blocks until 1000030, the twelfth until 1000060 and the
  // thirteenth until 1000120, when the right password gets in. The failure after that is a first
  // one again, without delay.
  const Step steps[] = {
      {0, false, 3001, 0},   {0, false, 3001, 0},  {0, false, 3001, 0},
      {0, false, 3001, 0},   {0, false, 3001, 0},  {0, false, 3001, 0},
      {0, false, 3001, 0},   {0, false, 3001, 0},  {0, false, 3001, 0},  // nine failures: no delay
      {0, false, 3001, 15},                                              // the tenth
      {0, true, 3010, 15},    // during the delay even the right password is not checked
      {14, false, 3010, 15},  // nor counted
      {1, false, 3001, 15},   // the eleventh, once the delay is over
      {15, false, 3001, 30},  // the twelfth
      {29, true, 3010, 30},  {1, false, 3001, 60},  // the thirteenth
      {60, true, 0, 0},                             // a success clears the counters
      {0, false, 3001, 0},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    mNow += step.advance;
    const LoginOutcome outcome =
        client->Login("admin", step.rightPassword ? kPassword : "wrong password");
    EXPECT_EQ(outcome.error, step.error);
    EXPECT_EQ(outcome.logged, step.error == 0);
    // The record has to exist after the successful login as well: success sets its delay to 0 but
    // does not remove it.
    const Starter::LoginAttempt* record = Record("127.0.0.1", "admin");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->delay, step.delay);
  }
}

TEST_F(StarterLoginsTest, AnotherHostOrUserIsNotDelayed) {
  StartDaemon();
  auto client = Client();
  // Ten failures at a standing clock start the delay, so the right password is refused with 3010
  // from here to the end of the test.
  for (int i = 0; i < 10; ++i) client->Login("admin", "wrong password");
  EXPECT_EQ(client->Login("admin", kPassword).error, 3010);

  // The same user and password from another address: the delay belongs to the pair of host and
  // user, so this login is checked and succeeds.
  OtherHostClient other(mDaemon->Port());
  const LoginOutcome fromOther = other.Login("admin", kPassword);
  EXPECT_EQ(fromOther.error, 0);
  EXPECT_TRUE(fromOther.logged);
  // The same host with another user gets 3001, the answer to a checked and wrong password, not the
  // 3010 of a delay.
  EXPECT_EQ(client->Login("someone else", "x").error, 3001);
  EXPECT_EQ(client->Login("admin", kPassword).error, 3010)
      << "the success elsewhere clears nothing here";
}

TEST_F(StarterLoginsTest, AnonymousGuessesCountButTheEmptyProbeDoesNot) {
  StartDaemon();
  auto client = Client();
  // Twenty is twice the number of failures that starts a delay, so a probe that counted would turn
  // from 3000 into 3010 within this loop.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client->LoginWithAnswer("", "").error, 3000);
  EXPECT_EQ(Record("127.0.0.1", "")->failures, 0);
  // The tenth guess still gets 3001, since a delay holds only for the attempts after the failure
  // that sets it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(client->Login("", "guess").error, 3001);
  EXPECT_EQ(client->Login("", "guess").error, 3010);
}

TEST_F(StarterLoginsTest, BackOffRecordsStayBoundedAndKeepRunningDelays) {
  StartDaemon();
  auto client = Client();
  for (int i = 0; i < 10; ++i) client->Login("target", "wrong");
  ASSERT_EQ(Record("127.0.0.1", "target")->delay, 15);
  // Ten more names than there may be records, each with a single failure and therefore no delay.
  // Room has to be made by dropping some of these, not the target, whose 15 seconds are still
  // running.
  for (size_t i = 0; i < Starter::kMaxLoginAttempts + 10; ++i) {
    client->Login("flood " + std::to_string(i), "wrong");
  }
  {
    Starter& starter = mDaemon->GetStarter();
    // The block ends the lock before the next login and before Record takes the same mutex.
    StMutexLocker locker(&starter.GetMutex());
    EXPECT_LE(starter.GetLoginAttempts().size(), Starter::kMaxLoginAttempts);
  }
  EXPECT_EQ(client->Login("target", "wrong").error, 3010) << "the delayed record was dropped";
  EXPECT_EQ(Record("127.0.0.1", "flood 0"), nullptr) << "the oldest idle record stays";
}

TEST_F(StarterLoginsTest, AHugeUserNameIsKeptOnlyAsABoundedPrefix) {
  StartDaemon();
  auto client = Client();
  const std::string name(100000, 'n');
  EXPECT_EQ(client->Login(name, "wrong").error, 3001);
  // The lookup uses the cut name, because the record is kept under that prefix and not under the
  // full 100000 characters.
  const Starter::LoginAttempt* record =
      Record("127.0.0.1", name.substr(0, Starter::kMaxRecordedUserName));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->failures, 1);
  // The whole log is measured: with the full name in it, it could not be smaller than 100000
  // bytes.
  EXPECT_LT(ReadText(mHome.LogPath()).size(), 4096u) << "the log line keeps the prefix only";
}

TEST_F(StarterLoginsTest, FailedLoginsAreLoggedWithTheUserNameEscaped) {
  StartDaemon();
  auto client = Client();
  // Unescaped, the line break in this name would put a second, forged line about admin into the
  // log. The expected text holds \x0A and \x22 as written-out characters and ends with the real
  // line break, so everything stays on one line.
  client->Login("evil\nfailed login for user=\"admin\"", "wrong");
  const std::string log = ReadText(mHome.LogPath());
  EXPECT_NE(log.find("failed login for user=\"evil\\x0Afailed login for user=\\x22admin\\x22\" "
                     "from host 127.0.0.1\n"),
            std::string::npos)
      << log;
}

// Guesses under ever new names escape the back-off's delay; their log lines are limited
// like every line a peer causes before it logs in, the rest counted in one line.
TEST_F(StarterLoginsTest, FailedLoginsUnderManyNamesCostTheLogABoundedAmount) {
  StartDaemon();
  auto client = Client();
  // Three times what the log takes from such peers in a minute, so lines have to be left out. Each
  // name fails once, so no attempt is delayed and all get 3001.
  const int attempts = CLogFile::kPeerLinesPerMinute * 3;
  for (int i = 0; i < attempts; ++i) {
    EXPECT_EQ(client->Login("guess" + std::to_string(i), "wrong").error, 3001);
  }
  client.reset();
  mDaemon.reset();  // closing the log writes the count of what was left out
  const std::string log = ReadText(mHome.LogPath());
  size_t lines = 0;
  for (size_t at = log.find("failed login for user="); at != std::string::npos;
       at = log.find("failed login for user=", at + 1)) {
    ++lines;
  }
  // Without this check an empty log would satisfy the upper bound below.
  EXPECT_GT(lines, 0u) << log;
  EXPECT_LE(lines, size_t(CLogFile::kPeerLinesPerMinute)) << log;
  EXPECT_NE(log.find("more lines from unauthenticated peers were left out"), std::string::npos)
      << log;
}

TEST_F(StarterLoginsTest, AdministratorLoginNeedsTheSHA3FlagAndIsHeldByOneConnection) {
  StartDaemon();
  auto first = Client();
  // The last two arguments ask for an administrator login and deny the SHA3 support; the right
  // password does not help then.
  const LoginOutcome noFlag = first->Login("admin", kPassword, true, false);
  EXPECT_EQ(noFlag.error, 3002);
  EXPECT_FALSE(noFlag.logged);

  const LoginOutcome admin = first->Login("admin", kPassword, true);
  EXPECT_EQ(admin.error, 0);
  EXPECT_TRUE(admin.logged);
  EXPECT_TRUE(admin.admin);

  // The connection that holds the login counts itself.
  const LoginOutcome again = first->Login("admin", kPassword, true);
  EXPECT_EQ(again.error, 3003);
  EXPECT_FALSE(again.logged);
  // The refused attempt before also ended the login this connection held, so the same request now
  // succeeds and first holds the administrator login again.
  ASSERT_TRUE(first->Login("admin", kPassword, true).admin);

  auto second = Client();
  const LoginOutcome refused = second->Login("admin", kPassword, true);
  EXPECT_EQ(refused.error, 3003);
  EXPECT_FALSE(refused.logged);
  EXPECT_TRUE(second->Login("admin", kPassword, false).logged) << "a plain login is fine";

  // The fifth argument forces the login: second takes it over although first still holds it.
  const LoginOutcome forced = second->Login("admin", kPassword, true, true, true);
  EXPECT_EQ(forced.error, 0);
  EXPECT_TRUE(forced.admin);
  // The displaced connection was closed: its next exchange fails.
  bool closed = false;
  // Only an exception of the class NetC counts as closed. A reply leaves the flag false, and so
  // does a failure of another class.
  try {
    first->Exchange(X::AddElement(nullptr, P::getPublicInfos));
  } catch (const HierarchicalException& failure) {
    closed = failure.First().classCode == KsClassCode("NetC");
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(second->Login("admin", kPassword, true).error == 3003) << "still held by second";
}

TEST_F(StarterLoginsTest, AChallengeProvesOneLoginOnly) {
  StartDaemon();
  auto client = Client();
  // No challenge handed out: nothing can be proved, not even with the stored hash.
  EXPECT_EQ(client->LoginWithAnswer("admin", StoredHash(kPassword)).error, 3001);
  // An answer computed over an empty challenge must not pass for a connection that has not been
  // given one.
  EXPECT_EQ(client->LoginWithAnswer("admin", Answer(kPassword, "")).error, 3001);

  const std::string challenge = client->GetChallenge();
  EXPECT_EQ(client->LoginWithAnswer("admin", Answer(kPassword, challenge)).error, 0);
  EXPECT_EQ(client->LoginWithAnswer("admin", Answer(kPassword, challenge)).error, 3001)
      << "a used challenge was accepted again";

  // A new challenge replaces the previous one.
  const std::string older = client->GetChallenge();
  const std::string newer = client->GetChallenge();
  EXPECT_NE(older, newer);
  EXPECT_EQ(client->LoginWithAnswer("admin", Answer(kPassword, older)).error, 3001);
  // The stored hash itself is no answer to a challenge either.
  client->GetChallenge();
  EXPECT_EQ(client->LoginWithAnswer("admin", StoredHash(kPassword)).error, 3001);
}

TEST_F(StarterLoginsTest, PublicInformationTellsHowToLogIn) {
  StartDaemon("<Name>Test Server</Name><AllowPasswordChange>true</AllowPasswordChange>");
  auto client = Client();
  XMLTree infos = client->Exchange(X::AddElement(nullptr, P::getPublicInfos));
  EXPECT_EQ(Text(infos.get(), P::infoName), "Test Server");
  EXPECT_EQ(Text(infos.get(), P::infoSoftwareVersion), "8.6.2");
  EXPECT_EQ(Number(infos.get(), P::infoLoginType), P::loginTypeUsers);
  EXPECT_TRUE(Flag(infos.get(), P::infoAllowPasswordChange));
  EXPECT_TRUE(Flag(infos.get(), P::infoSupportsSHA3Passwords));
  std::string challenge = Text(infos.get(), P::infoChallengeKey);
  // The challenge travels as Base64, so its 8 bytes are 12 characters in the reply.
  EXPECT_EQ(KsBase64Decode(challenge).size(), 8u);
}

TEST_F(StarterLoginsTest, AnAnonymousLoginHasNoPasswordToChange) {
  // Password changes are allowed here and the proof below is right, so the refusal can only come
  // from the login being anonymous.
  StartDaemon(
      "<AllowPasswordChange>true</AllowPasswordChange><Sources><Source><ID>7</ID>"
      "<Path>/srv/idx.ksindex</Path><AnonymousLogin>true</AnonymousLogin>"
      "<AnonymousPassword>guest</AnonymousPassword></Source></Sources>");
  auto client = Client();
  ASSERT_TRUE(client->Login("", "guest").logged);
  mxml_node_t* request = X::AddElement(nullptr, P::changePassword);
  X::AddString(request, P::loginPasswordHash, Answer("guest", client->GetChallenge()));
  X::AddString(request, P::loginNewPasswordHash, StoredHash("other"));
  XMLTree reply = client->Exchange(request);
  EXPECT_FALSE(Flag(reply.get(), P::success));
  EXPECT_TRUE(client->Login("", "guest").logged) << "the anonymous password changed";
}

TEST_F(StarterLoginsTest, ChangePasswordProvesTheCurrentPasswordAgainstAChallenge) {
  StartDaemon("<AllowPasswordChange>true</AllowPasswordChange>");
  auto client = Client();
  // Sends a proof of the current password with the stored hash of the new one. The tag differs in
  // each call, so a reply can be matched to its request.
  auto change = [&](const std::string& proof, const std::string& newPassword, int tag) {
    mxml_node_t* request = X::AddElement(nullptr, P::changePassword);
    X::AddString(request, P::loginPasswordHash, proof);
    X::AddString(request, P::loginNewPasswordHash, StoredHash(newPassword));
    X::AddInt(request, P::commandTag, tag);
    return client->Exchange(request);
  };

  XMLTree notLogged = change(Answer(kPassword, client->GetChallenge()), "new one", 4);
  EXPECT_FALSE(Flag(notLogged.get(), P::success));
  // Before a login the refusal does not return the tag; the refusals after the login do.
  EXPECT_EQ(X::GetElement(notLogged.get(), P::resultTag), nullptr);

  ASSERT_EQ(client->Login("admin", kPassword).error, 0);
  // The stored hash, the old way of proving it, is refused; so is a proof without a
  // fresh challenge.
  XMLTree storedHash = change(StoredHash(kPassword), "new one", 5);
  EXPECT_FALSE(Flag(storedHash.get(), P::success));
  EXPECT_EQ(Number(storedHash.get(), P::resultTag), 5);
  // The challenge is fresh here, so the wrong password is the only reason for the refusal.
  XMLTree wrong = change(Answer("not it", client->GetChallenge()), "new one", 6);
  EXPECT_FALSE(Flag(wrong.get(), P::success));

  XMLTree changed = change(Answer(kPassword, client->GetChallenge()), "new one", 7);
  EXPECT_TRUE(Flag(changed.get(), P::success));
  EXPECT_EQ(Number(changed.get(), P::resultTag), 7);

  EXPECT_EQ(client->Login("admin", kPassword).error, 3001);
  EXPECT_EQ(client->Login("admin", "new one").error, 0);
  EXPECT_NE(ReadText(mHome.SettingsPath()).find(StoredHash("new one")), std::string::npos)
      << "the new hash was not saved";
}

// A daemon started over a settings file it cannot read whole serves on, but writes nothing:
// a password change is refused with the reason, and the old password stays; so does a new
// password sent with a login.
TEST_F(StarterLoginsTest, APasswordChangeThatCannotBeSavedIsRefusedWithItsReason) {
  std::filesystem::create_directories(mHome.DataFolder());
  // Read up to the index password, which does not decrypt: the password change is allowed.
  const std::string broken =
      "<Settings><StarterSettingsVersion>1</StarterSettingsVersion>"
      "<AllowPasswordChange>true</AllowPasswordChange><Sources><Source><ID>7</ID>"
      "<EncryptionPasswordAES256>" +
      KsBase64Encode(std::string(40, 'x')) +
      "</EncryptionPasswordAES256></Source></Sources></Settings>\n";
  // Written directly and not through StartDaemon, whose empty argument then leaves this file in
  // place.
  KsWriteFileAtomic(mHome.SettingsPath(), broken, 0600);
  StartDaemon();
  auto client = Client();
  ASSERT_EQ(client->Login("admin", kPassword, true).error, 0);
  // Reading still works.
  XMLTree settings =
      client->Exchange(X::LoadString("<StarterAdmin><GetStarterSettings/></StarterAdmin>"));
  EXPECT_NE(X::GetElement(X::GetElement(settings.get(), P::result), P::settings), nullptr);

  mxml_node_t* request = X::AddElement(nullptr, P::changePassword);
  X::AddString(request, P::loginPasswordHash, Answer(kPassword, client->GetChallenge()));
  X::AddString(request, P::loginNewPasswordHash, StoredHash("new one"));
  X::AddInt(request, P::commandTag, 9);
  XMLTree reply = client->Exchange(request);
  EXPECT_FALSE(Flag(reply.get(), P::success));
  EXPECT_NE(Text(reply.get(), P::errorDescription).find("could not be read whole"),
            std::string::npos)
      << Text(reply.get(), P::errorDescription);
  EXPECT_EQ(Number(reply.get(), P::resultTag), 9);

  // The new password must not live on in memory either: the daemon would accept it until its next
  // start and then fall back to the old one.
  EXPECT_EQ(client->Login("admin", "new one").error, 3001) << "an unsaved password took effect";
  EXPECT_EQ(client->Login("admin", kPassword).error, 0);

  // A new password sent with a login: the login stands, the unsaved password does not.
  mxml_node_t* login = X::AddElement(nullptr, P::login);
  // Built by hand to carry a new password hash next to a valid proof. The login itself has to
  // succeed.
  X::AddString(login, P::loginUser, "admin");
  X::AddString(login, P::loginPasswordHash, Answer(kPassword, client->GetChallenge()));
  X::AddString(login, P::loginNewPasswordHash, StoredHash("new one"));
  XMLTree logged = client->Exchange(login);
  EXPECT_TRUE(Flag(logged.get(), P::loginLogged));
  EXPECT_EQ(client->Login("admin", "new one").error, 3001) << "an unsaved password took effect";
  EXPECT_EQ(client->Login("admin", kPassword).error, 0);
  // Compared whole, so neither of the two attempts may have changed a byte of the settings file.
  EXPECT_EQ(ReadText(mHome.SettingsPath()), broken);
  EXPECT_NE(ReadText(mHome.LogPath()).find("settings file not written"), std::string::npos);
}

}  // namespace
