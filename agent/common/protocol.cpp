#include "protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>
#include <stdlib.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <boost/json/basic_parser_impl.hpp>

#include "utf8.h"

namespace velastro {
namespace {

// ---- writing ---------------------------------------------------------------

constexpr char hexDigits[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Safe to embed in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto ch = utf8At(s, i);
    if (!ch) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each stray byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (ch->cp == 0x2028) {
      out += "\\u2028";
    } else if (ch->cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, ch->length));
    }
    i += ch->length;
  }
  out += '"';
}

// Shortest text that reads back as the same double, laid out the way
// JavaScript writes numbers: plain decimals from 1e-6 up to 1e21, exponent
// form outside.
void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  std::array<char, 32> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, ePos))
    if (ch != '.') digits += ch;
  int exp10 = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (k <= point && point <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
  } else if (0 < point && point <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-6 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += point - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(point - 1));
  }
}

void writeInt(std::string& out, std::int64_t v) { out += std::to_string(v); }

// ---- reading ---------------------------------------------------------------

// The double nearest to a JSON number's text, or nullopt when it is too large
// for one. Boost.JSON's own conversion can miss by a unit in the last place,
// so a value written back would not read the same; the C library's is
// correctly rounded, and the "C" locale keeps '.' its decimal point whatever
// locale the process runs in.
std::optional<double> readDouble(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  char* end = nullptr;
  const double v = c ? ::strtod_l(text.c_str(), &end, c) : std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

enum class field { none, t, id, token, os, x, y, b, d, dy, kc, u };
enum class kind { text, number, integer };

struct fieldInfo {
  std::string_view key;
  field f;
  kind k;
};

constexpr std::array<fieldInfo, 11> fields{{
    {"t", field::t, kind::text},        {"id", field::id, kind::text},
    {"token", field::token, kind::text}, {"os", field::os, kind::text},
    {"x", field::x, kind::number},      {"y", field::y, kind::number},
    {"b", field::b, kind::integer},     {"d", field::d, kind::integer},
    {"dy", field::dy, kind::number},    {"kc", field::kc, kind::integer},
    {"u", field::u, kind::text},
}};

// Case-insensitive comparison of a key with a lower-case ASCII field name.
// Besides ASCII, two letters fold to ASCII ones: KELVIN SIGN to k and LONG S
// to s.
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const fieldInfo* lookup(std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (foldEquals(key, f.key)) return &f;
  return nullptr;
}

// SAX handler for one message. Depth 1 is the top-level object's members;
// anything deeper belongs to a value being skipped.
class msgHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  msg m;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) { return openContainer(ec, true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return closeContainer(); }
  bool on_array_begin(boost::system::error_code& ec) { return openContainer(ec, false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return closeContainer(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) {
      part_.append(s.data(), s.size());
      target_ = lookup(part_);
      part_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && target_) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ > 1 || !target_) return true;
    part_.append(s.data(), s.size());
    std::string value = std::move(part_);
    part_.clear();
    if (target_->k != kind::text) return fail(ec);
    text(target_->f) = std::move(value);
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (depth_ == 1 && target_ && target_->k == kind::number) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code& ec) {
    number_.clear();
    if (depth_ == 0) return fail(ec);
    if (depth_ > 1 || !target_) return true;
    if (target_->k == kind::integer) {
      integer(target_->f) = v;
      return true;
    }
    if (target_->k == kind::number) {
      number(target_->f) = static_cast<double>(v);
      return true;
    }
    return fail(ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code& ec) {
    number_.clear();
    if (depth_ == 0) return fail(ec);
    if (depth_ > 1 || !target_) return true;
    // Only numbers above the signed range come here.
    if (target_->k != kind::number) return fail(ec);
    number(target_->f) = static_cast<double>(v);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ > 1 || !target_) return true;
    // Fractions and exponent forms never fit an integer field.
    if (target_->k != kind::number) return fail(ec);
    number_.append(s.data(), s.size());
    const std::optional<double> v = readDouble(number_);
    number_.clear();
    if (!v) return fail(ec);
    number(target_->f) = *v;
    return true;
  }
  bool on_bool(bool, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ > 1 || !target_) return true;
    return fail(ec);
  }
  bool on_null(boost::system::error_code&) { return true; }  // leaves the field as it is

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool openContainer(boost::system::error_code& ec, bool isObject) {
    if (depth_ == 0 && !isObject) return fail(ec);
    if (depth_ == 1 && target_) return fail(ec);  // no field holds an object or array
    ++depth_;
    return true;
  }
  bool closeContainer() {
    --depth_;
    return true;
  }
  static bool fail(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;  // any error: the message is dropped
    return false;
  }

  std::string& text(field f) {
    switch (f) {
      case field::t: return m.T;
      case field::id: return m.ID;
      case field::token: return m.Token;
      case field::os: return m.OS;
      default: return m.U;
    }
  }
  double& number(field f) {
    switch (f) {
      case field::x: return m.X;
      case field::y: return m.Y;
      default: return m.DY;
    }
  }
  std::int64_t& integer(field f) {
    switch (f) {
      case field::b: return m.B;
      case field::d: return m.D;
      default: return m.KC;
    }
  }

  int depth_ = 0;
  const fieldInfo* target_ = nullptr;
  std::string part_;
  std::string number_;  // text of the float being read, across parts
};

}  // namespace

