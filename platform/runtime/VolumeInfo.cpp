/*
 * Reports the free space, file system type and storage medium behind a path. Both public functions
 * first climb to an existing folder and then ask the system about that. The description goes from
 * the path's device number to its line in /proc/self/mountinfo, and from there to the disk's
 * folder in sysfs. Only a failing stat or statvfs throws; a later lookup that finds nothing leaves
 * the "unknown" defaults in place.
 */
#include "runtime/VolumeInfo.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/HierarchicalException.h"
#include "runtime/FileErrors.h"
#include "runtime/FileServices.h"

namespace {

// The path itself when it exists, else its nearest existing parent.
std::string ExistingAncestor(const std::string& path) {
  // An empty path means the current folder. Any stat failure moves one level up, not just a
  // missing file. When no further parent is left, the last path tried is returned although it
  // failed, and the caller's own system call then reports the error.
  std::string current = path.empty() ? "." : path;
  struct stat status {};
  while (stat(current.c_str(), &status) != 0) {
    const std::string parent = KsParentFolder(current);
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  return current;
}

// Unescapes the octal escapes of /proc/self/mountinfo fields ("\040" for a space).
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash. For "a\040b" the digits 040 are 32, a space; i
    // moves on by 3 and the loop's own step passes the last digit. Anything else is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(char(std::strtol(digits.c_str(), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct MountEntry {
  std::string fileSystem;
  std::string source;
  unsigned major = 0;
  unsigned minor = 0;
};

// The mount that holds the device of path: the last mountinfo line with that device
// number (later mounts hide earlier ones at the same place).
bool FindMount(dev_t device, MountEntry& entry) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(mountinfo, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source super
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    unsigned major = 0, minor = 0;
    // A line that does not parse is skipped, so one odd entry does not end the search.
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    if (makedev(major, minor) != device) continue;
    // The number of optional fields varies from line to line, so the type and source are found
    // from the separator and not by counting. From "... - ext4 /dev/sda1 rw" the tail yields ext4
    // and /dev/sda1.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    MountEntry candidate;
    tail >> candidate.fileSystem >> candidate.source;
    candidate.source = Unescape(candidate.source);
    candidate.major = major;
    candidate.minor = minor;
    // No break here: a later line with the same device replaces this one.
    entry = candidate;
    found = true;
  }
  return found;
}

// Matches whole names only, so a type missing from the list counts as local unless its mount
// source gives it away in KsDescribeVolume.
bool IsNetworkFileSystem(const std::string& type) {
  static const char* const kNetwork[] = {"nfs",        "nfs4",  "cifs",       "smb3", "smbfs",
                                         "afs",        "ceph",  "glusterfs",  "9p",   "sshfs",
                                         "fuse.sshfs", "davfs", "fuse.davfs2"};
  for (const char* name : kNetwork) {
    if (type == name) return true;
  }
  return false;
}

// The whole disk under a partition: /sys/dev/block/M:m is a link into /sys/block/<disk>.
std::string SysBlockFolder(unsigned major, unsigned minor) {
  const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char resolved[PATH_MAX];
  // Fails for a device number without a block device, such as that of a tmpfs; the empty result
  // leaves the medium unknown.
  if (realpath(link.c_str(), resolved) == nullptr) return {};
  std::string folder = resolved;
  // A partition's folder holds a "partition" file; its disk is the parent folder.
  if (KsFileExists(folder + "/partition")) folder = KsParentFolder(folder);
  return folder;
}

// Gives an empty string when the file cannot be read, which matches neither value the caller tests
// for.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

uint64_t KsVolumeFreeBytes(const std::string& path) {
  const std::string existing = ExistingAncestor(path);
  struct statvfs volume {};
  if (statvfs(existing.c_str(), &volume) != 0) {
    throw HierarchicalException(file_error::kClass, file_error::kVolume, 1, errno,
                                "statvfs " + existing);
  }
  // f_bavail leaves out blocks reserved for privileged users, and it counts in units of f_frsize,
  // not f_bsize. Both are widened before multiplying: 2,000,000 blocks of 4096 bytes are
  // 8,192,000,000, more than 32 bits hold.
  return uint64_t(volume.f_bavail) * uint64_t(volume.f_frsize);
}

KsVolumeDescription KsDescribeVolume(const std::string& path) {
  const std::string existing = ExistingAncestor(path);
  struct stat status {};
  if (stat(existing.c_str(), &status) != 0) {
    throw HierarchicalException(file_error::kClass, file_error::kVolume, 2, errno,
                                "stat " + existing);
  }
  KsVolumeDescription description{"unknown", "unknown medium"};
  MountEntry mount;
  // The device may have no line in mountinfo; both fields then stay unknown.
  if (!FindMount(status.st_dev, mount)) return description;
  description.fileSystem = mount.fileSystem;
  // The source catches network mounts of unlisted types: "//server/share" by its start,
  // "server:/export" by the ":/". This comes before the sysfs lookup because such a mount has no
  // local disk.
  if (IsNetworkFileSystem(mount.fileSystem) || mount.source.rfind("//", 0) == 0 ||
      mount.source.find(":/") != std::string::npos) {
    description.medium = "network";
    return description;
  }
  const std::string disk = SysBlockFolder(mount.major, mount.minor);
  if (disk.empty()) return description;
  const std::string diskName = disk.substr(disk.rfind('/') + 1);
  // Tested before the rotational flag, so loop0 is a disk image whatever that flag says.
  if (diskName.rfind("loop", 0) == 0) {
    description.medium = "disk image";
  } else {
    const std::string rotational = ReadFirstLine(disk + "/queue/rotational");
    // Any other content, or none, keeps "unknown medium".
    if (rotational == "1") description.medium = "HDD";
    if (rotational == "0") description.medium = "SSD";
  }
  return description;
}
