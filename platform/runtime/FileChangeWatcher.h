// KsFileChangeWatcher: waits for changes of one file, including replacements by rename.
//
// It watches the file's folder (inotify), not the file itself, so a file that its writer
// replaces through a temporary file and a rename keeps being watched after every
// replacement, and a file that is deleted and created again is seen too. A change is a
// write that was closed, a rename onto the file, its creation or its deletion. Changes
// that come while nobody waits are kept until the next wait.
//
// Threads: one thread waits; Stop may come from any thread and ends a wait at once.
// Failures throw HierarchicalException "file" (what 6 start, 7 wait; error errno).
#pragma once

#include <string>

class KsFileChangeWatcher {
 public:
  // Starts watching path's folder; the folder must exist.
  explicit KsFileChangeWatcher(const std::string& path);
  ~KsFileChangeWatcher();
  KsFileChangeWatcher(const KsFileChangeWatcher&) = delete;
  KsFileChangeWatcher& operator=(const KsFileChangeWatcher&) = delete;

  // Waits up to timeoutMilliseconds (negative: without limit) for a change of the file;
  // true when one came. Several events of one rewrite that arrive together count as one
  // change. False too once Stop was called.
  bool WaitForChange(int timeoutMilliseconds);
  void Stop();

 private:
  std::string mName;
  int mInotify = -1;
  int mStopFd = -1;
};
