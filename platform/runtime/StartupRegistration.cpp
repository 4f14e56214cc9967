/*
 * Writes, looks up and removes systemd unit files together with the links that enable them.
 * Registration makes all its refusals before the first write, then places the unit, then the link,
 * and last tells a running manager to reload. Removal goes the other way, link before unit. Both,
 * and the lookup, derive their paths from the same folders, label and forSystem, so they must be
 * called with the same values to meet the same files. What counts as ours is read from the disk
 * each time: the unit's first line and the link's exact target.
 */
#include "runtime/StartupRegistration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"

// The whole line is compared, so with any other wording the units already on disk would count as
// foreign and be neither replaced nor removed. The "#" makes it a comment to systemd.
const char kKsStartupUnitFirstLine[] =
    "# Written by KSServerStarter, which replaces or removes this file as its settings say.";

namespace {

namespace fs = std::filesystem;

constexpr char kProgramName[] = "KSServerStarter";

// Names both the ".wants" folder of the link and the WantedBy= line of the unit, so the link made
// here is the one that the [Install] section describes.
std::string TargetOf(bool forSystem) { return forSystem ? "multi-user.target" : "default.target"; }

std::string FolderOf(const KsStartupUnitFolders& folders, bool forSystem) {
  return forSystem ? folders.system : folders.user;
}

std::string UnitName(const std::string& label) { return label + ".service"; }

std::string UnitPath(const KsStartupUnitFolders& folders, const std::string& label,
                     bool forSystem) {
  return FolderOf(folders, forSystem) + "/" + UnitName(label);
}

// For label "a", the system folder /etc/systemd/system gives
// /etc/systemd/system/multi-user.target.wants/a.service. The relative target "../a.service" leads
// from there back to the unit in the folder above.
std::string LinkPath(const KsStartupUnitFolders& folders, const std::string& label,
                     bool forSystem) {
  return FolderOf(folders, forSystem) + "/" + TargetOf(forSystem) + ".wants/" + UnitName(label);
}

// What "systemctl enable" puts in the ".wants" folder.
std::string LinkTarget(const std::string& label) { return "../" + UnitName(label); }

// The characters are taken as unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be
// negative, fall below 0x20 and make every accented path fail.
bool HasControlCharacter(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string ErrnoText(int error) { return std::strerror(error); }

enum class Entry { kMissing, kRegular, kLink, kOther };
// lstat reports a link as a link, even one whose target is gone. Every failure of lstat counts as
// kMissing, not just ENOENT.
Entry EntryAt(const std::string& path) {
  struct stat status = {};
  if (::lstat(path.c_str(), &status) != 0) return Entry::kMissing;
  if (S_ISREG(status.st_mode)) return Entry::kRegular;
  if (S_ISLNK(status.st_mode)) return Entry::kLink;
  return Entry::kOther;
}

// The stored target is compared as text, so a link that reaches the same unit by an absolute path
// is not ours. An entry that cannot be read as a link gives false.
bool IsOurLink(const std::string& linkPath, const std::string& label) {
  std::error_code error;
  const fs::path target = fs::read_symlink(linkPath, error);
  return !error && target.string() == LinkTarget(label);
}

// Without a newline, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Turns the exception of a failed read into false, which the callers treat like a file that is not
// ours. text keeps its old value then.
bool ReadText(const std::string& path, std::string& text) {
  try {
    text = KsReadFile(path);
    return true;
  } catch (const HierarchicalException&) {
    return false;
  }
}

// The program of a unit's "ExecStart=", quotes and a leading prefix character removed.
std::string ExecStartProgram(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // For the last line this goes past the end of text, which ends the loop.
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    // 10 is the length of "ExecStart=". The "=" is part of the comparison, so "ExecStartPre=" does
    // not match, and neither does a line that begins with "#".
    if (first == std::string::npos || line.compare(first, 10, "ExecStart=") != 0) continue;
    std::string value = line.substr(first + 10);
    while (!value.empty() && std::strchr("@-:+!", value[0]) != nullptr) value.erase(0, 1);
    std::string word;
    // A quoted word ends at the next bare quote, and a backslash makes the character after it
    // literal: "/opt/a b/x" followed by arguments yields /opt/a b/x. An unquoted word ends at the
    // first blank. A doubled "%%" is not turned back into one.
    if (!value.empty() && value[0] == '"') {
      for (size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        word += value[i];
      }
    } else {
      word = value.substr(0, value.find_first_of(" \t"));
    }
    // The first ExecStart= line decides; later ones are not read.
    return word;
  }
  return {};
}

// An empty mark, as for a user without XDG_RUNTIME_DIR, means that no manager is assumed to run.
bool ManagerRuns(const KsStartupUnitFolders& folders, bool forSystem) {
  const std::string& mark = forSystem ? folders.systemManagerMark : folders.userManagerMark;
  return !mark.empty() && ::access(mark.c_str(), F_OK) == 0;
}

// Tells a running manager that the unit files changed; never starts or stops anything.
// Returns a sentence for the log when that failed.
std::string Reload(KsToolRunner& runner, const KsStartupUnitFolders& folders, bool forSystem) {
  // With no manager running there is nobody to tell, and that is not a failure.
  if (!ManagerRuns(folders, forSystem)) return {};
  std::vector<std::string> arguments;
  if (!forSystem) arguments.push_back("--user");
  arguments.push_back("daemon-reload");
  const KsToolOutput output = runner.Run(folders.systemctl, arguments);
  if (output.Succeeded()) return {};
  // The order matters: status is quoted only once it is known that the tool ran and ended in time.
  // Each text begins with ";" because it is appended to a finished sentence.
  if (!output.ran) return "; systemctl could not be run to reload the units";
  if (output.timedOut) return "; systemctl daemon-reload did not end in time";
  return "; systemctl daemon-reload failed with status " + std::to_string(output.status);
}

// A new link of that name in one step, so that a failure keeps the old one.
bool PlaceLink(const std::string& linkPath, const std::string& target, std::string& why) {
  std::error_code error;
  fs::create_directories(fs::path(linkPath).parent_path(), error);
  if (error) {
    why = "its folder could not be created: " + error.message();
    return false;
  }
  // symlink fails on a name that exists, so a leftover of an interrupted attempt is removed first.
  // The temporary name lies beside the final one, which keeps the rename within one folder.
  const std::string temporary = linkPath + ".ks-new";
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), linkPath.c_str()) != 0) {
    // The text is built before the unlink below, which could overwrite errno.
    why = "its link could not be made: " + ErrnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

const char* KindText(bool forSystem) { return forSystem ? "system unit" : "user unit"; }

// done keeps its default of false, so only text has to be filled in.
KsStartupOutcome Refused(bool forSystem, const std::string& path, const std::string& why) {
  KsStartupOutcome outcome;
  outcome.text = std::string(KindText(forSystem)) + " " + path + " not written: " + why;
  return outcome;
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

KsStartupUnitFolders KsStartupUnitFoldersFor(const std::string& systemFolder) {
  KsStartupUnitFolders folders;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored as if it were unset.
  const std::string configHome =
      config != nullptr && config[0] == '/' ? std::string(config) : Home() + "/.config";
  folders.user = configHome + "/systemd/user";
  folders.system = systemFolder.empty() ? "/etc/systemd/system" : systemFolder;
  folders.systemManagerMark = "/run/systemd/system";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Without an absolute XDG_RUNTIME_DIR the user's mark stays empty, and Reload then skips the
  // user's manager.
  if (runtime != nullptr && runtime[0] == '/') {
    folders.userManagerMark = std::string(runtime) + "/systemd/private";
  }
  return folders;
}

// The word 50% of $x becomes "50%% of $$x" with the quotes around it. The quotes keep the blanks
// inside one argument.
std::string KsSystemdQuoted(const std::string& word) {
  std::string quoted = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

// Leaves '$', '\' and '"' as they are, so a path has to pass KsSystemdExecutableProblem before it
// comes here.
std::string KsSystemdExecutable(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) quoted += c == '%' ? std::string("%%") : std::string(1, c);
  return quoted + "\"";
}

std::string KsSystemdExecutableProblem(const std::string& path) {
  if (HasControlCharacter(path)) return "the program's path holds a control character";
  if (path.find_first_of("$\\\"") != std::string::npos) {
    return "systemd cannot start a program whose path holds '$', '\\' or '\"'";
  }
  return {};
}

// Equal inputs give equal text, byte for byte. KsRegisterStartupProcess relies on that to see
// whether the file on disk is already up to date.
std::string KsStartupUnitText(const std::string& program, const std::vector<std::string>& arguments,
                              bool forSystem) {
  std::string text = std::string(kKsStartupUnitFirstLine) + "\n";
  text += "[Unit]\nDescription=Kestrun Server Starter\n";
  // At boot the daemon announces itself and accepts remote administrators: the network
  // should be there first.
  if (forSystem) text += "Wants=network-online.target\nAfter=network-online.target\n";
  // Program /opt/k with the argument -d gives ExecStart="/opt/k" "-d".
  text += "\n[Service]\nType=simple\nExecStart=" + KsSystemdExecutable(program);
  for (const std::string& argument : arguments) text += " " + KsSystemdQuoted(argument);
  // Stopping the daemon stops only the daemon: its indexers finish their work and end by
  // themselves, as when the daemon ends for any other reason.
  text += "\nKillMode=process\n";
  text += "\n[Install]\nWantedBy=" + TargetOf(forSystem) + "\n";
  return text;
}

// why is set on each way out that returns false and left alone on success.
bool KsOnlyRootCanChange(const std::string& path, std::string& why) {
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  if (error) {
    why = path + " cannot be resolved: " + error.message();
    return false;
  }
  // From "/" down to the program itself.
  std::vector<fs::path> chain;
  // For /usr/bin/x the chain becomes /, /usr, /usr/bin, /usr/bin/x. The parent of "/" is "/"
  // again, so the loop needs the break at the root.
  for (fs::path p = real;; p = p.parent_path()) {
    chain.insert(chain.begin(), p);
    if (p == p.root_path()) break;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    struct stat status = {};
    if (::lstat(chain[i].c_str(), &status) != 0) {
      why = chain[i].string() + ": " + ErrnoText(errno);
      return false;
    }
    if (status.st_uid != 0) {
      why = chain[i].string() + " belongs to another user than root";
      return false;
    }
    // Mode 0755 has neither write bit and passes at once. Mode 1777 has both and goes on to the
    // sticky test.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) continue;
    // In a sticky folder only an entry's owner can rename or remove it, and the next
    // entry is root's (checked in its turn).
    const bool stickyFolder = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    // The last entry gets no exemption, since no further entry follows whose owner would be
    // checked. So /tmp at 1777 passes as a parent folder but is refused as the path itself.
    if (!stickyFolder || i + 1 == chain.size()) {
      why = chain[i].string() + " can be changed by users other than root";
      return false;
    }
  }
  return true;
}

KsStartupOutcome KsRegisterStartupProcess(KsToolRunner& runner, const KsStartupUnitFolders& folders,
                                          const std::string& program, const std::string& label,
                                          bool forSystem,
                                          const std::vector<std::string>& arguments) {
  const std::string unitPath = UnitPath(folders, label, forSystem);
  if (HasControlCharacter(program) || HasControlCharacter(label)) {
    return Refused(forSystem, unitPath, "the program's path holds a control character");
  }
  for (const std::string& argument : arguments) {
    if (HasControlCharacter(argument)) {
      return Refused(forSystem, unitPath, "an argument holds a control character");
    }
  }
  if (program.empty() || program[0] != '/') {
    return Refused(forSystem, unitPath, "the program's path is not absolute");
  }
  std::error_code error;
  // From here on the resolved path is used for the checks and in the unit, so both concern the
  // same file even if a link in program is changed later. On an error canonical returns an empty
  // path, and the test below stops before using it.
  const std::string real = fs::canonical(program, error).string();
  if (error || !KsIsExecutableFile(real)) {
    return Refused(forSystem, unitPath, program + " is not an executable file");
  }
  if (const std::string problem = KsSystemdExecutableProblem(real); !problem.empty()) {
    return Refused(forSystem, unitPath, problem);
  }
  // These two tests apply to system units alone; a user unit runs with the user's own rights.
  if (forSystem) {
    if (::geteuid() != 0) return Refused(forSystem, unitPath, "the daemon does not run as root");
    std::string why;
    if (!KsOnlyRootCanChange(real, why)) return Refused(forSystem, unitPath, why);
  }

  const std::string linkPath = LinkPath(folders, label, forSystem);
  const Entry unit = EntryAt(unitPath);
  // Stays empty when there is no unit yet. It then differs from the text built below, which leads
  // to the write.
  std::string current;
  if (unit != Entry::kMissing) {
    if (unit != Entry::kRegular || !ReadText(unitPath, current) ||
        FirstLine(current) != kKsStartupUnitFirstLine) {
      return Refused(forSystem, unitPath,
                     "a unit file of that name that KSServerStarter did "
                     "not write is there; it is left as it is");
    }
  }
  // The link is judged before anything is written, so a foreign link leaves the unit file
  // untouched too. A missing link is no obstacle and is made further down.
  const Entry link = EntryAt(linkPath);
  const bool linkInPlace = link == Entry::kLink && IsOurLink(linkPath, label);
  if (link != Entry::kMissing && !linkInPlace) {
    return Refused(forSystem, unitPath,
                   linkPath +
                       " is not KSServerStarter's link; it is left "
                       "as it is");
  }

  const std::string text = KsStartupUnitText(real, arguments, forSystem);
  bool changed = false;
  // An identical unit is not rewritten, so registering again with the same values changes nothing
  // and causes no reload.
  if (current != text) {
    // The error is not looked at here: if the folder is still missing, it is the write below that
    // fails and supplies the reason.
    fs::create_directories(FolderOf(folders, forSystem), error);
    try {
      KsWriteFileAtomic(unitPath, text, 0644);
    } catch (const HierarchicalException& failure) {
      return Refused(forSystem, unitPath, failure.what());
    }
    changed = true;
  }
  if (!linkInPlace) {
    std::string why;
    if (!PlaceLink(linkPath, LinkTarget(label), why)) {
      // Refused supplies done = false, but its text says "not written", which is no longer true
      // here and is replaced. A later call finds the unit up to date and has just the link left to
      // make.
      KsStartupOutcome outcome = Refused(forSystem, unitPath, why);
      outcome.text = std::string(KindText(forSystem)) + " " + unitPath + " written, but " + why;
      return outcome;
    }
    changed = true;
  }
  KsStartupOutcome outcome;
  outcome.done = true;
  outcome.text = std::string(KindText(forSystem)) + " " + unitPath +
                 (changed ? " written and enabled" : " in place");
  // A failed reload adds to the text but leaves done true, as the files themselves are in place.
  if (changed) outcome.text += Reload(runner, folders, forSystem);
  return outcome;
}

// Changes nothing on disk. Each early return leaves the flags not yet settled at false.
KsStartupUnitFile KsGetStartupUnitFile(const KsStartupUnitFolders& folders,
                                       const std::string& label, bool forSystem) {
  KsStartupUnitFile unit;
  unit.path = UnitPath(folders, label, forSystem);
  const std::string linkPath = LinkPath(folders, label, forSystem);
  // Settled before the unit is looked at, so a link that is left without its unit is still
  // reported.
  unit.linked = EntryAt(linkPath) == Entry::kLink && IsOurLink(linkPath, label);
  if (EntryAt(unit.path) != Entry::kRegular) return unit;
  unit.regularFile = true;
  std::string text;
  if (!ReadText(unit.path, text)) return unit;
  unit.ours = FirstLine(text) == kKsStartupUnitFirstLine;
  // Compares the file name alone, so a starter in any folder counts: /opt/k/KSServerStarter does,
  // /opt/KSServerStarter/run does not.
  unit.namesStarter = fs::path(ExecStartProgram(text)).filename() == kProgramName;
  return unit;
}

// unit must come from KsGetStartupUnitFile with the same folders and forSystem, because the link's
// path is worked out again from them. Its flags are trusted as found then; the file is not read
// again.
void KsDeleteStartupUnitFile(KsToolRunner& runner, const KsStartupUnitFolders& folders,
                             const KsStartupUnitFile& unit, bool forSystem) {
  if (!unit.ours) return;
  // stem removes the last extension only: "a.b.service" gives back the label "a.b".
  const std::string label = fs::path(unit.path).stem().string();
  if (unit.linked) ::unlink(LinkPath(folders, label, forSystem).c_str());
  // The unlink of the unit is tried in every case. A reload follows when it succeeded or when
  // there was a link to remove.
  if (::unlink(unit.path.c_str()) == 0 || unit.linked) Reload(runner, folders, forSystem);
}

KsStartupOutcome KsUnregisterStartupProcess(KsToolRunner& runner,
                                            const KsStartupUnitFolders& folders,
                                            const std::string& label, bool forSystem) {
  KsStartupOutcome outcome;
  const std::string unitPath = UnitPath(folders, label, forSystem);
  const std::string linkPath = LinkPath(folders, label, forSystem);
  const std::string kind = KindText(forSystem);
  const Entry unit = EntryAt(unitPath);
  std::string text;
  // The tests run from left to right, so a missing unit passes without a read and text is compared
  // only after a good one. A foreign unit ends the call before its link is touched.
  if (unit != Entry::kMissing && (unit != Entry::kRegular || !ReadText(unitPath, text) ||
                                  FirstLine(text) != kKsStartupUnitFirstLine)) {
    outcome.text = kind + " " + unitPath + " left as it is: KSServerStarter did not write it";
    return outcome;
  }
  bool changed = false;
  // A link that is not ours is passed over without stopping the removal of our unit.
  const bool linked = EntryAt(linkPath) == Entry::kLink && IsOurLink(linkPath, label);
  if (linked) {
    // The link goes first: if removing the unit then fails, what remains is a unit that is no
    // longer enabled, not a link to nothing. ENOENT means that it vanished in the meantime, which
    // is just as good.
    if (::unlink(linkPath.c_str()) != 0 && errno != ENOENT) {
      outcome.text = kind + " " + unitPath + " not removed: " + linkPath + ": " + ErrnoText(errno);
      return outcome;
    }
    changed = true;
  }
  if (unit == Entry::kRegular) {
    if (::unlink(unitPath.c_str()) != 0 && errno != ENOENT) {
      outcome.text = kind + " " + unitPath + " not removed: " + ErrnoText(errno);
      return outcome;
    }
    changed = true;
  }
  // Finding nothing to remove is also a success: the text then says "absent" and no reload is
  // sent.
  outcome.done = true;
  outcome.text = kind + " " + unitPath + (changed ? " removed" : " absent");
  if (changed) outcome.text += Reload(runner, folders, forSystem);
  return outcome;
}
