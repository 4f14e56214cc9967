// Typed values: one table per family, the same checks for every family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "runtime/Base64.h"
#include "support/UtcSeconds.h"
#include "xml/XMLHelper.h"

namespace {

using namespace XMLHelper;

// Holds the byte values 0 to 255 in order, NUL included. The counter is an int because a char
// could not reach 256 to end the loop.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  return bytes;
}

// A family's functions and its table: values with their text form (empty: not checked),
// other texts that read as a value, and texts that read as nothing.
#define KS_FAMILY_FUNCTIONS(Family)                                          \
  static constexpr auto Add = &XMLHelper::Add##Family;                       \
  static constexpr auto Set = &XMLHelper::Set##Family;                       \
  static constexpr auto Get = &XMLHelper::Get##Family;                       \
  static constexpr auto GetConditional = &XMLHelper::GetConditional##Family; \
  static constexpr auto AddConditional = &XMLHelper::AddConditional##Family; \
  static constexpr auto SetConditional = &XMLHelper::SetConditional##Family;

// Never instantiated: the typed tests use a family as a type parameter and reach its functions and
// tables through static members. Two rules hold for every family: the first entry of Values() must
// differ from T{}, because the conditional functions treat T{} as empty, and Other() must differ
// from T{}, so that an untouched variable can be told from a cleared one.
struct IntFamily {
  using T = int32_t;
  KS_FAMILY_FUNCTIONS(Int)
  static std::vector<std::pair<T, std::string>> Values() {
    // Both ends of the range are here, so a sign or digit lost at the limits would show.
    return {{42, "42"}, {-7, "-7"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}};
  }
  static std::vector<std::pair<std::string, T>> AlsoReads() { return {{" 12\n", 12}}; }
  static std::vector<std::string> Unreadable() {
    // 2147483648 is one more than INT32_MAX. "12x" and "1.5" begin with a valid number, but the
    // whole text has to be one.
    return {"", "abc", "12x", "1.5", "2147483648", "+-1", "0x10"};
  }
  static T Other() { return 99; }
};

struct UIntFamily {
  using T = uint32_t;
  KS_FAMILY_FUNCTIONS(UInt)
  static std::vector<std::pair<T, std::string>> Values() {
    return {{1, "1"}, {UINT32_MAX, "4294967295"}};
  }
  static std::vector<std::pair<std::string, T>> AlsoReads() { return {{"\t7 ", 7}}; }
  // "-1" has to be refused and not wrap round to 4294967295; 4294967296 is one more than the
  // largest value.
  static std::vector<std::string> Unreadable() { return {"-1", "4294967296", "one"}; }
  static T Other() { return 99; }
};

struct Int64Family {
  using T = int64_t;
  KS_FAMILY_FUNCTIONS(Int64)
  static std::vector<std::pair<T, std::string>> Values() {
    return {{INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}};
  }
  // Reads as plain 0. As the variable starts at 99, an untouched one would not pass.
  static std::vector<std::pair<std::string, T>> AlsoReads() { return {{"-0", 0}}; }
  // The first is INT64_MAX plus one. An exponent is no integer form, and blank text holds no
  // number.
  static std::vector<std::string> Unreadable() { return {"9223372036854775808", "1e3", " "}; }
  static T Other() { return 99; }
};

