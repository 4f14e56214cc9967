/*
 * Tries the mount and records the outcome: a refused step leaves its reason in mWhy and mMounted
 * false, so the destructor never unmounts what was not mounted here.
 */
#include "support/SmallFileSystem.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace test_support {

SmallFileSystem::SmallFileSystem(const std::string& folder, const std::string& size)
    : mFolder(folder) {
  if (geteuid() != 0) {
    mWhy = "mounting needs root";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    mWhy = "cannot make " + folder + ": " + ec.message();
    return;
  }
  // "4m" becomes "size=4m"; writes beyond that fail with ENOSPC.
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    mWhy = std::string("cannot mount a small file system here: ") + std::strerror(errno);
    return;
  }
  mMounted = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (mMounted && ::umount2(mFolder.c_str(), MNT_DETACH) != 0) {
    // A destructor cannot return an error, so the test is failed instead.
    ADD_FAILURE() << "cannot unmount " << mFolder << ": " << std::strerror(errno);
  }
}

}  // namespace test_support
