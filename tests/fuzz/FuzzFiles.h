// What the fuzz targets of file readers share: a private folder for the process, made on
// first use and removed when it exits, that is also its home, configuration, data and
// runtime folder, so that readers which find their files through those see only it; and
// the writing of an input into a file there.
//
// Threads: libFuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

// Under $TMPDIR when it is set (run-fuzzers points it at a folder it removes, so that a
// process that crashed leaves nothing behind), else under /dev/shm where it can be, since
// some readers' writers sync every file they replace.
inline const std::string& KsFuzzFolder() {
  // On the heap and never freed: the handler that removes the folder at exit runs after
  // the destructors of statics made later than it was registered.
  static const std::string* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/dev/shm";
    if (access(base.c_str(), W_OK | X_OK) != 0) base = "/tmp";
    auto* made = new std::string(base + "/ks-fuzz-XXXXXX");
    if (!mkdtemp(made->data())) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      setenv(name, made->c_str(), 1);
    }
    const std::string runtime = *made + "/runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Machine defaults would make a run depend on the machine.
    setenv("XDG_CONFIG_DIRS", (*made + "/none").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return made;
  }();
  return *folder;
}

// Writes the input as the whole file at path (folders made as needed).
inline void KsFuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  file.close();
  if (!file) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

inline std::string KsFuzzReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
