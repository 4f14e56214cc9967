// ks-admin's commands for this user's daemon (local start, local quit) and for the pinned
// certificates of the engine settings (trust).
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "KsAdmin.h"

namespace ks_admin {

namespace {

// What the launch callback reported (from an engine thread).
struct LaunchOutcome {
  // Atomic, since the callback stores these while the main thread's wait reads them.
  std::atomic<int32_t> error{0};
  std::atomic<int32_t> reason{0};

  static void Notify(KSSearchCenterRef, void* userData, KSErrorCode error,
                     KSDisconnectReason reason) {
    auto* outcome = static_cast<LaunchOutcome*>(userData);
    // The reason is stored before the error because the waiter tests the error: once it sees a
    // non-zero one, the reason is already in place.
    outcome->reason = reason;
    outcome->error = error;
  }
};

// Used as a wait condition, so it reads the engine's current state on each call. A connected
// daemon whose known index list is empty is ready at once.
bool LocalReady(Session& session) {
  KSSourceInfos infos;
  KSGetSourceInfos(session.server, &infos);
  if (infos.subState != kKSStateConnected || !infos.indexesKnown) return false;
  // Its indexes were asked to start: each runs, or the launch reports why not.
  const int32_t count = KSCountSources(session.center);
  for (int32_t i = 0; i < count; ++i) {
    KSSourceInfos index;
    KSGetSourceInfos(KSGetSourceAt(session.center, i), &index);
    // Sources with another parent are passed over; one index of this server that is not running is
    // enough to keep waiting.
    if (index.parent == session.server && !index.running) return false;
  }
  return true;
}

// The admin app's engine settings file, unless --settings names another.
std::string SettingsPath(const Options& options) {
  if (!options.settings.empty()) return options.settings;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the base is then /home/u/.config,
  // and with neither variable it is /.config.
  const std::string base = config && *config ? config : std::string(home ? home : "") + "/.config";
  return base + "/kestrun/com.velmordev.KestrunSearchAdmin.prefs";
}

// Prints the refusal itself, so a caller only has to return.
bool IsLocal(Session& session) {
  if (!session.options.local) std::printf("this command is for this user's daemon (--local)\n");
  return session.options.local;
}

}  // namespace

int RunLocal(Session& session, const std::vector<std::string>& arguments) {
  if (!IsLocal(session)) return 1;
  if (arguments[0] == "quit") {
    if (arguments.size() != 1) {
      std::printf("local quit takes no argument\n");
      return 1;
    }
    KSQuitLocalStarterAndIndexers(session.center);
    std::printf("quit\n");
    return 0;
  }
  if (arguments[0] != "start") {
    std::printf("unknown local command %s\n", arguments[0].c_str());
    return 1;
  }
  LaunchOutcome outcome;
  // Without a DAEMON argument the engine gets a null path.
  KSLaunchLocalStarter(session.center, arguments.size() > 1 ? arguments[1].c_str() : nullptr, false,
                       &LaunchOutcome::Notify, &outcome);
  // The error is tested first, so a failed launch ends the wait at once instead of running to the
  // deadline.
  const bool ready = session.WaitUntil([&] { return outcome.error != 0 || LocalReady(session); });
  if (outcome.error != 0) {
    std::printf("launch error %d\n", int(outcome.error));
    if (outcome.reason != 0) PrintFailure(outcome.reason);
    return 1;
  }
  KSSourceInfos infos;
  KSGetSourceInfos(session.server, &infos);
  // Not being ready is no failure while the daemon itself is connected: if an index is still not
  // running at the deadline, the port is printed all the same and the status is 0.
  if (!ready && infos.subState != kKSStateConnected) {
    std::printf("launch error %d\n", int(kKSErrorConnectionFailed));
    return 1;
  }
  std::printf("%u\n", unsigned(infos.port));
  return 0;
}

int RunTrust(Session& session, const std::vector<std::string>& arguments) {
  const std::string& action = arguments[0];
  // Both sides are truth values that must agree: "add" alone gives true against false and is
  // refused, and so is "list X", with false against true.
  if ((action == "add") != (arguments.size() == 2)) {
    std::printf("trust add takes the SHA-256; list and remove take nothing\n");
    return 1;
  }
  const std::string path = SettingsPath(session.options);
  // The session's constructor has already read a --settings file, so only the default file remains
  // to be read, before the pins are looked up or changed.
  if (session.options.settings.empty())
    KSReadSearchCenterSettings(session.center, path.c_str(), nullptr);
  KSSourceInfos infos;
  KSGetSourceInfos(session.server, &infos);
  std::string host = infos.host;
  uint16_t port = infos.port;
  if (session.options.local) {
    // The local starter's port is known once a connection was tried.
    KSConnectSource(session.server, true, false);
    // Only the port is needed, so an attempt that ended in failure serves as well as a connection,
    // provided the port became known. The last pass leaves its values in infos.
    session.WaitUntil([&] {
      KSGetSourceInfos(session.server, &infos);
      return infos.port != 0 && infos.subState != kKSStateConnecting;
    });
    // The connection served only to learn the port and is given up before the pins are touched.
    KSConnectSource(session.server, false, false);
    port = infos.port;
    if (port == 0) {
      std::printf("this user's daemon does not run\n");
      return 1;
    }
  }
  if (action == "list") {
    // A host and port without a pin print nothing, and the status is still 0.
    const std::string pin = KSGetTrustedCertificate(session.center, host.c_str(), port);
    if (!pin.empty()) std::printf("%s:%u\t%s\n", host.c_str(), unsigned(port), pin.c_str());
    return 0;
  }
  if (action == "add") {
    KSAddTrustedCertificate(session.center, host.c_str(), port, arguments[1].c_str());
  } else if (action == "remove") {
    KSRemoveTrustedCertificate(session.center, host.c_str(), port);
  } else {
    std::printf("unknown trust command %s\n", action.c_str());
    return 1;
  }
  // Only add and remove get here: list and unknown actions have returned. The settings folder may
  // not exist yet, so it is made before the write.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  KSWriteSearchCenterSettings(session.center);
  return 0;
}

}  // namespace ks_admin
