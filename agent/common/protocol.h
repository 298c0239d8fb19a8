#pragma once
// The wire protocol: the message record used for every text message in both
// directions, its JSON form, the session token check and the watch address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velastro {

// One text message. Fields in wire order; each comment gives its JSON key.
struct msg {
  std::string T;        // "t"  kind
  std::string ID;       // "id" agent ID
  std::string Token;    // "token" session token
  std::string OS;       // "os" agent system; left out of the JSON when empty
  double X = 0;         // "x"  pointer x, 0 left edge .. 1 right edge
  double Y = 0;         // "y"  pointer y, 0 top edge .. 1 bottom edge
  std::int64_t B = 0;   // "b"  mouse button: 0 left, 1 middle, 2 right
  std::int64_t D = 0;   // "d"  1 press, 0 release
  double DY = 0;        // "dy" vertical wheel delta as the viewer reports it
  std::int64_t KC = 0;  // "kc" browser key code
  std::string U;        // "u"  text to type

  bool operator==(const msg&) const = default;
};

// The compact JSON form of the whole record (every key but an empty "os").
std::string encode(const msg& m);

// How deep a message may nest, counting the top-level object as 1. Relay
// messages are flat; the bound exists for the stack (protocol.cpp says why
// this figure).
inline constexpr int maxNesting = 32;

// Why decode() returned nothing.
enum class decodeFault { none, unreadable, tooDeep };

// Reads one text message into a fresh record; nullopt when the text is not
// one JSON value, its values do not fit the fields, or it nests deeper than
// maxNesting. `fault`, when given, says which.
std::optional<msg> decode(std::string_view json, decodeFault* fault = nullptr);

// True when `token` is exactly 32 characters of 0-9 and a-f.
bool validToken(std::string_view token);

// The session's watch page: the first "ws" of the base address becomes
// "http", then "/watch.html?t=" and the token.
std::string watchURL(std::string_view serverURL, std::string_view token);

// The messages the agent sends.
msg helloMessage(std::string id);
msg acceptMessage();
msg rejectMessage();
// The agent ends a session on its own (the relay tells the technician).
msg byeMessage();

}  // namespace velastro
