// The size of the extractor pool: how many extractor threads (each with its extractor
// process) one indexer may run at most.
#pragma once

#include <cstdint>

// The largest number of extractor threads the pool may start. fromParameters is the
// extractor count the daemon passed (0: none); fromPreference the ExtractorCount
// preference, used only when prefPresent and no count was passed. A choice outside 1 to
// 128 falls back to the machine: one thread fewer than it has processors, at least 1 and
// at most 12 (extraction also needs the indexer thread and the disk). processors: those
// online (KsOnlineProcessors, runtime/SystemFigures.h).
int32_t KsExtractorPoolSize(int32_t fromParameters, bool prefPresent, int32_t fromPreference,
                            int32_t processors);
