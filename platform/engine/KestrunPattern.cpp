// Client patterns over PCRE2's 16-bit and 8-bit libraries (both in this file, hence the
// width-suffixed names). Threads: see the header.
#define PCRE2_CODE_UNIT_WIDTH 0
#include "engine/KestrunPattern.h"

#include <pcre2.h>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "engine/KestrunSearchPlan.h"
#include "runtime/TextConversion.h"

namespace {

// Both Compile overloads share this, since PCRE2's option bits are the same for either width. The
// client bits are mapped one by one rather than passed through: options 0x05 gives UTF, caseless
// and dot-all.
uint32_t CompileOptions(uint32_t options) {
  uint32_t bits = PCRE2_UTF;  // and the UTF check stays on: an ill-formed pattern is refused
  if (options & KestrunPattern::kCaseless) bits |= PCRE2_CASELESS;
  if (options & KestrunPattern::kMultiline) bits |= PCRE2_MULTILINE;
  if (options & KestrunPattern::kDotAll) bits |= PCRE2_DOTALL;
  if (options & KestrunPattern::kUngreedy) bits |= PCRE2_UNGREEDY;
  if (options & KestrunPattern::kUnicodeProperties) bits |= PCRE2_UCP;
  return bits;
}

// Matching without the UTF check needs a well-formed subject: each lone surrogate becomes
// U+FFFD in out, one unit for one (so ranges stay valid for the caller's text). False, with
// out untouched, when text has none.
bool RepairedUTF16(const std::u16string& text, std::u16string& out) {
  bool repaired = false;
  // For the units D83D DE00 D800 the first two form a pair and stay, while index 2 has no partner
  // and becomes FFFD.
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The low half is stepped over as well, or the next round would take it for a lone
      // surrogate.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // The copy is made at the first lone surrogate only: well-formed text costs no copy, and a
      // second copy would undo the repairs already in out.
      if (!repaired) out = text;
      repaired = true;
      out[i] = 0xFFFD;
    }
  }
  return repaired;
}

// Zero counts as a match too: PCRE2 returns it when the match succeeded but had more groups than
// the match data has pairs.
KestrunPatternMatcher::Outcome OutcomeOf(int rc) {
  if (rc >= 0) return KestrunPatternMatcher::Outcome::kMatch;
  if (rc == PCRE2_ERROR_NOMATCH) return KestrunPatternMatcher::Outcome::kNoMatch;
  // The match, depth, heap or JIT stack limit, or memory: undecided.
  return KestrunPatternMatcher::Outcome::kStopped;
}

}  // namespace

std::unique_ptr<KestrunPattern> KestrunPattern::Compile(const std::u16string& pattern,
                                                        uint32_t options) {
  pcre2_compile_context_16* context = pcre2_compile_context_create_16(nullptr);
  if (context == nullptr) return nullptr;
  // Both settings are read during compilation, so they have to be on the context before the
  // compile call.
  pcre2_set_bsr_16(context, PCRE2_BSR_UNICODE);
  pcre2_set_newline_16(context, PCRE2_NEWLINE_ANY);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code_16* code =
      pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(pattern.data()), pattern.size(),
                       CompileOptions(options), &error, &offset, context);
  // Only compilation needs the context; freeing it before the null check releases it on the
  // failure path too.
  pcre2_compile_context_free_16(context);
  if (code == nullptr) return nullptr;
  pcre2_jit_compile_16(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches
  // The flag records which library made the code. The destructor and both Match overloads rely on
  // it to cast the untyped pointer back.
  return std::unique_ptr<KestrunPattern>(new KestrunPattern(code, true));
}

// The same steps through the 8-bit library. Contexts and code of one width cannot be handed to the
// other.
std::unique_ptr<KestrunPattern> KestrunPattern::Compile(const std::string& utf8Pattern,
                                                        uint32_t options) {
  pcre2_compile_context_8* context = pcre2_compile_context_create_8(nullptr);
  if (context == nullptr) return nullptr;
  pcre2_set_bsr_8(context, PCRE2_BSR_UNICODE);
  pcre2_set_newline_8(context, PCRE2_NEWLINE_ANY);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code_8* code =
      pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(utf8Pattern.data()), utf8Pattern.size(),
                      CompileOptions(options), &error, &offset, context);
  pcre2_compile_context_free_8(context);
  if (code == nullptr) return nullptr;
  pcre2_jit_compile_8(code, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<KestrunPattern>(new KestrunPattern(code, false));
}

KestrunPattern::~KestrunPattern() {
  if (mWide) {
    pcre2_code_free_16(static_cast<pcre2_code_16*>(mCode));
  } else {
    pcre2_code_free_8(static_cast<pcre2_code_8*>(mCode));
  }
}

