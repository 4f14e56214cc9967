// The choice of a file's format: by its name's extension first, then by its first bytes
// when the extension is unknown or the bytes do not fit it (a ".pdf" that holds no PDF, a
// ".txt" that is binary).
// Threads: any; the tables are constant.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/FormatDocument.h"
#include "formats/FormatText.h"
#include "formattypes/FormatTypes.h"

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

bool HasUnicodeMark(std::string_view head) {
  return StartsWith(head, "\xFF\xFE") || StartsWith(head, "\xFE\xFF") ||
         StartsWith(head, std::string_view("\0\0\xFE\xFF", 4));
}

// Text, not binary: a byte order mark of UTF-16 or UTF-32, or no NUL byte and hardly any
// other control character.
bool LooksLikeText(std::string_view head) {
  if (HasUnicodeMark(head)) return true;
  size_t controls = 0;
  for (const char c : head) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) return false;
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) || b == 0x7F) {
      ++controls;
    }
  }
  return controls * 100 <= head.size();
}

uint32_t Little16(std::string_view bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// A zip archive's kind, from its first local file header: ODF and EPUB put an uncompressed
// "mimetype" member first; OOXML names "[Content_Types].xml" among the first members.
KsFormat ZipFormat(std::string_view head) {
  if (head.size() >= 30) {
    const size_t nameLength = Little16(head, 26);
    const size_t extraLength = Little16(head, 28);
    if (head.substr(30, nameLength) == "mimetype") {
      const std::string_view type =
          head.substr(std::min(head.size(), 30 + nameLength + extraLength));
      if (StartsWith(type, "application/epub+zip")) return KsFormat::kEPUB;
      if (StartsWith(type, "application/vnd.oasis.opendocument.")) return KsFormat::kODF;
    }
  }
  if (head.find("[Content_Types].xml") != std::string_view::npos) return KsFormat::kOOXML;
  return KsFormat::kNone;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

// RFC 5322 header lines at the start of text: at least two fields before the first empty
// line, one of them a field every message has.
bool StartsWithHeaders(std::string_view text) {
  static const std::string_view kKnown[] = {"from",        "to",           "subject",
                                            "date",        "received",     "message-id",
                                            "return-path", "mime-version", "delivered-to"};
  size_t fields = 0;
  bool known = false;
  for (int lines = 0; lines < 40 && !text.empty(); ++lines) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields == 0) return false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsHeaderName(line.substr(0, colon))) {
      return text.empty() && fields >= 2 && known;  // a line cut by the end of the head
    }
    ++fields;
    const std::string name = Lower(line.substr(0, colon));
    known = known || std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
  }
  return fields >= 2 && known;
}

// The format that text shows in its first characters.
KsFormat TextFormat(std::string_view head) {
  std::string text;
  if (HasUnicodeMark(head)) {
    const std::u16string decoded = KsDecodeText(head);
    for (const char16_t c : decoded) text.push_back(c < 0x80 ? char(c) : '?');
  } else {
    text = std::string(StartsWith(head, "\xEF\xBB\xBF") ? head.substr(3) : head);
  }
  std::string_view rest(text);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest[0]))) rest.remove_prefix(1);
  if (StartsWithNoCase(rest, "begin:vcard")) return KsFormat::kVCard;
  if (StartsWithNoCase(rest, "begin:vcalendar")) return KsFormat::kICalendar;
  if (StartsWith(text, "From ")) {
    const size_t end = text.find('\n');
    if (end != std::string::npos && StartsWithHeaders(std::string_view(text).substr(end + 1))) {
      return KsFormat::kMbox;
    }
  }
  if (StartsWithHeaders(text)) return KsFormat::kMail;
  const std::string lower = Lower(rest.substr(0, 1024));
  if (StartsWith(lower, "<html") || StartsWith(lower, "<!doctype html")) return KsFormat::kHTML;
  if (StartsWith(lower, "<?xml")) {
    return lower.find("<html") != std::string::npos ||
                   lower.find("<!doctype html") != std::string::npos
               ? KsFormat::kHTML
               : KsFormat::kXML;
  }
  return KsFormat::kText;
}

// The format the first bytes show, kNone for binary data of no format we read.
KsFormat FormatOfHead(std::string_view head) {
  if (head.empty()) return KsFormat::kNone;
  if (StartsWith(head, "%PDF-")) return KsFormat::kPDF;
  if (StartsWith(head, "PK\x03\x04")) return ZipFormat(head);
  if (StartsWith(head, "{\\rtf")) return KsFormat::kRTF;
  if (StartsWith(head, "\x1F\x8B")) return KsFormat::kGzip;
  if (!LooksLikeText(head)) return KsFormat::kNone;
  return TextFormat(head);
}

// Whether the first bytes can be a file of the format its extension names.
bool Fits(KsFormat format, std::string_view head) {
  switch (format) {
    case KsFormat::kPDF:
      return StartsWith(head, "%PDF-");
    case KsFormat::kODF:
    case KsFormat::kOOXML:
    case KsFormat::kEPUB: {
      // A zip whose first members say which kind it is must be that kind.
      if (!StartsWith(head, "PK\x03\x04")) return false;
      const KsFormat kind = ZipFormat(head);
      return kind == format || kind == KsFormat::kNone;
    }
    case KsFormat::kRTF:
      return StartsWith(head, "{\\rtf");
    case KsFormat::kGzip:
      return StartsWith(head, "\x1F\x8B");
    case KsFormat::kTroff:
      // Numbered files are man pages only when they hold requests (a rotated log
      // "syslog.1" does not).
      return LooksLikeText(head) && (StartsWith(head, ".") || StartsWith(head, "'") ||
                                     head.find("\n.") != std::string_view::npos);
    case KsFormat::kNone:
      return false;
    default:
      return LooksLikeText(head);
  }
}

std::string ExtensionOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string_view leaf =
      std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(leaf.substr(dot + 1));
}

}  // namespace

KsFormat KsFormatOfFile(const std::string& name, std::string_view head) {
  const KsFormat byName = KsFormatOfExtension(ExtensionOf(name));
  if (Fits(byName, head)) return byName;
  // A numbered file without requests is still text to read, as the head shows.
  return FormatOfHead(head);
}
