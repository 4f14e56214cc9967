// libFuzzer target: the readers of the files that hand a launch over between the daemon,
// the indexer and the programs it starts, on any bytes. The first byte picks the file, the
// rest is its content: the indexer's parameters file and its results file, the
// extractor's and the crawler's parameters files, and the port result file of a launched
// program.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFiles.h"
#include "base/HierarchicalException.h"
#include "crawler/CrawlerParams.h"
#include "extractor/ExtractorCommandLine.h"
#include "foundation/IndexerLaunchFiles.h"
#include "indexer/pipeline/ProgramLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string path = KsFuzzFolder() + "/launch-file";
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  KsFuzzWriteFile(path, data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0: {
        IndexerLaunchParameters params;
        ReadIndexerParametersFile(path, params);
        break;
      }
      case 1: {
        uint16_t crawlerPort = 0;
        uint16_t queryPort = 0;
        HierarchicalException chain;
        ReadIndexerResultFile(path, crawlerPort, queryPort, chain);
        break;
      }
      case 2:
        (void)KsParseExtractorParams(text);
        break;
      case 3:
        (void)KsParseCrawlerParams(text);
        break;
      default:
        (void)KsPortFromResultFile(path);
        break;
    }
  } catch (const HierarchicalException&) {
    // A file that does not read is refused: the readers' normal answer.
  }
  return 0;
}
