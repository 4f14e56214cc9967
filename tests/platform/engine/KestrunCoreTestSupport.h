// Fixtures of the engine core tests: a DocData codec of the indexer's kind (the path is
// the key, other bytes follow it), its comparator, a scratch package folder and helpers
// that add documents the way the indexer does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"

namespace kestrun_test {

constexpr uint32_t kCreator = 0x4B73526E;  // "KsRn"
constexpr uint32_t kType = 0x496E6478;     // "Indx"

// path, NUL, then free bytes (the indexer's records put dates and sizes there).
inline std::string Record(const std::string& path, const std::string& rest = "") {
  std::string record = path;
  record.push_back('\0');
  record += rest;
  return record;
}

inline std::string PathOf(const void* data, int32_t length) {
  const char* bytes = static_cast<const char*>(data);
  const void* nul = length > 0 ? std::memchr(bytes, 0, size_t(length)) : nullptr;
  return nul ? std::string(bytes, static_cast<const char*>(nul))
             : std::string(bytes, size_t(length > 0 ? length : 0));
}

// Compares paths; in prefix mode a key (given first) equals every record whose path
// begins with the key's path.
class PathComparator : public KestrunDocDataComparator {
 public:
  bool prefixMode = false;
  int calls = 0;

  int CompareDocData(Kestrun*, const void* a, int32_t aLength, const void* b,
                     int32_t bLength) override {
    ++calls;
    const std::string pa = PathOf(a, aLength), pb = PathOf(b, bLength);
    if (prefixMode) {
      const size_t k = std::min(pa.size(), pb.size());
      const int c = pa.compare(0, k, pb, 0, k);
      if (c != 0) {
        return c;
      }
      return pb.size() < pa.size() ? 1 : 0;
    }
    return pa.compare(pb) < 0 ? -1 : (pa == pb ? 0 : 1);
  }

  KeyMatch GetDocDataKey(Kestrun*, const void* data, int32_t length, std::string& key) override {
    key = PathOf(data, length);
    return prefixMode ? KeyMatch::kPrefix : KeyMatch::kExact;
  }
};

// Reverses the bytes after the path's NUL (a stand-in for the indexer's integer swaps).
class TailSwapper : public KestrunDocDataSwapper {
 public:
  int calls = 0;
  void SwapDocData(Kestrun*, void* data, int64_t length) override {
    ++calls;
    char* bytes = static_cast<char*>(data);
    char* nul = static_cast<char*>(std::memchr(bytes, 0, size_t(length)));
    if (nul != nullptr) {
      std::reverse(nul + 1, bytes + length);
    }
  }
};

// A fresh folder under the temporary folder, removed afterwards.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& base = "") {
    std::string pattern = (base.empty() ? std::filesystem::temp_directory_path().string() : base) +
                          "/kestrun-test-XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
      throw std::runtime_error("mkdtemp failed in " + pattern);
    }
    mPath = made;
  }
  ~ScratchFolder() {
    std::error_code ignored;  // best effort; a leftover temporary folder is harmless
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// The shards of the indexes these tests create: KS_TEST_ENGINE_SHARDS (the tests are
// registered once without it, once with 4), else 1.
inline int32_t TestShards() {
  const char* value = std::getenv("KS_TEST_ENGINE_SHARDS");
  return value != nullptr && *value != '\0' ? std::atoi(value) : 1;
}

// The folder of the first shard of the index in package (Database/ itself in the layout of
// older engines).
inline std::string FirstShardFolder(const std::string& package) {
  const std::string database = package + "/Database";
  return std::filesystem::exists(database + "/iamglass") ? database : database + "/0";
}

struct OpenOptions {
  int32_t major = 3, minor = 0;
  int32_t shards = TestShards();  // of a new index
  bool writable = true;
  bool storeContents = true;
  bool storeRawFiles = true;
  bool createIfMissing = true;
  std::string password;
  KestrunDocDataSwapper* swapper = nullptr;
  uint32_t creator = kCreator;
  uint32_t type = kType;
};

// The engine's options for these tests: the options above, named "Index", commits not
// forced to the disk.
inline KestrunOpenOptions EngineOptions(KestrunDocDataComparator& comparator,
                                        const OpenOptions& options = {}) {
  KestrunOpenOptions engine;
  engine.creatorCode = options.creator;
  engine.typeCode = options.type;
  engine.name = "Index";
  engine.writable = options.writable;
  engine.createIfMissing = options.createIfMissing;
  engine.storeContents = options.storeContents;
  engine.storeRawFiles = options.storeRawFiles;
  engine.password = options.password;
  engine.durableCommits = false;
  engine.shards = options.shards;
  engine.comparator = &comparator;
  engine.swapper = options.swapper;
  return engine;
}

inline std::unique_ptr<Kestrun> OpenEngine(const std::string& package,
                                           KestrunDocDataComparator& comparator,
                                           OpenOptions options = {}) {
  auto engine = std::make_unique<Kestrun>();
  KestrunVersion version{options.major, options.minor};
  engine->Open(package, EngineOptions(comparator, options), version);
  return engine;
}

// The nine fields as UTF-8 texts (empty for none).
using Fields = std::vector<std::string>;

inline int32_t Add(Kestrun& engine, const Fields& utf8, const std::string& record = "",
                   int32_t compression = Kestrun::kCompressionZstd) {
  std::vector<std::u16string> texts(Kestrun::kFieldCount);
  const char16_t* pointers[Kestrun::kFieldCount] = {};
  int32_t lengths[Kestrun::kFieldCount] = {};
  for (size_t i = 0; i < utf8.size() && i < texts.size(); ++i) {
    texts[i] = KsUTF8ToUTF16(utf8[i]);
  }
  for (int32_t i = 0; i < Kestrun::kFieldCount; ++i) {
    pointers[i] = texts[size_t(i)].empty() ? nullptr : texts[size_t(i)].data();
    lengths[i] = int32_t(texts[size_t(i)].size());
  }
  const int32_t id =
      engine.AddDocument(pointers, lengths, 1, compression, 10000, -1, nullptr, nullptr, 0);
  if (id > 0 && !record.empty()) {
    engine.SetDocData(id, record.data(), int32_t(record.size()));
  }
  return id;
}

// A document named by its path: content and file name fields, the path as record.
inline int32_t AddFile(Kestrun& engine, const std::string& path,
                       const std::string& content = "some words") {
  return Add(engine, {content, path.substr(path.rfind('/') + 1)}, Record(path));
}

inline std::vector<int32_t> FindAll(Kestrun& engine, const std::string& path) {
  const std::string key = Record(path);
  std::vector<int32_t> ids;
  engine.FindDocuments(ids, key.data(), int32_t(key.size()), Kestrun::kFindConfirmAlways);
  return ids;
}

inline int32_t FindOne(Kestrun& engine, const std::string& path) {
  const std::string key = Record(path);
  int32_t id = 0;
  return engine.FindDocument(id, key.data(), int32_t(key.size()), Kestrun::kFindConfirmAlways) ? id
                                                                                               : -1;
}

inline std::string DocData(Kestrun& engine, int32_t id) {
  std::string record(size_t(engine.GetDocDataLength(id)), '\0');
  engine.GetDocData(id, record.data(), int32_t(record.size()));
  return record;
}

// Runs f and gives the "Kest" what number it threw (0: nothing thrown; -1: another
// class).
template <class F>
int32_t KestWhat(F&& f) {
  try {
    f();
  } catch (const HierarchicalException& e) {
    return e.First().classCode == Kestrun::kKestClass ? e.First().what : -1;
  }
  return 0;
}

}  // namespace kestrun_test
