// The tree the crawler benchmarks walk, and the find run they are held against.
//
// Threads: plain functions of the benchmark's one thread.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench_tree {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// files regular files named by number with a few extensions (so the type table has work),
// perFolder to a folder, 100 such folders under each folder of the top level.
inline void MakeTree(const std::filesystem::path& root, long files, int perFolder) {
  static const char* const kExtensions[] = {".txt", ".pdf", ".c", ".jpg", ".odt", ""};
  long made = 0;
  for (long top = 0; made < files; ++top) {
    const std::filesystem::path upper = root / ("d" + std::to_string(top));
    for (long middle = 0; middle < 100 && made < files; ++middle) {
      const std::filesystem::path folder = upper / ("e" + std::to_string(middle));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < perFolder && made < files; ++i, ++made) {
        std::ofstream(folder / ("f" + std::to_string(i) + kExtensions[made % 6])) << made;
      }
    }
  }
}

// The folder a benchmark works in: dir when one is given (made when missing, kept), else a
// new temporary folder under /tmp named after prefix, removed with this object.
class WorkRoot {
 public:
  WorkRoot(const std::string& dir, const std::string& prefix) : mTemporary(dir.empty()) {
    if (mTemporary) {
      std::string pattern = "/tmp/" + prefix + ".XXXXXX";
      if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
      }
      mPath = pattern;
    } else {
      mPath = dir;
      std::filesystem::create_directories(mPath);
    }
  }
  ~WorkRoot() {
    std::error_code ignored;
    if (mTemporary) std::filesystem::remove_all(mPath, ignored);
  }
  WorkRoot(const WorkRoot&) = delete;
  WorkRoot& operator=(const WorkRoot&) = delete;
  const std::filesystem::path& Path() const { return mPath; }

 private:
  bool mTemporary;
  std::filesystem::path mPath;
};

// The processor time (user and system) of this process's collected children so far.
inline double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// find DIR -printf '%p %s %T@\n': each entry's path, size and modification time as one
// line, counted through a pipe; the lines, or -1 when find could not run.
inline long RunFind(const std::filesystem::path& root, double& seconds) {
  const std::string command = "find '" + root.string() + "' -printf '%p %s %T@\\n' | wc -l";
  const Clock::time_point start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  long lines = -1;
  if (std::fscanf(pipe, "%ld", &lines) != 1) lines = -1;
  pclose(pipe);
  seconds = Seconds(Clock::now() - start);
  return lines;
}

}  // namespace bench_tree
