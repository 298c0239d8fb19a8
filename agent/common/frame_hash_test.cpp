#include "common/frame_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <xxhash.h>

namespace velastro {
namespace {

// Every compiled form must give XXH3's value on every length class XXH3
// treats differently (short inputs, mid sizes, whole stripes, a frame) and
// at an unaligned start.
TEST(FrameHash, EveryFormMatchesXXH3) {
  std::vector<std::uint8_t> data(1920 * 1080 * 4 + 67);
  std::uint64_t x = 88172645463325252ULL;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const std::size_t lengths[] = {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 4097,
                                 65536 + 5, data.size() - 1};
  const std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  int ran = 0;
  for (const hashVariant& v : hashVariants()) {
    SCOPED_TRACE(v.name);
    if (!v.supported()) continue;
    ++ran;
    for (const std::size_t n : lengths) {
      SCOPED_TRACE(n);
      const std::uint8_t* p = data.data() + 1;
      EXPECT_EQ(v.hash(p, n, seed), XXH3_64bits_withSeed(p, n, seed));
    }
  }
  EXPECT_GE(ran, 1);
  const std::size_t n = data.size() - 1;
  EXPECT_EQ(hashFrame(data.data(), n, seed), XXH3_64bits_withSeed(data.data(), n, seed));
}

}  // namespace
}  // namespace velastro
