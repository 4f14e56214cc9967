// What the machine says about file sharing: the mounted volumes (/proc/self/mountinfo),
// Samba's shares as testparm and "net usershare" print them, and whether Samba is on.
// Only reading: nothing here writes Samba's configuration or its shares.
//
// Threads: free functions, any thread. The parsers take the tools' texts and never
// throw but std::bad_alloc; what does not parse is skipped.
#pragma once

#include <string>
#include <vector>

#include "runtime/ToolRunner.h"

// One line of /proc/self/mountinfo.
struct KsMount {
  std::string mountPoint;  // unescaped ("\040" is a blank)
  std::string fileSystem;  // "ext4", "cifs", "nfs4", ...
  std::string source;      // "/dev/sda1", "//srv/share", "srv:/export", ...
};
std::vector<KsMount> KsParseMountInfo(const std::string& text);
// The mount that holds an absolute path: the last mount (the one on top) at the longest
// mount point that is the path or a folder above it; null when there is none.
const KsMount* KsMountHolding(const std::vector<KsMount>& mounts, const std::string& path);
// A volume mounted from a server: SMB (cifs, smb3) or NFS.
bool KsIsNetworkMount(const KsMount& mount);
// The address to mount it from elsewhere: "//srv/share" of SMB gives "smb://srv/share",
// "srv:/export" of NFS "nfs://srv/export"; empty for other volumes.
std::string KsNetworkMountURL(const KsMount& mount);
// The file-system label of a device, from the links of byLabelFolder
// (/dev/disk/by-label); empty without one.
std::string KsVolumeLabel(const std::string& device,
                          const std::string& byLabelFolder = "/dev/disk/by-label");

// A share as a client mounts it.
struct KsSambaShare {
  std::string name;
  std::string path;  // without a trailing "/"
};
// The shares of "testparm -s" output, without [global] and [homes], printable shares, those
// with "available = no", without a path, or with a path that has "%" substitutions (it is
// not one folder).
std::vector<KsSambaShare> KsParseTestparmShares(const std::string& text);
// Whether the [global] section of "testparm -s" output allows usershares ("usershare max
// shares" above 0; Samba's default is 0).
bool KsTestparmAllowsUsershares(const std::string& text);
// The shares of "net usershare info --long" output, skipped by the same rules.
std::vector<KsSambaShare> KsParseUsershareInfo(const std::string& text);

// The tools and files that KsReadSambaFacts reads.
struct KsSambaTools {
  std::string configFile;  // empty: Samba's own
  std::string systemctl = "/usr/bin/systemctl";
  std::string testparm = "/usr/bin/testparm";
  std::string net = "/usr/bin/net";
  std::string proc = "/proc";
};
struct KsSambaFacts {
  bool smbOn = false;                // enabled as a service, or an smbd runs for the configuration
  std::vector<KsSambaShare> shares;  // configured shares first, then usershares
};
// Each tool runs once, in this order: systemctl is-enabled, testparm for the pid
// directory (only when the service is not enabled), testparm for the shares, then net
// when usershares are allowed. A tool that fails gives nothing.
KsSambaFacts KsReadSambaFacts(KsToolRunner& runner, const KsSambaTools& tools);
