/*
 * Keeps typed entries per domain in memory and moves them between text files and maps. Loading
 * goes from LoadDomain through ParseInto and ParseLine to Unescape; Save runs Escape over the
 * first domain's user map and replaces its file. Lookups walk mDomains in order under mMutex,
 * while the setters, Remove and Save work on mDomains[0] alone, which the constructor fills. Files
 * are read without the mutex, so AddSuite and Reload take it again afterwards and allow for what
 * changed meanwhile. Escape and Unescape must stay inverses, or saved entries would not read back.
 */
#include "runtime/CPreferences.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/HierarchicalException.h"
#include "base/Text.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"

namespace {

constexpr uint32_t kPrefsClass = KsClassCode("pref");

void CheckDomain(const std::string& domain) {
  bool valid = !domain.empty() && domain != "." && domain != "..";
  for (unsigned char c : domain) {
    // It becomes a file name and part of a comment line.
    if (c == '/' || c < 0x20 || c == 0x7F) valid = false;
  }
  if (!valid) {
    throw HierarchicalException(kPrefsClass, 1, 1, EINVAL,
                                "\"" + domain + "\" is not a valid preferences domain name");
  }
}

// ParseLine skips an entry whose key is empty, so a stored one would vanish at the next load; the
// setters refuse it up front instead.
void CheckKey(const std::string& key) {
  if (key.empty()) {
    throw HierarchicalException(kPrefsClass, 2, 1, EINVAL, "A preference key cannot be empty");
  }
}

// The environment is read on each call, so changing XDG_CONFIG_HOME between a load and a Save
// changes which file is written.
std::string ConfigHome() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value != nullptr && value[0] == '/') return value;
  return KsJoinPath(KsStandardFolder(kKsHomeFolder, false), ".config");
}

std::string FileNameOf(const std::string& domain) { return domain + ".prefs"; }

// Defaults folders, most important first.
std::vector<std::string> ConfigDirs() {
  const char* value = std::getenv("XDG_CONFIG_DIRS");
  std::string list = value != nullptr && value[0] != '\0' ? value : "/etc/xdg";
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= list.size()) {
    // min turns "no more colons" into the end of the list. For "/a:/b" the first pass takes "/a"
    // and moves start to 3; the second takes "/b" and moves start to 6, past the size of 5, which
    // ends the loop.
    const size_t colon = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, colon - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    start = colon + 1;
  }
  return dirs;
}

