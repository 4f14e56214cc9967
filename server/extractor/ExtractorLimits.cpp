// The caps of ExtractorLimits.h, through the platform's process limits.
#include "extractor/ExtractorLimits.h"

#include "runtime/ProcessLimits.h"

// Sets a hard cap once at start-up and returns the line to log, then checks softer bounds after
// each file.
std::string KsApplyExtractorAddressSpaceLimit() {
  if (kExtractorUnderSanitizer) return "built with a sanitizer: no address-space or memory cap";
  if (!KsLimitAddressSpace(kExtractorAddressSpaceBytes)) {
    return "### the address space could not be limited ###";
  }
  // Shifting by 20 turns bytes into MiB: 2 GiB reads 2048.
  return "address space limited to " + std::to_string(KsAddressSpaceLimit() >> 20) + " MiB";
}

std::optional<std::string> KsExtractorReasonToExit(int32_t filesDone,
                                                   const KsExtractorTestHooks& hooks) {
  // Tested before the count, so memory is the reason given when both bounds are reached.
  if (!kExtractorUnderSanitizer && KsResidentBytes() > kExtractorMaxResidentBytes) {
    return std::string(kWillExitMemory);
  }
  const int32_t maxFiles = hooks.maxFiles > 0 ? hooks.maxFiles : kExtractorMaxFiles;
  // The count includes the file being answered: with maxFiles 3, the third result announces the
  // exit.
  if (filesDone >= maxFiles) return std::string(kWillExitFileCount);
  return std::nullopt;
}
