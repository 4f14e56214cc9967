// ks-admin: the administration of a Kestrun server from the command line, through the
// client engine alone (the library the administration apps use), so that what it shows is
// what the apps would see.
//
// The password is the first line of standard input (--password-stdin), never an argument.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KsAdmin.h"
#include "base/HierarchicalException.h"
#include "client/engine/KSClientEngine.h"

namespace {

using namespace ks_admin;

// Turns the command line into one administration command and runs it. ParseOptions checks the
// options, the command's name and its number of arguments before a password is read or a session
// made. Run then builds a Session and calls the handler that kCommands names; discover has no
// entry there and works on a search centre of its own. UsageError carries a bad command line to
// main, and an empty message in it stands for a request for help.
const char kUsage[] =
    "usage: ks-admin [--server HOST[:PORT] | --local] [--user NAME --password-stdin]\n"
    "                [--tls] [--force] [--remember] [--timeout S] [--settings FILE] COMMAND\n"
    "commands:\n"
    "  sources   the server and its indexes, one a line, tab separated:\n"
    "            server|index, state, runningState, name\n"
    "  login     log in as administrator and print: user, rights, TLS or clear\n"
    "  server get KEY | server set KEY VALUE\n"
    "            the server's settings; set saves the value and prints it as read back.\n"
    "            Keys: name, starter-ports and indexer-ports (FIRST-LAST, or one port;\n"
    "            0: the default), allow-password-change (true or false), version (get)\n"
    "  users     the server's users, one a line, tab separated: name, Admin,\n"
    "            RemoteAdmin (true or false)\n"
    "  index NAME status|update|abort|compact|start|stop\n"
    "            status prints: state, indexing status, documents, done/total;\n"
    "            the others print ok (or failed, launch error N) when done\n"
    "  local start [DAEMON]  launch this user's daemon (DAEMON: its program or folder;\n"
    "            default: beside ks-admin) and print its port; failures print\n"
    "            \"launch error N\"\n"
    "  local quit  quit this user's daemon and its indexers\n"
    "  trust list|add SHA256|remove  the certificate pinned for the server (saved in\n"
    "            the engine settings)\n"
    "  discover  the servers found on the local network within --timeout (default\n"
    "            3 s here), one a line, tab separated: name, address, port\n"
    "  index NAME settings  the index's locations (location, path, enabled|disabled)\n"
    "            and its update schedule (schedule, on|off, day, hour, minute)\n"
    "  index NAME logs [LOG]  the index's logs, one a line; with LOG its tail\n"
    "  path check|ls|mkdir P  on the server: the flags set (exists folder file alias\n"
    "            diskimage visible inlibrary accessdenied) and the display name; the\n"
    "            folder's entries (name, folder|file|alias|other); or make the folders\n"
    "--local is this user's daemon (the default); --server's port defaults to 50000.\n"
    "--tls asks for TLS on this machine too (to another machine it is always on).\n"
    "--force replaces the login of another administrator. --remember keeps the login in\n"
    "the desktop's secret store. --timeout: seconds for the whole command (default 20).\n"
    "--settings: the engine settings file (pinned certificates; default: the admin\n"
    "app's). A failure prints \"reason N: text\" (for an untrusted certificate also\n"
    "\"certificate sha256 HEX\") and exits with status 1.\n";

// Every command but discover, which needs no server.
const Command kCommands[] = {
    {"sources", 0, 0, RunSources}, {"login", 0, 0, RunLogin}, {"index", 2, 8, RunIndex},
    {"server", 2, 3, RunServer},   {"users", 0, 0, RunUsers}, {"path", 2, 2, RunPath},
    {"local", 1, 2, RunLocal},     {"trust", 1, 2, RunTrust},
};

// The result points into the constant table, so it stays valid for the whole run. It is null for a
// name that the table lacks, and discover is one of those.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Options and plain words may come in any order: the first plain word is the command and the later
// ones are its arguments. A plain word cannot begin with a dash, as it would be taken for an
// option.
Options ParseOptions(int argc, char** argv) {
  Options options;
  bool sawServer = false;
  bool sawLocal = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Moves the loop's own index on, so the value is not read again as an option or a command. The
    // next word is taken whatever it looks like, even with a leading dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{argument + " needs a value"};
      return argv[++i];
    };
    if (argument == "--server") {
      sawServer = true;
      options.local = false;
      std::string address = value();
      const size_t colon = address.rfind(':');
      // Splits off a port only when the address has exactly one colon, that is when the first and
      // the last are the same. So myhost:50001 gives myhost and 50001, while ::1 stays whole as
      // the host and leaves the port at its default.
      if (colon != std::string::npos && address.find(':') == colon) {
        char* end = nullptr;
        const long port = std::strtol(address.c_str() + colon + 1, &end, 10);
        // A colon with nothing after it parses as 0 and is refused by the range. The address is
        // cut only afterwards, so the message still shows it as typed.
        if (*end != '\0' || port < 1 || port > 65535) throw UsageError{"a bad port in " + address};
        options.port = uint16_t(port);
        address.resize(colon);
      }
      // Tested after the port is cut off, so that :50000 is refused like an empty word.
      if (address.empty()) throw UsageError{"--server needs a host"};
      options.host = address;
    } else if (argument == "--local") {
      sawLocal = true;
    } else if (argument == "--user") {
      options.user = value();
    } else if (argument == "--password-stdin") {
      options.passwordFromStdin = true;
    } else if (argument == "--tls") {
      options.tls = true;
    } else if (argument == "--force") {
      options.force = true;
    } else if (argument == "--remember") {
      options.remember = true;
    } else if (argument == "--timeout") {
      const std::string text = value();
      char* end = nullptr;
      options.timeout = std::strtod(text.c_str(), &end);
      // Written as not greater than zero so that nan, which strtod accepts, fails too; inf fails
      // the upper bound.
      if (text.empty() || *end != '\0' || !(options.timeout > 0) || options.timeout > 3600) {
        throw UsageError{"--timeout needs seconds from 0 to 3600"};
      }
    } else if (argument == "--settings") {
      options.settings = value();
    } else if (argument == "-h" || argument == "--help") {
      throw UsageError{};
    } else if (!argument.empty() && argument[0] == '-') {
      throw UsageError{"unknown option " + argument};
    } else if (options.command.empty()) {
      options.command = argument;
    } else {
      options.arguments.push_back(argument);
    }
  }
  // Tested after the loop, so the order of the two options does not matter. This check is the one
  // use of sawLocal: --local by itself changes no option.
  if (sawServer && sawLocal) throw UsageError{"give --server or --local, not both"};
  if (options.command.empty()) throw UsageError{"a command is required"};
  // Zero can only mean that no --timeout was given, as an explicit 0 was refused above. The
  // default has to wait until here because it depends on the command.
  if (options.timeout == 0) options.timeout = options.command == "discover" ? 3 : 20;
  // Has to return before the table lookup, which would report discover as unknown.
  if (options.command == "discover") {
    if (!options.arguments.empty()) throw UsageError{"discover takes no argument"};
    return options;
  }
  const Command* command = FindCommand(options.command);
  if (!command) throw UsageError{"unknown command " + options.command};
  // The counts leave out the command itself: server get KEY has two arguments and server set KEY
  // VALUE has three, which is the range in the table.
  if (options.arguments.size() < command->minArguments ||
      options.arguments.size() > command->maxArguments) {
    throw UsageError{"wrong arguments for " + options.command};
  }
  return options;
}

