// The daemon's files in a private home: its data folder, settings file and log, and a
// settings file written for it to find at start. Single-threaded use in a test's own thread.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/FileServices.h"
#include "support/PrivateHome.h"

class StarterHome : public PrivateHome {
 public:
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
