// The growth of the extractor pool.
#include "indexer/Indexer.h"

void Indexer::StartAnExtractorIfNeeded() {}
