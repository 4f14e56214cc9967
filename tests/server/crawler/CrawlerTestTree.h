// The fixture tree of the crawler's tests, the walk's and the program's alike: loc/ holds
// nested folders, dot items, a folder to ignore, a link back to loc, a FIFO, a program, a
// folder nobody may read and a name that is not UTF-8.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/Sandbox.h"

namespace crawler_test {

inline const std::string kBadName = "bad\xff.txt";

// Makes loc/ (and the given further folders) in dir; use with ASSERT_NO_FATAL_FAILURE.
inline void MakeFixtureTree(const ScopedTempDir& dir) {
  for (const char* folder : {"loc", "loc/.hidden", "loc/b", "loc/b/d", "loc/ignored"}) {
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0) << folder;
  }
  for (const char* file : {"loc/.hidden/inner.txt", "loc/.dotfile", "loc/a.txt", "loc/b/c.pdf",
                           "loc/b/d/e.c", "loc/ignored/x.txt", "loc/z.mp3"}) {
    std::ofstream(dir / file) << "some text";
  }
  std::ofstream(dir / ("loc/" + kBadName)) << "x";
  std::ofstream(dir / "loc/prog") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((dir / "loc/prog").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("..", (dir / "loc/b/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "loc/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "loc/locked").c_str(), 0755), 0);
  std::ofstream(dir / "loc/locked/secret.txt") << "hidden";
  ASSERT_EQ(::chmod((dir / "loc/locked").c_str(), 0), 0);
}

}  // namespace crawler_test
