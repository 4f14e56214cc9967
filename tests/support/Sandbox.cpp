/*
 * Claims a new folder through mkdtemp and records each variable's old value before changing it, so
 * that the destructors can undo both.
 */
#include "support/Sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/ks-runtime-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  mPath = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // Tests lock folders down; open them again so everything can be removed.
  std::error_code ignored;
  // The iterator enters a folder only when incremented, after the loop body has unlocked it.
  for (auto it = std::filesystem::recursive_directory_iterator(
           mPath, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // chmod follows links, so a linked folder is passed over to leave its target alone.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(mPath.c_str(), 0700);
  std::filesystem::remove_all(mPath, ignored);
}

ScopedEnvironment::~ScopedEnvironment() {
  // Setting a variable from a to b to c saves a, then b; going backwards ends on a.
  for (auto it = mSaved.rbegin(); it != mSaved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvironment::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnvironment::Save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // nullopt keeps an unset variable apart from an empty one.
  mSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}
