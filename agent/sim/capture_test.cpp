#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform_darwin/native.h"
#include "sim/test_screen.h"

namespace velastro::sim {
namespace {

std::string screenBytes(const std::string& header, std::size_t bodyBytes) {
  return header + std::string(bodyBytes, '\x7f');
}

TEST(simCapture, badScreenFilesFailSetUp) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"header only", "4 2\n"},
      {"truncated pixels", screenBytes("4 2\n", 4 * 2 * 4 - 1)},
      {"extra bytes", screenBytes("4 2\n", 4 * 2 * 4 + 1)},
      {"no newline", screenBytes("4 2", 4 * 2 * 4)},
      {"no space", screenBytes("42\n", 4 * 2 * 4)},
      {"two spaces", screenBytes("4  2\n", 4 * 2 * 4)},
      {"zero width", screenBytes("0 2\n", 0)},
      {"negative height", screenBytes("4 -2\n", 0)},
      {"letters", screenBytes("four 2\n", 4 * 2 * 4)},
      {"trailing junk in header", screenBytes("4 2x\n", 4 * 2 * 4)},
      {"carriage return", screenBytes("4 2\r\n", 4 * 2 * 4)},
      {"sides beyond 32 bits", screenBytes("99999999999 2\n", 16)},
      {"huge claim, small body", screenBytes("100000 100000\n", 64)},
      {"header longer than any real one", std::string(40, '1') + " 1\n"},
  };
  simDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.writeRaw(c.content);
    std::int32_t w = -1, h = -1;
    EXPECT_EQ(skInit(1920, &w, &h), 0);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    std::vector<std::uint8_t> buf(64, 0xee);
    EXPECT_EQ(skGrab(buf.data(), static_cast<std::int32_t>(buf.size())), 0);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(64, 0xee));
  }
}

TEST(simCapture, noSimulationDirectoryMeansNoScreen) {
  std::int32_t w = 0, h = 0;
  EXPECT_EQ(skInit(1920, &w, &h), 0);
}

TEST(simCapture, failedSetUpForgetsThePreviousOne) {
  simDir dir;
  dir.writeScreen(4, 2, patternPixels(4, 2));
  std::int32_t w = 0, h = 0;
  ASSERT_EQ(skInit(1920, &w, &h), 1);
  dir.removeScreen();
  EXPECT_EQ(skInit(1920, &w, &h), 0);
  dir.writeScreen(4, 2, patternPixels(4, 2));
  std::vector<std::uint8_t> buf(4 * 2 * 4);
  EXPECT_EQ(skGrab(buf.data(), static_cast<std::int32_t>(buf.size())), 0);
}

TEST(simCapture, grabRefusesWhatItCannotFill) {
  simDir dir;
  dir.writeScreen(4, 2, patternPixels(4, 2));
  std::int32_t w = 0, h = 0;
  EXPECT_EQ(skInit(1920, nullptr, &h), 0);
  ASSERT_EQ(skInit(1920, &w, &h), 1);
  std::vector<std::uint8_t> shortBuf(4 * 2 * 4 - 1, 0xee);
  EXPECT_EQ(skGrab(shortBuf.data(), static_cast<std::int32_t>(shortBuf.size())), 0);
  EXPECT_EQ(shortBuf, std::vector<std::uint8_t>(shortBuf.size(), 0xee));
  EXPECT_EQ(skGrab(nullptr, 4 * 2 * 4), 0);
  EXPECT_EQ(skGrab(shortBuf.data(), -1), 0);
}

TEST(simCapture, grabFailsWhenTheScreenChangesUnderIt) {
  struct Case {
    const char* name;
    std::string content;
    bool inPlace;  // written over the same file instead of renamed over it
  };
  const auto resized = patternPixels(2, 4);
  const Case cases[] = {
      {"resized", "2 4\n" + std::string(resized.begin(), resized.end()), false},
      {"truncated", screenBytes("4 2\n", 5), false},
      {"cut after the header", "4 2\n", false},
      {"truncated in place", screenBytes("4 2\n", 5), true},
      {"grown in place", screenBytes("4 2\n", 4 * 2 * 4 + 4), true},
      {"removed", "", false},
  };
  simDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.writeScreen(4, 2, patternPixels(4, 2));
    std::int32_t w = 0, h = 0;
    ASSERT_EQ(skInit(1920, &w, &h), 1);
    if (c.content.empty()) {
      dir.removeScreen();
    } else if (c.inPlace) {
      std::ofstream out(dir.path() / "screen", std::ios::binary | std::ios::trunc);
      out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
    } else {
      dir.writeRaw(c.content);
    }
    std::vector<std::uint8_t> buf(4 * 2 * 4);
    EXPECT_EQ(skGrab(buf.data(), static_cast<std::int32_t>(buf.size())), 0);
  }
}

TEST(simCapture, scalesByNearestNeighbour) {
  struct Case {
    const char* name;
    int sw, sh;
    std::int32_t maxWidth;
    int ow, oh;
  };
  const Case cases[] = {
      {"native size", 5, 3, 1920, 5, 3},
      {"halved", 4, 2, 2, 2, 1},
      {"uneven ratio", 5, 3, 3, 3, 1},
      {"wide screen", 2000, 10, 1920, 1920, 9},
  };
  simDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.writeScreen(c.sw, c.sh, patternPixels(c.sw, c.sh));
    std::int32_t w = 0, h = 0;
    ASSERT_EQ(skInit(c.maxWidth, &w, &h), 1);
    ASSERT_EQ(w, c.ow);
    ASSERT_EQ(h, c.oh);
    // Replaced after set-up: the grab shows the picture of now.
    const auto src = patternPixels(c.sw, c.sh, 0x5a);
    dir.writeScreen(c.sw, c.sh, src);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    ASSERT_EQ(skGrab(buf.data(), static_cast<std::int32_t>(buf.size())), 1);
    std::vector<std::uint8_t> want;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto sx = static_cast<std::size_t>(x * c.sw / w);
        const auto sy = static_cast<std::size_t>(y * c.sh / h);
        const auto at = (sy * static_cast<std::size_t>(c.sw) + sx) * 4;
        want.insert(want.end(), src.begin() + static_cast<std::ptrdiff_t>(at),
                    src.begin() + static_cast<std::ptrdiff_t>(at + 4));
      }
    }
    EXPECT_EQ(buf, want);
  }
}

}  // namespace
}  // namespace velastro::sim
