// LoginInteractions: the dialogs the source changes open, one of each kind, kept between
// uses (the login panel remembers the name typed last).
#pragma once

#include <memory>

#include "app/LoginPanel.h"
#include "app/SourceChanges.h"

class LoginInteractions : public SourceInteractions {
 public:
  explicit LoginInteractions(KSSearchCenterRef center);
  ~LoginInteractions();

  void ShowTrust(KSSourceRef source, const QString& host, KSTrustRef trust) override;
  void OpenLogin(KSSourceRef source, const QString& phrase) override;
  bool AskIndexPassword(KSSourceRef index, const KSSourceInfos& server) override;

  LoginPanel& Login() { return *mLogin; }
  EncryptionPasswordPanel& IndexPassword() { return *mIndexPassword; }

 private:
  KSSearchCenterRef mCenter;
  std::unique_ptr<LoginPanel> mLogin;
  std::unique_ptr<EncryptionPasswordPanel> mIndexPassword;
};
