#include "EngineToolRecord.h"

#include "base/HierarchicalException.h"
#include "foundation/DocDataRecord.h"

namespace {

DocDataRecord::Version RecordVersion(const KestrunVersion& version) {
  return {version.major, version.minor};
}

}  // namespace

int EngineToolRecordComparator::CompareDocData(Kestrun*, const void* a, int32_t aLength,
                                               const void* b, int32_t bLength) {
  return DocDataRecord::Compare(RecordVersion(mVersion), a, aLength, b, bLength, mPrefixMode);
}

KestrunDocDataComparator::KeyMatch EngineToolRecordComparator::GetDocDataKey(Kestrun*,
                                                                             const void* data,
                                                                             int32_t length,
                                                                             std::string& key) {
  key = DocDataRecord::Decode(RecordVersion(mVersion), data, length).path;
  return mPrefixMode ? KeyMatch::kPrefix : KeyMatch::kExact;
}

std::string EngineToolRecord(const KestrunVersion& version, const std::string& path,
                             int64_t modificationDate, int64_t size) {
  DocDataRecord::Fields fields;
  fields.path = path;
  fields.modificationDate = modificationDate;
  fields.creationDate = modificationDate;
  fields.attributeDate = modificationDate;
  fields.size = size;
  return DocDataRecord::Encode(RecordVersion(version), fields);
}

uint32_t EngineToolCreatorCode() { return KsClassCode("KsRn"); }
uint32_t EngineToolTypeCode() { return KsClassCode("Indx"); }
