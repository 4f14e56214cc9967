/*
 * Opens the dialogs that a source change calls for: the login and index password panels are built
 * once and reused, while a trust dialog lives only for its call.
 */
#include "app/LoginInteractions.h"

#include "app/TrustDialog.h"
#include "ui/ShellServices.h"

LoginInteractions::LoginInteractions(KSSearchCenterRef center)
    : mCenter(center),
      mLogin(std::make_unique<LoginPanel>(center)),
      mIndexPassword(std::make_unique<EncryptionPasswordPanel>()) {}

LoginInteractions::~LoginInteractions() = default;

void LoginInteractions::ShowTrust(KSSourceRef source, const QString& host, KSTrustRef trust) {
  // The false stands where LoginPanel passes whether the connection is trusted.
  TrustDialog dialog(mCenter, source, false, host, trust);
  dialog.exec();
}

void LoginInteractions::OpenLogin(KSSourceRef source, const QString& phrase) {
  mLogin->Run(source, phrase);
}

bool LoginInteractions::AskIndexPassword(KSSourceRef index, const KSSourceInfos& server) {
  KSSourceInfos infos;
  KSGetSourceInfos(index, &infos);
  // The name is the index's own, while the settings are those of its server.
  mIndexPassword->Run(index, server.serverSettings, LocalizedSourceName(infos.name));
  // Asked, whatever the answer: the index's error is not shown as well.
  return true;
}