// The file's text, or nothing when it does not exist.
std::optional<std::string> ReadIfPresent(const std::string& path) {
  try {
    return KsReadFile(path);
  } catch (const HierarchicalException& failure) {
    const int error = failure.First().error;
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    // Other errors go on to the caller, so that an unreadable file does not pass for an empty one.
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    throw;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes Escape. A backslash at the end, an unknown escape or \x without two hex digits gives
// nullopt, and ParseLine then skips the whole line rather than keep a damaged key or value.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '=':
        out.push_back('=');
        break;
      case '#':
        out.push_back('#');
        break;
      case 'x': {
        // i stands on the 'x'. For "\x2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, a '/'.
        // The length tests keep a text that ends in "\x4" from being read past its end.
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(char(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 15]);
}

std::string Escape(std::string_view text, bool isKey) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; UTF-8 sequences therefore
    // pass through unchanged.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, c);
    } else if (isKey && c == '=') {
      out += "\\=";
    } else if (isKey && c == '#' && i == 0) {
      // Only a '#' in front needs this, since ParseLine looks for a comment mark at the first
      // non-blank character alone.
      out += "\\#";
    } else if (isKey && c == ' ' && (i == 0 || i + 1 == text.size())) {
      // Escaping the outermost space is enough: two spaces before "a" become "\x20 a", and Trim
      // stops at the backslash.
      AppendHexEscape(out, c);  // the reader trims spaces around keys
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// The blanks around keys, types and values; line ends are not among them.
constexpr std::string_view kBlanks = " \t";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view text) {
  // A trailing escaped space ("\x20") ends in a digit, so trimming cannot eat it.
  return KsTrim(text, kBlanks);
}

// One line of a preferences file; nothing for comments and lines that do not parse.
template <typename Value>
std::optional<std::pair<std::string, Value>> ParseLine(std::string_view line) {
  // Accepts files with CRLF line ends. A carriage return that belongs to a value is not lost here,
  // because Escape writes it as \r.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = Trim(line);
  if (rest.empty() || rest.front() == '#') return std::nullopt;

  size_t equals = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    // In "a\=b = int:5" the backslash at 1 makes the loop pass over the '=' at 2, so the separator
    // is the one at 5 and the key unescapes to "a=b".
    if (rest[i] == '\\') {
      ++i;  // the escaped character cannot be the separator
    } else if (rest[i] == '=') {
      equals = i;
      break;
    }
  }
  if (equals == std::string_view::npos) return std::nullopt;
  // Trimming must come before unescaping; the other way round, a key's own leading or trailing
  // spaces would be cut off.
  std::optional<std::string> key = Unescape(Trim(rest.substr(0, equals)));
  if (!key || key->empty()) return std::nullopt;

  // Goes back to line because rest has lost its trailing blanks, which belong to a string value.
  // The pointer difference is the number of leading blanks: in "  a = string:x " it is 2 and
  // equals is 2, so typed starts at 5, just after the '='.
  std::string_view typed = line.substr(size_t(rest.data() - line.data()) + equals + 1);
  while (!typed.empty() && IsBlank(typed.front())) typed.remove_prefix(1);
  // The first colon ends the type and later ones stay in the value, so "string:a:b" holds "a:b".
  const size_t colon = typed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view type = typed.substr(0, colon);
  const std::string_view text = typed.substr(colon + 1);

  if (type == "string") {
    std::optional<std::string> value = Unescape(text);
    if (!value) return std::nullopt;
    return std::pair<std::string, Value>(std::move(*key), Value(std::move(*value)));
  }
  const std::string_view trimmed = Trim(text);
  if (type == "int") {
    if (auto value = KsParseNumber<int64_t>(trimmed)) {
      return std::pair(std::move(*key), Value(*value));
    }
  } else if (type == "double") {
    if (auto value = KsParseNumber<double>(trimmed)) {
      return std::pair(std::move(*key), Value(*value));
    }
  } else if (type == "bool") {
    if (trimmed == "true") return std::pair(std::move(*key), Value(true));
    if (trimmed == "false") return std::pair(std::move(*key), Value(false));
  }
  return std::nullopt;
}

// A template because CPreferences keeps its map and value types private: they are deduced from the
// argument and never named here.
template <typename Values>
void ParseInto(const std::string& text, Values& values) {
  using Value = typename Values::mapped_type;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still parsed.
    if (end == std::string::npos) end = text.size();
    if (auto entry = ParseLine<Value>(std::string_view(text).substr(start, end - start))) {
      // Overwrites one key and leaves the others, which lets LoadDomain layer several files into
      // one map.
      values.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    start = end + 1;
  }
}

// to_chars ignores the locale, so the decimal separator is a point everywhere. The shortest form
// of a double has at most 24 characters, which fits the buffer; no terminating zero is written,
// hence the end pointer.
std::string DoubleText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

CPreferences::CPreferences(std::string domain) : mDomain(std::move(domain)) {
  // Must precede LoadDomain, which builds file paths from the name.
  CheckDomain(mDomain);
  mDomains.push_back(LoadDomain(mDomain));
}

CPreferences::Domain CPreferences::LoadDomain(const std::string& name) {
  Domain domain;
  domain.name = name;
  const std::vector<std::string> dirs = ConfigDirs();
  // Least important first, so that more important files overwrite key by key.
  for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
    const std::string path = KsJoinPath(KsJoinPath(*dir, "kestrun"), FileNameOf(name));
    if (auto text = ReadIfPresent(path)) ParseInto(*text, domain.defaults);
  }
  const std::string path = KsJoinPath(KsJoinPath(ConfigHome(), "kestrun"), FileNameOf(name));
  if (auto text = ReadIfPresent(path)) ParseInto(*text, domain.user);
  return domain;
}

void CPreferences::AddSuite(std::string domain) {
  CheckDomain(domain);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Domain& existing : mDomains) {
      // Saves reading the files of a domain that is already there.
      if (existing.name == domain) return;
    }
  }
  // Read without the lock; file reads may be slow and need no shared state.
  Domain loaded = LoadDomain(domain);
  std::lock_guard<std::mutex> lock(mMutex);
  // Another thread may have added the same domain while the files were being read; the copy loaded
  // here is then dropped.
  for (const Domain& existing : mDomains) {
    if (existing.name == domain) return;
  }
  mDomains.push_back(std::move(loaded));
}

