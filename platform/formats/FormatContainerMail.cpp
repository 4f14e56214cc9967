// E-mail messages and mbox files through GMime 3, parsed from the bytes in memory: the
// subject as title, senders and receivers as people, the date, and the text of the
// text/plain and text/html parts (transfer encodings decoded, charsets converted), nested
// messages included. Of an mbox, every message in order: each subject starts a paragraph
// of the text; the first message gives the title and date, every message its people.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <string>

#include "formats/FormatContainerFields.h"
#include "formats/FormatContainerReaders.h"
#include "formats/FormatContainerSax.h"
#include "formats/FormatText.h"
#include "runtime/TextConversion.h"

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// The part's text: its transfer encoding decoded, then its charset converted as the text
// family converts (ISO-8859-1 read as Windows-1252, as mail programs do); a part without a
// charset, or with one iconv does not know, is decoded as a text file of unknown charset.
std::u16string PartText(GMimePart* part, size_t maxUnits) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  const GPtr<GMimeStream> decoded(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, decoded.get()) < 0) return {};
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  const std::string_view bytes(reinterpret_cast<const char*>(array->data), array->len);
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  std::u16string text;
  if (charset && KsDecodeTextAs(bytes, charset, text)) return text;
  return KsDecodeText(bytes, maxUnits);
}

void AddPeople(KsExtractedDocument& document, InternetAddressList* list) {
  if (!list || internet_address_list_length(list) == 0) return;
  char* people = internet_address_list_to_string(list, nullptr, FALSE);
  if (!people) return;
  KsAddListField(document.people, people);
  g_free(people);
}

class MailWalker {
 public:
  explicit MailWalker(KsExtractedDocument& document) : mDocument(document) {}

  // False once the text sink is full or stopped.
  bool Message(GMimeMessage* message, int32_t depth, bool subjectInText) {
    if (subjectInText) {
      const char* subject = g_mime_message_get_subject(message);
      if (subject && !(mDocument.text.AppendUTF8(subject) && mDocument.text.Break())) {
        return false;
      }
    }
    GMimeObject* body = g_mime_message_get_mime_part(message);
    return !body || Object(body, depth + 1);
  }

 private:
  bool Object(GMimeObject* object, int32_t depth) {
    if (mDocument.text.Stopped()) return false;
    if (depth > mDocument.limits.maxNesting) throw KsFormatError{"mail parts nested too deep"};
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      return !inner || Message(inner, depth, true);
    }
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      // Of alternatives, the plain text alone when there is one: the HTML says it again.
      bool plainOnly = false;
      if (g_mime_content_type_is_type(g_mime_object_get_content_type(object), "multipart",
                                      "alternative")) {
        for (int i = 0; i < count; ++i) {
          GMimeObject* part = g_mime_multipart_get_part(multipart, i);
          if (GMIME_IS_PART(part) &&
              g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "plain")) {
            plainOnly = true;
          }
        }
      }
      for (int i = 0; i < count; ++i) {
        GMimeObject* part = g_mime_multipart_get_part(multipart, i);
        if (plainOnly && GMIME_IS_PART(part) &&
            !g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "plain")) {
          continue;
        }
        if (!Object(part, depth + 1)) return false;
      }
      return true;
    }
    if (!GMIME_IS_PART(object) || g_mime_part_is_attachment(GMIME_PART(object))) return true;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (g_mime_content_type_is_type(type, "text", "plain")) {
      return KsAppendChunked(mDocument,
                             PartText(GMIME_PART(object), mDocument.limits.maxTextUnits)) &&
             mDocument.text.Break();
    }
    if (g_mime_content_type_is_type(type, "text", "html")) {
      KsHtmlTextHandler html(mDocument);
      KsSaxParse(KsSaxParser::Kind::kHTML,
                 KsUTF16ToUTF8(PartText(GMIME_PART(object), mDocument.limits.maxTextUnits)), html,
                 mDocument.limits.maxNesting, "mail HTML part", "UTF-8");
      return !html.StopRequested() && mDocument.text.Break();
    }
    return true;
  }

  KsExtractedDocument& mDocument;
};

void ReadHeaders(GMimeMessage* message, KsExtractedDocument& document) {
  const char* subject = g_mime_message_get_subject(message);
  if (subject) KsSetFieldOnce(document.title, subject);
  AddPeople(document, g_mime_message_get_from(message));
  AddPeople(document, g_mime_message_get_to(message));
  AddPeople(document, g_mime_message_get_cc(message));
  GDateTime* date = g_mime_message_get_date(message);
  if (date && document.date == 0) document.date = g_date_time_to_unix(date);
}

GPtr<GMimeParser> ParserOf(std::string_view bytes, GMimeFormat format) {
  InitGMime();
  const GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), format);
  return parser;
}

}  // namespace

void KsReadMail(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const GPtr<GMimeParser> parser = ParserOf(bytes, GMIME_FORMAT_MESSAGE);
  const GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw KsFormatError{"not a mail message"};
  ReadHeaders(message.get(), document);
  MailWalker(document).Message(message.get(), 0, false);
}

void KsReadMbox(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const GPtr<GMimeParser> parser = ParserOf(bytes, GMIME_FORMAT_MBOX);
  MailWalker walker(document);
  bool any = false;
  // Each message moves the parser forward; one that does not ends the loop.
  gint64 position = -1;
  while (!g_mime_parser_eos(parser.get()) && !document.text.Stopped()) {
    const GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    const gint64 now = g_mime_parser_tell(parser.get());
    if (!message) break;
    any = true;
    ReadHeaders(message.get(), document);
    if (!walker.Message(message.get(), 0, true) || now <= position) break;
    position = now;
  }
  if (!any && !document.text.Stopped()) throw KsFormatError{"not an mbox file"};
}
