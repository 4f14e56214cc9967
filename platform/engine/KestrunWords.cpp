// The indexing cut of a text (NFC, then Xapian's TermGenerator as AddDocument sets it up)
// and the lookup of one word in the index's fields: the terms AddDocument would make of the
// word, looked up in the posting lists of the chosen fields. Any thread; the lookup holds
// the engine's mutex.
#include "engine/KestrunWords.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "runtime/TextConversion.h"

namespace when = kestrun::when;

namespace {

// A generator cutting into scratch as AddDocument cuts fields.
void SetUpCut(Xapian::TermGenerator& generator, Xapian::Document& scratch, int32_t maxWordLength) {
  generator.set_document(scratch);
  generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
  generator.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  generator.set_max_word_length(unsigned(maxWordLength));
}

}  // namespace

const kestrun::Normalizers& kestrun::SharedNormalizers() {
  static const Normalizers normalizers = [] {
    Normalizers made;
    UErrorCode status = U_ZERO_ERROR;
    made.nfc = icu::Normalizer2::getNFCInstance(status);
    made.nfd = icu::Normalizer2::getNFDInstance(status);
    made.nfkc = icu::Normalizer2::getNFKCInstance(status);
    return U_FAILURE(status) ? Normalizers{} : made;
  }();
  return normalizers;
}

std::u16string kestrun::ToNFC(const std::u16string& text) {
  const icu::Normalizer2* nfc = SharedNormalizers().nfc;
  // ICU's data is linked in, so this cannot fail in practice; the text as given is still
  // the best cut there is if it did.
  if (nfc == nullptr || text.size() > size_t(INT32_MAX)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString source(false, text.data(), int32_t(text.size()));
  if (nfc->isNormalized(source, status) || U_FAILURE(status)) return text;
  status = U_ZERO_ERROR;
  const icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) return text;
  return {composed.getBuffer(), size_t(composed.length())};
}

std::vector<std::string> kestrun::TermsOf(const std::u16string& text, int32_t maxWordLength) {
  Xapian::Document scratch;
  Xapian::TermGenerator generator;
  SetUpCut(generator, scratch, maxWordLength);
  generator.index_text_without_positions(KsUTF16ToUTF8(ToNFC(text)));
  return {scratch.termlist_begin(), scratch.termlist_end()};
}

std::vector<std::u16string> kestrun::WordsInOrder(const std::u16string& text,
                                                  int32_t maxWordLength) {
  Xapian::Document scratch;
  Xapian::TermGenerator generator;
  SetUpCut(generator, scratch, maxWordLength);
  generator.index_text(KsUTF16ToUTF8(ToNFC(text)));
  std::map<Xapian::termpos, std::string> byPosition;
  for (auto term = scratch.termlist_begin(); term != scratch.termlist_end(); ++term) {
    for (auto at = term.positionlist_begin(); at != term.positionlist_end(); ++at) {
      byPosition[*at] = *term;
    }
  }
  std::vector<std::u16string> words;
  words.reserve(byPosition.size());
  for (const auto& [position, word] : byPosition) words.push_back(KsUTF8ToUTF16(word));
  return words;
}

namespace {

// The documents whose field (by its prefix) holds every term, ascending.
std::vector<int32_t> DocumentsWithAll(Xapian::Database& db, const std::string& prefix,
                                      const std::vector<std::string>& terms) {
  std::vector<int32_t> found;
  bool first = true;
  for (const std::string& term : terms) {
    std::vector<int32_t> holding;
    const std::string prefixed = prefix + term;
    for (auto it = db.postlist_begin(prefixed); it != db.postlist_end(prefixed); ++it) {
      holding.push_back(int32_t(*it));
    }
    if (first) {
      found = std::move(holding);
      first = false;
    } else {
      std::vector<int32_t> both;
      std::set_intersection(found.begin(), found.end(), holding.begin(), holding.end(),
                            std::back_inserter(both));
      found = std::move(both);
    }
    if (found.empty()) break;
  }
  return found;
}

}  // namespace

void Kestrun::DocumentsWithWord(const std::u16string& word, uint32_t fieldMask,
                                std::vector<int32_t>& ids) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kFind);
  ids.clear();
  try {
    const std::vector<std::string> terms = kestrun::TermsOf(word, mImpl->maxWordLength);
    if (terms.empty()) return;
    Xapian::Database& db = mImpl->Db();
    std::vector<int32_t> matches;
    for (int32_t field = 0; field < kFieldCount; ++field) {
      if ((fieldMask & (1U << unsigned(field))) == 0) continue;
      std::vector<int32_t> inField = DocumentsWithAll(db, kestrun::kFieldPrefixes[field], terms);
      std::vector<int32_t> merged;
      std::set_union(matches.begin(), matches.end(), inField.begin(), inField.end(),
                     std::back_inserter(merged));
      matches = std::move(merged);
    }
    // An obsolete document keeps no terms, but its marker's place is skipped all the same.
    for (int32_t id : matches) {
      Xapian::Document document;
      if (mImpl->GetActiveDocument(id, document)) ids.push_back(id);
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kFind, "looking up a word failed");
  }
}

void Kestrun::ListTerms(const std::string& prefix, size_t max,
                        std::vector<std::pair<std::string, int64_t>>& terms) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kFind);
  terms.clear();
  try {
    Xapian::Database& db = mImpl->Db();
    for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix); ++it) {
      if (terms.size() >= max) break;
      terms.emplace_back(*it, int64_t(it.get_termfreq()));
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kFind, "listing terms failed");
  }
}
