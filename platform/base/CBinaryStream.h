// Big-endian binary streams: CBinaryWriter appends to a CMemoryBlock or std::string that
// the caller owns (and must keep alive while writing); CBinaryReader reads a byte range
// that the caller owns and keeps unchanged while reading.
// Threads: one thread uses a writer or reader at a time.
//
// Integers are written most significant byte first; float and double are their IEEE 754
// bit patterns (32 and 64 bits), also most significant byte first. A read that needs more
// bytes than remain throws HierarchicalException "strm" what 1 (when: the number of bytes
// asked for) and leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CMemoryBlock;

class CBinaryWriter {
 public:
  explicit CBinaryWriter(CMemoryBlock& target);
  explicit CBinaryWriter(std::string& target);

  void WriteUInt8(uint8_t value);
  void WriteUInt16(uint16_t value);
  void WriteUInt32(uint32_t value);
  void WriteUInt64(uint64_t value);
  void WriteInt8(int8_t value) { WriteUInt8(uint8_t(value)); }
  void WriteInt16(int16_t value) { WriteUInt16(uint16_t(value)); }
  void WriteInt32(int32_t value) { WriteUInt32(uint32_t(value)); }
  void WriteInt64(int64_t value) { WriteUInt64(uint64_t(value)); }
  void WriteFloat(float value);
  void WriteDouble(double value);
  void WriteBytes(const void* data, size_t size);
  void WriteBytes(std::string_view bytes) { WriteBytes(bytes.data(), bytes.size()); }

 private:
  void WriteBigEndian(uint64_t value, size_t size);

  CMemoryBlock* mBlock = nullptr;
  std::string* mString = nullptr;
};

class CBinaryReader {
 public:
  CBinaryReader(const void* data, size_t size);
  explicit CBinaryReader(std::string_view bytes);
  explicit CBinaryReader(const CMemoryBlock& block);

  uint8_t ReadUInt8() { return uint8_t(ReadBigEndian(1)); }
  uint16_t ReadUInt16() { return uint16_t(ReadBigEndian(2)); }
  uint32_t ReadUInt32() { return uint32_t(ReadBigEndian(4)); }
  uint64_t ReadUInt64() { return ReadBigEndian(8); }
  int8_t ReadInt8() { return int8_t(ReadUInt8()); }
  int16_t ReadInt16() { return int16_t(ReadUInt16()); }
  int32_t ReadInt32() { return int32_t(ReadUInt32()); }
  int64_t ReadInt64() { return int64_t(ReadUInt64()); }
  float ReadFloat();
  double ReadDouble();
  void ReadBytes(void* out, size_t size);
  std::string ReadBytes(size_t size);
  void Skip(size_t size);

  size_t Position() const { return mPosition; }
  size_t Remaining() const { return mSize - mPosition; }
  bool AtEnd() const { return mPosition == mSize; }

 private:
  // Throws unless size bytes remain.
  void Require(size_t size) const;
  uint64_t ReadBigEndian(size_t size);

  const uint8_t* mData;
  size_t mSize;
  size_t mPosition = 0;
};
