// XXH3 with AVX512 vectors. This file is compiled with AVX512 enabled and holds
// nothing but the hash: with XXH_INLINE_ALL every xxHash function is static
// here, so no AVX512 instruction can leak into code shared with other files.
#include "frame_hash_x86.h"

#define XXH_VECTOR XXH_AVX512
#include <xxhash.h>

namespace velastro {

std::uint64_t hashAVX512(const void* data, std::size_t size, std::uint64_t seed) {
  return XXH3_64bits_withSeed(data, size, seed);
}

}  // namespace velastro