// Scratch state for both widths, so one matcher serves either kind of pattern. Each match
// overwrites it, which is why two threads cannot share a matcher.
struct KestrunPatternMatcher::Impl {
  pcre2_match_data_16* data16 = nullptr;
  pcre2_match_context_16* context16 = nullptr;
  pcre2_match_data_8* data8 = nullptr;
  pcre2_match_context_8* context8 = nullptr;

  ~Impl() {
    // PCRE2's free functions accept null, so this also works when only some of the four were
    // created.
    pcre2_match_data_free_16(data16);
    pcre2_match_context_free_16(context16);
    pcre2_match_data_free_8(data8);
    pcre2_match_context_free_8(context8);
  }
};

KestrunPatternMatcher::KestrunPatternMatcher() : mImpl(std::make_unique<Impl>()) {
  // Two pairs: the whole match and capture group 1.
  mImpl->data16 = pcre2_match_data_create_16(2, nullptr);
  mImpl->context16 = pcre2_match_context_create_16(nullptr);
  mImpl->data8 = pcre2_match_data_create_8(2, nullptr);
  mImpl->context8 = pcre2_match_context_create_8(nullptr);
  // If this throws, mImpl is already a complete member and its destructor releases whatever was
  // created.
  if (!mImpl->data16 || !mImpl->context16 || !mImpl->data8 || !mImpl->context8) {
    Kestrun::Impl::Throw(Kestrun::kKestSearchError, kestrun::kWhenSearchPass, 0,
                         "no memory for the pattern matcher");
  }
  // The limits stay on the contexts for every later match. PCRE2's JIT code ignores the depth
  // limit, so that one bounds the interpreter only.
  pcre2_set_match_limit_16(mImpl->context16, kestrun::kRegexMatchLimit);
  pcre2_set_depth_limit_16(mImpl->context16, kestrun::kRegexDepthLimit);
  pcre2_set_match_limit_8(mImpl->context8, kestrun::kRegexMatchLimit);
  pcre2_set_depth_limit_8(mImpl->context8, kestrun::kRegexDepthLimit);
}

KestrunPatternMatcher::~KestrunPatternMatcher() = default;

KestrunPatternMatcher::Outcome KestrunPatternMatcher::Match(const KestrunPattern& pattern,
                                                            const std::u16string& subject,
                                                            Range* group1) {
  // Reset before any return, so that a mismatch, a stop or a wrong width cannot leave the range of
  // an earlier call.
  if (group1 != nullptr) *group1 = Range{};
  if (!pattern.mWide) return Outcome::kNoMatch;
  // Declared at this level because text may point to it until the offsets have been read.
  std::u16string repaired;
  const std::u16string* text = RepairedUTF16(subject, repaired) ? &repaired : &subject;
  // Skipping the UTF check is allowed only because text was repaired above; on ill-formed input
  // PCRE2's behaviour would be undefined.
  const int rc = pcre2_match_16(static_cast<const pcre2_code_16*>(pattern.mCode),
                                reinterpret_cast<PCRE2_SPTR16>(text->data()), text->size(), 0,
                                PCRE2_NO_UTF_CHECK, mImpl->data16, mImpl->context16);
  const Outcome outcome = OutcomeOf(rc);
  // rc 1: only the whole match is set; 0: more groups than pairs, group 1 among them.
  if (outcome == Outcome::kMatch && group1 != nullptr && rc != 1) {
    // Pairs 2 and 3 are group 1's start and end: a(b)? on "ab" gives rc 2 and the range [1, 2).
    // With (a)?(b) on "b", rc is 0 and both are unset, so group1 stays empty.
    const PCRE2_SIZE* pairs = pcre2_get_ovector_pointer_16(mImpl->data16);
    // A group that took no part is PCRE2_UNSET in both offsets.
    if (pairs[2] != PCRE2_UNSET && pairs[3] != PCRE2_UNSET && pairs[2] <= pairs[3] &&
        pairs[3] <= text->size()) {
      *group1 = Range{pairs[2], pairs[3]};
    }
  }
  return outcome;
}

// No range is reported here, so the repaired text need not keep the subject's offsets.
KestrunPatternMatcher::Outcome KestrunPatternMatcher::Match(const KestrunPattern& pattern,
                                                            const std::string& subject) {
  if (pattern.mWide) return Outcome::kNoMatch;
  std::string repaired;
  const std::string* text = &subject;
  if (!KsIsValidUTF8(subject)) {
    repaired = KsRepairUTF8(subject);
    text = &repaired;
  }
  const int rc = pcre2_match_8(static_cast<const pcre2_code_8*>(pattern.mCode),
                               reinterpret_cast<PCRE2_SPTR8>(text->data()), text->size(), 0,
                               PCRE2_NO_UTF_CHECK, mImpl->data8, mImpl->context8);
  return OutcomeOf(rc);
}
