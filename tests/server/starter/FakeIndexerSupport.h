// A stand-in for the indexer program in the daemon's tests: a shell script installed as
// "KSServerFileIndexer" in the folder that serves as the daemon's folder.
//
// Started by the daemon with its two file paths, the fake takes the index folder from
// line 4 of the parameters file and leaves there what the test reads back:
//   launches    one line per start: the fake's process identifier
//   arguments   its arguments, one per line
//   parameters  a copy of the parameters file (which it then deletes, as the indexer does,
//               unless the folder holds "keep-parameters")
// It then runs the folder's "behaviour" file, shell commands using these words:
//   report CRAWLER QUERY [CLASS WHAT WHEN ERROR NAME]...  writes the results file: the two
//            ports and the error chain, five words per level, integers big-endian
//   config   records the fake as the index's running indexer in Config, as the indexer does
//   stay     runs until it is stopped
// Without a behaviour file it ends without reporting.
//
// Started with "--stay" alone, the fake only runs until it is stopped: a live indexer
// process for tests that record one in a Config themselves.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ProcessServices.h"
#include "support/WaitUntil.h"

namespace fake_indexer {

inline constexpr char kProgramName[] = "KSServerFileIndexer";

inline constexpr char kScript[] = R"SCRIPT(#!/bin/sh
stay() { while :; do sleep 0.05; done; }
if [ "$1" = "--stay" ]; then stay; fi
params=$1
results=$2
index=$(sed -n 4p "$params")
[ -d "$index" ] || exit 9
echo $$ >> "$index/launches"
printf '%s\n' "$@" > "$index/arguments"
cp "$params" "$index/parameters"
[ -e "$index/keep-parameters" ] || rm -f "$params"

be16() { printf "\\$(printf %03o $(( ($1 >> 8) & 255 )))\\$(printf %03o $(( $1 & 255 )))"; }
be32() { be16 $(( ($1 >> 16) & 65535 )); be16 $(( $1 & 65535 )); }
report() {
  part="$results.part"
  {
    be16 "$1"; be16 "$2"; shift 2
    be32 $(( $# / 5 ))
    while [ $# -ge 5 ]; do
      printf '%s' "$1"; be32 "$2"; be32 "$3"; be32 "$4"
      be16 $(printf '%s' "$5" | wc -c); printf '%s' "$5"
      shift 5
    done
  } > "$part"
  mv "$part" "$results"
}
config() {
  boot=$(sed -n 's/^btime //p' /proc/stat)
  printf '<Config><IndexerPID>%d</IndexerPID><IndexerPIDBootTime>%d</IndexerPIDBootTime><IndexerPIDLastTime>%d</IndexerPIDLastTime></Config>\n' \
    $$ "$boot" "$(date +%s)" > "$index/Config.part"
  mv "$index/Config.part" "$index/Config"
}
[ -e "$index/behaviour" ] && . "$index/behaviour"
exit 0
)SCRIPT";

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Installs the fake in folder (created when missing); returns its path.
inline std::string InstallFakeIndexer(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + kProgramName;
  WriteFile(path, kScript);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Kills a process this test process started (directly or through an in-process daemon)
// and collects it.
inline void KillChild(int32_t pid) {
  if (pid <= 0) return;
  KsTerminateProcess(pid, true);
  WaitUntil([pid] { return KsReapChild(pid); });
}

// A running fake indexer of its own: the program name of a real indexer, no index.
class LiveFakeIndexer {
 public:
  explicit LiveFakeIndexer(const std::string& folder) {
    mPid = KsStartProcess(InstallFakeIndexer(folder), {"--stay"}, false);
    if (mPid <= 0) throw std::runtime_error("the fake indexer did not start");
  }
  ~LiveFakeIndexer() { KillChild(mPid); }
  LiveFakeIndexer(const LiveFakeIndexer&) = delete;
  LiveFakeIndexer& operator=(const LiveFakeIndexer&) = delete;
  int32_t Pid() const { return mPid; }

 private:
  int32_t mPid = 0;
};

}  // namespace fake_indexer
