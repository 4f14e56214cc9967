/*
 * Ties the engine's document records to DocDataRecord: encodes them, compares them and takes the
 * path out of them as the key. The version of the opened index runs through all of it, since it
 * fixes the record layout: OpenEngineToolIndex gets it from the engine and hands it to the
 * comparator. The comparator's prefix mode decides whether a path has to match whole or only at
 * its start.
 */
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
  // The assignment copies the path out of data, so key does not depend on that buffer afterwards.
  key = DocDataRecord::Decode(RecordVersion(mVersion), data, length).path;
  return mPrefixMode ? KeyMatch::kPrefix : KeyMatch::kExact;
}

std::string EngineToolRecord(const KestrunVersion& version, const std::string& path,
                             int64_t modificationDate, int64_t size) {
  DocDataRecord::Fields fields;
  // Lookups such as ToolIndex::Find pass only the path and leave the dates and size at their
  // defaults.
  fields.path = path;
  fields.modificationDate = modificationDate;
  fields.creationDate = modificationDate;
  fields.attributeDate = modificationDate;
  fields.size = size;
  return DocDataRecord::Encode(RecordVersion(version), fields);
}

std::string EngineToolFileRecord(const KestrunVersion& version, const std::string& path,
                                 const EngineToolFileFacts& facts) {
  DocDataRecord::Fields fields;
  fields.path = path;
  fields.modificationDate = facts.modified;
  fields.creationDate = facts.created;
  fields.attributeDate = facts.attributesChanged;
  fields.size = facts.size;
  fields.contentFlag = true;
  const size_t slash = path.rfind('/');
  // A name that begins with a dot is not visible: in /home/a/.profile the character after the last
  // slash is the dot. Without a slash the comparison starts at 0.
  fields.visible = path.compare(slash == std::string::npos ? 0 : slash + 1, 1, ".") != 0;
  return DocDataRecord::Encode(RecordVersion(version), fields);
}

KestrunVersion OpenEngineToolIndex(Kestrun& engine, EngineToolRecordComparator& comparator,
                                   const std::string& path, bool writable, bool create,
                                   const std::string& password, int32_t shards) {
  KestrunOpenOptions options;
  options.creatorCode = EngineToolCreatorCode();
  options.typeCode = EngineToolTypeCode();
  options.name = "Index";
  options.writable = writable;
  options.createIfMissing = create;
  options.password = password;
  options.shards = shards;
  options.comparator = &comparator;
  KestrunVersion version{3, 0};  // of a new index
  engine.Open(path, options, version);
  // The comparator decodes records by this version, so it has to be set before the first lookup.
  comparator.SetVersion(version);
  return version;
}

uint32_t EngineToolCreatorCode() { return KsClassCode("KsRn"); }
uint32_t EngineToolTypeCode() { return KsClassCode("Indx"); }
