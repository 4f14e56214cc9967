// ks-admin's index command: the named index of the server, and its sub-commands.
#include <cstdio>
#include <string>
#include <vector>

#include "KsAdmin.h"

namespace ks_admin {

namespace {

// Looks up an index sub-command in a static table and runs it on the index named before it. The
// table row bounds how many further arguments are taken and holds the function to call. Name and
// count are checked before the session connects, so a mistyped command never waits on the server.
const std::vector<IndexCommand>& IndexCommands() {
  static const std::vector<IndexCommand> commands = {
      {"settings", 0, 0, RunIndexSettings}, {"logs", 0, 1, RunIndexLogs},
      {"status", 0, 0, RunIndexStatus},     {"update", 0, 0, RunIndexUpdate},
      {"abort", 0, 0, RunIndexAbort},       {"compact", 0, 0, RunIndexCompact},
      {"start", 0, 0, RunIndexStart},       {"stop", 0, 0, RunIndexStop},
  };
  return commands;
}

}  // namespace

int RunIndex(Session& session, const std::vector<std::string>& arguments) {
  const std::string& name = arguments[0];
  const std::string& subcommand = arguments[1];
  // The first two arguments are read unchecked, so the caller must pass at least two; one left
  // over suits logs but not status.
  const std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
  const IndexCommand* command = nullptr;
  for (const IndexCommand& candidate : IndexCommands()) {
    if (subcommand == candidate.name) command = &candidate;
  }
  if (!command || rest.size() < command->minArguments || rest.size() > command->maxArguments) {
    std::fprintf(stderr, "ks-admin: unknown index command or wrong arguments: %s\n",
                 subcommand.c_str());
    return 1;
  }
  // FindIndex sees only sources the engine already lists, hence the wait for the indexes.
  if (!session.Connect(true)) return 1;
  KSSourceRef index = session.FindIndex(name);
  if (!index) {
    std::printf("no index named %s\n", name.c_str());
    return 1;
  }
  return command->run(session, index, rest);
}

}  // namespace ks_admin
