// UTF-8 and UTF-16 conversion. Pure functions; any thread.
// Ill-formed input (bad sequences, overlong forms, lone surrogates) becomes U+FFFD, so a
// conversion never fails and never passes a broken sequence on.
#pragma once

#include <string>

std::u16string KsUTF8ToUTF16(const std::string& utf8);
std::string KsUTF16ToUTF8(const std::u16string& utf16);
bool KsIsValidUTF8(const std::string& text);
// The text with each ill-formed sequence replaced by U+FFFD.
std::string KsRepairUTF8(const std::string& text);
