/*
 * Brings command arguments, file bytes and standard input into the forms the engine's commands
 * work with.
 */
#include "EngineTool.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "runtime/TextConversion.h"

namespace engine_tool {

std::string KeyPathOf(const std::string& path) {
  // lexically_normal keeps a trailing separator: /a/./b/ becomes /a/b/, and the loop then makes it
  // /a/b.
  std::string normal = std::filesystem::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::u16string DecodeText(const std::string& bytes) {
  if (KsIsValidUTF8(bytes)) return KsUTF8ToUTF16(bytes);
  std::u16string text(bytes.size(), u'\0');
  // Without the step through unsigned char, byte 0xE9 would widen to 0xFFE9 where char is signed,
  // not to 0x00E9.
  std::transform(bytes.begin(), bytes.end(), text.begin(),
                 [](char c) { return char16_t(static_cast<unsigned char>(c)); });
  return text;
}

std::string ReadPasswordLine() {
  std::string line;
  if (!std::getline(std::cin, line)) throw std::runtime_error("no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw std::runtime_error("the password on standard input is empty");
  return line;
}

}  // namespace engine_tool
