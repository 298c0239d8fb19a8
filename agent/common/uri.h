#pragma once
// Boost.URL's parse_uri behind one guard. Boost.URL 1.81 asserts in debug
// builds (path.hpp:82) when a scheme's colon is followed by anything but a
// path character: "w:" and U+0001, "w:" and a byte outside ASCII, even
// "w:#". Every address we read has an authority, so only the form
// "scheme://..." reaches the parser, and only in printable ASCII, which is
// all a URL may hold unescaped.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>

namespace velastro {

// Every byte from '!' to '~'.
inline bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// "scheme://" first, the scheme as RFC 3986 spells it.
inline bool authorityForm(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return s.substr(i, 3) == "://";
}

// A port as written: 1 to 5 decimal digits, 0 to 65535. (Boost.URL 1.81's
// port_number() keeps only the low 16 bits of a longer one.)
inline std::optional<std::uint16_t> parsePort(std::string_view s) {
  unsigned value = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

inline boost::system::result<boost::urls::url_view> parseURI(std::string_view s) {
  if (!printableASCII(s) || !authorityForm(s)) return boost::urls::error::illegal_reserved_char;
  return boost::urls::parse_uri(s);
}

}  // namespace velastro
