// Sandbox folders and environment of a test: a temporary folder removed afterwards, and
// environment variables restored afterwards. Single-threaded use in a test's own thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// A new empty folder under $TMPDIR (or /tmp), removed with all it holds at the end of the
// scope, even what a test locked down.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& Path() const { return mPath; }
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// Sets and unsets environment variables; each comes back to its earlier value at the end
// of the scope, in reverse order.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};
