// Administrator logins: the challenge handed out by "GetPublicInfos", "Login" with the
// back-off after failures and the one-administrator rule, and "ChangePassword".
//
// A challenge is good for one proof only: every Login and ChangePassword uses up the
// connection's challenge, whether it succeeds or not, so a captured answer can never be
// replayed and a guess always needs a fresh challenge. Without a challenge nothing is
// verified: the stored hash itself is never accepted as a proof over the network.
#include <string>
#include <vector>

#include "foundation/LoginBackoff.h"
#include "net/CSSLConnection.h"
#include "runtime/Base64.h"
#include "runtime/CLogFile.h"
#include "runtime/CRandom.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;

constexpr size_t kChallengeBytes = 8;

}  // namespace

XMLTree Starter::GetPublicInfos(std::string& challenge) {
  StMutexLocker locker(&mMutex);
  XMLTree tree(X::AddElement(nullptr, P::getPublicInfosResult));
  mxml_node_t* reply = tree.get();
  X::AddInt(reply, P::infoID, mSettings.StarterID);
  X::AddInt(reply, P::infoProductType, P::productType);
  X::AddString(reply, P::infoSoftwareVersion, P::softwareVersion);
  X::AddString(reply, P::infoSoftwareBuildNumber, P::softwareBuildNumber);
  X::AddString(reply, P::infoName, mSettings.Name);
  if (mSettings.HasUsersDefined()) {
    X::AddInt(reply, P::infoLoginType, P::loginTypeUsers);
    X::AddBool(reply, P::infoAllowPasswordChange, mSettings.AllowPasswordChange);
  } else {
    X::AddInt(reply, P::infoLoginType,
              mSettings.HasAnonymousLoginForAnySource() ? P::loginTypeAnonymous : P::loginTypeNone);
  }
  X::AddBool(reply, P::infoSupportsSHA3Passwords, true);
  challenge = KsBase64Encode(CRandom::Bytes(kChallengeBytes));
  X::AddString(reply, P::infoChallengeKey, challenge);
  return tree;
}

XMLTree Starter::Login(mxml_node_t* request, StarterServer* connection, std::string& challenge,
                       bool& logged, bool& admin, std::string& user) {
  StMutexLocker locker(&mMutex);
  // The connection-list mutex is held to the end: other connections' flags cannot change
  // meanwhile, and neither can this connection's as they see them.
  StMutexLocker listLocker(connection->mListMutex);
  int32_t administrators = 0;
  for (CThread* thread : *connection->mList) {
    auto* other = dynamic_cast<StarterServer*>(thread);
    if (other && other->HoldsAdministratorLogin()) ++administrators;
  }

  std::string requestUser;
  std::string passwordHash;
  std::string newPasswordHash;
  std::string clientKey;
  bool wantsAdmin = false;
  bool clientSupportsSHA3 = false;
  bool forceAdmin = false;
  X::GetConditionalString(request, P::loginUser, requestUser);
  X::GetConditionalString(request, P::loginPasswordHash, passwordHash);
  X::GetConditionalString(request, P::loginNewPasswordHash, newPasswordHash);
  X::GetConditionalString(request, P::loginLocalLoginKey, clientKey);
  X::GetConditionalBool(request, P::loginAdmin, wantsAdmin);
  X::GetConditionalBool(request, P::loginAdminClientSupportsSHA3Passwords, clientSupportsSHA3);
  X::GetConditionalBool(request, P::loginForceAdmin, forceAdmin);

  logged = false;
  admin = false;
  user.clear();
  const std::string usedChallenge = challenge;
  challenge.clear();

  const std::string& host = connection->GetPeerHost();
  const int64_t now = Now();
  // A peer picks the user name: the back-off record and the log keep a bounded prefix, so
  // that neither memory nor the log can be flooded through it.
  LoginAttempt& record = mLoginBackoff.FindOrAdd(host, requestUser, now);
  const std::string recordedUser = record.user;

  int32_t error = P::loginErrorNone;
  if (LoginBackoff::DelayRunning(record, now)) error = P::loginErrorDelayed;
  if (wantsAdmin && !clientSupportsSHA3) error = P::loginErrorAdminRefused;

  if (error == P::loginErrorNone) {
    bool verified = false;
    bool adminAllowed = false;
    bool admitted = false;
    // A new password hash travels as a login secret: it is taken only where nobody on the
    // way can read it.
    const bool takeNewHash =
        mSettings.AllowPasswordChange && connection->IsSecureOrLocal() && !newPasswordHash.empty();
    // The hashes as they were, for a new one that cannot be saved.
    std::vector<StarterSettings::User> usersBefore;
    if (takeNewHash) usersBefore = mSettings.Users;
    if (!usedChallenge.empty()) {
      mSettings.VerifyLoginForSource(
          requestUser, passwordHash, takeNewHash ? newPasswordHash : std::string(), usedChallenge,
          clientKey, mLocalLoginKey, std::string(), connection->IsLocal(), false, verified,
          adminAllowed, admitted);
    }
    if (verified) {
      // A new password that the file does not hold would work until the next start only;
      // it is dropped (the write failure is logged) and the login stands.
      if (takeNewHash && !WriteSettingsFile(true).fileWritten) mSettings.Users = usersBefore;
      LoginBackoff::NoteSuccess(record);
    } else if (!requestUser.empty() || !passwordHash.empty()) {
      // Anonymous guesses count as much as named ones; only the empty probe, which proves
      // nothing and tries nothing, is left out. A peer guessing under ever new names
      // escapes the back-off's delay, so its lines count against the peer-line limit.
      if (CLogFile* log = GetLog()) {
        log->PeerTimedLog("failed login for user=\"%s\" from host %s\n",
                          LoginBackoff::EscapeForLog(recordedUser).c_str(),
                          LoginBackoff::EscapeForLog(host).c_str());
      }
      LoginBackoff::NoteFailure(record, now);
    }

    if (admitted) {
      if (wantsAdmin) {
        if (adminAllowed) {
          logged = true;
          admin = true;
        } else {
          error = P::loginErrorAdminRefused;
        }
      } else {
        logged = true;
      }
    } else {
      error = (!requestUser.empty() || !passwordHash.empty()) ? P::loginErrorBadCredentials
                                                              : P::loginErrorNoCredentials;
    }
  }

  if (logged && admin && administrators >= 1) {
    admin = false;
    if (!forceAdmin) {
      logged = false;
      error = P::loginErrorOtherAdmin;
    } else {
      for (CThread* thread : *connection->mList) {
        auto* other = dynamic_cast<StarterServer*>(thread);
        if (other && other->HoldsAdministratorLogin()) other->CloseConnection();
      }
      admin = true;
    }
  }

  XMLTree reply(X::AddElement(nullptr, P::loginResult));
  X::AddBool(reply.get(), P::loginLogged, logged);
  X::AddBool(reply.get(), P::loginAdmin, admin);
  X::AddInt(reply.get(), P::loginError, error);
  if (logged) user = requestUser;
  return reply;
}

