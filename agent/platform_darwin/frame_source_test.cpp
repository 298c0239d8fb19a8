#include "platform_darwin/frame_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sim/test_screen.h"

namespace velastro {
namespace {

using std::chrono::milliseconds;

// A source whose set-up pauses are recorded instead of slept.
struct recordedSource {
  std::vector<milliseconds> pauses;
  macSource src{sourceTiming{milliseconds(1000), [this](milliseconds d) { pauses.push_back(d); }}};
};

std::vector<std::uint8_t> framePixels(const frame& f) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < f.h; ++y) {
    const auto* row = f.pix + static_cast<std::ptrdiff_t>(y) * f.stride;
    out.insert(out.end(), row, row + f.w * 4);
  }
  return out;
}

TEST(macSource, grabsAtNativeSizeIntoOneBuffer) {
  sim::simDir dir;
  const auto first = sim::patternPixels(64, 48);
  dir.writeScreen(64, 48, first);
  recordedSource r;

  const frame a = r.src.Next();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.w, 64);
  EXPECT_EQ(a.h, 48);
  EXPECT_EQ(a.stride, 64 * 4);
  EXPECT_EQ(framePixels(a), first);

  // The next grab overwrites the same buffer with the new picture.
  const auto second = sim::patternPixels(64, 48, 0x55);
  dir.writeScreen(64, 48, second);
  const frame b = r.src.Next();
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.pix, a.pix);
  EXPECT_EQ(framePixels(b), second);
  EXPECT_TRUE(r.pauses.empty());
}

TEST(macSource, narrowsWideScreensToTheMaximumWidth) {
  sim::simDir dir;
  const auto src = sim::patternPixels(2000, 10);
  dir.writeScreen(2000, 10, src);
  recordedSource r;
  const frame f = r.src.Next();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.w, 1920);
  EXPECT_EQ(f.h, 9);
  EXPECT_EQ(f.stride, 1920 * 4);
  // Last pixel of the last row comes from the nearest source pixel.
  const auto* last = f.pix + (8 * 1920 + 1919) * 4;
  const auto* want = &src[(static_cast<std::size_t>(8 * 10 / 9) * 2000 + 1919 * 2000 / 1920) * 4];
  EXPECT_EQ(std::memcmp(last, want, 4), 0);
}

TEST(macSource, failedGrabSetsUpAgainAtTheNewSize) {
  sim::simDir dir;
  dir.writeScreen(64, 48, sim::patternPixels(64, 48));
  recordedSource r;
  ASSERT_TRUE(r.src.Next().ok);

  const auto smaller = sim::patternPixels(32, 16);
  dir.writeScreen(32, 16, smaller);
  EXPECT_FALSE(r.src.Next().ok);  // the size changed under the grab
  EXPECT_FALSE(r.src.ready);

  const frame f = r.src.Next();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.w, 32);
  EXPECT_EQ(f.h, 16);
  EXPECT_EQ(f.stride, 32 * 4);
  EXPECT_EQ(r.src.buf.size(), 32u * 16u * 4u);
  EXPECT_EQ(framePixels(f), smaller);
  // Only failed set-ups pause, not failed grabs.
  EXPECT_TRUE(r.pauses.empty());
}

TEST(macSource, missingScreenPausesOncePerFailedSetUp) {
  sim::simDir dir;
  recordedSource r;
  for (int i = 0; i < 3; ++i) {
    const frame f = r.src.Next();
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.pix, nullptr);
    EXPECT_FALSE(r.src.ready);
  }
  EXPECT_EQ(r.pauses, std::vector<milliseconds>(3, milliseconds(1000)));

  // The permission arrives (the screen appears): frames flow without pausing.
  dir.writeScreen(8, 8, sim::patternPixels(8, 8));
  EXPECT_TRUE(r.src.Next().ok);
  EXPECT_EQ(r.pauses.size(), 3u);
}

TEST(macSource, pausesTheCallingThreadByDefault) {
  sim::simDir dir;
  macSource src(sourceTiming{milliseconds(20), {}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(src.Next().ok);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
}

TEST(macSource, recoversAfterClose) {
  sim::simDir dir;
  const auto pix = sim::patternPixels(16, 8);
  dir.writeScreen(16, 8, pix);
  recordedSource r;
  ASSERT_TRUE(r.src.Next().ok);
  r.src.Close();
  EXPECT_TRUE(r.src.buf.empty());
  frame f = r.src.Next();
  if (!f.ok) f = r.src.Next();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(framePixels(f), pix);
}

TEST(macSource, newFrameSourceStartsUnset) {
  sim::simDir dir;
  auto src = newFrameSource();
  auto* mac = dynamic_cast<macSource*>(src.get());
  ASSERT_NE(mac, nullptr);
  EXPECT_FALSE(mac->ready);
  EXPECT_TRUE(mac->buf.empty());
  dir.writeScreen(4, 4, sim::patternPixels(4, 4));
  EXPECT_TRUE(src->Next().ok);
}

}  // namespace
}  // namespace velastro
