// XMLTextWriter against the tree it stands in for: every value family, nested and empty
// elements, and every kind of unsafe text, each written both ways and compared byte for byte
// with SaveCompactText of the tree that the setters build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "XMLTestSupport.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

using XMLHelper::XMLTextWriter;

struct Case {
  std::string label;
  std::function<void(mxml_node_t*)> build;    // under the root, with the setters
  std::function<void(XMLTextWriter&)> write;  // the same, with the writer
};

// The root holds an empty element first, so that a case that adds nothing still leaves it
// with content (an empty root has a form of its own, checked on its own below).
std::string ThroughTree(const Case& c) {
  const XMLTree root(XMLHelper::AddElement(nullptr, "Root"));
  XMLHelper::AddElement(root.get(), "First");
  c.build(root.get());
  return XMLHelper::SaveCompactText(root.get());
}

std::string ThroughWriter(const Case& c) {
  std::string text;
  XMLTextWriter writer(text);
  writer.Open("Root");
  writer.Empty("First");
  c.write(writer);
  writer.Close("Root");
  return text;
}

void ExpectSameText(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(ThroughWriter(c), ThroughTree(c)) << c.label;
}

// Both ways of adding one value of a family, plain and conditional.
#define KS_BOTH_WAYS(Family, value)                                                       \
  Case{#Family " " #value, [](mxml_node_t* p) { XMLHelper::Add##Family(p, "V", value); }, \
       [](XMLTextWriter& w) { w.Add##Family("V", value); }},                              \
      Case {                                                                              \
    "conditional " #Family " " #value,                                                    \
        [](mxml_node_t* p) { XMLHelper::AddConditional##Family(p, "V", value); },         \
        [](XMLTextWriter& w) { w.AddConditional##Family("V", value); }                    \
  }

TEST(XMLTextWriterTest, EveryValueFamilyWritesWhatItsSetterBuilds) {
  ExpectSameText({
      KS_BOTH_WAYS(Int, 0),
      KS_BOTH_WAYS(Int, -42),
      KS_BOTH_WAYS(Int, INT32_MIN),
      KS_BOTH_WAYS(Int, INT32_MAX),
      KS_BOTH_WAYS(UInt, 0u),
      KS_BOTH_WAYS(UInt, UINT32_MAX),
      KS_BOTH_WAYS(Int64, int64_t(0)),
      KS_BOTH_WAYS(Int64, INT64_MIN),
      KS_BOTH_WAYS(Int64, int64_t(5) << 40),
      KS_BOTH_WAYS(Float, 0.0),
      KS_BOTH_WAYS(Float, 0.1),
      KS_BOTH_WAYS(Float, -1e300),
      KS_BOTH_WAYS(Float, std::numeric_limits<double>::infinity()),
      KS_BOTH_WAYS(Float, std::nan("")),
      KS_BOTH_WAYS(Bool, true),
      KS_BOTH_WAYS(Bool, false),
      KS_BOTH_WAYS(String, std::string()),
      KS_BOTH_WAYS(String, std::string("  spaces kept  ")),
      KS_BOTH_WAYS(String16, std::u16string()),
      KS_BOTH_WAYS(String16, std::u16string(u"Gr\u00FC\u00DFe \U0001F600 <&>")),
      KS_BOTH_WAYS(String16, std::u16string(1, char16_t(0xD800))),  // a lone surrogate
      KS_BOTH_WAYS(Data, std::string()),
      KS_BOTH_WAYS(Data, std::string("\0\xFF<&>", 5)),
      KS_BOTH_WAYS(DateTime, int64_t(0)),
      KS_BOTH_WAYS(DateTime, int64_t(1709210096)),
      KS_BOTH_WAYS(DateTime, int64_t(-86400)),
      KS_BOTH_WAYS(DateTime, INT64_MAX),
      KS_BOTH_WAYS(DateTime, INT64_MIN),
  });
}

#undef KS_BOTH_WAYS

TEST(XMLTextWriterTest, ElementsNestAndEmptyOnesTakeTheTreesForm) {
  ExpectSameText({
      {"nested",
       [](mxml_node_t* p) {
         mxml_node_t* outer = XMLHelper::AddElement(p, "Outer");
         XMLHelper::AddElement(outer, "Empty");
         XMLHelper::AddInt(XMLHelper::AddElement(outer, "Inner"), "N", 1);
       },
       [](XMLTextWriter& w) {
         w.Open("Outer");
         w.Empty("Empty");
         w.Open("Inner");
         w.AddInt("N", 1);
         w.Close("Inner");
         w.Close("Outer");
       }},
  });
  // A root with nothing in it.
  const XMLTree root(XMLHelper::AddElement(nullptr, "Lone"));
  std::string text;
  XMLTextWriter(text).Empty("Lone");
  EXPECT_EQ(text, XMLHelper::SaveCompactText(root.get()));
}

// One string case: the text written as a String value both ways.
Case StringCase(const std::string& label, const std::string& value) {
  return {label, [value](mxml_node_t* p) { XMLHelper::AddString(p, "S", value); },
          [value](XMLTextWriter& w) { w.AddString("S", value); }};
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
    hex += ' ';
  }
  return hex;
}

TEST(XMLTextWriterTest, UnsafeTextIsRepairedAndEscapedAsTheTreeDoes) {
  std::vector<Case> cases = {
      StringCase("markup", "a & b < c > d \"e\" 'f' &amp;"),
      StringCase("non-characters", "x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD"),
      StringCase("non-character at the end", "end\xEF\xBF\xBF"),
      StringCase("cut sequences", "\xEF\xBF"),
      StringCase("overlong and surrogate forms", "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80"),
      StringCase("NUL inside", std::string("a\0b", 3)),
      StringCase("line ends", "a\r\nb\tc"),
      StringCase("four-byte characters", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"),
  };
  // Every byte alone and between ordinary text.
  for (int byte = 1; byte < 256; ++byte) {
    const std::string one(1, char(byte));
    cases.push_back(StringCase("byte " + Hex(one), one));
    cases.push_back(StringCase("inside, byte " + Hex(one), "ab" + one + "cd"));
  }
  // Random byte strings, weighted towards what needs care.
  std::mt19937 random(20240229);
  const char kAlphabet[] = "aZ/ .&<>\"'\t\n\r\x01\x1F\x7F\xC3\xA9\xEF\xBF\xBE\xBD\xF0\x9F\x80\xFF";
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (size_t length = random() % 24; length > 0; --length) {
      text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    }
    cases.push_back(StringCase("random " + Hex(text), text));
  }
  ExpectSameText(cases);
}

TEST(XMLTextWriterTest, AMissingNameIsRefused) {
  std::string text;
  XMLTextWriter writer(text);
  const std::vector<std::function<void()>> calls = {
      [&] { writer.Open(nullptr); },
      [&] { writer.Close(nullptr); },
      [&] { writer.Empty(nullptr); },
      [&] { writer.AddString(nullptr, "x"); },
      [&] { writer.AddConditionalString(nullptr, ""); },
      [&] { writer.AddInt(nullptr, 1); },
      [&] { writer.AddConditionalDateTime(nullptr, 0); },
  };
  for (const auto& call : calls) xmltest::ExpectXMLh(XMLHelper::kBadArgument, call);
  EXPECT_EQ(text, "");
}

}  // namespace
