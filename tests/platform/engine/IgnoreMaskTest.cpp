// Ignore masks: the normalised form of each bit and of their combinations, canonical
// equivalence under every mask, the positions FindMappedText reports in the subject, and
// the shared tables under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/IgnoreMask.h"
#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"

namespace {

constexpr uint32_t c = Kestrun::kIgnoreCase;
constexpr uint32_t d = Kestrun::kIgnoreDiacritics;
constexpr uint32_t p = Kestrun::kIgnorePunctuation;
constexpr uint32_t b = Kestrun::kIgnoreBlankRuns;
constexpr uint32_t m = Kestrun::kIgnoreCompatibility;
constexpr uint32_t k = Kestrun::kIgnoreKanaWidth;
constexpr uint32_t kAll = c | d | p | b | m | k;

std::u16string U(const char* utf8) { return KsUTF8ToUTF16(utf8); }

std::string Apply(const char* text, uint32_t mask) {
  return KsUTF16ToUTF8(Kestrun::ApplyIgnoreMaskToString(U(text), mask, true));
}

TEST(IgnoreMask, EachBitAndCombinationNormalisesAsDocumented) {
  struct Case {
    const char* text;
    uint32_t mask;
    const char* expected;
  };
  const Case cases[] = {
      // Letters with diacritics, punctuation and case.
      {"Éte-été ÉTÉ", 0, "Éte-été ÉTÉ"},
      {"Éte-été ÉTÉ", c, "éte-été été"},
      {"Éte-été ÉTÉ", d, "Ete-ete ETE"},
      {"Éte-été ÉTÉ", p, "Éteété ÉTÉ"},
      {"Éte-été ÉTÉ", b, "Éte-été ÉTÉ"},
      {"Éte-été ÉTÉ", m, "Éte-été ÉTÉ"},
      {"Éte-été ÉTÉ", k, "Éte-été ÉTÉ"},
      {"Éte-été ÉTÉ", c | d, "ete-ete ete"},
      {"Éte-été ÉTÉ", c | d | p, "eteete ete"},
      {"Éte-été ÉTÉ", kAll, "eteete ete"},
      // Always NFC: the decomposed form gives the composed one.
      {"E\u0301te-e\u0301te\u0301 E\u0301TE\u0301", 0, "Éte-été ÉTÉ"},
      {"E\u0301te-e\u0301te\u0301 E\u0301TE\u0301", c | d, "ete-ete ete"},
      // A ligature: a compatibility form, and full case folding splits it too.
      {"ﬁle", 0, "ﬁle"},
      {"ﬁle", m, "file"},
      {"ﬁle", c, "file"},
      {"ﬁle", d, "ﬁle"},
      {"ﬁle", k, "ﬁle"},
      {"Straße", c, "strasse"},
      // Half-width katakana: width and kana under k, width alone under m.
      {"ｶﾀｶﾅ", 0, "ｶﾀｶﾅ"},
      {"ｶﾀｶﾅ", k, "かたかな"},
      {"ｶﾀｶﾅ", m, "カタカナ"},
      {"ｶﾀｶﾅ", m | k, "かたかな"},
      {"ｶﾀｶﾅ", c | d | p | b, "ｶﾀｶﾅ"},
      {"カタカナ", k, "かたかな"},
      {"カーｶｰ", k, "かーかー"},  // the long vowel mark stays, whatever precedes it
      {"ｶﾞ", k, "が"},
      {"ｶﾞ", m, "ガ"},
      {"ｶﾞ", m | d, "カ"},
      {"ｶﾞ", k | d, "か"},
      {"ＡＢＣ１", k, "ABC1"},
      {"ＡＢＣ１", k | c, "abc1"},
      {"ＡＢＣ１", m, "ABC1"},
      {"ＡＢＣ１", 0, "ＡＢＣ１"},
      // k folds width, not every compatibility form.
      {"ﬁ ＡＢＣ", k, "ﬁ ABC"},
      // Blanks.
      {"a \t b", 0, "a \t b"},
      {"a \t b", b, "a b"},
      {"a \t b", p, "a \t b"},
      {"a\tb", b, "a b"},
      {"a\u00A0\u2003b\u3000", b, "a b "},
      {"a - b", b, "a - b"},
      {"a - b", p | b, "a b"},
      // Symbols are not punctuation.
      {"1+1=2 $5 (x)!", p, "1+1=2 $5 x"},
      // Bits outside the six do nothing.
      {"Éte", c | 0x40 | 0x8000, "éte"},
      {"", kAll, ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Apply(test.text, test.mask), test.expected)
        << "\"" << test.text << "\" under mask 0x" << std::hex << test.mask;
  }
}

TEST(IgnoreMask, CanonicallyEqualTextsAreEqualUnderEveryMask) {
  struct Pair {
    const char16_t* composed;
    const char16_t* decomposed;
  };
  const Pair pairs[] = {
      {u"Éte-été ÉTÉ", u"E\u0301te-e\u0301te\u0301 E\u0301TE\u0301"},
      {u"\u01FA \u1E69", u"A\u030A\u0301 s\u0323\u0307"},
      {u"s\u0323\u0307", u"s\u0307\u0323"},  // marks of different classes in either order
      {u"ガ ｶﾞ", u"カ\u3099 ｶﾞ"},
      {u"\uD55C", u"\u1112\u1161\u11AB"},  // a Hangul syllable and its jamo
  };
  for (uint32_t mask = 0; mask <= kAll; ++mask) {
    for (const Pair& pair : pairs) {
      EXPECT_EQ(Kestrun::ApplyIgnoreMaskToString(pair.composed, mask, true),
                Kestrun::ApplyIgnoreMaskToString(pair.decomposed, mask, false))
          << KsUTF16ToUTF8(pair.composed) << " under mask 0x" << std::hex << mask;
    }
  }
}

TEST(IgnoreMask, MappingAgreesWithNormalisingAndPointsAtTheSubject) {
  const std::u16string subjects[] = {
      U("Éte-été ÉTÉ"),
      U("E\u0301te-e\u0301te\u0301  E\u0301TE\u0301"),
      U("ﬁle ｶﾀｶﾞﾅ"),
      U("a \t b -- c\n\n"),
      U("𝐀𝐁 x"),
      U("\xCC\x81lead"),  // a combining mark with no letter before it
      std::u16string{u'a', 0xD800, u'b', 0xDC00, u'\u0301'},  // lone surrogates pass through
      std::u16string(),
  };
  for (uint32_t mask = 0; mask <= kAll; ++mask) {
    const auto table = CTorva::MappingTableForExactStringIgnoreMask(mask, true);
    for (const std::u16string& subject : subjects) {
      CUnicodeMappingTable::Mapped mapped;
      table->Map(subject, mapped);
      const std::string label = KsUTF16ToUTF8(subject) + " mask " + std::to_string(mask);
      EXPECT_EQ(mapped.text, Kestrun::ApplyIgnoreMaskToString(subject, mask, true)) << label;
      ASSERT_EQ(mapped.from.size(), mapped.text.size()) << label;
      ASSERT_EQ(mapped.to.size(), mapped.text.size()) << label;
      for (size_t i = 0; i < mapped.text.size(); ++i) {
        EXPECT_LT(mapped.from[i], mapped.to[i]) << label;
        EXPECT_LE(mapped.to[i], subject.size()) << label;
        if (i > 0) {
          EXPECT_LE(mapped.from[i - 1], mapped.from[i]) << label;
        }
      }
      // The whole normalised subject is found, and spans what it came from.
      size_t start = 99, length = 99;
      ASSERT_TRUE(table->FindMappedText(subject, mapped.text, &start, &length)) << label;
      if (!mapped.text.empty()) {
        EXPECT_EQ(start, mapped.from.front()) << label;
        EXPECT_EQ(start + length, mapped.to.back()) << label;
      }
      // Every piece of the normalised subject is found where the subject, normalised
      // again over the reported span, holds it.
      for (size_t i = 0; i < mapped.text.size(); ++i) {
        for (size_t n = 1; n <= 3 && i + n <= mapped.text.size(); ++n) {
          const std::u16string piece = mapped.text.substr(i, n);
          const bool splitsPair =
              (piece.front() & 0xFC00) == 0xDC00 || (piece.back() & 0xFC00) == 0xD800;
          if (splitsPair) continue;
          ASSERT_TRUE(table->FindMappedText(subject, piece, &start, &length)) << label;
          const std::u16string span = subject.substr(start, length);
          EXPECT_NE(table->Normalise(span).find(piece), std::u16string::npos)
              << label << " piece at " << i << " length " << n;
        }
      }
    }
  }
}

TEST(IgnoreMask, FindMappedTextReportsPositionsInTheOriginalSubject) {
  struct Case {
    const char* subject;
    const char* needle;  // as written; normalised under the mask by the test
    uint32_t mask;
    bool found;
    size_t start, length;
  };
  const Case cases[] = {
      {"Éte-été ÉTÉ", "ete", c | d, true, 0, 3},
      {"Éte-été ÉTÉ", "ÉTÉ", c, true, 4, 3},
      {"Éte-été ÉTÉ", "été", 0, true, 4, 3},
      {"Éte-été ÉTÉ", "ete", 0, false, 0, 0},
      // Positions count the decomposed subject's code units.
      {"E\u0301te-e\u0301te\u0301 E\u0301TE\u0301", "été", c, true, 5, 5},
      {"E\u0301te-e\u0301te\u0301 E\u0301TE\u0301", "été", 0, true, 5, 5},
      // A match inside a ligature widens to the whole ligature.
      {"ﬁle", "ile", m, true, 0, 3},
      {"ﬁle", "file", c, true, 0, 3},
      {"ﬁle", "file", 0, false, 0, 0},
      {"xｶﾞy", "が", k, true, 1, 2},
      {"xｶﾞy", "ガ", m, true, 1, 2},
      // A run of blanks is found whole.
      {"a \t b", "a b", b, true, 0, 5},
      {"a \t b", " b", b, true, 1, 4},
      {"a \t b", "a b", 0, false, 0, 0},
      // Dropped punctuation does not belong to the match.
      {"l'été!", "ete", c | d | p, true, 2, 3},
      {"foo, bar", "foo bar", p, true, 0, 8},
      // Code units, not code points: the bold letters take two each.
      {"𝐀bc", "abc", m | c, true, 0, 4},
      {"x𝐀bc", "bc", m, true, 3, 2},
      {"anything", "", 0, true, 0, 0},
      {"", "a", kAll, false, 0, 0},
  };
  for (const Case& test : cases) {
    const auto table = CTorva::MappingTableForExactStringIgnoreMask(test.mask, true);
    const std::u16string needle = Kestrun::ApplyIgnoreMaskToString(U(test.needle), test.mask, true);
    size_t start = 99, length = 99;
    const bool found = table->FindMappedText(U(test.subject), needle, &start, &length);
    const std::string label = std::string(test.needle) + " in " + test.subject;
    ASSERT_EQ(found, test.found) << label;
    if (found) {
      EXPECT_EQ(start, test.start) << label;
      EXPECT_EQ(length, test.length) << label;
    }
    EXPECT_EQ(table->FindMappedText(U(test.subject), needle), test.found) << label;
  }
}

TEST(IgnoreMask, TablesAreSharedPerMaskAndSafeFromSeveralThreads) {
  const auto first = CTorva::MappingTableForExactStringIgnoreMask(c | k, true);
  EXPECT_EQ(first, CTorva::MappingTableForExactStringIgnoreMask(c | k, false));
  EXPECT_EQ(first, CTorva::MappingTableForExactStringIgnoreMask(c | k | 0x100, true));
  EXPECT_NE(first, CTorva::MappingTableForExactStringIgnoreMask(c, true));
  EXPECT_EQ(first->IgnoreMask(), c | k);

  // The kana table's transliterator is shared: parallel users must each get whole results.
  std::atomic<int> wrong{0};
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 200; ++i) {
        const uint32_t mask = uint32_t((t * 7 + i) % 64) | k;
        const auto table = CTorva::MappingTableForExactStringIgnoreMask(mask, true);
        const std::u16string out = table->Normalise(u"ｶﾀｶﾅ カタカナ");
        if (out != u"かたかな かたかな") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
