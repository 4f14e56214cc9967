// CMemoryBlock: a growable block of bytes that owns its storage.
//
// Threads: a plain value; one thread uses an instance at a time (share copies, not one
// instance). Data() points into the block and is invalidated by anything that grows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CMemoryBlock {
 public:
  CMemoryBlock() = default;
  // A block of size zero bytes.
  explicit CMemoryBlock(size_t size);
  CMemoryBlock(const void* data, size_t size);
  explicit CMemoryBlock(std::string_view bytes);

  void Append(const void* data, size_t size);
  void Append(std::string_view bytes);
  void Append(const CMemoryBlock& other);

  // Makes room for capacity bytes without changing the size.
  void Reserve(size_t capacity);
  // Grows with zero bytes or cuts the tail.
  void Resize(size_t size);
  void Clear();

  uint8_t* Data() { return mBytes.data(); }
  const uint8_t* Data() const { return mBytes.data(); }
  size_t Size() const { return mBytes.size(); }
  size_t Capacity() const { return mBytes.capacity(); }
  bool Empty() const { return mBytes.empty(); }

  std::string_view View() const {
    return {reinterpret_cast<const char*>(mBytes.data()), mBytes.size()};
  }
  std::string ToString() const { return std::string(View()); }

  bool operator==(const CMemoryBlock&) const = default;

 private:
  std::vector<uint8_t> mBytes;
};
