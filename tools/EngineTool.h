// The shared part of ks-engine's commands: the index object of one command with the
// tools' record comparator, the form of paths documents are filed under, and the commands
// that only read an index (EngineToolQueries.cpp).
//
// Threads: one command on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EngineToolRecord.h"
#include "engine/Kestrun.h"
#include "foundation/DocDataRecord.h"

namespace engine_tool {

inline constexpr int kExitNotFound = 1;
inline constexpr int kExitInconsistent = 1;  // check found problems
inline constexpr int kExitFailure = 2;

// A command line the usage does not allow.
struct UsageError {};

// The form of a path under which documents are filed: absolute and lexically normal
// (".", ".." and doubled separators resolved, symbolic links left alone), so that a file
// can be named the same way after it is gone, and no trailing separator.
std::string KeyPathOf(const std::string& path);

// Text of a file in UTF-16: UTF-8 when the bytes are well-formed UTF-8, otherwise each
// byte is taken as its ISO 8859-1 character, which is what most other text files are.
std::u16string DecodeText(const std::string& bytes);

std::string ReadPasswordLine();

// The engine object of one command, with the tools' record comparator. Destroying it
// without Close discards uncommitted changes, which is what a failed command wants.
class ToolIndex {
 public:
  enum class Mode { kRead, kWrite, kCreate };

  // shards: of a new index (kCreate), 0 for the engine's default.
  ToolIndex(const std::string& path, Mode mode, const std::string& password, int32_t shards = 0)
      : mVersion(OpenEngineToolIndex(mEngine, mComparator, path, mode != Mode::kRead,
                                     mode == Mode::kCreate, password, shards)) {}

  Kestrun& Engine() { return mEngine; }
  // The version of the open index: the layout of its records.
  const KestrunVersion& Version() const { return mVersion; }

  // The active document filed under the path, or -1.
  int32_t Find(const std::string& keyPath) {
    const std::string key = EngineToolRecord(mVersion, keyPath);
    int32_t id = -1;
    if (!mEngine.FindDocument(id, key.data(), int32_t(key.size()), 0)) return -1;
    return id;
  }

  // Every active document, in id order.
  std::vector<int32_t> All() {
    const std::string key = EngineToolRecord(mVersion, "");
    std::vector<int32_t> ids;
    mComparator.SetPrefixMode(true);
    try {
      mEngine.FindDocuments(ids, key.data(), int32_t(key.size()), 0);
    } catch (...) {
      mComparator.SetPrefixMode(false);
      throw;
    }
    mComparator.SetPrefixMode(false);
    return ids;
  }

  void Close() { mEngine.Close(); }

 private:
  // In this order: the version is the opening's answer.
  EngineToolRecordComparator mComparator;
  Kestrun mEngine;
  KestrunVersion mVersion;  // of the index opened
};

// The record of document id, read and decoded; the view's texts point into record.
DocDataRecord::View ReadRecord(ToolIndex& tool, int32_t id, std::string& record);

// What the read commands are given besides the index and their argument.
struct QueryOptions {
  uint32_t fieldMask = (1U << Kestrun::kFieldCount) - 1;
  int32_t maxResults = 0;     // 0: all
  double timeoutSeconds = 0;  // 0: none
  int32_t excerptWords = 20;
  int32_t distance = 2;
  int32_t shards = 0;  // of a new index; 0: the engine's default
};
// A field mask in decimal or 0x-hexadecimal, within the nine fields; UsageError otherwise.
uint32_t ParseFieldMask(const std::string& text);

int Docs(const std::string& index, const std::string& password);
int Search(const std::string& index, const std::string& text, const QueryOptions& options,
           const std::string& password);
int Record(const std::string& index, const std::string& path, const std::string& password);
int Terms(const std::string& index, const std::string& prefix, const std::string& password);
int Excerpt(const std::string& index, int32_t id, const std::string& text,
            const QueryOptions& options, const std::string& password);
int Suggest(const std::string& index, const std::string& word, const QueryOptions& options,
            const std::string& password);

}  // namespace engine_tool
