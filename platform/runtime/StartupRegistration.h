// Start at login or boot through systemd, by unit files alone: a user unit (started at the
// user's login) or a system unit (started at boot), each enabled by the link in its
// target's ".wants" folder that "systemctl enable" makes. Nothing here needs a running
// manager; when one runs it is told to reload, never to start or stop a unit.
//
// Safety: a system unit runs its program as root at every boot, so one is written only by
// root and only for a program that no user but root can change (the program and every
// folder above it). No unit is written for a path with a control character, which would
// add directives of its own. A unit file of our name that we did not write (our first line
// tells) is never replaced or removed.
//
// Threads: free functions, any thread; two callers registering the same unit at once
// leave one of the two complete texts. Failures are reported in the results, never thrown,
// except std::bad_alloc.
#pragma once

#include <string>
#include <vector>

#include "runtime/ToolRunner.h"

// Where the units go and how a running manager is recognised.
struct KsStartupUnitFolders {
  std::string user;    // $XDG_CONFIG_HOME/systemd/user (~/.config without it)
  std::string system;  // /etc/systemd/system
  // Present when a manager runs: /run/systemd/system for the machine's,
  // $XDG_RUNTIME_DIR/systemd/private for the user's.
  std::string systemManagerMark;
  std::string userManagerMark;
  std::string systemctl = "/usr/bin/systemctl";
};
// The folders of this process's user and machine; a non-empty systemFolder replaces
// /etc/systemd/system.
KsStartupUnitFolders KsStartupUnitFoldersFor(const std::string& systemFolder);

// The first line of every unit written here.
extern const char kKsStartupUnitFirstLine[];

// What a registration or a removal did; text is one sentence for the log.
struct KsStartupOutcome {
  bool done = false;  // the asked-for state is in place
  std::string text;
};

// The unit text for program (absolute) with arguments, for the user's session or the
// machine.
std::string KsStartupUnitText(const std::string& program, const std::vector<std::string>& arguments,
                              bool forSystem);
// An argument of a unit's command line as systemd reads it: in double quotes, '\' and '"'
// escaped, '%' as "%%" and '$' as "$$", so that no specifier or variable is expanded.
std::string KsSystemdQuoted(const std::string& word);
// The program of a unit's command line: in double quotes, '%' as "%%". systemd expands no
// variable in it, so "$$" would stay doubled, and it refuses '\' and '"' in a program's
// name: paths with those three cannot be registered (KsSystemdExecutableProblem).
std::string KsSystemdExecutable(const std::string& path);
// Why path cannot be the program of a unit; empty when it can.
std::string KsSystemdExecutableProblem(const std::string& path);

// Whether no user but root can change path: it and every folder above it are root's and
// writable by nobody else; a root-owned sticky folder (/tmp) counts, as the entry below it
// must be root's. False with why otherwise. Symbolic links are resolved first.
bool KsOnlyRootCanChange(const std::string& path, std::string& why);

// Registers program under label ("<label>.service") for the machine or the user's
// session. done is false, and nothing is changed, when it is refused: a system unit
// without root, or for a program that others can change; a path with a control character;
// a program that is not an executable file; a unit or link of that name that is not ours.
KsStartupOutcome KsRegisterStartupProcess(KsToolRunner& runner, const KsStartupUnitFolders& folders,
                                          const std::string& program, const std::string& label,
                                          bool forSystem,
                                          const std::vector<std::string>& arguments);
// Removes the unit of that kind and its link, when they are ours; done when none is left.
KsStartupOutcome KsUnregisterStartupProcess(KsToolRunner& runner,
                                            const KsStartupUnitFolders& folders,
                                            const std::string& label, bool forSystem);

// A unit file of a label as found.
struct KsStartupUnitFile {
  std::string path;
  bool regularFile = false;   // a regular file (not a link) is there
  bool namesStarter = false;  // its ExecStart's program is a KSServerStarter
  bool ours = false;          // it begins with our first line
  bool linked = false;        // the link of its target's ".wants" folder is ours and there
};
KsStartupUnitFile KsGetStartupUnitFile(const KsStartupUnitFolders& folders,
                                       const std::string& label, bool forSystem);
// Deletes a unit file that KsGetStartupUnitFile found ours, with its link; reports nothing.
void KsDeleteStartupUnitFile(KsToolRunner& runner, const KsStartupUnitFolders& folders,
                             const KsStartupUnitFile& unit, bool forSystem);
