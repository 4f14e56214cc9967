// Base64 (RFC 4648, standard alphabet, with padding, no line breaks).
// Pure functions; any thread.
#pragma once

#include <string>

std::string KsBase64Encode(const std::string& bytes);
// Ignores ASCII white space; throws HierarchicalException "base" 1 on any other
// character outside the alphabet or on a bad length or padding.
std::string KsBase64Decode(const std::string& text);
