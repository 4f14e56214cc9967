// libFuzzer target: the reader of an index's Config file on any bytes, as the file of an
// index package, into a new indexer each time. A damaged Config is set aside by the reader
// (renamed); the package folder is emptied between inputs. What was read, written back as
// the indexer writes Config, must read into an indexer that writes the same file again.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"

namespace {

// The Config that an indexer reading the package's Config writes back.
std::string ReadAndWrite(const std::string& index, bool& read) {
  Indexer indexer("/opt/kestrun/bin/KSServerFileIndexer", std::vector<std::string>{});
  indexer.mIndexPath = index;
  try {
    indexer.ReadConfigFile();
    read = true;
  } catch (const HierarchicalException&) {
    // Reported to the indexer's caller, which logs it; the indexer goes on.
    read = false;
  }
  indexer.WriteConfigFile(false);
  return KsFuzzReadFile(indexer.ConfigFilePath());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string index = KsFuzzFolder() + "/Fuzz.ksidx";
  std::filesystem::remove_all(index);
  KsFuzzWriteFile(index + "/Config", data, size);
  bool read = false;
  const std::string first = ReadAndWrite(index, read);
  if (!read) return 0;
  bool again = false;
  const std::string second = ReadAndWrite(index, again);
  if (!again || second != first) {
    std::fprintf(stderr, "fuzz: a written Config %s:\n%s\n---\n%s\n",
                 again ? "reads back otherwise" : "does not read", first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
