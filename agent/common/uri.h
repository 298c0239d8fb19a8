#pragma once
// Boost.URL's parse_uri behind one guard: Boost.URL 1.81 asserts in debug
// builds on some texts with control characters ("w:" and then U+0001, for
// one), which a proxy variable or an address may hold. No address we read
// may hold one, so they are refused before the parser sees them.

#include <algorithm>
#include <string_view>

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>

namespace velastro {

inline bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

inline boost::system::result<boost::urls::url_view> parseURI(std::string_view s) {
  if (hasControl(s)) return boost::urls::error::illegal_reserved_char;
  return boost::urls::parse_uri(s);
}

}  // namespace velastro
