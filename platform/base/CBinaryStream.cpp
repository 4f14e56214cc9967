/*
 * Moves numbers and raw bytes to and from a big-endian stream. Integer and floating-point writes
 * go through WriteBigEndian to WriteBytes, which alone touches the target. On the reading side
 * each read calls Require before using mData, and mPosition moves only after that check, so a
 * failed read changes nothing.
 */
#include "base/CBinaryStream.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/CMemoryBlock.h"
#include "base/HierarchicalException.h"

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "the stream format stores float as IEEE 754 binary32");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "the stream format stores double as IEEE 754 binary64");

CBinaryWriter::CBinaryWriter(CMemoryBlock& target) : mBlock(&target) {}

CBinaryWriter::CBinaryWriter(std::string& target) : mString(&target) {}

// Fills bytes from the most significant end: for value 0x1234 and size 2, the shifts are 8 and 0,
// giving 0x12 then 0x34. size must not exceed 8, the length of the buffer.
void CBinaryWriter::WriteBigEndian(uint64_t value, size_t size) {
  uint8_t bytes[8];
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(value >> (8 * (size - 1 - i)));
  WriteBytes(bytes, size);
}

void CBinaryWriter::WriteUInt8(uint8_t value) { WriteBigEndian(value, 1); }
void CBinaryWriter::WriteUInt16(uint16_t value) { WriteBigEndian(value, 2); }
void CBinaryWriter::WriteUInt32(uint32_t value) { WriteBigEndian(value, 4); }
void CBinaryWriter::WriteUInt64(uint64_t value) { WriteBigEndian(value, 8); }
void CBinaryWriter::WriteFloat(float value) { WriteUInt32(std::bit_cast<uint32_t>(value)); }
void CBinaryWriter::WriteDouble(double value) { WriteUInt64(std::bit_cast<uint64_t>(value)); }

void CBinaryWriter::WriteBytes(const void* data, size_t size) {
  // An empty write returns before data is used, so data may be null then.
  if (size == 0) return;
  // Each constructor sets exactly one of the two pointers, so a null mBlock means mString is the
  // target.
  if (mBlock != nullptr) {
    mBlock->Append(data, size);
  } else {
    mString->append(static_cast<const char*>(data), size);
  }
}

// Null data makes an empty stream whatever size says, so Require refuses any read of one byte or
// more.
CBinaryReader::CBinaryReader(const void* data, size_t size)
    : mData(static_cast<const uint8_t*>(data)), mSize(data == nullptr ? 0 : size) {}

CBinaryReader::CBinaryReader(std::string_view bytes) : CBinaryReader(bytes.data(), bytes.size()) {}

CBinaryReader::CBinaryReader(const CMemoryBlock& block)
    : CBinaryReader(block.Data(), block.Size()) {}

void CBinaryReader::Require(size_t size) const {
  // Comparing with Remaining() avoids the sum mPosition + size, which could wrap round for a huge
  // size and pass.
  if (size > Remaining()) {
    throw HierarchicalException(KsClassCode("strm"), 1,
                                int32_t(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), 0,
                                "Truncated data: reading " + std::to_string(size) +
                                    " bytes at offset " + std::to_string(mPosition) + " of a " +
                                    std::to_string(mSize) + "-byte record runs past its end");
  }
}

uint64_t CBinaryReader::ReadBigEndian(size_t size) {
  Require(size);
  uint64_t value = 0;
  // Bytes 0x12 0x34 take value from 0 to 0x12 to 0x1234.
  for (size_t i = 0; i < size; ++i) value = (value << 8) | mData[mPosition + i];
  mPosition += size;
  return value;
}

float CBinaryReader::ReadFloat() { return std::bit_cast<float>(ReadUInt32()); }

double CBinaryReader::ReadDouble() { return std::bit_cast<double>(ReadUInt64()); }

void CBinaryReader::ReadBytes(void* out, size_t size) {
  Require(size);
  // memcpy needs valid pointers even for zero bytes, and both out and mData may be null here.
  if (size == 0) return;
  std::memcpy(out, mData + mPosition, size);
  mPosition += size;
}

std::string CBinaryReader::ReadBytes(size_t size) {
  Require(size);
  if (size == 0) return {};
  std::string bytes(reinterpret_cast<const char*>(mData) + mPosition, size);
  mPosition += size;
  return bytes;
}

void CBinaryReader::Skip(size_t size) {
  Require(size);
  mPosition += size;
}
