/*
 * Compares what is reported of a volume with what the system itself says: free bytes with statvfs
 * on the same folder, and the description with a fixed set of media and the known answer for
 * /proc.
 */
#include "runtime/VolumeInfo.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "platform/runtime/RuntimeTestSupport.h"

namespace {

TEST(VolumeInfo, FreeBytesOfAPathNotYetCreatedAreThoseOfItsFolder) {
  ScopedTempDir dir;
  struct statvfs volume {};
  ASSERT_EQ(statvfs(dir.Path().c_str(), &volume), 0);
  // f_bavail counts blocks of f_frsize bytes, so the product is in bytes.
  const uint64_t expected = uint64_t(volume.f_bavail) * volume.f_frsize;
  const uint64_t measured = KsVolumeFreeBytes(dir / "not/yet/Index.ksindex");
  // Other processes write meanwhile; the two readings are of one volume.
  const uint64_t slack = uint64_t(64) << 20;
  // The slack is added on either side, never subtracted, because an unsigned difference would wrap
  // on a nearly full volume.
  EXPECT_LE(measured, expected + slack);
  EXPECT_GE(measured + slack, expected);
}

TEST(VolumeInfo, DescribesTheFileSystemItFinds) {
  ScopedTempDir dir;
  const KsVolumeDescription description = KsDescribeVolume(dir.Path());
  EXPECT_FALSE(description.fileSystem.empty());
  const std::string media[] = {"network", "disk image", "HDD", "SSD", "unknown medium"};
  EXPECT_NE(std::find(std::begin(media), std::end(media), description.medium), std::end(media))
      << description.medium;
  // /proc is always its own file system, without a block device.
  const KsVolumeDescription proc = KsDescribeVolume("/proc/self");
  EXPECT_EQ(proc.fileSystem, "proc");
  EXPECT_EQ(proc.medium, "unknown medium");
}

}  // namespace
