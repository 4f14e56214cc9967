#include "base/CBinaryStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/CMemoryBlock.h"
#include "base/HierarchicalException.h"

namespace {

struct Case {
  const char* label;
  std::function<void(CBinaryWriter&)> write;
  std::string bytes;  // the encoding other programs expect
  std::function<void(CBinaryReader&)> readAndCheck;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(char(v));
  return bytes;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"uint8", [](CBinaryWriter& w) { w.WriteUInt8(0xAB); }, Bytes({0xAB}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadUInt8(), 0xAB); }},
      {"uint16", [](CBinaryWriter& w) { w.WriteUInt16(0x1234); }, Bytes({0x12, 0x34}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadUInt16(), 0x1234); }},
      {"uint32", [](CBinaryWriter& w) { w.WriteUInt32(0xDEADBEEF); },
       Bytes({0xDE, 0xAD, 0xBE, 0xEF}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadUInt32(), 0xDEADBEEFu); }},
      {"uint64", [](CBinaryWriter& w) { w.WriteUInt64(0x0102030405060708ull); },
       Bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ull); }},
      {"int8 negative", [](CBinaryWriter& w) { w.WriteInt8(-2); }, Bytes({0xFE}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadInt8(), -2); }},
      {"int16 minimum", [](CBinaryWriter& w) { w.WriteInt16(INT16_MIN); }, Bytes({0x80, 0}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadInt16(), INT16_MIN); }},
      {"int32 minus one", [](CBinaryWriter& w) { w.WriteInt32(-1); },
       Bytes({0xFF, 0xFF, 0xFF, 0xFF}), [](CBinaryReader& r) { EXPECT_EQ(r.ReadInt32(), -1); }},
      {"int64 minimum", [](CBinaryWriter& w) { w.WriteInt64(INT64_MIN); },
       Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadInt64(), INT64_MIN); }},
      {"float one", [](CBinaryWriter& w) { w.WriteFloat(1.0f); }, Bytes({0x3F, 0x80, 0, 0}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadFloat(), 1.0f); }},
      {"double minus two", [](CBinaryWriter& w) { w.WriteDouble(-2.0); },
       Bytes({0xC0, 0, 0, 0, 0, 0, 0, 0}),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadDouble(), -2.0); }},
      {"double negative zero keeps its sign", [](CBinaryWriter& w) { w.WriteDouble(-0.0); },
       Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}),
       [](CBinaryReader& r) { EXPECT_TRUE(std::signbit(r.ReadDouble())); }},
      {"double infinity",
       [](CBinaryWriter& w) { w.WriteDouble(std::numeric_limits<double>::infinity()); },
       Bytes({0x7F, 0xF0, 0, 0, 0, 0, 0, 0}),
       [](CBinaryReader& r) {
         EXPECT_EQ(r.ReadDouble(), std::numeric_limits<double>::infinity());
       }},
      {"float NaN stays NaN",
       [](CBinaryWriter& w) { w.WriteFloat(std::numeric_limits<float>::quiet_NaN()); },
       Bytes({0x7F, 0xC0, 0, 0}), [](CBinaryReader& r) { EXPECT_TRUE(std::isnan(r.ReadFloat())); }},
      {"raw bytes with a zero byte", [](CBinaryWriter& w) { w.WriteBytes(std::string("a\0b", 3)); },
       std::string("a\0b", 3),
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadBytes(3), std::string("a\0b", 3)); }},
      {"empty raw bytes", [](CBinaryWriter& w) { w.WriteBytes(nullptr, 0); }, "",
       [](CBinaryReader& r) { EXPECT_EQ(r.ReadBytes(0), ""); }},
  };
  return cases;
}

TEST(BinaryStream, EachTypeHasItsBigEndianEncodingAndReadsBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    std::string text;
    CBinaryWriter toString(text);
    c.write(toString);
    EXPECT_EQ(text, c.bytes);

    CMemoryBlock block;
    CBinaryWriter toBlock(block);
    c.write(toBlock);
    EXPECT_EQ(block.ToString(), c.bytes);

    CBinaryReader reader(block);
    c.readAndCheck(reader);
    EXPECT_TRUE(reader.AtEnd());
  }
}

TEST(BinaryStream, AllCasesInOneStreamReadBackInOrder) {
  std::string text;
  CBinaryWriter writer(text);
  std::string expected;
  for (const Case& c : Cases()) {
    c.write(writer);
    expected += c.bytes;
  }
  ASSERT_EQ(text, expected);
  CBinaryReader reader(text);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    c.readAndCheck(reader);
  }
  EXPECT_TRUE(reader.AtEnd());
}

TEST(BinaryStream, ReadingPastTheEndThrowsAndLeavesThePositionAlone) {
  const std::string data = Bytes({1, 2, 3});
  const std::pair<const char*, std::function<void(CBinaryReader&)>> reads[] = {
      {"uint32", [](CBinaryReader& r) { r.ReadUInt32(); }},
      {"uint64", [](CBinaryReader& r) { r.ReadUInt64(); }},
      {"double", [](CBinaryReader& r) { r.ReadDouble(); }},
      {"bytes into a buffer",
       [](CBinaryReader& r) {
         char b[3];
         r.ReadBytes(b, 3);
       }},
      {"bytes as text", [](CBinaryReader& r) { r.ReadBytes(size_t(-1)); }},
      {"skip", [](CBinaryReader& r) { r.Skip(3); }},
  };
  for (const auto& [label, read] : reads) {
    SCOPED_TRACE(label);
    CBinaryReader reader(data);
    reader.ReadUInt8();
    try {
      read(reader);
      ADD_FAILURE() << "no exception";
    } catch (const HierarchicalException& e) {
      EXPECT_TRUE(e.FirstIs(KsClassCode("strm"), 1));
      EXPECT_NE(e.First().name.find("offset 1"), std::string::npos) << e.First().name;
    }
    EXPECT_EQ(reader.Position(), 1u);
    EXPECT_EQ(reader.ReadUInt16(), 0x0203);  // the bytes that were there are still readable
    EXPECT_THROW(reader.ReadUInt8(), HierarchicalException);
  }
}

TEST(BinaryStream, EmptyRangeReadsNothing) {
  CBinaryReader reader(nullptr, 5);  // a null range has no bytes, whatever its size
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadBytes(0), "");
  EXPECT_THROW(reader.ReadUInt8(), HierarchicalException);
}

TEST(MemoryBlock, GrowsShrinksAndAppendsItself) {
  CMemoryBlock block("abc");
  block.Append(block);  // the source lives in the storage that grows
  EXPECT_EQ(block.ToString(), "abcabc");
  block.Append(block.Data() + 1, 2);
  EXPECT_EQ(block.ToString(), "abcabcbc");

  block.Resize(10);
  EXPECT_EQ(block.ToString(), std::string("abcabcbc\0\0", 10));
  block.Resize(2);
  EXPECT_EQ(block.ToString(), "ab");

  block.Reserve(1000);
  EXPECT_GE(block.Capacity(), 1000u);
  EXPECT_EQ(block.ToString(), "ab");

  block.Clear();
  EXPECT_TRUE(block.Empty());
  EXPECT_EQ(CMemoryBlock(3), CMemoryBlock(std::string(3, '\0')));
}

}  // namespace
