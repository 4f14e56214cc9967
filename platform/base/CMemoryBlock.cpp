/*
 * Keeps the bytes in one vector, and the constructors that take existing bytes and the other
 * Append overloads all go through the pointer-and-size Append, so its handling of empty and
 * overlapping input covers them too.
 */
#include "base/CMemoryBlock.h"

#include <functional>

CMemoryBlock::CMemoryBlock(size_t size) : mBytes(size, 0) {}

CMemoryBlock::CMemoryBlock(const void* data, size_t size) { Append(data, size); }

CMemoryBlock::CMemoryBlock(std::string_view bytes) { Append(bytes); }

void CMemoryBlock::Append(const void* data, size_t size) {
  if (size == 0) return;  // data may be null for an empty range
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint8_t* begin = mBytes.data();
  const uint8_t* end = begin + mBytes.size();
  // std::less gives a total order even for pointers into unrelated arrays, where the built-in < is
  // unspecified. An empty block is excluded because nothing can point into its contents.
  const bool aliases = !mBytes.empty() && !std::less<const uint8_t*>()(bytes, begin) &&
                       std::less<const uint8_t*>()(bytes, end);
  if (aliases) {
    // Appending part of ourselves: insert may reallocate the storage it reads from.
    const std::vector<uint8_t> copy(bytes, bytes + size);
    mBytes.insert(mBytes.end(), copy.begin(), copy.end());
    return;
  }
  mBytes.insert(mBytes.end(), bytes, bytes + size);
}

void CMemoryBlock::Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

void CMemoryBlock::Append(const CMemoryBlock& other) { Append(other.Data(), other.Size()); }

void CMemoryBlock::Reserve(size_t capacity) { mBytes.reserve(capacity); }

void CMemoryBlock::Resize(size_t size) { mBytes.resize(size, 0); }

void CMemoryBlock::Clear() { mBytes.clear(); }