// The caller must hold mMutex until it has copied the value, because the pointer leads into a map
// that another thread may change.
const CPreferences::Value* CPreferences::FindLocked(const std::string& key) const {
  for (const Domain& domain : mDomains) {
    if (auto found = domain.user.find(key); found != domain.user.end()) return &found->second;
    if (auto found = domain.defaults.find(key); found != domain.defaults.end()) {
      return &found->second;
    }
  }
  return nullptr;
}

namespace {

// Types are not converted: an int entry read through GetDouble gives false. out is assigned only
// once the type has matched.
template <typename T, typename Value>
bool GetTyped(const Value* value, T& out) {
  if (value == nullptr) return false;
  const T* typed = std::get_if<T>(value);
  if (typed == nullptr) return false;
  out = *typed;
  return true;
}

}  // namespace

bool CPreferences::GetString(const std::string& key, std::string& out) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return GetTyped(FindLocked(key), out);
}

bool CPreferences::GetInt(const std::string& key, int64_t& out) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return GetTyped(FindLocked(key), out);
}

bool CPreferences::GetDouble(const std::string& key, double& out) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return GetTyped(FindLocked(key), out);
}

bool CPreferences::GetBool(const std::string& key, bool& out) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return GetTyped(FindLocked(key), out);
}

// Unlike FindLocked, this takes mMutex itself, so it must not be called with the mutex held:
// std::mutex is not recursive.
void CPreferences::SetLocked(const std::string& key, Value value) {
  CheckKey(key);
  std::lock_guard<std::mutex> lock(mMutex);
  mDomains[0].user.insert_or_assign(key, std::move(value));
}

void CPreferences::SetString(const std::string& key, std::string value) {
  SetLocked(key, Value(std::move(value)));
}
void CPreferences::SetInt(const std::string& key, int64_t value) { SetLocked(key, Value(value)); }
void CPreferences::SetDouble(const std::string& key, double value) { SetLocked(key, Value(value)); }
void CPreferences::SetBool(const std::string& key, bool value) { SetLocked(key, Value(value)); }

bool CPreferences::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDomains[0].user.erase(key) > 0;
}

std::string CPreferences::GetUserFilePath() const {
  return KsJoinPath(KsJoinPath(ConfigHome(), "kestrun"), FileNameOf(mDomain));
}

void CPreferences::Save() {
  std::string text = "# Preferences of " + mDomain + ": one \"key = type:value\" per line\n";
  {
    // The lock covers only the building of the text, so slow disk writes do not hold up other
    // threads. A value set after this block waits for the next Save.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, value] : mDomains[0].user) {
      // Key "a=b" with the integer 5 becomes "a\=b = int:5".
      text += Escape(key, true) + " = ";
      if (const auto* s = std::get_if<std::string>(&value)) {
        text += "string:" + Escape(*s, false);
      } else if (const auto* i = std::get_if<int64_t>(&value)) {
        text += "int:" + std::to_string(*i);
      } else if (const auto* d = std::get_if<double>(&value)) {
        text += "double:" + DoubleText(*d);
      } else {
        text += std::get<bool>(value) ? "bool:true" : "bool:false";
      }
      text += '\n';
    }
  }
  const std::string path = GetUserFilePath();
  const std::string folder = KsParentFolder(path);
  // Mode 0700 is for a folder created here; an existing one is not touched.
  if (!KsIsFolder(folder)) KsCreateFolder(folder, 0700);
  KsWriteFileAtomic(path, text, 0600);
}

void CPreferences::Reload() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Domain& domain : mDomains) names.push_back(domain.name);
  }
  // Everything is loaded into a local vector first, so an exception from any file leaves mDomains
  // as it was.
  std::vector<Domain> loaded;
  for (const std::string& name : names) loaded.push_back(LoadDomain(name));
  // Domains are only ever appended, never removed or reordered, so entries from index
  // loaded.size() on are the suites added since the names were copied.
  std::lock_guard<std::mutex> lock(mMutex);
  // A suite added while reloading is kept with what it read.
  for (size_t i = loaded.size(); i < mDomains.size(); ++i) loaded.push_back(std::move(mDomains[i]));
  mDomains = std::move(loaded);
}
