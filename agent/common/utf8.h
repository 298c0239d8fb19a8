#pragma once
// Reading UTF-8 one character at a time, for the places that replace each
// byte outside a well-formed sequence with U+FFFD.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velastro {

struct utf8Char {
  char32_t cp;
  std::size_t length;  // bytes
};

// The well-formed UTF-8 sequence at s[i]: no overlong forms, no encoded
// surrogates, nothing beyond U+10FFFF. Nullopt when s[i] starts none.
inline std::optional<utf8Char> utf8At(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return utf8Char{c, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;  // bounds of the second byte
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07u;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return utf8Char{cp, length};
}

}  // namespace velastro
