// Facts about the volume (mounted file system) that holds a path.
//
// Threads: free functions, any thread. A path that does not exist is looked up through
// its nearest existing parent folder, so a package not yet created still has a volume.
// Failures throw HierarchicalException "file" what 8 (error errno).
#pragma once

#include <cstdint>
#include <string>

// Bytes available to the calling user on the volume.
uint64_t KsVolumeFreeBytes(const std::string& path);

struct KsVolumeDescription {
  std::string fileSystem;  // "ext4", "xfs", "tmpfs", "nfs", ... ("unknown" when not known)
  // "network", "disk image" (a loop device), "HDD", "SSD" or "unknown medium".
  std::string medium;
};
KsVolumeDescription KsDescribeVolume(const std::string& path);
