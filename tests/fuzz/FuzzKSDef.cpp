// libFuzzer target: the reader of file-type definitions (".ksdef" files) on any bytes, as
// the one definition file of a definitions folder, merged into empty index settings.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "indexer/Indexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = KsFuzzFolder() + "/ksdefs";
  KsFuzzWriteFile(folder + "/Fuzz.ksdef", data, size);
  Indexer indexer("/opt/kestrun/bin/KSServerFileIndexer", std::vector<std::string>{});
  IndexSettings settings;
  indexer.UpdateSettingsKSDefs(settings, folder);
  Indexer::CleanupDuplicateKSDefs(settings);
  Indexer::RemoveDisabledKSDefs(settings);
  return 0;
}
