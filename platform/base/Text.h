// Text helpers that several parts of the programs need alike: trimming, making outside text
// safe for a log line, and reading a number that a whole text spells.
//
// Threads: pure functions, any thread. The results of KsTrim point into its argument.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The bytes that std::isspace counts as white space in the C locale.
inline constexpr std::string_view kKsAsciiSpace = " \t\n\v\f\r";

// text without its leading and trailing bytes that are in blanks (all of text when every
// byte is one). Callers pass the blanks of their own format: XML's are " \t\r\n", a
// preferences line's " \t".
std::string_view KsTrim(std::string_view text, std::string_view blanks = kKsAsciiSpace);

// How KsLogSafe shows the bytes of outside text that could start a line of their own,
// forge one or hide in one: the control bytes below 0x20 and DEL, and whatever is added
// here. Each is shown as \xHH (upper case) unless a replacement is given.
struct KsLogSafeForm {
  // Bytes 0x80 and up shown as \xHH too (text that need not be UTF-8); kept otherwise.
  bool escapeNonASCII = false;
  // Further bytes shown as \xHH: "\\\"" lets a quoted text read back unambiguously.
  std::string_view alsoEscaped = {};
  // At most this many bytes of text are shown, "..." marking a cut; 0 shows them all.
  size_t maxShown = 0;
  // When not 0, this byte stands for each of them instead, and the text keeps its length.
  char replacement = 0;
};

std::string KsLogSafe(std::string_view text, const KsLogSafeForm& form = {});

// The number that the whole of text spells, read as std::from_chars reads it: decimal
// digits, a leading '-' only for signed and floating types, never a '+' or white space
// (trim first); for floating types also a fraction, an exponent, "inf" and "nan".
// Nothing for empty text, any other byte, or a value beyond the type's range.
template <typename Number>
std::optional<Number> KsParseNumber(std::string_view text) {
  Number value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}
