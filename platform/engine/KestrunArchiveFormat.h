// The archive file as both its writer (KestrunArchiveWrite.cpp) and its reader
// (KestrunArchiveRead.cpp) see it: the header's constants, the entry types, the
// big-endian integers and the contexts under which chunks and the key check are sealed.
// The layout is in docs/engine.md ("Archive file"). Only those two files include this.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/KestrunImpl.h"

namespace kestrun::archive {

inline constexpr char kMagic[8] = {'K', 'S', 'A', 'R', 'C', 'H', 'I', 'V'};
inline constexpr uint32_t kArchiveFormat = 1;
inline constexpr uint32_t kFlagEncrypted = 1;
inline constexpr uint32_t kChunkBytes = 1u << 20;  // plain bytes per sealed chunk
inline constexpr size_t kNonceBytes = 16;
inline constexpr uint8_t kEntryEnd = 0;
inline constexpr uint8_t kEntryFile = 1;
inline constexpr size_t kMaxNameBytes = 4096;
inline constexpr std::string_view kKeyCheckText = "Kestrun archive key check";

[[noreturn]] inline void Fail(int32_t what, int32_t whenCode, int32_t error,
                              const std::string& name) {
  Kestrun::Impl::Throw(what, whenCode, error, name);
}

[[noreturn]] inline void FailErrno(int error, int32_t whenCode, const std::string& doing) {
  const bool full = error == ENOSPC || error == EDQUOT;
  Fail(full ? Kestrun::kKestDiskFull : Kestrun::kKestFileError, whenCode, error,
       doing + ": " + std::strerror(error));
}

inline void PutUInt(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(char((value >> (8 * i)) & 0xff));
  }
}

inline uint64_t GetUInt(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | uint8_t(in[at + size_t(i)]);
  }
  return value;
}

inline std::string ChunkContext(const std::string& nonce, uint64_t index, bool last) {
  std::string context = "A" + nonce;
  PutUInt(context, index, 8);
  context.push_back(last ? '\1' : '\0');
  return context;
}

inline std::string KeyCheckContext(const std::string& nonce) { return "K" + nonce; }

}  // namespace kestrun::archive
