// The parameters and results files of an indexer launch: the daemon writes the first and
// reads the second, the indexer the other way round, both through these functions.
#include "foundation/IndexerLaunchFiles.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include "base/CBinaryStream.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessStatus.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// These two go in as the "when" of an error and tell which of the two files it concerns.
constexpr int32_t kWhenParameters = 1;
constexpr int32_t kWhenResults = 2;

constexpr int kLineCount = 10;

// Bytes of a level before its name: class code, what, when, error, name length.
constexpr size_t kLevelFixedBytes = 4 + 4 + 4 + 4 + 2;
// Crawler port, query port and level count: a result file without an error consists of just these
// 8 bytes.
constexpr size_t kResultHeaderBytes = 2 + 2 + 4;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The parameters file is read by position, so one line break inside a value would push every later
// value onto the wrong line. The line number also goes into the error, which lets the caller tell
// which value was refused.
void RefuseLineBreaks(const std::string& value, int32_t line, const char* what) {
  if (value.find_first_of("\r\n") == std::string::npos) return;
  throw HierarchicalException(kIndexerLaunchClass, kIndexerLaunchLineBreak, kWhenParameters, line,
                              std::string("the ") + what +
                                  " holds a line break and cannot go into line " +
                                  std::to_string(line) + " of the indexer parameters file");
}

std::string Encrypted(const std::string& plain) {
  std::string sealed;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey, plain,
                                                        sealed);
  return sealed;
}

// Our form of stored secrets refuses a text it cannot open instead of handing out garbage;
// such a line leaves the value empty and says so in unreadable.
std::string Decrypted(const std::string& line, bool& unreadable) {
  std::string plain;
  try {
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                          line, plain);
  } catch (const HierarchicalException&) {
    // Anything produced before the failure is dropped. The flag is only ever set here, never
    // cleared, so one flag serves both secrets: a good second line does not hide a bad first one.
    plain.clear();
    unreadable = true;
  }
  return plain;
}

[[noreturn]] void RefuseResults(int32_t what, const std::string& path, const std::string& why) {
  throw HierarchicalException(kIndexerLaunchClass, what, kWhenResults, 0,
                              "the indexer results file " + path + " " + why);
}

}  // namespace

void WriteIndexerParametersFile(const std::string& path, const IndexerLaunchParameters& params) {
  // All checks run before any encryption or writing, so a refused value leaves the file at path
  // untouched.
  RefuseLineBreaks(params.crawlerPath, 1, "crawler path");
  RefuseLineBreaks(params.extractorPath, 2, "extractor path");
  RefuseLineBreaks(params.indexPath, 4, "index path");
  RefuseLineBreaks(params.name, 8, "index name");

  // The order is the format: ReadIndexerParametersFile takes the lines in this same sequence, and
  // the line numbers given to RefuseLineBreaks count from 1 in it. The local source's name goes
  // out as an empty line.
  const std::string lines[kLineCount] = {
      params.crawlerPath,
      params.extractorPath,
      std::to_string(params.extractorCount),
      params.indexPath,
      params.rebuild ? "1" : "0",
      params.update ? "1" : "0",
      std::to_string(params.sourceID),
      params.name == kIndexerLocalSourceName ? std::string() : params.name,
      Encrypted(params.localLoginKey),
      Encrypted(params.encryptionPassword),
  };
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  KsWriteFileAtomic(path, text, 0600);
}

bool ReadIndexerParametersFile(
    const std::string& path, IndexerLaunchParameters& params,
    const std::function<void(const IndexerLaunchParameters&)>& afterRebuildLine) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) return false;

  // Starting from defaults keeps values of an earlier use out, the unreadable mark among them.
  // When the file cannot be opened, params has not been touched.
  params = IndexerLaunchParameters();
  // At the end of the file FReadLine gives empty lines, which is what missing lines read as.
  std::string line;
  // Every call overwrites the same string, so a result must be copied or converted before the next
  // call. Each call stands in its own statement to keep the lines in order.
  auto next = [&]() -> const std::string& {
    XMLHelper::FReadLine(file.get(), line);
    return line;
  };
  params.crawlerPath = next();
  params.extractorPath = next();
  params.extractorCount = IndexerParameterNumber(next());
  params.indexPath = next();
  params.rebuild = IndexerParameterNumber(next()) == 1;
  // At this point only the first five lines are in params; update, source, name and both secrets
  // still have their defaults, so the callback must not rely on them.
  if (params.rebuild && afterRebuildLine) afterRebuildLine(params);
  params.update = IndexerParameterNumber(next()) == 1;
  params.sourceID = IndexerParameterNumber(next());
  params.name = next();
  params.localLoginKey = Decrypted(next(), params.secretUnreadable);
  params.encryptionPassword = Decrypted(next(), params.secretUnreadable);
  return true;
}

// Reads leading blanks, one optional sign and then digits up to the first other character: "12abc"
// gives 12, "-5" gives -5, and an empty or wordy line gives 0. It does not fail, so a missing line
// simply counts as 0.
int32_t IndexerParameterNumber(const std::string& line) {
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  bool negative = false;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    negative = line[at] == '-';
    ++at;
  }
  // One above the largest int32, so that the digits of -2147483648 can be gathered in full before
  // the sign is applied.
  constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  int64_t value = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    // Once the value reaches the limit, further digits are passed over. "99999999999" stops
    // growing at 9999999999, well within 64 bits, and is then clamped to 2147483647.
    if (value < kLimit) value = value * 10 + (line[at] - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(value);
}

