#include "frame_hash.h"

#include <array>

#include <xxhash.h>

#if defined(VELASTRO_HASH_X86)
#include "frame_hash_x86.h"
#endif

namespace velastro {
namespace {

// The form the compiler's baseline allows (SSE2 on x86-64, NEON on arm64).
std::uint64_t hashBaseline(const void* data, std::size_t size, std::uint64_t seed) {
  return XXH3_64bits_withSeed(data, size, seed);
}

bool always() { return true; }

#if defined(VELASTRO_HASH_X86)
bool hasAVX2() { return __builtin_cpu_supports("avx2"); }
bool hasAVX512() { return __builtin_cpu_supports("avx512f"); }

constexpr std::array variants{
    hashVariant{"baseline", always, hashBaseline},
    hashVariant{"avx2", hasAVX2, hashAVX2},
    hashVariant{"avx512", hasAVX512, hashAVX512},
};
#else
constexpr std::array variants{
    hashVariant{"baseline", always, hashBaseline},
};
#endif

using hashFn = std::uint64_t (*)(const void*, std::size_t, std::uint64_t);

// The widest supported form: the last one in the table the processor runs.
hashFn widest() {
  hashFn best = hashBaseline;
  for (const hashVariant& v : variants) {
    if (v.supported()) best = v.hash;
  }
  return best;
}

}  // namespace

std::uint64_t hashFrame(const void* data, std::size_t size, std::uint64_t seed) {
  static const hashFn fn = widest();
  return fn(data, size, seed);
}

std::span<const hashVariant> hashVariants() { return variants; }

}  // namespace velastro
