/*
 * Checks which logins a StarterSettings store accepts and when it replaces a stored password hash,
 * by running tables of cases through VerifyLoginForSource. MakeStore builds the same users and
 * sources for every row, and MakeAnswer computes what a client would send from a secret and a
 * challenge. One test compares the three result flags with those in the row. The other logs in
 * with a new hash on offer and compares all users with an untouched store. The rows depend on the
 * passwords, UIDs and order of entries in MakeStore, so a change there can alter what they prove.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/SharedSecrets.h"
#include "foundation/StarterSettings.h"
#include "net/CSSLConnection.h"

namespace {

using User = StarterSettings::User;
using Source = StarterSettings::Source;

// What a client stores and sends, computed the way the clients do it.
std::string StoredSHA3(const std::string& password) {
  // The same salt must go into the hash kept in the store and into the client's answer. MakeUser,
  // MakeSource and MakeAnswer therefore all come through here.
  std::string out;
  CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true, out);
  return out;
}

// Older settings files carry a SHA-1-checked hash; how it was once made does not matter
// here, only that the answer is derived from it with SHA-1.
std::string StoredOlder(const std::string& password) {
  // The prefix makes this text differ from a plain SHA-1 of the password. The store and the client
  // side share the helper, so any fixed derivation would do as long as both use it.
  std::string out;
  CSSLConnection::CryptographicHashSHA1_160("older:" + password, true, out);
  return out;
}

// Says how MakeAnswer turns a secret into the text sent to the server. The first two forms behave
// like a real client, while the others let a row send something that skips a step of the exchange.
enum class Form {
  SHA3,         // the answer of the SHA3-512 form
  Older,        // the answer of the older SHA-1 form
  StoredSHA3,   // the stored SHA3-512 hash text itself, whatever the challenge
  SHA3OfText,   // the SHA3-512 form for a stored hash text given as the secret
  OlderOfText,  // the older form likewise
  Raw,          // the secret text as it is
};

// The secret is a password for SHA3, Older and StoredSHA3, but is used directly as hash text or as
// the finished answer by the remaining forms.
struct Answer {
  Form form;
  const char* secret;
  const char* challenge = nullptr;  // the challenge the client answers; null: the row's
};

// Hashes in two stages: the password becomes the stored hash, then that hash followed by the
// challenge is hashed again. For example, SHA3 with "ann-pw" and challenge "other" gives
// SHA3(StoredSHA3("ann-pw") + "other"), which does not match when the server is given kChallenge.
std::string MakeAnswer(const Answer& answer, const std::string& rowChallenge) {
  // A challenge set in the answer wins over the row's, which lets a row answer a different
  // challenge from the one the server checks against.
  const std::string challenge = answer.challenge != nullptr ? answer.challenge : rowChallenge;
  std::string out;
  switch (answer.form) {
    case Form::SHA3: {
      const std::string stored = StoredSHA3(answer.secret);
      // Without a challenge there is no second stage, and the stored hash itself is the answer.
      // The password change test relies on this for all its rows.
      if (challenge.empty()) return stored;
      CSSLConnection::CryptographicHashSHA3_512(stored + challenge, true, out);
      return out;
    }
    case Form::Older: {
      const std::string stored = StoredOlder(answer.secret);
      if (challenge.empty()) return stored;
      CSSLConnection::CryptographicHashSHA1_160(stored + challenge, true, out);
      return out;
    }
    // Ignores the challenge on purpose. When the server did issue one, this text must be refused,
    // or knowing the stored hash alone would be enough to log in.
    case Form::StoredSHA3:
      return StoredSHA3(answer.secret);
    // Takes the secret as the stored hash and does not shortcut an empty challenge. With an empty
    // secret it yields the hash of the challenge alone, which would match if a user or source
    // without a hash were treated as having an empty one.
    case Form::SHA3OfText:
      CSSLConnection::CryptographicHashSHA3_512(answer.secret + challenge, true, out);
      return out;
    case Form::OlderOfText:
      CSSLConnection::CryptographicHashSHA1_160(answer.secret + challenge, true, out);
      return out;
    case Form::Raw:
      return answer.secret;
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return out;
}

// The values are bits, so kBoth is kSHA3 | kOlder (1 | 2 = 3) and MakeUser and MakeSource can test
// each form separately.
enum HashForms { kSHA3 = 1, kOlder = 2, kBoth = 3, kNone = 0 };

// Fills in only the hashes selected by forms. A form left out keeps the field's default, and with
// kNone the password is not used at all.
User MakeUser(int uid, const char* name, const char* password, int forms, bool admin = false,
              bool remoteAdmin = false) {
  User user;
  user.UID = uid;
  user.Name = name;
  if (forms & kSHA3) user.PasswordHashSHA3_512 = StoredSHA3(password);
  if (forms & kOlder) user.PasswordHash = StoredOlder(password);
  user.Admin = admin;
  user.RemoteAdmin = remoteAdmin;
  return user;
}

// The anonymous hashes are set independently of the anonymous flag. That allows a source with
// login switched off but valid hashes, as the first "/idx/off" has, to show that the flag alone
// refuses the login.
Source MakeSource(const char* path, bool remote, std::vector<int32_t> uids, bool anonymous,
                  const char* anonymousPassword, int forms) {
  Source source;
  source.Path = path;
  source.AllowRemoteConnection = remote;
  source.UserUIDs = std::move(uids);
  source.AnonymousLogin = anonymous;
  if (forms & kSHA3) source.AnonymousPasswordHashSHA3_512 = StoredSHA3(anonymousPassword);
  if (forms & kOlder) source.AnonymousPasswordHash = StoredOlder(anonymousPassword);
  return source;
}

// Returns a new store on each call, so a row that changes a hash cannot affect the next one.
StarterSettings MakeStore() {
  StarterSettings store;
  // Position matters as well as UID: the password change test names users by index, which here is
  // UID minus 1. The two "dup" entries share a name but not a password, so a lookup that stopped
  // at the first would fail the rows using "dup-second".
  store.Users = {
      MakeUser(1, "ann", "ann-pw", kSHA3),
      MakeUser(2, "old", "old-pw", kOlder),
      MakeUser(3, "both", "both-pw", kBoth),
      MakeUser(4, "none", "", kNone),
      MakeUser(5, "adm", "adm-pw", kSHA3, true, false),
      MakeUser(6, "radm", "radm-pw", kSHA3, true, true),
      MakeUser(7, "dup", "dup-first", kSHA3),
      MakeUser(8, "dup", "dup-second", kSHA3),
  };
  // UID lists refer to the users above. "/idx/off" appears twice: "hidden-guest" works for an
  // anonymous login to the daemon, where any source counts, but not for the path, where the first
  // entry decides.
  store.Sources = {
      MakeSource("/idx/shared", true, {1, 2}, true, "guest", kSHA3),
      MakeSource("/idx/legacy", true, {3}, true, "legacy-guest", kOlder),
      MakeSource("/idx/off", true, {1}, false, "off-guest", kBoth),
      MakeSource("/idx/off", true, {}, true, "hidden-guest", kSHA3),  // behind the first
      MakeSource("/idx/nohash", true, {}, true, "", kNone),
      MakeSource("/idx/closed", false, {1}, false, "", kNone),
  };
  return store;
}

constexpr const char* kChallenge = "5f1c9a-challenge";

// One login attempt with its expected results. The three flags are separate because a user can be
// verified, or even be an administrator, and still not be logged in to the source.
struct LoginCase {
  const char* what;
  const char* user;
  Answer answer;
  const char* challenge;
  // A std::string rather than a C string, so that the row with a trailing NUL keeps all four
  // characters and is compared as longer than "k3y".
  std::string clientKey;
  const char* serverKey;
  const char* path;
  bool local;
  bool administratorsPass;
  bool verified;
  bool admin;
  bool logged;
};

// Rows differ from a neighbour in few fields, so a failure points at one rule. In "not listed",
// user "both" has UID 3 while "/idx/shared" lists 1 and 2: the password verifies, but logged stays
// false, and administratorsPass does not help a user who is no administrator. In "admins pass,
// local admin remote", "adm" lacks RemoteAdmin, so admin is false from afar and the pass does not
// apply.
TEST(StarterSettingsLogins, VerifyLoginForSource) {
  const char* c = kChallenge;
  // clang-format off
  const LoginCase cases[] = {
      // what, user, answer, challenge, client key, server key, source path, local,
      // administrators pass -> verified, admin, logged
      // ---- users, to the daemon ----
      {"sha3 answer", "ann", {Form::SHA3, "ann-pw"}, c, "", "", "", false, false, true, false, true},
      {"empty challenge: stored hash", "ann", {Form::SHA3, "ann-pw"}, "", "", "", "", false, false, true, false, true},
      {"stored hash against a challenge", "ann", {Form::StoredSHA3, "ann-pw"}, c, "", "", "", false, false, false, false, false},
      {"wrong password", "ann", {Form::SHA3, "nope"}, c, "", "", "", false, false, false, false, false},
      {"answer to another challenge", "ann", {Form::SHA3, "ann-pw", "other"}, c, "", "", "", false, false, false, false, false},
      {"older form without older hash", "ann", {Form::Older, "ann-pw"}, c, "", "", "", false, false, false, false, false},
      {"empty answer", "ann", {Form::Raw, ""}, c, "", "", "", false, false, false, false, false},
      {"older hash only", "old", {Form::Older, "old-pw"}, c, "", "", "", false, false, true, false, true},
      {"older hash, empty challenge", "old", {Form::Older, "old-pw"}, "", "", "", "", false, false, true, false, true},
      {"sha3 answer, older hash only", "old", {Form::SHA3, "old-pw"}, c, "", "", "", false, false, false, false, false},
      {"both hashes, sha3 answer", "both", {Form::SHA3, "both-pw"}, c, "", "", "", false, false, true, false, true},
      {"both hashes, older answer", "both", {Form::Older, "both-pw"}, c, "", "", "", false, false, true, false, true},
      {"no hash, empty answer", "none", {Form::Raw, ""}, "", "", "", "", true, false, false, false, false},
      {"no hash, some answer", "none", {Form::SHA3, ""}, c, "", "", "", true, false, false, false, false},
      {"no hash, sha3 of the empty hash", "none", {Form::SHA3OfText, ""}, c, "", "", "", true, false, false, false, false},
      {"no hash, older of the empty hash", "none", {Form::OlderOfText, ""}, c, "", "", "", true, false, false, false, false},
      {"unknown user", "zed", {Form::SHA3, "ann-pw"}, c, "", "", "", true, false, false, false, false},
      {"names are case-sensitive", "Ann", {Form::SHA3, "ann-pw"}, c, "", "", "", true, false, false, false, false},
      {"second of two namesakes", "dup", {Form::SHA3, "dup-second"}, c, "", "", "", false, false, true, false, true},
      {"admin, local", "adm", {Form::SHA3, "adm-pw"}, c, "", "", "", true, false, true, true, true},
      {"admin, remote", "adm", {Form::SHA3, "adm-pw"}, c, "", "", "", false, false, true, false, true},
      {"remote admin, remote", "radm", {Form::SHA3, "radm-pw"}, c, "", "", "", false, false, true, true, true},
      {"plain user, local", "ann", {Form::SHA3, "ann-pw"}, c, "", "", "", true, false, true, false, true},
      // ---- anonymous, to the daemon: any source's anonymous password ----
      {"anonymous sha3", "", {Form::SHA3, "guest"}, c, "", "", "", false, false, true, false, true},
      {"anonymous older", "", {Form::Older, "legacy-guest"}, c, "", "", "", true, false, true, false, true},
      {"anonymous, login off", "", {Form::SHA3, "off-guest"}, c, "", "", "", true, false, false, false, false},
      {"anonymous, login off, older", "", {Form::Older, "off-guest"}, c, "", "", "", true, false, false, false, false},
      {"anonymous, any source counts", "", {Form::SHA3, "hidden-guest"}, c, "", "", "", false, false, true, false, true},
      {"anonymous wrong", "", {Form::SHA3, "nope"}, c, "", "", "", true, false, false, false, false},
      {"anonymous empty, no hash", "", {Form::Raw, ""}, "", "", "", "", true, false, false, false, false},
      // ---- anonymous, to a source ----
      {"source anonymous", "", {Form::SHA3, "guest"}, c, "", "", "/idx/shared", false, false, true, false, true},
      {"another source's password", "", {Form::Older, "legacy-guest"}, c, "", "", "/idx/shared", false, false, false, false, false},
      {"source anonymous older", "", {Form::Older, "legacy-guest"}, "", "", "", "/idx/legacy", false, false, true, false, true},
      {"source login off", "", {Form::SHA3, "off-guest"}, c, "", "", "/idx/off", true, false, false, false, false},
      {"source without hash", "", {Form::Raw, ""}, "", "", "", "/idx/nohash", true, false, false, false, false},
      {"source without hash, sha3", "", {Form::SHA3OfText, ""}, c, "", "", "/idx/nohash", true, false, false, false, false},
      {"source without hash, older", "", {Form::OlderOfText, ""}, c, "", "", "/idx/nohash", true, false, false, false, false},
      {"first source of the path decides", "", {Form::SHA3, "hidden-guest"}, c, "", "", "/idx/off", true, false, false, false, false},
      {"no such source", "", {Form::SHA3, "guest"}, c, "", "", "/idx/gone", true, false, false, false, false},
      // ---- local login key ----
      {"key, local", "", {Form::Raw, ""}, c, "k3y", "k3y", "", true, false, true, true, true},
      {"key, local, source", "ann", {Form::Raw, "x"}, c, "k3y", "k3y", "/idx/closed", true, false, true, true, true},
      {"key, remote", "", {Form::Raw, ""}, c, "k3y", "k3y", "", false, false, false, false, false},
      {"key, no server key", "", {Form::Raw, ""}, c, "", "", "", true, false, false, false, false},
      {"key, empty client key", "", {Form::Raw, ""}, c, "", "k3y", "", true, false, false, false, false},
      {"key, other case", "", {Form::Raw, ""}, c, "K3Y", "k3y", "", true, false, false, false, false},
      {"key, longer", "", {Form::Raw, ""}, c, "k3y+", "k3y", "", true, false, false, false, false},
      {"key, trailing NUL", "", {Form::Raw, ""}, c, std::string("k3y\0", 4), "k3y", "", true, false, false, false, false},
      {"key, shorter", "", {Form::Raw, ""}, c, "k3", "k3y", "", true, false, false, false, false},
      {"key fails, password holds", "ann", {Form::SHA3, "ann-pw"}, c, "bad", "k3y", "", true, false, true, false, true},
      // ---- users, to a source ----
      {"listed user", "ann", {Form::SHA3, "ann-pw"}, c, "", "", "/idx/shared", false, false, true, false, true},
      {"listed, older form", "old", {Form::Older, "old-pw"}, c, "", "", "/idx/shared", false, false, true, false, true},
      {"not listed", "both", {Form::SHA3, "both-pw"}, c, "", "", "/idx/shared", false, true, true, false, false},
      {"listed, no remote use", "ann", {Form::SHA3, "ann-pw"}, c, "", "", "/idx/closed", true, true, true, false, false},
      {"listed, wrong password", "ann", {Form::SHA3, "nope"}, c, "", "", "/idx/shared", false, false, false, false, false},
      {"admins pass", "radm", {Form::SHA3, "radm-pw"}, c, "", "", "/idx/closed", false, true, true, true, true},
      {"admins do not pass", "radm", {Form::SHA3, "radm-pw"}, c, "", "", "/idx/shared", false, false, true, true, false},
      {"admins pass, local admin remote", "adm", {Form::SHA3, "adm-pw"}, c, "", "", "/idx/shared", false, true, true, false, false},
      {"admins pass, local admin local", "adm", {Form::SHA3, "adm-pw"}, c, "", "", "/idx/shared", true, true, true, true, true},
  };
  // clang-format on
  for (const LoginCase& row : cases) {
    SCOPED_TRACE(row.what);
    StarterSettings store = MakeStore();
    // Built from the same challenge that is handed to the server below, unless the row's answer
    // carries its own.
    const std::string answer = MakeAnswer(row.answer, row.challenge);
    // Start from the opposite of what is expected, so that a result left unset shows.
    bool verified = !row.verified, admin = !row.admin, logged = !row.logged;
    // The empty third argument offers no new password hash, so these rows test the login decision
    // alone.
    store.VerifyLoginForSource(row.user, answer, "", row.challenge, row.clientKey, row.serverKey,
                               row.path, row.local, row.administratorsPass, verified, admin,
                               logged);
    // EXPECT rather than ASSERT, so one failing flag does not hide the others or stop the
    // remaining rows.
    EXPECT_EQ(verified, row.verified);
    EXPECT_EQ(admin, row.admin);
    EXPECT_EQ(logged, row.logged);
  }
}

// One login attempt that may carry a replacement hash, with the single user expected to receive
// it.
struct PasswordChangeCase {
  const char* what;
  const char* user;
  Answer answer;
  const char* newHash;
  const char* clientKey;
  size_t changedUser;  // index in Users of the user who gets the new hash; npos: nobody
};

// A new hash may be stored only for the user whose own password was checked. In the "k3y" row the
// login key matches while the password is wrong, so nobody's hash may change. For "dup" with
// "dup-second", index 7 must change and index 6 must keep its hash.
TEST(StarterSettingsLogins, NewPasswordHashOnlyOnGoodLogin) {
  // The largest size_t value, which no index in the loop below can equal, so every user is then
  // expected to keep the old hash.
  constexpr size_t nobody = size_t(-1);
  const PasswordChangeCase cases[] = {
      {"sha3 login", "ann", {Form::SHA3, "ann-pw"}, "NEW", "", 0},
      {"wrong password", "ann", {Form::SHA3, "nope"}, "NEW", "", nobody},
      {"older-form login", "old", {Form::Older, "old-pw"}, "NEW", "", 1},
      {"both, older answer", "both", {Form::Older, "both-pw"}, "NEW", "", 2},
      {"no new hash", "ann", {Form::SHA3, "ann-pw"}, "", "", nobody},
      {"key login checks no password", "ann", {Form::SHA3, "nope"}, "NEW", "k3y", nobody},
      {"the namesake who matched", "dup", {Form::SHA3, "dup-second"}, "NEW", "", 7},
  };
  // Reference copy that is never passed to the login call, used to tell what each user's hashes
  // were beforehand.
  const StarterSettings before = MakeStore();
  for (const PasswordChangeCase& row : cases) {
    SCOPED_TRACE(row.what);
    StarterSettings store = MakeStore();
    bool verified = false, admin = false, logged = false;
    // The challenge is empty both here and in MakeAnswer, so the two agree and the client sends
    // the stored hash. The server key is set for every row, which leaves the row's client key to
    // decide whether the key login applies.
    store.VerifyLoginForSource(row.user, MakeAnswer(row.answer, ""), row.newHash, "", row.clientKey,
                               "k3y", "", true, false, verified, admin, logged);
    // Must stop the test on a mismatch, because the loop indexes both user lists with the same i.
    ASSERT_EQ(store.Users.size(), before.Users.size());
    for (size_t i = 0; i < store.Users.size(); ++i) {
      SCOPED_TRACE(store.Users[i].Name);
      // Checks all users, not just the one logging in, so a hash written to the wrong entry shows.
      // After the older-form login of "old", index 1 gains "NEW" in its SHA3-512 field, which
      // MakeStore had left unset.
      EXPECT_EQ(store.Users[i].PasswordHashSHA3_512,
                i == row.changedUser ? row.newHash : before.Users[i].PasswordHashSHA3_512);
      // The older hash is never touched; it merely stops being written.
      EXPECT_EQ(store.Users[i].PasswordHash, before.Users[i].PasswordHash);
    }
  }
}

}  // namespace
