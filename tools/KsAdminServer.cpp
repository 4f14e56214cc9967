// ks-admin's server and users commands: the server's own settings, read and saved through
// the engine's copy of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "KsAdmin.h"

namespace ks_admin {

namespace {

// Reads and changes the server's settings through a table of keys, each with a getter and, where
// it can be set, a setter that parses the text. The server and users commands both begin in
// ReadSettings, which connects and fetches the settings into the engine's copy, and they print
// from that copy. A set changes the copy, saves it, waits for the save's result and fetches again
// before printing. The blocking fetches get what is left of the session's deadline, so a command
// has one time limit in all.
double SecondsLeft(const Session& session) {
  const double left =
      std::chrono::duration<double>(session.deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? left : 0;
}

// Connects and reads the server's settings; null, with the failure printed, when that did
// not happen.
KSServerSettingsRef ReadSettings(Session& session) {
  // Connect has printed its own failure, so nothing is added here.
  if (!session.Connect(false)) return nullptr;
  KSSourceInfos infos;
  KSGetSourceInfos(session.server, &infos);
  // The reference is tested before it is handed to the fetch.
  if (!infos.serverSettings ||
      !KSGetServerSettingsWithTimeout(infos.serverSettings, SecondsLeft(session))) {
    std::printf("the server's settings did not come\n");
    return nullptr;
  }
  return infos.serverSettings;
}

std::string PortRange(int32_t first, int32_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

// "FIRST-LAST", or one port for a range of one; false for anything else.
bool ParsePortRange(const std::string& text, int32_t& first, int32_t& last) {
  // "5000-5010" splits at the first dash. "5000" has none and is parsed into both ends. "-5"
  // leaves an empty first part and is refused.
  const size_t dash = text.find('-');
  auto port = [](const std::string& part, int32_t& value) {
    char* end = nullptr;
    const long number = std::strtol(part.c_str(), &end, 10);
    // The empty part needs its own test, since strtol then leaves end on the terminator as if all
    // had been read. For "80x" end stops at the x. A number too large for long comes back as its
    // limit and fails the range check.
    if (part.empty() || *end != '\0' || number < 0 || number > 65535) return false;
    value = int32_t(number);
    return true;
  };
  if (dash == std::string::npos) return port(text, first) && port(text, last);
  // The ends are compared only after both have parsed, so "5010-5000" is refused here. The first
  // end may already be written when the result is false, so callers use the values only on true.
  return port(text.substr(0, dash), first) && port(text.substr(dash + 1), last) && first <= last;
}

// The words are matched exactly, so "True" is refused; value is then left as it was.
bool ParseBool(const std::string& text, bool& value) {
  if (text == "true" || text == "1" || text == "yes") {
    value = true;
  } else if (text == "false" || text == "0" || text == "no") {
    value = false;
  } else {
    return false;
  }
  return true;
}

// The members are plain function pointers, so the table's lambdas must not capture anything.
struct ServerKey {
  const char* name;
  std::string (*get)(KSServerSettingsRef settings);
  // Null for a key that cannot be set; false for a value it does not take.
  bool (*set)(KSServerSettingsRef settings, const std::string& value);
};

// A setter parses before it touches the engine's copy, so a refused value leaves the copy
// unchanged. The usage text in RunServer lists these names by hand, so a new row needs its name
// there too.
const ServerKey kServerKeys[] = {
    {"name", [](KSServerSettingsRef s) { return std::string(KSServerSettingsGetName(s)); },
     [](KSServerSettingsRef s, const std::string& value) {
       if (value.empty()) return false;
       KSServerSettingsSetName(s, value.c_str());
       return true;
     }},
    {"starter-ports",
     [](KSServerSettingsRef s) {
       int32_t first = 0, last = 0;
       KSServerSettingsGetStarterPortRange(s, &first, &last);
       return PortRange(first, last);
     },
     [](KSServerSettingsRef s, const std::string& value) {
       int32_t first = 0, last = 0;
       if (!ParsePortRange(value, first, last)) return false;
       KSServerSettingsSetStarterPortRange(s, first, last);
       return true;
     }},
    {"indexer-ports",
     [](KSServerSettingsRef s) {
       int32_t first = 0, last = 0;
       KSServerSettingsGetIndexersPortRange(s, &first, &last);
       return PortRange(first, last);
     },
     [](KSServerSettingsRef s, const std::string& value) {
       int32_t first = 0, last = 0;
       if (!ParsePortRange(value, first, last)) return false;
       KSServerSettingsSetIndexersPortRange(s, first, last);
       return true;
     }},
    {"allow-password-change",
     [](KSServerSettingsRef s) {
       return std::string(KSServerSettingsGetAllowPasswordChange(s) ? "true" : "false");
     },
     [](KSServerSettingsRef s, const std::string& value) {
       bool allow = false;
       if (!ParseBool(value, allow)) return false;
       KSServerSettingsSetAllowPasswordChange(s, allow);
       return true;
     }},
    {"version",
     [](KSServerSettingsRef s) {
       const char* version = "";
       const char* build = "";
       KSServerSettingsGetSoftwareVersion(s, &version, &build);
       return std::string(version) + "\t" + build;
     },
     nullptr},
};

}  // namespace

// The arguments are the action, the key and, for set, the value. The first two are read unchecked,
// so the caller must pass at least two.
int RunServer(Session& session, const std::vector<std::string>& arguments) {
  const std::string& action = arguments[0];
  const ServerKey* key = nullptr;
  for (const ServerKey& candidate : kServerKeys) {
    if (arguments[1] == candidate.name) key = &candidate;
  }
  const bool set = action == "set";
  // Set must have exactly three arguments and get must not have three. The key is tested before
  // its setter is looked at; "set version 9" finds the key but is refused for its null setter.
  if ((action != "get" && !set) || (set != (arguments.size() == 3)) || !key || (set && !key->set)) {
    std::fprintf(stderr,
                 "ks-admin: server get KEY | server set KEY VALUE; keys: name, "
                 "starter-ports, indexer-ports, allow-password-change, version (get)\n");
    return 1;
  }
  KSServerSettingsRef settings = ReadSettings(session);
  if (!settings) return 1;
  if (set) {
    // A bad value ends here, before anything is sent to the server.
    if (!key->set(settings, arguments[2])) {
      std::fprintf(stderr, "ks-admin: a bad value for %s: %s\n", key->name, arguments[2].c_str());
      return 1;
    }
    const std::optional<bool> saved = session.WaitServerResult(KSSaveServerSettings(settings));
    if (!saved || !*saved) {
      // The test is whether an answer came at all: a filled optional holding false is a refusal,
      // an empty one a timeout.
      std::printf(saved ? "the server refused the settings\n" : "the save was not answered\n");
      return 1;
    }
    // What the server holds now, not what was sent.
    if (!KSGetServerSettingsWithTimeout(settings, SecondsLeft(session))) {
      std::printf("the server's settings did not come\n");
      return 1;
    }
  }
  std::printf("%s\n", key->get(settings).c_str());
  return 0;
}

// Prints one line per user: the name, then the admin and remote admin flags, separated by tabs.
// With no users it prints nothing and exits with 0.
int RunUsers(Session& session, const std::vector<std::string>&) {
  KSServerSettingsRef settings = ReadSettings(session);
  if (!settings) return 1;
  const int32_t count = KSServerSettingsCountUsers(settings);
  for (int32_t i = 0; i < count; ++i) {
    const char* name = "";
    bool admin = false, remoteAdmin = false;
    KSServerSettingsGetUser(settings, uint32_t(i), nullptr, &name, nullptr, &admin, &remoteAdmin,
                            nullptr);
    std::printf("%s\t%s\t%s\n", name, admin ? "true" : "false", remoteAdmin ? "true" : "false");
  }
  return 0;
}

}  // namespace ks_admin
