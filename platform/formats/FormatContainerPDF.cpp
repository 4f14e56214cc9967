// PDF through poppler-cpp, loaded from the bytes in memory: each page's text in reading
// order, and the Info dictionary's title, author, keywords, subject and dates. poppler's
// own error messages are silenced: a damaged file is ours to report, once.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "formats/FormatContainerFields.h"
#include "formats/FormatContainerReaders.h"

namespace {

void IgnorePopplerMessage(const std::string&, void*) {}

std::string ToUTF8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void KsReadPDF(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  static std::once_flag silenced;
  std::call_once(silenced,
                 [] { poppler::set_debug_error_function(IgnorePopplerMessage, nullptr); });
  if (bytes.size() > size_t(INT_MAX)) throw KsFormatError{"PDF too large"};
  const std::unique_ptr<poppler::document> pdf(
      poppler::document::load_from_raw_data(bytes.data(), int(bytes.size())));
  if (!pdf) throw KsFormatError{"damaged PDF"};
  if (pdf->is_locked()) throw KsFormatError{"encrypted PDF"};

  KsSetFieldOnce(document.title, ToUTF8(pdf->get_title()));
  KsAddListField(document.people, ToUTF8(pdf->get_author()));
  KsAddListField(document.keywords, ToUTF8(pdf->get_keywords()));
  KsAddField(document.otherMetadata, ToUTF8(pdf->get_subject()), u"\n");
  const time_t modified = pdf->get_modification_date_t();
  const time_t created = pdf->get_creation_date_t();
  document.date = modified > 0 ? int64_t(modified) : created > 0 ? int64_t(created) : 0;

  const int pages = pdf->pages();
  for (int i = 0; i < pages; ++i) {
    if (document.text.Stopped()) return;
    const std::unique_ptr<poppler::page> page(pdf->create_page(i));
    if (!page) continue;
    const poppler::ustring text =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
    if (!document.text.Append(
            std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size())) ||
        !document.text.Break()) {
      return;
    }
  }
}
