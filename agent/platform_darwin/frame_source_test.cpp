#include "platform_darwin/frame_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/test_events.h"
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
}

// The main display changing under a set-up grabber: the grab fails, so the
// picture never shows another display than the one input is mapped onto, and
// the next call sets up for the new one.
TEST(macSource, displayChangeSetsUpAgain) {
  struct Case {
    const char* name;
    const char* display;  // the "display" file after the first grab
    bool setsUpAgain;
  };
  const Case cases[] = {
      {"rewritten unchanged", "0 0 1440 900 2 5", false},
      {"moved", "-1440 0 1440 900 2 5", true},
      {"resized", "0 0 1280 800 2 5", true},
      {"other scale", "0 0 1440 900 1 5", true},
      {"other display ID", "0 0 1440 900 2 6", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::simDir dir;
    sim::writeDisplay(dir, "0 0 1440 900 2 5");
    dir.writeScreen(16, 8, sim::patternPixels(16, 8));
    recordedSource r;
    ASSERT_TRUE(r.src.Next().ok);

    sim::writeDisplay(dir, c.display);
    EXPECT_EQ(r.src.Next().ok, !c.setsUpAgain);
    EXPECT_EQ(r.src.ready, !c.setsUpAgain);
    // Set up for the new display, frames flow again and stay.
    EXPECT_TRUE(r.src.Next().ok);
    EXPECT_TRUE(r.src.Next().ok);
    EXPECT_EQ(r.src.shown.x, c.display[0] == '-' ? -1440 : 0);
  }
}

// Every failed set-up or grab pauses once, so a locked screen or a sleeping
// display costs at most one set-up a pause; good grabs never pause.
TEST(macSource, failuresPauseBeforeTheNextSetUp) {
  struct Case {
    const char* name;
    std::function<void(sim::simDir&)> between;  // done after one good grab
    std::vector<bool> grabs;                    // the next three calls
    std::size_t pauses;
  };
  const auto screen = [](int w, int h) {
    return [w, h](sim::simDir& d) { d.writeScreen(w, h, sim::patternPixels(w, h)); };
  };
  const Case cases[] = {
      {"nothing changes", [](sim::simDir&) {}, {true, true, true}, 0},
      {"screen size changes", screen(8, 8), {false, true, true}, 1},
      {"display changes", [](sim::simDir& d) { sim::writeDisplay(d, "0 0 800 600"); }, {false, true, true}, 1},
      {"screen goes away", [](sim::simDir& d) { d.removeScreen(); }, {false, false, false}, 3},
      {"screen unreadable", [](sim::simDir& d) { d.writeRaw("16 8\nshort"); }, {false, false, false}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::simDir dir;
    dir.writeScreen(16, 8, sim::patternPixels(16, 8));
    recordedSource r;
    ASSERT_TRUE(r.src.Next().ok);
    c.between(dir);
    std::vector<bool> got;
    for (std::size_t i = 0; i < c.grabs.size(); ++i) got.push_back(r.src.Next().ok);
    EXPECT_EQ(got, c.grabs);
    EXPECT_EQ(r.pauses, std::vector<milliseconds>(c.pauses, milliseconds(1000)));
  }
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
