// libFuzzer target: the reader of an index's Config file on any bytes, as the file of an
// index package, into a new indexer each time. A damaged Config is set aside by the reader
// (renamed); the package folder is emptied between inputs.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string index = KsFuzzFolder() + "/Fuzz.ksidx";
  std::filesystem::remove_all(index);
  Indexer indexer("/opt/kestrun/bin/KSServerFileIndexer", std::vector<std::string>{});
  indexer.mIndexPath = index;
  KsFuzzWriteFile(indexer.ConfigFilePath(), data, size);
  try {
    indexer.ReadConfigFile();
  } catch (const HierarchicalException&) {
    // Reported to the indexer's caller, which logs it; the indexer goes on.
  }
  return 0;
}
