// The lookup of one word in the index's fields: the terms AddDocument would make of the
// word, looked up in the posting lists of the chosen fields.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "runtime/TextConversion.h"

namespace when = kestrun::when;

std::vector<std::string> kestrun::TermsOf(const std::u16string& text, int32_t maxWordLength) {
  Xapian::Document scratch;
  Xapian::TermGenerator generator;
  generator.set_document(scratch);
  generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
  generator.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  generator.set_max_word_length(unsigned(maxWordLength));
  generator.index_text_without_positions(KsUTF16ToUTF8(text));
  return {scratch.termlist_begin(), scratch.termlist_end()};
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