struct FloatFamily {
  using T = double;
  KS_FAMILY_FUNCTIONS(Float)
  static std::vector<std::pair<T, std::string>> Values() {
    // 0.1 must be written in its short form, without the digits of its inexact binary value. One
    // third and the smallest denormal have no text listed: only their exact return is checked. NaN
    // equals nothing, itself included, and so needs ExpectSameValue.
    return {{0.1, "0.1"},
            {-2.5, "-2.5"},
            {1e300, "1e+300"},
            {1.0 / 3.0, ""},
            {std::numeric_limits<double>::denorm_min(), ""},
            {std::numeric_limits<double>::infinity(), "inf"},
            {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  }
  static std::vector<std::pair<std::string, T>> AlsoReads() {
    return {{" 3 ", 3.0}, {"1E2", 100.0}, {"-inf", -std::numeric_limits<double>::infinity()}};
  }
  // A comma is no decimal point, and 1e999 is too large for a double: it is refused, not read as
  // infinity, although the text "inf" is.
  static std::vector<std::string> Unreadable() { return {"1,5", "1e999", "0.5.1", "abc"}; }
  static T Other() { return 99.0; }
};

// Only true can stand in Values(): false is T{}, which the conditional functions leave out. It is
// covered among the texts that read as a value instead.
struct BoolFamily {
  using T = bool;
  KS_FAMILY_FUNCTIONS(Bool)
  static std::vector<std::pair<T, std::string>> Values() { return {{true, "true"}}; }
  static std::vector<std::pair<std::string, T>> AlsoReads() {
    // Case doesn't matter, nor does white space around the word.
    return {{"false", false}, {"1", true},   {"0", false},
            {"yes", true},    {"No", false}, {" TRUE\n", true}};
  }
  // "truest" begins with a valid word, so a comparison of the beginning alone would wrongly take
  // it.
  static std::vector<std::string> Unreadable() { return {"", "2", "maybe", "truest"}; }
  static T Other() { return true; }
};

// Any text is a valid string, so the other two tables are empty and the tests that loop over them
// have nothing to check for this family.
struct StringFamily {
  using T = std::string;
  KS_FAMILY_FUNCTIONS(String)
  static std::vector<std::pair<T, std::string>> Values() {
    // White space is part of the value, inside and at the ends. The single space must also survive
    // saving and loading, though the loader drops blank text between elements.
    return {{"plain", "plain"},
            {"  inner  spaces\tand\nlines  ", "  inner  spaces\tand\nlines  "},
            {"a & b < c > d \"e\" 'f'", "a & b < c > d \"e\" 'f'"},
            {"Zürich 日本", "Zürich 日本"},
            {" ", " "}};
  }
  static std::vector<std::pair<std::string, T>> AlsoReads() { return {}; }
  static std::vector<std::string> Unreadable() { return {}; }
  static T Other() { return "other"; }
};

struct String16Family {
  using T = std::u16string;
  KS_FAMILY_FUNCTIONS(String16)
  static std::vector<std::pair<T, std::string>> Values() {
    // The literals are split before "e" and "B" because both are hex digits, which the escape in
    // front would swallow. U+1F600 is two units in UTF-16 and four bytes in UTF-8; U+10FFFF is the
    // highest code point.
    return {{u"Gr\u00FC\u00DFe",
             "Gr\xC3\xBC\xC3\x9F"
             "e"},
            {u"A\U0001F600B\U0010FFFF",
             "A\xF0\x9F\x98\x80"
             "B\xF4\x8F\xBF\xBF"}};
  }
  static std::vector<std::pair<std::string, T>> AlsoReads() { return {}; }
  static std::vector<std::string> Unreadable() { return {}; }
  static T Other() { return u"other"; }
};

struct DataFamily {
  using T = std::string;
  KS_FAMILY_FUNCTIONS(Data)
  static std::vector<std::pair<T, std::string>> Values() {
    // Three bytes fill four Base64 characters exactly, while a single byte needs two padding
    // signs. The explicit length 1 is needed because a plain literal would end at the NUL and give
    // an empty string.
    return {{"ABC", "QUJD"}, {std::string("\0", 1), "AA=="}, {AllBytes(), ""}};
  }
  // White space is skipped inside the text as well: QUJD gives "ABC" and RA== gives "D".
  static std::vector<std::pair<std::string, T>> AlsoReads() { return {{" QUJD\nRA==\n", "ABCD"}}; }
  // "QUJ" has three characters where Base64 comes in groups of four.
  static std::vector<std::string> Unreadable() { return {"QUJ", "not base64!"}; }
  static T Other() { return "other"; }
};

struct DateTimeFamily {
  using T = int64_t;
  KS_FAMILY_FUNCTIONS(DateTime)
  static std::vector<std::pair<T, std::string>> Values() {
    // Covers a leap day, the second before 1970, and the first and last second of the years 1 to
    // 9999. For the two int64 limits only the return of the same number is checked, not the text.
    return {{UtcSeconds(2024, 2, 29, 12, 34, 56), "2024-02-29T12:34:56Z"},
            {-1, "1969-12-31T23:59:59Z"},
            {UtcSeconds(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00Z"},
            {UtcSeconds(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
            {INT64_MAX, ""},
            {INT64_MIN, ""}};
  }
  static std::vector<std::pair<std::string, T>> AlsoReads() {
    // A plain count of seconds is accepted too, negative ones included.
    return {{"1700000000", 1700000000},
            {"-86400", -86400},
            {" 2000-03-01T00:00:00Z\n", UtcSeconds(2000, 3, 1, 0, 0, 0)}};
  }
  static std::vector<std::string> Unreadable() {
    // Each text breaks one thing: 2023 has no 29 February, then come month 13, hour 24, minute 60,
    // a space for the T, a missing Z, an offset in place of Z, and a two-digit year. The last is
    // no date at all.
    return {"2023-02-29T00:00:00Z",      "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
            "2024-01-01T00:60:00Z",      "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
            "2024-01-01T00:00:00+01:00", "24-01-01T00:00:00Z",   "tomorrow"};
  }
  static T Other() { return 99; }
};

#undef KS_FAMILY_FUNCTIONS

// A NaN is expected to come back as some NaN, since == would fail on it. All else is compared
// exactly, without tolerance for floating point. The constexpr test keeps std::isnan from being
// compiled for the string types.
template <typename T>
void ExpectSameValue(const T& expected, const T& actual) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(actual));
      return;
    }
  }
  EXPECT_EQ(expected, actual);
}

// Reads the child as a string whatever family wrote it, which shows the text form itself.
// "<absent>" remains if GetString leaves the variable alone.
std::string TextOf(mxml_node_t* parent, const char* name) {
  std::string text = "<absent>";
  GetString(parent, name, text);
  return text;
}

// Runs once per family, each test with an empty parent of its own. The tests write this->mParent
// because the base class depends on the type parameter, so the plain name would not be found.
template <typename Family>
class XMLValueFamily : public ::testing::Test {
 protected:
  void SetUp() override { mParent = AddElement(nullptr, "Parent"); }
  void TearDown() override { FreeTree(mParent); }

  size_t CountChildren(const char* name) {
    size_t count = 0;
    for (mxml_node_t* child = GetElement(mParent, name); child; child = GetNextTwinElement(child)) {
      ++count;
    }
    return count;
  }

  mxml_node_t* mParent = nullptr;
};

using Families = ::testing::Types<IntFamily, UIntFamily, Int64Family, FloatFamily, BoolFamily,
                                  StringFamily, String16Family, DataFamily, DateTimeFamily>;
// Every typed test below runs for each type listed in Families, so a new family needs its struct
// and an entry there.
TYPED_TEST_SUITE(XMLValueFamily, Families);

TYPED_TEST(XMLValueFamily, ValuesRoundTripInTheirTextForm) {
  using F = TypeParam;
  for (const auto& [value, text] : F::Values()) {
    SCOPED_TRACE(text);
    mxml_node_t* element = F::Add(this->mParent, "Value", value);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(GetElementName(element), "Value");
    // An empty text in the table means that the form is left open, not that the value is written
    // as nothing.
    if (!text.empty()) {
      EXPECT_EQ(TextOf(this->mParent, "Value"), text);
    }
    typename F::T read = F::Other();
    EXPECT_TRUE(F::Get(this->mParent, "Value", read));
    ExpectSameValue(value, read);
    // The same through a saved and re-loaded document.
    mxml_node_t* loaded = LoadString(SaveAllocString(this->mParent));
    typename F::T reloaded = F::Other();
    EXPECT_TRUE(F::Get(loaded, "Value", reloaded));
    ExpectSameValue(value, reloaded);
    FreeTree(loaded);
    // Add appends and a lookup finds the first match, so without this the next round would read
    // the old value again.
    Delete(this->mParent, "Value");
  }
}

TYPED_TEST(XMLValueFamily, OtherTextsReadAsDocumented) {
  using F = TypeParam;
  for (const auto& [text, expected] : F::AlsoReads()) {
    SCOPED_TRACE(text);
    // Writes the text as it is, bypassing the family's own formatting. SetString replaces the
    // child of the last round, so nothing needs deleting.
    SetString(this->mParent, "Value", text);
    typename F::T read = F::Other();
    EXPECT_TRUE(F::Get(this->mParent, "Value", read));
    ExpectSameValue(expected, read);
  }
}

TYPED_TEST(XMLValueFamily, UnreadableTextLeavesGetUnchangedAndConditionalEmpty) {
  using F = TypeParam;
  for (const std::string& text : F::Unreadable()) {
    SCOPED_TRACE(text);
    SetString(this->mParent, "Value", text);
    typename F::T read = F::Other();
    EXPECT_FALSE(F::Get(this->mParent, "Value", read));
    // The two getters differ on failure: with "12x" as an Int, Get leaves the 99 in place, then
    // GetConditional turns it into 0.
    ExpectSameValue(F::Other(), read);
    EXPECT_FALSE(F::GetConditional(this->mParent, "Value", read));
    ExpectSameValue(typename F::T{}, read);
  }
}

TYPED_TEST(XMLValueFamily, AbsentChildOrParent) {
  using F = TypeParam;
  // Gives the parent a readable child under another name, so a getter that ignored the name would
  // be caught.
  F::Add(this->mParent, "Elsewhere", F::Values().front().first);
  // The cast gives both list entries the same type, which the loop needs to deduce the list.
  for (mxml_node_t* parent : {this->mParent, static_cast<mxml_node_t*>(nullptr)}) {
    typename F::T read = F::Other();
    EXPECT_FALSE(F::Get(parent, "Value", read));
    ExpectSameValue(F::Other(), read);
    EXPECT_FALSE(F::GetConditional(parent, "Value", read));
    ExpectSameValue(typename F::T{}, read);
  }
}

TYPED_TEST(XMLValueFamily, SetReplacesAndConditionalsSkipOrRemoveTheEmptyValue) {
  using F = TypeParam;
  const typename F::T value = F::Values().front().first;
  const typename F::T empty{};

  // An empty value creates no element, and the null result tells the caller so.
  EXPECT_EQ(F::AddConditional(this->mParent, "Value", empty), nullptr);
  EXPECT_EQ(this->CountChildren("Value"), 0u);
  EXPECT_EQ(F::SetConditional(this->mParent, "Value", empty), nullptr);
  EXPECT_EQ(this->CountChildren("Value"), 0u);

  EXPECT_NE(F::SetConditional(this->mParent, "Value", value), nullptr);
  EXPECT_EQ(this->CountChildren("Value"), 1u);
  // Two calls on an existing child still leave one element, holding the later value.
  F::Set(this->mParent, "Value", F::Other());
  F::Set(this->mParent, "Value", value);
  EXPECT_EQ(this->CountChildren("Value"), 1u);
  typename F::T read = F::Other();
  EXPECT_TRUE(F::GetConditional(this->mParent, "Value", read));
  ExpectSameValue(value, read);

  // Unlike AddConditional, which merely skips an empty value, SetConditional also removes the
  // child already there.
  EXPECT_EQ(F::SetConditional(this->mParent, "Value", empty), nullptr);
  EXPECT_EQ(this->CountChildren("Value"), 0u);

  // Adding never replaces: the second call puts a twin beside the first.
  EXPECT_NE(F::AddConditional(this->mParent, "Value", value), nullptr);
  EXPECT_NE(F::AddConditional(this->mParent, "Value", value), nullptr);
  EXPECT_EQ(this->CountChildren("Value"), 2u);
}

TYPED_TEST(XMLValueFamily, NullParentGivesStandaloneAndNullNameReadsTheNode) {
  using F = TypeParam;
  const typename F::T value = F::Values().back().first;
  // Add and Set share one signature and must behave alike here: with no parent to search, Set has
  // nothing to replace and creates the element too.
  for (auto make : {F::Add, F::Set}) {
    mxml_node_t* element = make(nullptr, "Alone", value);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(GetElementName(element), "Alone");
    typename F::T read = F::Other();
    EXPECT_TRUE(F::Get(element, nullptr, read));
    ExpectSameValue(value, read);
    // With a null name the node itself is the target, so its value is replaced in place.
    F::Set(element, nullptr, F::Other());
    EXPECT_TRUE(F::GetConditional(element, nullptr, read));
    ExpectSameValue(F::Other(), read);
    // The element has no parent, so the fixture's TearDown would not free it.
    FreeTree(element);
  }
}

TYPED_TEST(XMLValueFamily, MissingNameIsRefused) {
  using F = TypeParam;
  // Not an empty value, so the conditional functions have something to write and can't merely skip
  // the call.
  const typename F::T value = F::Values().front().first;
  EXPECT_THROW(F::Add(this->mParent, nullptr, value), HierarchicalException);
  EXPECT_THROW(F::AddConditional(this->mParent, nullptr, value), HierarchicalException);
  EXPECT_THROW(F::SetConditional(this->mParent, nullptr, value), HierarchicalException);
  // The refusal must come before anything is attached; the parent is still without children.
  EXPECT_EQ(GetFirstChildElement(this->mParent), nullptr);
}

TEST(XMLValues, ElementWithoutTextReadsAsEmptyString) {
  // Three ways to have no text of its own. In Held the "x" belongs to Inner and must not be taken
  // for Held's value.
  mxml_node_t* parent = LoadString("<P><Empty/><Blank></Blank><Held><Inner>x</Inner></Held></P>");
  for (const char* name : {"Empty", "Blank", "Held"}) {
    std::string text = "unchanged";
    // True, because the element exists: an empty value differs from a missing element, which gives
    // false.
    EXPECT_TRUE(GetString(parent, name, text)) << name;
    EXPECT_EQ(text, "") << name;
  }
  FreeTree(parent);
}

TEST(XMLValues, CDATAReadsAsText) {
  // Inside CDATA the < and & are ordinary characters and must arrive unchanged. The spaces around
  // 5 show that a number may be padded.
  mxml_node_t* parent = LoadString("<P><V><![CDATA[a<b & c]]></V><N> 5 </N></P>");
  std::string text;
  EXPECT_TRUE(GetString(parent, "V", text));
  EXPECT_EQ(text, "a<b & c");
  int32_t number = 0;
  EXPECT_TRUE(GetInt(parent, "N", number));
  EXPECT_EQ(number, 5);
  FreeTree(parent);
}

}  // namespace
