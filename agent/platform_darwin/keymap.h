#pragma once
// The key map and the modifier state: browser key codes from the viewer
// become macOS virtual keys, and every key event carries the full set of
// modifier flags the technician holds.
//
// Connection thread: macKey and releaseHeld are called for key messages and
// at session end, both of which run there. The modifier state is
// process-wide and persists across sessions.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>

namespace velastro {

// Guards the process-wide input state: the modifier flags (keymap.cpp) and
// the click state (input.cpp). Held only for those short updates, never
// while an event is posted.
extern std::mutex inputMu;

// One row of the key table.
struct keyPair {
  std::uint16_t code;  // browser key code
  std::uint16_t vk;    // macOS virtual key code
};

// The whole key table; codes not in it are not mapped.
std::span<const keyPair> keyTable();

// The virtual key of a browser key code, or nullopt when it is not mapped.
std::optional<std::uint16_t> macVK(std::int64_t code);

// The event flag of a modifier's browser key code (Shift, Control, Alt,
// Command), or 0 for any other code.
std::uint64_t modMask(std::int64_t code);

// Presses (down) or releases one mapped key, updating the modifier flags
// first so a modifier's own press carries its flag and its release does not.
// Unmapped codes do nothing.
void macKey(std::int64_t code, bool down);

// Releases every key in `held`, then every mouse button still down, so a
// session end leaves nothing pressed.
void releaseHeld(const std::set<std::uint16_t>& held);

}  // namespace velastro
