// The indexing cut that AddDocument, the one-word lookup and the search-string parser share
// (KestrunWords.cpp): texts are indexed in NFC, so canonically equal spellings give the
// same words. Pure functions; any thread.
#pragma once

#include <unicode/normalizer2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun {

// ICU's normalisers (null where ICU's data is missing), fetched once for the process behind
// a static's guard. Every engine thread takes them from here: the guard orders each use
// after ICU's lazy set-up, which ICU does in a way the thread sanitizer cannot follow (the
// shards' writers and the query side cut texts at the same time).
struct Normalizers {
  const icu::Normalizer2* nfc = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfkc = nullptr;
};
const Normalizers& SharedNormalizers();

// text in NFC (a text already in NFC comes back as it is).
std::u16string ToNFC(const std::u16string& text);

// The words indexing makes of text, in text order and with repeats: what a phrase of
// text must match. Of CJK text only its one-character n-grams (the ones indexing gives
// positions).
std::vector<std::u16string> WordsInOrder(const std::u16string& text, int32_t maxWordLength);

}  // namespace kestrun
