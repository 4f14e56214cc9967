// Test helpers of the runtime: permission bits, folder listings, a time zone for the
// test's scope, local times; with the sandbox folders and environment of support/Sandbox.h.
// Single-threaded use in a test's own thread.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Sandbox.h"

// The permission bits of path (not following a final symbolic link).
inline unsigned PermissionsOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0xFFFFFFFF;
  return unsigned(status.st_mode & 07777);
}

// Names in a folder, sorted.
inline std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets TZ for the C library's local time and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    mEnvironment.emplace();
    mEnvironment->Set("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    mEnvironment.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnvironment> mEnvironment;
};

// Seconds of a local "YYYY-MM-DD hh:mm:ss" in the current zone, or of a UTC one when it
// ends with "Z"; -1 for text of another form.
inline int64_t LocalOrUtcSeconds(const std::string& text) {
  tm fields{};
  int year = 0, month = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec) != 6) {
    return -1;
  }
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_isdst = -1;
  return text.back() == 'Z' ? int64_t(timegm(&fields)) : int64_t(mktime(&fields));
}
