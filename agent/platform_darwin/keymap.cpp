#include "keymap.h"

#include <array>

#include "native.h"

namespace velastro {

std::mutex inputMu;

namespace {

constexpr auto keyMap = std::to_array<keyPair>({
    // Letters.
    {65, 0}, {83, 1}, {68, 2}, {70, 3}, {72, 4}, {71, 5}, {90, 6}, {88, 7},
    {67, 8}, {86, 9}, {66, 11}, {81, 12}, {87, 13}, {69, 14}, {82, 15},
    {89, 16}, {84, 17}, {79, 31}, {85, 32}, {73, 34}, {80, 35}, {76, 37},
    {74, 38}, {75, 40}, {78, 45}, {77, 46},
    // Digits.
    {49, 18}, {50, 19}, {51, 20}, {52, 21}, {53, 23}, {54, 22}, {55, 26},
    {56, 28}, {57, 25}, {48, 29},
    // Punctuation: ; = , - . / ` [ \ ] '
    {186, 41}, {187, 24}, {188, 43}, {189, 27}, {190, 47}, {191, 44},
    {192, 50}, {219, 33}, {220, 42}, {221, 30}, {222, 39},
    // Editing and navigation.
    {8, 51}, {9, 48}, {13, 36}, {27, 53}, {32, 49}, {33, 116}, {34, 121},
    {35, 119}, {36, 115}, {37, 123}, {38, 126}, {39, 124}, {40, 125},
    {45, 114}, {46, 117}, {20, 57},
    // F1 to F12.
    {112, 122}, {113, 120}, {114, 99}, {115, 118}, {116, 96}, {117, 97},
    {118, 98}, {119, 100}, {120, 101}, {121, 109}, {122, 103}, {123, 111},
    // Modifiers; browsers report Command as 91, 93 or 224.
    {16, 56}, {17, 59}, {18, 58}, {91, 55}, {93, 55}, {224, 55},
});

struct modPair {
  std::uint16_t code;
  std::uint64_t flag;
};

// Caps Lock is mapped as a key but sets no flag.
constexpr auto modifiers = std::to_array<modPair>({
    {16, 0x20000},   // Shift
    {17, 0x40000},   // Control
    {18, 0x80000},   // Alternate
    {91, 0x100000},  // Command
    {93, 0x100000},
    {224, 0x100000},
});

std::uint64_t modFlags = 0;  // guarded by inputMu

// The flags after a key event of `code`, which become the event's flags.
std::uint64_t updateFlags(std::int64_t code, bool down) {
  const std::uint64_t flag = modMask(code);
  std::lock_guard lock(inputMu);
  if (down) {
    modFlags |= flag;
  } else {
    modFlags &= ~flag;
  }
  return modFlags;
}

}  // namespace

std::span<const keyPair> keyTable() { return keyMap; }

std::optional<std::uint16_t> macVK(std::int64_t code) {
  for (const keyPair& k : keyMap) {
    if (k.code == code) return k.vk;
  }
  return std::nullopt;
}

std::uint64_t modMask(std::int64_t code) {
  for (const modPair& m : modifiers) {
    if (m.code == code) return m.flag;
  }
  return 0;
}

void macKey(std::int64_t code, bool down) {
  const std::optional<std::uint16_t> vk = macVK(code);
  if (!vk) return;
  const std::uint64_t flags = updateFlags(code, down);
  evKey(*vk, down ? 1 : 0, flags);
}

void releaseHeld(const std::set<std::uint16_t>& held) {
  for (std::uint16_t code : held) macKey(code, false);
  evReleaseButtons();
}

}  // namespace velastro
