// ks-admin's path command (the server's files) and the logs of an index.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "KsAdmin.h"

namespace ks_admin {

namespace {

// What is left of the command's time, for a blocking engine call.
double SecondsLeft(const Session& session) {
  // The difference turns negative once the deadline has passed, so it is held at zero: 2.5 seconds
  // ahead gives 2.5, one second late gives 0.
  const std::chrono::duration<double> left = session.deadline - std::chrono::steady_clock::now();
  return std::max(0.0, left.count());
}

// The settings reference is taken from the source's current infos at each use; the callers here
// have connected first.
KSServerSettingsRef ServerSettings(Session& session) {
  KSSourceInfos infos;
  KSGetSourceInfos(session.server, &infos);
  return infos.serverSettings;
}

// Returns the exit status so that a caller can end with it; a refusal and a timeout give the same
// message.
int NoAnswer(const char* what, const std::string& path) {
  std::printf("%s failed: %s\n", what, path.c_str());
  return 1;
}

// The engine fills the flags by position and kNames is read with the same index, so the two orders
// must stay equal. Flags 0, 2 and 5 set print "exists file visible", and no flag prints "none".
// The display name follows on its own line.
int CheckPath(Session& session, const std::string& path) {
  bool flags[8] = {};
  const char* displayName = "";
  if (!KSServerCheckPath(ServerSettings(session), path.c_str(), &flags[0], &flags[1], &flags[2],
                         &flags[3], &flags[4], &flags[5], &flags[6], &flags[7], &displayName,
                         SecondsLeft(session))) {
    return NoAnswer("check", path);
  }
  // In the daemon's order.
  static const char* const kNames[8] = {"exists",    "folder",  "file",      "alias",
                                        "diskimage", "visible", "inlibrary", "accessdenied"};
  std::string line;
  for (size_t i = 0; i < 8; ++i) {
    if (!flags[i]) continue;
    if (!line.empty()) line += ' ';
    line += kNames[i];
  }
  std::printf("%s\n%s\n", line.empty() ? "none" : line.c_str(), displayName);
  return 0;
}

int ListFolder(Session& session, const std::string& path) {
  KSServerSettingsRef settings = ServerSettings(session);
  const int32_t count = KSServerGetFolderContents(settings, path.c_str(), SecondsLeft(session));
  // A negative count is the failure; zero is an empty folder, which prints nothing and exits with
  // 0.
  if (count < 0) return NoAnswer("listing", path);
  for (int32_t i = 0; i < count; ++i) {
    const char* name = "";
    bool folder = false, file = false, alias = false;
    KSServerGetFolderContentsItem(settings, i, nullptr, &folder, &file, &alias, nullptr, nullptr,
                                  &name);
    // The first flag that is set names the item, in the order folder, file, alias, so an item
    // flagged as both folder and alias prints as a folder.
    std::printf("%s\t%s\n", name, folder ? "folder" : file ? "file" : alias ? "alias" : "other");
  }
  return 0;
}

}  // namespace

// The sub-command is checked before connecting, so a wrong one costs no wait. After check and ls
// have returned, only mkdir is left, which prints nothing when it succeeds.
int RunPath(Session& session, const std::vector<std::string>& arguments) {
  const std::string& subcommand = arguments[0];
  const std::string& path = arguments[1];
  if (subcommand != "check" && subcommand != "ls" && subcommand != "mkdir") {
    std::fprintf(stderr, "ks-admin: unknown path command: %s\n", subcommand.c_str());
    return 1;
  }
  if (!session.Connect(false)) return 1;
  if (subcommand == "check") return CheckPath(session, path);
  if (subcommand == "ls") return ListFolder(session, path);
  if (!KSServerCreateFolders(ServerSettings(session), path.c_str(), SecondsLeft(session))) {
    return NoAnswer("mkdir", path);
  }
  return 0;
}

// Without an argument this lists the log names, with one it prints the end of that log. Both
// requests are answered through the server's results, not the collection's, so waiting with
// WaitCollectionResult would run to the deadline. The getters are called after a good answer and
// read what it brought.
int RunIndexLogs(Session& session, KSSourceRef index, const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    const std::optional<bool> listed = session.WaitServerResult(KSRequestSourceLogList(index));
    if (!listed || !*listed) {
      std::printf("the server listed no logs\n");
      return 1;
    }
    std::vector<std::string> names;
    KSGetSourceLogList(index, &names);
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return 0;
  }
  // The daemon's own default for a tail.
  constexpr int32_t kTailBytes = 131072;
  const std::string& name = arguments[0];
  const std::optional<bool> read =
      session.WaitServerResult(KSRequestSourceLog(index, name.c_str(), kTailBytes));
  int32_t total = 0;
  const char* text = "";
  // Tested from left to right, so the log is fetched only after a good answer. A timeout, a
  // refusal and a log that cannot be read share one message.
  if (!read || !*read || !KSGetSourceLog(index, &total, &text)) {
    std::printf("no log named %s\n", name.c_str());
    return 1;
  }
  // The first number is the length of the text received, up to its first zero byte; the second is
  // the total the engine gave.
  std::printf("%s: the last %zu of %d bytes\n%s", name.c_str(), std::string(text).size(),
              int(total), text);
  return 0;
}

}  // namespace ks_admin
