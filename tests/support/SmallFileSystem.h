// A small memory file system for tests of a full disk: a tmpfs of the given size mounted
// at a folder (made when missing) for the test's life, unmounted (lazily, so that a file
// still open cannot keep it) however the test ends. Mounting needs root: Mounted() says
// whether it worked, Why() why not, and the test skips.
//
// Threads: the test's own thread.
#pragma once

#include <string>

namespace test_support {

class SmallFileSystem {
 public:
  // size: tmpfs's "size=" option ("4m").
  SmallFileSystem(const std::string& folder, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mMounted; }
  const std::string& Why() const { return mWhy; }
  const std::string& Path() const { return mFolder; }

 private:
  std::string mFolder;
  bool mMounted = false;
  std::string mWhy;
};

}  // namespace test_support
