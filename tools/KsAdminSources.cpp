// ks-admin's sources and login commands.
#include <cstdio>

#include "KsAdmin.h"

namespace ks_admin {

namespace {

// Prints what a session learns from its server. The login command connects and shows the server's
// user, rights and transport; the sources command connects and walks the search centre's list of
// sources, one line each. Both return 1 when Connect fails, because session.server and
// session.center are read straight after it. A state that is neither connected nor connecting
// prints as disconnected.
const char* StateName(int32_t state) {
  switch (state) {
    case kKSStateConnected:
      return "connected";
    case kKSStateConnecting:
      return "connecting";
    default:
      return "disconnected";
  }
}

}  // namespace

int RunLogin(Session& session, const std::vector<std::string>&) {
  if (!session.Connect(false)) return 1;
  KSSourceInfos infos;
  KSGetSourceInfos(session.server, &infos);
  std::printf("%s\t%s\t%s\n", infos.user[0] ? infos.user : "(guest)",
              infos.administrator ? "administrator" : "user", infos.encrypted ? "TLS" : "clear");
  return 0;
}

int RunSources(Session& session, const std::vector<std::string>&) {
  if (!session.Connect(true)) return 1;
  const int32_t count = KSCountSources(session.center);
  for (int32_t i = 0; i < count; ++i) {
    KSSourceRef source = KSGetSourceAt(session.center, i);
    KSSourceInfos described;
    KSGetSourceInfos(source, &described);
    // Keeps the server itself and the sources whose parent it is.
    if (source != session.server && described.parent != session.server) continue;
    std::printf("%s\t%s\t%s\t%s\n", described.kind == kKSSourceServer ? "server" : "index",
                StateName(described.subState), described.running ? "running" : "stopped",
                DisplayName(described.name).c_str());
  }
  return 0;
}

}  // namespace ks_admin
