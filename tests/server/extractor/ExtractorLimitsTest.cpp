// When the extractor ends itself after a file: the file count, and the resident size over
// its cap (a real allocation of this test process, touched so that it is resident).
#include "extractor/ExtractorLimits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

TEST(ExtractorLimitsTest, TheFileCountEndsTheProcess) {
  KsExtractorTestHooks hooks;
  EXPECT_EQ(KsExtractorReasonToExit(kExtractorMaxFiles - 1, hooks), std::nullopt);
  EXPECT_EQ(KsExtractorReasonToExit(kExtractorMaxFiles, hooks),
            std::optional<std::string>(kWillExitFileCount));
  hooks.maxFiles = 3;
  EXPECT_EQ(KsExtractorReasonToExit(2, hooks), std::nullopt);
  EXPECT_EQ(KsExtractorReasonToExit(3, hooks), std::optional<std::string>(kWillExitFileCount));
}

TEST(ExtractorLimitsTest, AResidentSizeOverTheCapEndsTheProcess) {
  if (kExtractorUnderSanitizer) GTEST_SKIP() << "no memory caps under a sanitizer";
  const KsExtractorTestHooks hooks;
  ASSERT_EQ(KsExtractorReasonToExit(1, hooks), std::nullopt) << "resident before the test";
  const size_t bytes = size_t(kExtractorMaxResidentBytes) + (size_t(64) << 20);
  std::unique_ptr<char[]> block(new char[bytes]);
  std::memset(block.get(), 1, bytes);
  EXPECT_EQ(KsExtractorReasonToExit(1, hooks), std::optional<std::string>(kWillExitMemory))
      << int(block[bytes / 2]);
  block.reset();
}

}  // namespace
