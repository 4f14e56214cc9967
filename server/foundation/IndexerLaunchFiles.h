// The two files the daemon and an indexer process exchange at the indexer's launch, with
// their one writer and one reader each, so that both sides always agree on the format.
//
// Parameters file (daemon -> indexer): ten text lines, each ended by a line feed:
//   1 crawler application path      6 update at launch, "%d" (0 or 1)
//   2 extractor application path    7 source ID, "%d"
//   3 extractor count, "%d"         8 index name (empty for the local indexed-files source)
//   4 index path                    9 local login key, encrypted (shared symmetric key)
//   5 rebuild, "%d" (0 or 1)       10 encryption password, encrypted the same way
// Results file (indexer -> daemon): binary, integers big-endian: crawler port (16 bits),
// query port (16 bits), level count n (32 bits), then n levels of the start-up error, each
// class code, what, when, error (32 bits each), name length L (16 bits), L name bytes.
// docs/wire-format.md describes both.
//
// Threads: free functions, any thread. Failures throw HierarchicalException: the file
// services' "file" errors pass through; the format's own refusals are class "Laun":
//   what 1 (when 1) a value of the parameters file holds a line break; error: its line
//   what 2 (when 2) the results file ends inside its fields
//   what 3 (when 2) the results file's level count is negative or more than it can hold
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/HierarchicalException.h"

typedef struct _mxml_node_s mxml_node_t;

inline constexpr uint32_t kIndexerLaunchClass = KsClassCode("Laun");
inline constexpr int32_t kIndexerLaunchLineBreak = 1;
inline constexpr int32_t kIndexerLaunchResultTruncated = 2;
inline constexpr int32_t kIndexerLaunchResultLevelCount = 3;

// The name of the local indexed-files source, which goes into the file as an empty line.
inline constexpr const char kIndexerLocalSourceName[] = "!KSCategorySearchSource!IndexedFiles!";

// What the parameters file carries, as plain values (the secrets unencrypted).
struct IndexerLaunchParameters {
  std::string crawlerPath;
  std::string extractorPath;
  int32_t extractorCount = 0;
  std::string indexPath;
  bool rebuild = false;
  bool update = false;
  int32_t sourceID = 0;
  std::string name;
  std::string localLoginKey;
  std::string encryptionPassword;
  // Set by the reader when line 9 or 10 holds a text that does not decrypt (the shared
  // key differs between the two sides): the value is then empty, which for the password
  // would silently mean an index without encryption.
  bool secretUnreadable = false;
};

// Writes the ten lines to path, replacing the file there (the daemon creates it first with
// a unique name) in one step, readable by its owner only since it carries the secrets.
// A path or the name holding "\n" or "\r" is refused before anything is written: a line
// feed would shift every later line, so the indexer would take a wrong index path or
// wrong flags, and a final "\r" would be taken for part of the line end.
void WriteIndexerParametersFile(const std::string& path, const IndexerLaunchParameters& params);

// Reads the parameters file into params, which starts again from its defaults once the
// file is open. Missing lines
// read as empty: numbers 0, flags false, texts empty. Lines 3, 5, 6 and 7 are numbers by
// IndexerParameterNumber; the flags are true for the value 1. Lines 9 and 10 are
// decrypted with the shared symmetric key; a line that does not decrypt gives an empty
// value and sets secretUnreadable. afterRebuildLine, when given and line 5 asks for a rebuild, runs
// right after line 5 is read, with lines 1 to 5 in params; what it throws passes through. Returns
// false, with params untouched, when the file cannot be opened; a read failure throws, with params
// holding the lines read before it.
bool ReadIndexerParametersFile(
    const std::string& path, IndexerLaunchParameters& params,
    const std::function<void(const IndexerLaunchParameters&)>& afterRebuildLine = {});

// The decimal number a line begins with: leading blanks skipped, an optional sign, then
// the digits up to the first other character; 0 when there is no digit, and the nearest
// 32-bit value when the digits go beyond it.
int32_t IndexerParameterNumber(const std::string& line);

// Writes the results file at path in one step (a reader never sees a part of it). error
// null or without levels: level count 0. A level name longer than 65535 bytes is cut to
// its first 65535 bytes.
void WriteIndexerResultFile(const std::string& path, uint16_t crawlerPort, uint16_t queryPort,
                            const HierarchicalException* error);

// Reads the results file at path. chain becomes the error's levels in file order (none
// when the start-up succeeded). Bytes after the last level are ignored. A file that ends
// inside a field, or whose level count cannot be right, is refused ("Laun" 2 or 3) with the
// ports and chain unchanged; nothing is read past the file's end.
void ReadIndexerResultFile(const std::string& path, uint16_t& crawlerPort, uint16_t& queryPort,
                           HierarchicalException& chain);

// ---- The running indexer's record in its index's Config ------------------------------

// The program the daemon starts for each index, and that a recorded pid must run.
inline constexpr const char kIndexerProgramName[] = "KSServerFileIndexer";

// What an indexer writes into its index's "Config" while it runs (the elements IndexerPID,
// IndexerPIDBootTime and IndexerPIDLastTime); all 0 once it stopped in order. The two
// times are seconds since the Unix epoch, whole: a 32-bit value would wrap in 2038 and
// make a running indexer look stopped.
struct IndexerRunRecord {
  int32_t pid = 0;
  int64_t bootTime = 0;
  int64_t lastTime = 0;
};

// Appends the record's three elements, in that order, to the root of a Config document.
void AddIndexerRunRecord(mxml_node_t* config, const IndexerRunRecord& record);

// Reads a process's boot or last time from the element name of parent (an index's Config
// or the daemon's settings), unchanged when absent. No such time lies before 1970, so a
// negative value is the low 32 bits that earlier programs wrote for a time after 2038 and
// reads as that time.
void GetRunRecordTime(mxml_node_t* parent, const char* name, int64_t& time);

// Reads the record of the index package at indexPath. False, with the record all 0, when
// the folder or its Config is missing or cannot be read as a Config document (the indexer
// replaces the file while it runs). A negative time is the low 32 bits that earlier
// indexers wrote for a time after 2038 and reads as that time.
bool ReadIndexerRunRecord(const std::string& indexPath, IndexerRunRecord& record);

// Whether the record names an indexer that runs now: its pid is a live process of this
// boot (the recorded boot time is currentBoot, or the file was written after the machine
// last started) that runs the indexer program. After an indexer's end the system may hand
// its pid to any other program, which this tells apart.
bool IndexerRunRecordIsLive(const IndexerRunRecord& record, int64_t currentBoot);
