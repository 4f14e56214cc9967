// A private home for the code under test: a sandbox folder holding a home, data,
// configuration, system configuration and runtime folder, with HOME and the four XDG
// variables pointing at them, so that settings, logs and preferences land there. The
// variables come back and the folder goes at the end of the scope. Single-threaded use in a
// test's own thread; the code under test may read the variables from any thread meanwhile.
#pragma once

#include <string>

#include "support/Sandbox.h"

class PrivateHome {
 public:
  PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const std::string& Root() const { return mRoot.Path(); }     // HOME
  std::string DataHome() const { return mRoot / "data"; }      // XDG_DATA_HOME
  std::string ConfigHome() const { return mRoot / "config"; }  // XDG_CONFIG_HOME
  std::string ConfigDirs() const { return mRoot / "etc"; }     // XDG_CONFIG_DIRS
  std::string RuntimeDir() const { return mRoot / "run"; }     // XDG_RUNTIME_DIR, owner only

 private:
  ScopedTempDir mRoot;  // first: the environment is restored before the folder goes
  ScopedEnvironment mEnvironment;
};
