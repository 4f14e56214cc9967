// ExtractorLimits: the bounds one extractor process keeps to, so that a hostile or broken
// document costs at most this process (which the indexer restarts) and never the machine:
// its address space, its resident size after each file, and the number of files it serves.
// Under a sanitizer (which reserves terabytes of address space and doubles the resident
// size) the memory caps are off; the start-up log says so.
//
// Threads: constants and functions of the protocol thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "extractor/ExtractorCommandLine.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kExtractorUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kExtractorUnderSanitizer = true;
#else
inline constexpr bool kExtractorUnderSanitizer = false;
#endif
#else
inline constexpr bool kExtractorUnderSanitizer = false;
#endif

inline constexpr uint64_t kExtractorAddressSpaceBytes = uint64_t(2) << 30;
inline constexpr uint64_t kExtractorMaxResidentBytes = uint64_t(512) << 20;
inline constexpr int32_t kExtractorMaxFiles = 10000;

// The words of ExtractorWillExit.
inline constexpr char kWillExitTimeLimit[] = "time limit";
inline constexpr char kWillExitOutOfMemory[] = "out of memory";
inline constexpr char kWillExitMemory[] = "memory use";
inline constexpr char kWillExitFileCount[] = "file count";
inline constexpr char kWillExitNoThread[] = "no thread";

// Caps the address space unless under a sanitizer; the line to log says what was done.
std::string KsApplyExtractorAddressSpaceLimit();

// After a file is answered: the reason to end the process now, if any (resident size
// over the cap when caps are on, or the file count reached).
std::optional<std::string> KsExtractorReasonToExit(int32_t filesDone,
                                                   const KsExtractorTestHooks& hooks);
