// The indexer thread's requests to the extractor threads: the time an extraction is given
// and the "Extract" command on the shared extractor command queue.
//
// Threads: the indexer thread; the queue does its own locking.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "indexer/Indexer.h"
#include "xml/XMLHelper.h"

uint32_t Indexer::GetExtractionTimeout(int64_t size) const {
  const double megabytes = double(size) / 1000.0 / 1000.0;
  // A size beyond what the seconds can count is given the most there is, which the maximum
  // then cuts: a conversion out of range would give any value.
  const double seconds = double(mCrawler.timeoutByMegabyte) * megabytes;
  uint32_t timeout = 0;
  if (seconds >= double(std::numeric_limits<uint32_t>::max())) {
    timeout = std::numeric_limits<uint32_t>::max();
  } else if (seconds > 0) {
    timeout = uint32_t(seconds);
  }
  const auto minimum = uint32_t(mCrawler.minTimeout);
  const auto maximum = uint32_t(mCrawler.maxTimeout);
  if (timeout < minimum) timeout = minimum;
  if (timeout >= maximum) timeout = maximum;
  return timeout;
}

void Indexer::SendExtractCommand(const std::string& path, uint32_t timeoutSeconds) {
  XMLTree element(XMLHelper::AddElement(nullptr, "Extract"));
  XMLHelper::AddString(element.get(), "Path", path);
  StartAnExtractorIfNeeded();
  ExtractorCommand command;
  command.kind = ExtractorCommand::kExtract;
  command.node = std::move(element);
  command.timeoutSeconds = timeoutSeconds;
  mExtractorCommandQueue.Put(std::move(command));
}