std::string encode(const msg& m) {
  std::string out;
  out.reserve(96 + m.T.size() + m.ID.size() + m.Token.size() + m.OS.size() + m.U.size());
  out += "{\"t\":";
  writeString(out, m.T);
  out += ",\"id\":";
  writeString(out, m.ID);
  out += ",\"token\":";
  writeString(out, m.Token);
  if (!m.OS.empty()) {
    out += ",\"os\":";
    writeString(out, m.OS);
  }
  out += ",\"x\":";
  writeFloat(out, m.X);
  out += ",\"y\":";
  writeFloat(out, m.Y);
  out += ",\"b\":";
  writeInt(out, m.B);
  out += ",\"d\":";
  writeInt(out, m.D);
  out += ",\"dy\":";
  writeFloat(out, m.DY);
  out += ",\"kc\":";
  writeInt(out, m.KC);
  out += ",\"u\":";
  writeString(out, m.U);
  out += '}';
  return out;
}

std::optional<msg> decode(std::string_view json, decodeFault* fault) {
  // Boost.JSON's parser calls itself once for every level of nesting, on the
  // calling thread's stack: about 100 bytes a level when optimised, 400 in a
  // debug build, more under sanitizers. Unbounded, a 20 KB text nested
  // 10,000 deep overflows the 512 KiB of a default macOS thread. At 32 levels
  // (a flat message needs 1) the deepest text costs at most about 13 KiB in a
  // debug build: a wide margin within any thread the agent starts (1 MiB,
  // thread.h) and even within a default 512 KiB one.
  boost::json::parse_options opts;
  opts.max_depth = maxNesting;
  boost::json::basic_parser<msgHandler> parser(opts);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (ec || used != json.size()) {  // one value, nothing after it
    if (fault) *fault = ec == boost::json::error::too_deep ? decodeFault::tooDeep : decodeFault::unreadable;
    return std::nullopt;
  }
  if (fault) *fault = decodeFault::none;
  return std::move(parser.handler().m);
}

bool validToken(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string watchURL(std::string_view serverURL, std::string_view token) {
  std::string url(serverURL);
  if (auto at = url.find("ws"); at != std::string::npos) url.replace(at, 2, "http");
  url += "/watch.html?t=";
  url += token;
  return url;
}

msg helloMessage(std::string id) {
  msg m;
  m.T = "hello";
  m.ID = std::move(id);
  return m;
}

msg acceptMessage() {
  msg m;
  m.T = "accept";
  m.OS = "darwin";
  return m;
}

msg rejectMessage() {
  msg m;
  m.T = "reject";
  return m;
}

msg byeMessage() {
  msg m;
  m.T = "bye";
  return m;
}

}  // namespace velastro
