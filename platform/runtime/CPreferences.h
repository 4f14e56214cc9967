// CPreferences: typed preferences (string, int64, double, bool) of one domain, with
// read-only machine defaults and further domains ("suites") to fall back on.
//
// Threads: any thread may read and write one instance; a mutex inside serialises calls.
// Getters copy values out; nothing returned points into the instance. Two instances or
// processes saving the same domain do not merge: the last Save wins.
//
// Files, one per domain:
//   user's values:  $XDG_CONFIG_HOME/kestrun/<domain>.prefs (~/.config when
//                   XDG_CONFIG_HOME is unset or not absolute), written by Save
//   defaults:       <dir>/kestrun/<domain>.prefs for each dir of $XDG_CONFIG_DIRS
//                   (default /etc/xdg), earlier dirs first; never written
// A lookup takes the first of: the domain's user values, its defaults, then the same for
// each suite in the order added. The first place that has the key decides: a key held
// with another type there makes the getter return false (later places are not asked).
//
// File format: UTF-8 text, one entry per line:
//     key = type:value
// type is string, int (decimal int64), double (shortest text that reads back the same
// value; inf, -inf, nan allowed) or bool (true/false). Blank lines and lines starting
// with '#' are comments. Spaces around the key and after '=' are ignored; a string value
// is everything after "string:" up to the end of the line. In keys and string values a
// backslash starts an escape: \\ \n \r \t \= \# and \xHH (any byte); Save escapes the
// backslash, control characters, in keys also '=', a leading '#' and leading or trailing
// spaces, so every key and value reads back unchanged. A line that does not parse
// (unknown type, bad number, bad escape, no '=') is skipped; Save writes only the entries
// it holds, sorted by key, so comments and skipped lines do not survive a Save. When a key
// appears twice, the later line wins.
//
// Errors: a bad domain name throws "pref" what 1, an empty key "pref" what 2; files that
// exist but cannot be read, and failed saves, throw "file".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

inline constexpr const char kKsSharedPrefsDomain[] = "com.velmordev.KestrunShared";

class CPreferences {
 public:
  // Reads the domain's files.
  explicit CPreferences(std::string domain);
  CPreferences(const CPreferences&) = delete;
  CPreferences& operator=(const CPreferences&) = delete;

  // Reads another domain's files and consults them after those already added; adding a
  // domain twice changes nothing.
  void AddSuite(std::string domain);
  void AddKestrunSharedPrefsSuite() { AddSuite(kKsSharedPrefsDomain); }

  // True and the value in out when the key is found with that type; otherwise false with
  // out unchanged.
  bool GetString(const std::string& key, std::string& out) const;
  bool GetInt(const std::string& key, int64_t& out) const;
  bool GetDouble(const std::string& key, double& out) const;
  bool GetBool(const std::string& key, bool& out) const;

  // Set the main domain's user value, in memory until Save.
  void SetString(const std::string& key, std::string value);
  void SetInt(const std::string& key, int64_t value);
  void SetDouble(const std::string& key, double value);
  void SetBool(const std::string& key, bool value);
  // Removes the main domain's user value (a default for the key then shows through);
  // false when there was none.
  bool Remove(const std::string& key);

  // Writes the main domain's user values atomically (mode 0600, folder created 0700).
  void Save();
  // Reads every file again; unsaved changes are dropped. On failure nothing changes.
  void Reload();

  const std::string& GetDomain() const { return mDomain; }
  std::string GetUserFilePath() const;

 private:
  using Value = std::variant<std::string, int64_t, double, bool>;
  using Values = std::map<std::string, Value>;
  struct Domain {
    std::string name;
    Values user;
    Values defaults;
  };

  static Domain LoadDomain(const std::string& name);
  const Value* FindLocked(const std::string& key) const;
  void SetLocked(const std::string& key, Value value);

  const std::string mDomain;
  mutable std::mutex mMutex;
  std::vector<Domain> mDomains;  // [0] is the main domain; guarded by mMutex
};