// Looks for servers for the whole time-out, then lists them.
int Discover(const Options& options) {
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  // Releases the centre on both ways out, including the early return when discovery cannot start.
  struct Release {
    KSSearchCenterRef center;
    ~Release() { KSReleaseSearchCenter(center); }
  } release{center};
  const char* problem = "";
  if (!KSStartDiscovery(center, &problem)) {
    std::printf("discovery unavailable: %s\n", problem);
    return 1;
  }
  // Sources are gathered while this thread sleeps, and the list is read once afterwards. A
  // time-out of 2.5 sleeps 2500 milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(options.timeout * 1000)));
  const int32_t count = KSCountSources(center);
  for (int32_t i = 0; i < count; ++i) {
    KSSourceInfos infos;
    KSGetSourceInfos(KSGetSourceAt(center, i), &infos);
    if (infos.discovered) std::printf("%s\t%s\t%u\n", infos.name, infos.host, unsigned(infos.port));
  }
  return 0;
}

int Run(const Options& options, const std::string& password) {
  if (options.command == "discover") return Discover(options);
  Session session(options, password);
  // The lookup cannot give null here, because ParseOptions has already refused names outside the
  // table. Keep the two in step when adding a command that needs no session.
  return FindCommand(options.command)->run(session, options.arguments);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const UsageError& error) {
    if (!error.message.empty()) std::fprintf(stderr, "ks-admin: %s\n", error.message.c_str());
    // Help that was asked for goes to standard output with status 0; a mistake prints the same
    // text to standard error with status 1.
    std::fputs(kUsage, error.message.empty() ? stdout : stderr);
    return error.message.empty() ? 0 : 1;
  }
  std::string password;
  if (options.passwordFromStdin) {
    std::getline(std::cin, password);
    // getline drops the line feed but keeps the carriage return of a CRLF line, which would
    // otherwise become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  try {
    return Run(options, password);
  } catch (...) {
    // Called inside the handler because it works on the exception being handled. Catching
    // everything turns any exception type into one line and status 1.
    std::fprintf(stderr, "ks-admin: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
}
