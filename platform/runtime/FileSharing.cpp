/*
 * Turns text printed by the kernel and by Samba's tools into lists of mounts and shares, and
 * answers questions about them. Text is cut into lines, then either into blank-separated fields
 * for mounts or into named sections of parameters for shares, and entries that do not fit are
 * dropped. Parsing is kept apart from running the tools, so the parsers work on plain strings.
 * KsReadSambaFacts joins the two halves: it runs the tools one after another, feeds their output
 * to the parsers and lets later steps depend on earlier answers.
 */
#include "runtime/FileSharing.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "runtime/FileServices.h"

namespace {

namespace fs = std::filesystem;

// A final newline adds no empty last line, and empty text gives no lines at all, so callers test
// for empty before they take front().
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which the bytes of UTF-8 names
  // have where char is signed.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A value that neither IsYes nor IsNo knows counts as unset, so it never causes a share to be
// skipped.
bool IsYes(const std::string& value) {
  const std::string v = Lower(value);
  return v == "yes" || v == "true" || v == "1" || v == "y";
}
bool IsNo(const std::string& value) {
  const std::string v = Lower(value);
  return v == "no" || v == "false" || v == "0" || v == "n";
}

// mountinfo writes blanks, tabs, newlines and backslashes of its fields as octal escapes.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The loop's own step then passes the third
      // digit's position.
      out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Splits at runs of white space. Mount fields must be split before they are unescaped, or a blank
// inside a mount point would cut it in two.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// "/srv/music//" becomes "/srv/music", while "/" alone stays as it is.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A share worth suggesting: one folder that clients can reach.
bool Usable(const KsSambaShare& share) {
  return !share.name.empty() && !share.path.empty() && share.path.find('%') == std::string::npos;
}

struct Section {
  std::string name;
  // Kept in file order with duplicates, so a reader that assigns in a loop ends up with the last
  // value.
  std::vector<std::pair<std::string, std::string>> parameters;  // names in lower case
};

std::vector<Section> Sections(const std::string& text, char separator) {
  std::vector<Section> sections;
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The name keeps its case because clients are shown it; callers lower it themselves to
      // compare.
      sections.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    // Only the first separator splits: "path = /srv/a=b" gives "path" and "/srv/a=b". A parameter
    // ahead of the first section has no owner and is dropped.
    const size_t equal = line.find(separator);
    if (equal == std::string::npos || sections.empty()) continue;
    sections.back().parameters.emplace_back(Lower(Trimmed(line.substr(0, equal))),
                                            Trimmed(line.substr(equal + 1)));
  }
  return sections;
}

}  // namespace

std::vector<KsMount> KsParseMountInfo(const std::string& text) {
  std::vector<KsMount> mounts;
  for (const std::string& line : Lines(text)) {
    const std::vector<std::string> fields = Fields(line);
    // id, parent, major:minor, root, mount point, options, optional fields..., "-",
    // file system, source, super options.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Without a "-" the search ends at or past the last field, so this test also rejects such
    // lines and keeps dash + 2 in range.
    if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
    mounts.push_back({Unescaped(fields[4]), fields[dash + 1], Unescaped(fields[dash + 2])});
  }
  return mounts;
}

// The result points into mounts, so it is valid only while that vector lives unchanged.
const KsMount* KsMountHolding(const std::vector<KsMount>& mounts, const std::string& path) {
  const KsMount* best = nullptr;
  for (const KsMount& mount : mounts) {
    const std::string& point = mount.mountPoint;
    // The "/" after the mount point is required so that "/data" holds "/data/x" but not
    // "/database". The root is a case of its own because its slash is already part of the point.
    const bool holds = point == "/" || path == point ||
                       (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                        path[point.size()] == '/');
    if (!holds) continue;
    // Later lines were mounted later: at the same point the later one hides the earlier.
    if (best == nullptr || point.size() >= best->mountPoint.size()) best = &mount;
  }
  return best;
}

bool KsIsNetworkMount(const KsMount& mount) {
  return mount.fileSystem == "cifs" || mount.fileSystem == "smb3" || mount.fileSystem == "nfs" ||
         mount.fileSystem == "nfs4";
}

std::string KsNetworkMountURL(const KsMount& mount) {
  if (mount.fileSystem == "cifs" || mount.fileSystem == "smb3") {
    if (mount.source.size() > 2 && mount.source.compare(0, 2, "//") == 0) {
      return "smb:" + mount.source;
    }
    return {};
  }
  if (mount.fileSystem == "nfs" || mount.fileSystem == "nfs4") {
    const size_t colon = mount.source.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string exported = mount.source.substr(colon + 1);
    if (exported.empty() || exported[0] != '/') exported = "/" + exported;
    return "nfs://" + mount.source.substr(0, colon) + exported;
  }
  return {};
}

std::string KsVolumeLabel(const std::string& device, const std::string& byLabelFolder) {
  struct stat wanted = {};
  // stat follows links, so device may itself be a link to the block device.
  if (device.empty() || ::stat(device.c_str(), &wanted) != 0 || !S_ISBLK(wanted.st_mode)) {
    return {};
  }
  std::error_code error;
  // A missing or unreadable folder sets error, which ends the loop and gives an empty label
  // instead of an exception.
  for (fs::directory_iterator it(byLabelFolder, error), end; !error && it != end;
       it.increment(error)) {
    struct stat found = {};
    if (::stat(it->path().c_str(), &found) != 0 || !S_ISBLK(found.st_mode)) continue;
    // st_rdev is the device a node stands for; st_dev would only tell which file system the node
    // lies on.
    if (found.st_rdev != wanted.st_rdev) continue;
    // udev writes a label's unsafe characters as "\xHH".
    const std::string name = it->path().filename().string();
    std::string label;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
          std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
        // "My\x20Disk" becomes "My Disk".
        label += char(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        label += name[i];
      }
    }
    return label;
  }
  return {};
}

