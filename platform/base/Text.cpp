/*
 * Trims text without copying it and renders outside text for log lines, byte by byte and without
 * regard to character boundaries.
 */
#include "base/Text.h"

#include <algorithm>

std::string_view KsTrim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  // Yields an empty view that still points at the end of text, not a null one.
  if (first == std::string_view::npos) return text.substr(text.size());
  // For "  ab " first is 2 and the last kept byte is at 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string KsLogSafe(std::string_view text, const KsLogSafeForm& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The limit counts bytes of the input, so escapes can make the result longer than maxShown.
  const size_t shown = form.maxShown == 0 ? text.size() : std::min(text.size(), form.maxShown);
  std::string safe;
  safe.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool unsafe = byte < 0x20 || byte == 0x7F || (form.escapeNonASCII && byte >= 0x80) ||
                        form.alsoEscaped.find(char(byte)) != std::string_view::npos;
    if (!unsafe) {
      safe += char(byte);
    } else if (form.replacement != 0) {
      safe += form.replacement;
    } else {
      safe += "\\x";
      // A line feed, 0x0A, gives the digits 0 and A.
      safe += kHex[byte >> 4];
      safe += kHex[byte & 15];
    }
  }
  if (shown < text.size()) safe += "...";
  return safe;
}
