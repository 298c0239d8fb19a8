/*
 * Checks the JSON writer and reader against exact bytes and values, then the token check and the
 * watch address. The write tests pin the text encode() gives, the key test compares whole decoded
 * records, and round trips join the two halves. The tests share no changing state, so their order
 * does not matter. The nesting test runs decode() on its own thread in order to set the stack
 * size.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "common/thread.h"

namespace velastro {
namespace {

TEST(ProtocolWrite, FixedMessagesHaveExactBytes) {
  EXPECT_EQ(encode(acceptMessage()),
            R"({"t":"accept","id":"","token":"","os":"darwin","x":0,"y":0,"b":0,"d":0,"dy":0,"kc":0,"u":""})");
  EXPECT_EQ(encode(rejectMessage()),
            R"({"t":"reject","id":"","token":"","x":0,"y":0,"b":0,"d":0,"dy":0,"kc":0,"u":""})");
  EXPECT_EQ(encode(helloMessage("")),
            R"({"t":"hello","id":"","token":"","x":0,"y":0,"b":0,"d":0,"dy":0,"kc":0,"u":""})");
  EXPECT_EQ(encode(helloMessage("123456789")),
            R"({"t":"hello","id":"123456789","token":"","x":0,"y":0,"b":0,"d":0,"dy":0,"kc":0,"u":""})");
}

TEST(ProtocolWrite, EscapesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Invalid UTF-8 is written as one U+FFFD (bytes EF BF BD) for each bad byte, so the truncated
  // pair E2 82 gives two. The control-character case passes a length because its first byte is
  // NUL. Some literals are split so that a following b is not read as another hex digit.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is kept", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"valid multi-byte kept", "é€😀", "\"é€😀\""},
      {"stray continuation byte", "a\x80" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"each byte of a truncated sequence", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    msg m;
    m.U = c.in;
    const std::string json = encode(m);
    // "u" is the last key written, so the expected string and the closing brace must end the text.
    // Comparing the tail keeps the other fields out of these cases.
    const std::string tail = ",\"u\":" + c.out + "}";
    ASSERT_GE(json.size(), tail.size());
    EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
  }
}

TEST(ProtocolWrite, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* out;
  };
  // The cases stand on both sides of each switch to exponent form: 1e-6 is still written as
  // 0.000001 but 1e-7 is not, and 1e20 is written out while 1e21 becomes 1e+21. Minus zero loses
  // its sign.
  const Case cases[] = {
      {0.5, "0.5"},       {-3, "-3"},          {720, "720"},
      {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},         {1e21, "1e+21"},
      {-0.0, "0"},        {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    msg m;
    m.X = c.v;
    EXPECT_NE(encode(m).find(std::string(",\"x\":") + c.out + ",\"y\""), std::string::npos) << encode(m);
  }
  msg ints;
  ints.B = std::numeric_limits<std::int64_t>::min();
  ints.KC = std::numeric_limits<std::int64_t>::max();
  EXPECT_NE(encode(ints).find("\"b\":-9223372036854775808,"), std::string::npos);
  EXPECT_NE(encode(ints).find("\"kc\":9223372036854775807,"), std::string::npos);
}

TEST(ProtocolRead, FillsFieldsByKey) {
  struct Case {
    const char* name;
    const char* json;
    msg want;
  };
  // Builds an expected record from the defaults plus what a case sets. The whole record is
  // compared, so fields left alone must still be default after decoding.
  const auto with = [](auto set) {
    msg m;
    set(m);
    return m;
  };
  // U+212A and U+017F fold to k and s, so that case fills KC and OS, while "tokens" is not "token"
  // and is skipped. 18446744073709551615 is beyond signed 64 bits yet is accepted in a float
  // field, where it rounds to 2^64.
  const Case cases[] = {
      {"all keys", R"({"t":"b","id":"1","token":"tk","os":"o","x":0.25,"y":1,"b":2,"d":1,"dy":-120,"kc":65,"u":"é"})",
       with([](msg& m) {
         m.T = "b"; m.ID = "1"; m.Token = "tk"; m.OS = "o"; m.X = 0.25; m.Y = 1;
         m.B = 2; m.D = 1; m.DY = -120; m.KC = 65; m.U = "é";
       })},
      {"keys in any letter case", R"({"T":"request","Token":"abc","Kc":7,"ID":"9"})",
       with([](msg& m) { m.T = "request"; m.Token = "abc"; m.KC = 7; m.ID = "9"; })},
      {"kelvin sign and long s fold", "{\"\xE2\x84\xAA" "c\":5,\"tokens\":1,\"o\xC5\xBF\":\"x\"}",
       with([](msg& m) { m.KC = 5; m.OS = "x"; })},
      {"later key wins", R"({"t":"a","t":"b"})", with([](msg& m) { m.T = "b"; })},
      {"later key wins across letter case", R"({"t":"a","T":"b","Kc":1,"kc":2})",
       with([](msg& m) { m.T = "b"; m.KC = 2; })},
      {"null leaves the field", R"({"t":"a","t":null,"x":null})", with([](msg& m) { m.T = "a"; })},
      {"unknown keys skipped however nested", R"({"zz":{"t":"no","a":[1,{"b":[[]]}]},"q":[{"x":5}],"t":"m"})",
       with([](msg& m) { m.T = "m"; })},
      {"integers in float fields", R"({"x":1,"dy":18446744073709551615})",
       with([](msg& m) { m.X = 1; m.DY = 18446744073709551615.0; })},
      {"minus zero integer", R"({"b":-0})", msg{}},
      {"top-level null", "null", msg{}},
      {"white space around", " \n{ \"t\" : \"id\" }\t", with([](msg& m) { m.T = "id"; })},
      {"escapes decoded", R"({"u":"\u00e9\n\ud83d\ude00"})", with([](msg& m) { m.U = "é\n😀"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.json);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProtocolRead, ReadsFloatsToTheNearestDouble) {
  struct Case {
    const char* name;
    const char* json;
    double x;
  };
  // Expected values as hexadecimal literals: the double nearest to the text.
  const Case cases[] = {
      {"a coordinate", R"({"x":0.09036688961543625})", 0x1.72248d38a1f57p-4},
      {"a coordinate near the edge", R"({"x":0.9245160811643085})", 0x1.d95a2bfa741d6p-1},
      {"a small negative value", R"({"x":-3.889687871839254e-16})", -0x1.c073529d9d057p-52},
      {"a large exponent", R"({"x":8.268835955307686e+251})", 0x1.cdf6bd1380177p+836},
      {"a small exponent", R"({"x":5.46603299330827e-213})", 0x1.d712f2f197ecap-706},
      {"an integer beyond 64 bits", R"({"x":123456789012345678901234567890})", 0x1.8ee90ff6c373ep+96},
      {"the smallest subnormal", R"({"x":5e-324})", 0x0.0000000000001p-1022},
      {"too small for a double", R"({"x":1e-400})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode(c.json);
    ASSERT_TRUE(got.has_value());
    // Exact equality is meant: a result one unit off in the last place is an error, and a
    // tolerance would hide it.
    EXPECT_EQ(got->X, c.x);
    // What is read, written out and read again, stays the same.
    const auto again = decode(encode(*got));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->X, got->X);
  }
  // Every float field is read the same way.
  const auto all = decode(R"({"x":0.9245160811643085,"y":0.9245160811643085,"dy":0.9245160811643085})");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Y, 0x1.d95a2bfa741d6p-1);
  EXPECT_EQ(all->DY, 0x1.d95a2bfa741d6p-1);
}

TEST(ProtocolRead, DropsMalformedMessages) {
  // One bad value drops the whole message. The two long integers are one past each end of the
  // signed 64-bit range. The last text holds a lone C3 byte: the reader refuses invalid UTF-8,
  // though the writer replaces it.
  const char* cases[] = {
      R"({"b":1.5})",                    // fraction in an integer field
      R"({"b":1e2})",                    // exponent form in an integer field
      R"({"kc":"65"})",                  // string in an integer field
      R"({"kc":9223372036854775808})",   // beyond the signed 64-bit range
      R"({"kc":-9223372036854775809})",
      R"({"x":"0.5"})",                  // string in a float field
      R"({"x":1e400})",                  // too large for a double
      R"({"t":5})",                      // number in a string field
      R"({"t":true})",                   // bool in a string field
      R"({"b":false})",
      R"({"t":{}})",                     // object in a field
      R"({"U":["a"]})",                  // array in a field
      R"([])", R"("t")", "5", "true",    // non-object top level
      "", "{", R"({"t":"a"} {})", R"({"t":"a",})", R"({'t':'a'})", "{\"t\":\"\xC3\"}",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(decode(json).has_value());
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The closing brace is left off so that callers can add more fields before they end the object.
const std::string validRequest = R"({"t":"request","token":"0123456789abcdef0123456789abcdef")";

// `depth` levels in all: the request itself, then arrays in an unknown field.
std::string requestNested(int depth) {
  // The request object is level 1, so a depth of 33 means 32 arrays inside it, one level beyond
  // maxNesting.
  return validRequest + ",\"z\":" + repeat("[", depth - 1) + repeat("]", depth - 1) + "}";
}

// A relay may send a short text nested thousands deep. The parser recurses
// once a level, so the reader must give up long before a small thread stack
// does: the cases run on a thread of 256 KiB, half what macOS gives a thread.
TEST(ProtocolRead, DeepNestingIsDroppedWithoutExhaustingTheStack) {
  struct Case {
    const char* name;
    std::string json;
    decodeFault fault;
  };
  // The first case expects unreadable rather than tooDeep; it is the one whose outermost value is
  // not an object. The last two fix the bound exactly: level 33 is refused and level 32 is read.
  const Case cases[] = {
      {"arrays", repeat("[", 9999) + repeat("]", 9999), decodeFault::unreadable},
      {"objects", repeat(R"({"a":)", 9999) + "1" + repeat("}", 9999), decodeFault::tooDeep},
      {"arrays in an unknown field of a request", requestNested(9999), decodeFault::tooDeep},
      {"objects in an unknown field of a request",
       validRequest + "," + repeat(R"("z":{)", 9998) + "}" + repeat("}", 9998), decodeFault::tooDeep},
      {"one level beyond the bound", requestNested(maxNesting + 1), decodeFault::tooDeep},
      {"at the bound", requestNested(maxNesting), decodeFault::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<msg> got;
    decodeFault fault = decodeFault::none;
    agentThread t;
    ASSERT_FALSE(startThread(t, "decode", [&] { got = decode(c.json, &fault); }, {},
                             std::size_t{256} << 10));
    // The other thread writes got and fault through references, so join() must come before they
    // are read.
    t.join();
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(got.has_value(), c.fault == decodeFault::none);
    if (got) {
      EXPECT_EQ(got->T, "request");
    }
  }
}

// The values take in escaping, exponent form for -1e-7 and 1e21, and the smallest 64-bit integer.
// OS stays empty, so its key is absent and must read back as empty.
TEST(ProtocolRead, RoundTripsWhatItWrites) {
  msg m;
  m.T = "k";
  m.ID = "<&>";
  m.U = "a\"\\\n\x01\xE2\x80\xA8😀";
  m.X = 0.1;
  m.Y = -1e-7;
  m.DY = 1e21;
  m.B = -5;
  m.KC = std::numeric_limits<std::int64_t>::min();
  auto back = decode(encode(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(Token, AcceptsOnlyThirtyTwoLowerHexDigits) {
  struct Case {
    std::string token;
    bool ok;
  };
  // The wrong lengths are 31 and 33. The token ending in a newline also has 33 characters and
  // catches a check that stops at the line end.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdef\n", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(validToken(c.token), c.ok);
  }
}

// Replacing "ws" with "http" turns wss into https because the s stays behind. The second host name
// contains wss as well and must not change, so only the first match may be replaced.
TEST(WatchURL, TurnsTheRelayAddressIntoHttps) {
  EXPECT_EQ(watchURL("wss://relay.example:8443", "ab12"), "https://relay.example:8443/watch.html?t=ab12");
  EXPECT_EQ(watchURL("wss://wss.example", "t"), "https://wss.example/watch.html?t=t");
}

}  // namespace
}  // namespace velastro
