// The daemon's files in a private home: its data folder, settings file and log, and a
// settings file written for it to find at start. Single-threaded use in a test's own thread.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/FileServices.h"
#include "support/PrivateHome.h"

class StarterHome : public PrivateHome {
 public:
  // A daemon that registers itself to start at boot writes its system unit here, never in
  // the machine's /etc/systemd/system: the folder is a machine default of the preferences,
  // which a test's own preference files leave in place.
  StarterHome() {
    std::filesystem::create_directories(SystemUnitFolder());
    std::filesystem::create_directories(ConfigDirs() + "/kestrun");
    KsWriteFileAtomic(ConfigDirs() + "/kestrun/com.velmordev.KestrunPro.prefs",
                      "SystemUnitFolder = string:" + SystemUnitFolder() + "\n");
  }
  // The system's unit folder of the sandbox, <SystemRoot>/etc/systemd/system, so that
  // "systemctl --root" reads it.
  std::string SystemRoot() const { return Root() + "/system-root"; }
  std::string SystemUnitFolder() const { return SystemRoot() + "/etc/systemd/system"; }
  // The user's unit folder.
  std::string UserUnitFolder() const { return ConfigHome() + "/systemd/user"; }
  std::string DataFolder() const { return DataHome() + "/Kestrun Server"; }
  std::string SettingsPath() const { return DataFolder() + "/Kestrun Starter Settings.kssstg"; }
  std::string LogPath() const { return DataFolder() + "/KestrunStarter.log"; }

  // A settings file for the daemon to find at start; having one also makes the daemon
  // create its self-signed certificate, so TLS is offered.
  void WriteSettings(const std::string& innerElements) const {
    std::filesystem::create_directories(DataFolder());
    KsWriteFileAtomic(SettingsPath(),
                      "<Settings><StarterSettingsVersion>1</StarterSettingsVersion>" +
                          innerElements + "</Settings>\n",
                      0600);
  }
};