void WriteIndexerResultFile(const std::string& path, uint16_t crawlerPort, uint16_t queryPort,
                            const HierarchicalException* error) {
  std::string bytes;
  CBinaryWriter writer(bytes);
  writer.WriteUInt16(crawlerPort);
  writer.WriteUInt16(queryPort);
  // No error means a count of 0, which the reader turns into an empty chain.
  const size_t count = error ? error->GetLevelCount() : 0;
  writer.WriteInt32(int32_t(count));
  for (size_t i = 0; i < count; ++i) {
    const HierarchicalLevel& level = error->GetLevel(i);
    // The name's length is stored in 16 bits, so a longer name is cut to 65535 bytes; the length
    // written and the bytes that follow must agree, or the next level would be read from the wrong
    // place.
    const size_t length = std::min<size_t>(level.name.size(), 65535);
    writer.WriteUInt32(level.classCode);
    writer.WriteInt32(level.what);
    writer.WriteInt32(level.when);
    writer.WriteInt32(level.error);
    writer.WriteUInt16(uint16_t(length));
    writer.WriteBytes(level.name.data(), length);
  }
  KsWriteFileAtomic(path, bytes, 0600);
}

void ReadIndexerResultFile(const std::string& path, uint16_t& crawlerPort, uint16_t& queryPort,
                           HierarchicalException& chain) {
  const std::string bytes = KsReadFile(path);
  if (bytes.size() < kResultHeaderBytes) {
    RefuseResults(kIndexerLaunchResultTruncated, path,
                  "holds " + std::to_string(bytes.size()) +
                      " bytes, fewer than its 8 of ports "
                      "and level count");
  }
  CBinaryReader reader(bytes);
  // The ports and levels go into locals first and reach the caller only after the last level is
  // read, so a refused file leaves all three outputs as they were.
  const uint16_t crawler = reader.ReadUInt16();
  const uint16_t query = reader.ReadUInt16();
  const int32_t count = reader.ReadInt32();
  // Checked before anything is set aside for the levels: a damaged count must not make
  // the reader reserve or walk beyond what the file holds.
  if (count < 0 || size_t(count) > reader.Remaining() / kLevelFixedBytes) {
    // Each level takes at least its 18 fixed bytes, so 40 remaining bytes can hold 2 levels at
    // most and a claim of 3 is refused.
    RefuseResults(kIndexerLaunchResultLevelCount, path,
                  "claims " + std::to_string(count) + " error levels in " +
                      std::to_string(reader.Remaining()) + " bytes");
  }
  HierarchicalException levels;
  for (int32_t i = 0; i < count; ++i) {
    // The check of the count allowed nothing for names, so it is repeated per level: of 40 bytes
    // for two levels, a first name of 10 leaves 12, too few for the second.
    if (reader.Remaining() < kLevelFixedBytes) {
      RefuseResults(kIndexerLaunchResultTruncated, path,
                    "ends inside error level " + std::to_string(i + 1));
    }
    HierarchicalLevel level;
    level.classCode = reader.ReadUInt32();
    level.what = reader.ReadInt32();
    level.when = reader.ReadInt32();
    level.error = reader.ReadInt32();
    const uint16_t length = reader.ReadUInt16();
    if (reader.Remaining() < length) {
      RefuseResults(kIndexerLaunchResultTruncated, path,
                    "ends inside the name of error level " + std::to_string(i + 1));
    }
    level.name = reader.ReadBytes(length);
    levels.AddLevel(level);
  }
  crawlerPort = crawler;
  queryPort = query;
  chain = levels;
}

void AddIndexerRunRecord(mxml_node_t* config, const IndexerRunRecord& record) {
  XMLHelper::AddInt(config, "IndexerPID", record.pid);
  XMLHelper::AddInt64(config, "IndexerPIDBootTime", record.bootTime);
  XMLHelper::AddInt64(config, "IndexerPIDLastTime", record.lastTime);
}

void GetRunRecordTime(mxml_node_t* parent, const char* name, int64_t& time) {
  XMLHelper::GetConditionalInt64(parent, name, time);
  // A time that was kept as a signed 32-bit number turns negative from 2^31 on, and adding 2^32
  // restores it: -1294967296 becomes 3000000000. Values below the 32-bit range are left alone, as
  // they cannot come from such a wrap.
  if (time < 0 && time >= INT32_MIN) time += int64_t(1) << 32;
}

bool ReadIndexerRunRecord(const std::string& indexPath, IndexerRunRecord& record) {
  record = IndexerRunRecord();
  if (indexPath.empty() || !KsIsFolder(indexPath)) return false;
  const std::string configPath = KsJoinPath(indexPath, "Config");
  if (!KsFileExists(configPath)) return false;
  try {
    XMLTree root(XMLHelper::RepairAndExtractRoot(XMLHelper::LoadFile(configPath), "Config"));
    if (root.get() == nullptr) return false;
    XMLHelper::GetConditionalInt(root.get(), "IndexerPID", record.pid);
    GetRunRecordTime(root.get(), "IndexerPIDBootTime", record.bootTime);
    GetRunRecordTime(root.get(), "IndexerPIDLastTime", record.lastTime);
    return true;
  } catch (const std::exception&) {
    // The failure may come after some fields were filled, so the record is reset to keep a
    // half-read one from the caller.
    record = IndexerRunRecord();
    return false;
  }
}

bool IndexerRunRecordIsLive(const IndexerRunRecord& record, int64_t currentBoot) {
  // A process with this pid is not enough, since pids are reused. The record must also belong to
  // the current boot: the same boot time, or a last time not before it. With boot 1000 and last
  // time 5000 recorded, a current boot of 1002 still passes, while 9000 means a restart since. The
  // program name then rules out another program that got the pid.
  return record.pid > 0 && KsProcessIsRunning(record.pid) &&
         (currentBoot == record.bootTime || currentBoot <= record.lastTime) &&
         KsProcessHasProgramName(record.pid, kIndexerProgramName);
}
