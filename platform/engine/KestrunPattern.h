// KestrunPattern: a client's regular expression compiled once (PCRE2, UTF-16 or UTF-8, JIT
// when the machine has it) and matched under the engine's limits; KestrunPatternMatcher:
// what one thread needs to match such patterns. The indexer's result filters use both; the
// engine's regular-expression pass shares the limits.
//
// Threads: a compiled pattern is immutable and may be matched from any thread; a matcher
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrun {

// Bounds of one match, so that a pattern that backtracks without end (`(x+x+)+y`) stops:
// the match limit bounds the backtracking steps of one match (about 20 ms of work here,
// docs/engine.md), the depth limit its nesting. Hitting either ends the match undecided:
// the regular-expression pass leaves the document out, a result filter does not pass.
constexpr uint32_t kRegexMatchLimit = 1000000;
constexpr uint32_t kRegexDepthLimit = 10000;

}  // namespace kestrun

class KestrunPattern {
 public:
  // Option bits of a client pattern.
  static constexpr uint32_t kCaseless = 0x01;
  static constexpr uint32_t kMultiline = 0x02;
  static constexpr uint32_t kDotAll = 0x04;
  static constexpr uint32_t kUngreedy = 0x08;
  static constexpr uint32_t kUnicodeProperties = 0x10;

  // The pattern compiled as UTF (an ill-formed pattern is refused), with any newline
  // sequence as a newline and \R any Unicode newline; other option bits are ignored. Null
  // when the pattern does not compile.
  static std::unique_ptr<KestrunPattern> Compile(const std::u16string& pattern, uint32_t options);
  static std::unique_ptr<KestrunPattern> Compile(const std::string& utf8Pattern, uint32_t options);

  ~KestrunPattern();
  KestrunPattern(const KestrunPattern&) = delete;
  KestrunPattern& operator=(const KestrunPattern&) = delete;

  bool IsUTF16() const { return mWide; }

 private:
  friend class KestrunPatternMatcher;
  KestrunPattern(void* code, bool wide) : mCode(code), mWide(wide) {}
  void* mCode;  // pcre2_code_16 or pcre2_code_8, by mWide
  bool mWide;
};

class KestrunPatternMatcher {
 public:
  enum class Outcome {
    kMatch,
    kNoMatch,
    kStopped,  // a limit (or a lack of memory) ended the match: it may or may not match
  };
  // Code units [start, end) of a subject.
  struct Range {
    size_t start = 0;
    size_t end = 0;
  };

  // Throws HierarchicalException "Kest" 14 when PCRE2 has no memory for the match data.
  KestrunPatternMatcher();
  ~KestrunPatternMatcher();
  KestrunPatternMatcher(const KestrunPatternMatcher&) = delete;
  KestrunPatternMatcher& operator=(const KestrunPatternMatcher&) = delete;

  // Whether pattern (of the subject's width; another width never matches) matches somewhere
  // in subject. group1, when given, receives what capture group 1 matched, an empty range
  // at 0 when the group took no part in the match (or the pattern has none). An ill-formed
  // subject is matched as if each ill-formed unit were U+FFFD.
  Outcome Match(const KestrunPattern& pattern, const std::u16string& subject,
                Range* group1 = nullptr);
  Outcome Match(const KestrunPattern& pattern, const std::string& subject);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};
