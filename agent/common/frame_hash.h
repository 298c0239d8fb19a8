#pragma once
// The change detector's hash: xxHash's XXH3, 64 bits, seeded, over every
// stored byte of a grab (row padding and alpha included). It runs the widest
// vector form the processor offers, chosen once at first use; every form
// gives the same value. Any thread; no state beyond that choice.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velastro {

std::uint64_t hashFrame(const void* data, std::size_t size, std::uint64_t seed);

// One compiled form of the hash, for tests that compare them.
struct hashVariant {
  const char* name;
  bool (*supported)();
  std::uint64_t (*hash)(const void* data, std::size_t size, std::uint64_t seed);
};

// Every form built into this program, the baseline first.
std::span<const hashVariant> hashVariants();

}  // namespace velastro
