/*
 * Creates the four folders before any variable names them, so code that reads a variable finds its
 * folder in place.
 */
#include "support/PrivateHome.h"

#include <filesystem>

PrivateHome::PrivateHome() {
  for (const std::string& folder : {DataHome(), ConfigHome(), ConfigDirs(), RuntimeDir()}) {
    std::filesystem::create_directories(folder);
  }
  // The XDG specification requires mode 0700 here.
  std::filesystem::permissions(RuntimeDir(), std::filesystem::perms::owner_all);
  mEnvironment.Set("HOME", Root());
  mEnvironment.Set("XDG_DATA_HOME", DataHome());
  mEnvironment.Set("XDG_CONFIG_HOME", ConfigHome());
  mEnvironment.Set("XDG_CONFIG_DIRS", ConfigDirs());
  mEnvironment.Set("XDG_RUNTIME_DIR", RuntimeDir());
}
