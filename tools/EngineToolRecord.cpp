#include "EngineToolRecord.h"

#include <algorithm>
#include <cstring>

#include "base/HierarchicalException.h"

int EngineToolRecordComparator::CompareDocData(Kestrun*, const void* a, int32_t aLength,
                                               const void* b, int32_t bLength) {
  const size_t common = size_t(std::max(0, std::min(aLength, bLength)));
  if (common > 0) {
    if (int order = std::memcmp(a, b, common); order != 0) return order < 0 ? -1 : 1;
  }
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

KestrunDocDataComparator::KeyMatch EngineToolRecordComparator::GetDocDataKey(Kestrun*,
                                                                             const void* data,
                                                                             int32_t length,
                                                                             std::string& key) {
  key.assign(static_cast<const char*>(data), size_t(std::max(0, length)));
  return KeyMatch::kExact;
}

uint32_t EngineToolCreatorCode() { return KsClassCode("KsRn"); }
uint32_t EngineToolTypeCode() { return KsClassCode("Indx"); }