XMLTree Starter::ChangePassword(StarterServer* connection, mxml_node_t* request) {
  StMutexLocker locker(&mMutex);
  XMLTree tree(X::AddElement(nullptr, P::changePasswordResult));
  mxml_node_t* reply = tree.get();
  mxml_node_t* success = X::AddBool(reply, P::success, false);
  // An anonymous login has no password of its own to change.
  if (!connection->IsLogged() || connection->GetUser().empty()) return tree;

  // The current password is proved against the connection's challenge, like a login,
  // and the challenge is used up.
  const std::string usedChallenge = connection->mChallenge;
  connection->mChallenge.clear();
  std::string passwordHash;
  std::string newPasswordHash;
  X::GetConditionalString(request, P::loginPasswordHash, passwordHash);
  X::GetConditionalString(request, P::loginNewPasswordHash, newPasswordHash);
  const bool takeNewHash =
      mSettings.AllowPasswordChange && connection->IsSecureOrLocal() && !newPasswordHash.empty();
  // The hashes as they were, for a change that cannot be saved.
  std::vector<StarterSettings::User> usersBefore;
  if (takeNewHash) usersBefore = mSettings.Users;

  bool verified = false;
  bool adminAllowed = false;
  bool admitted = false;
  if (!usedChallenge.empty()) {
    mSettings.VerifyLoginForSource(connection->GetUser(), passwordHash,
                                   takeNewHash ? newPasswordHash : std::string(), usedChallenge,
                                   std::string(), std::string(), std::string(), false, false,
                                   verified, adminAllowed, admitted);
  }
  if (verified && takeNewHash) {
    // Only the settings file itself holds password hashes; a side file that failed does
    // not undo the change.
    const SettingsWrite write = WriteSettingsFile(true);
    if (write.fileWritten) {
      X::SetBool(success, nullptr, true);
    } else {
      // Kept in memory only, the new password would work until the next start and the
      // old one then come back: the change is refused as a whole.
      mSettings.Users = std::move(usersBefore);
      X::AddString(reply, P::errorDescription, "the password was not changed: " + write.reason);
    }
  }
  int32_t tag = 0;
  if (X::GetInt(request, P::commandTag, tag)) X::AddInt(reply, P::resultTag, tag);
  return tree;
}