std::vector<KsSambaShare> KsParseTestparmShares(const std::string& text) {
  std::vector<KsSambaShare> shares;
  for (const Section& section : Sections(text, '=')) {
    const std::string name = Lower(section.name);
    if (name == "global" || name == "homes") continue;
    KsSambaShare share{section.name, {}};
    bool skipped = false;
    for (const auto& [parameter, value] : section.parameters) {
      if (parameter == "path") share.path = WithoutTrailingSlash(value);
      if ((parameter == "printable" || parameter == "print ok") && IsYes(value)) skipped = true;
      if (parameter == "available" && IsNo(value)) skipped = true;
    }
    if (!skipped && Usable(share)) shares.push_back(share);
  }
  return shares;
}

bool KsTestparmAllowsUsershares(const std::string& text) {
  for (const Section& section : Sections(text, '=')) {
    if (Lower(section.name) != "global") continue;
    for (const auto& [parameter, value] : section.parameters) {
      // The first occurrence decides. Text that is not a number reads as 0 and so means not
      // allowed.
      if (parameter == "usershare max shares") return std::atol(value.c_str()) > 0;
    }
  }
  return false;
}

std::vector<KsSambaShare> KsParseUsershareInfo(const std::string& text) {
  std::vector<KsSambaShare> shares;
  for (const Section& section : Sections(text, '=')) {
    KsSambaShare share{section.name, {}};
    for (const auto& [parameter, value] : section.parameters) {
      if (parameter == "path") share.path = WithoutTrailingSlash(value);
    }
    if (Usable(share)) shares.push_back(share);
  }
  return shares;
}

namespace {

// testparm takes the configuration file as a plain argument after its options, hence the append.
std::vector<std::string> WithConfig(const KsSambaTools& tools, std::vector<std::string> arguments) {
  if (!tools.configFile.empty()) arguments.push_back(tools.configFile);
  return arguments;
}

// An smbd runs for the configuration: its pid file names a live process called smbd.
bool SmbdRuns(const std::string& pidDirectory, const std::string& proc) {
  // Only an absolute path is accepted, so an empty answer or other text from the tool never
  // becomes a file name.
  if (pidDirectory.empty() || pidDirectory[0] != '/') return false;
  std::string text;
  try {
    text = KsReadFile(pidDirectory + "/smbd.pid");
  } catch (const HierarchicalException&) {
    return false;
  }
  const long pid = std::atol(Trimmed(text).c_str());
  if (pid <= 0) return false;
  try {
    // A pid file can outlive its process and the number can be reused, so the process name is
    // checked too. When no such process exists the read throws, which means not running.
    const std::vector<std::string> comm =
        Lines(KsReadFile(proc + "/" + std::to_string(pid) + "/comm"));
    return !comm.empty() && comm.front() == "smbd";
  } catch (const HierarchicalException&) {
    return false;
  }
}

}  // namespace

KsSambaFacts KsReadSambaFacts(KsToolRunner& runner, const KsSambaTools& tools) {
  KsSambaFacts facts;
  const KsToolOutput enabled = runner.Run(tools.systemctl, {"is-enabled", "smbd.service"});
  // The printed word decides, not the exit status: "disabled" leaves smbOn false and leads to the
  // pid file check below.
  facts.smbOn = enabled.ran && !enabled.timedOut && !Lines(enabled.output).empty() &&
                Trimmed(Lines(enabled.output).front()) == "enabled";
  if (!facts.smbOn) {
    const KsToolOutput pidDirectory =
        runner.Run(tools.testparm, WithConfig(tools, {"-s", "--parameter-name=pid directory"}));
    if (pidDirectory.Succeeded() && !Lines(pidDirectory.output).empty()) {
      facts.smbOn = SmbdRuns(Trimmed(Lines(pidDirectory.output).front()), tools.proc);
    }
  }
  const KsToolOutput config = runner.Run(tools.testparm, WithConfig(tools, {"-s"}));
  // Cut output could lack the "available = no" that excludes a share, so no shares are reported
  // from it; smbOn is still returned.
  if (!config.Succeeded() || config.truncated) return facts;
  facts.shares = KsParseTestparmShares(config.output);
  if (KsTestparmAllowsUsershares(config.output)) {
    std::vector<std::string> arguments;
    // For net, "-s" takes the file as its value and comes before the subcommand, whereas
    // testparm's "-s" stands alone.
    if (!tools.configFile.empty()) arguments = {"-s", tools.configFile};
    arguments.insert(arguments.end(), {"usershare", "info", "--long"});
    const KsToolOutput usershares = runner.Run(tools.net, arguments);
    if (usershares.Succeeded() && !usershares.truncated) {
      for (KsSambaShare& share : KsParseUsershareInfo(usershares.output)) {
        // Appended without comparing names, so a name found in both lists appears twice.
        facts.shares.push_back(std::move(share));
      }
    }
  }
  return facts;
}
