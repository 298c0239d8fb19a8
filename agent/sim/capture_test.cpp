/*
 * Drives the simulated screen grabber by rewriting the "screen" file between calls to skInit and
 * skGrab. The tests treat a file as good when it holds "WIDTH HEIGHT", a newline and exactly four
 * bytes per pixel. skInit answers 1 and reports the output size; skGrab answers 1 when it filled
 * the buffer and 2 when the buffer already holds the current pixels; both answer 0 to refuse. A
 * grab depends on the last skInit, so the order of the two is part of what is tested. The rule for
 * keeping pixels is checked twice, with made-up stamps and then with real files and a real wait.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_darwin/native.h"
#include "sim/screen_stamp.h"
#include "sim/test_screen.h"

namespace velastro::sim {
namespace {

// The body length is given apart from the header, so a case can make the two disagree.
std::string screenBytes(const std::string& header, std::size_t bodyBytes) {
  return header + std::string(bodyBytes, '\x7f');
}

// Writes over the screen file itself, keeping its inode, as a writer that
// does not rename does.
void writeInPlace(const simDir& dir, const std::string& content) {
  // The stream is flushed and closed when the function returns, so a grab that follows sees the
  // whole content.
  std::ofstream out(dir.path() / "screen", std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A failed stat is recorded and a zeroed struct returned; the fatal ASSERT macros would not
// compile in a function that returns a value.
struct stat statOf(const simDir& dir) {
  struct stat st {};
  EXPECT_EQ(::stat((dir.path() / "screen").c_str(), &st), 0);
  return st;
}

TEST(simCapture, badScreenFilesFailSetUp) {
  struct Case {
    const char* name;
    std::string content;
  };
  // A 4 by 2 screen needs 4 * 2 * 4 = 32 pixel bytes, so the truncated and extra rows, with 31 and
  // 33, miss by one byte either way. The malformed headers mostly carry a full 32-byte body, which
  // leaves the header as the only reason to refuse.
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
    // Neither value is a possible size, so the checks below show that a refused set-up leaves its
    // outputs alone.
    std::int32_t w = -1, h = -1;
    EXPECT_EQ(skInit(1920, &w, &h), 0);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    // The buffer has room for twice the 32 bytes of a 4 by 2 screen, so a refusal cannot be blamed
    // on its size. The fill differs from the 0x7f of screenBytes, so even a partial copy would
    // show.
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
  // A good screen of the old size is back before the grab. The 0 can then only come from the
  // failed skInit having dropped the earlier set-up, not from an absent file.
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
  // One byte short of the 32 needed. The buffer must come back untouched, not filled as far as it
  // goes.
  std::vector<std::uint8_t> shortBuf(4 * 2 * 4 - 1, 0xee);
  EXPECT_EQ(skGrab(shortBuf.data(), static_cast<std::int32_t>(shortBuf.size())), 0);
  EXPECT_EQ(shortBuf, std::vector<std::uint8_t>(shortBuf.size(), 0xee));
  // The size would be enough here, so the null pointer alone has to cause the refusal.
  EXPECT_EQ(skGrab(nullptr, 4 * 2 * 4), 0);
  EXPECT_EQ(skGrab(shortBuf.data(), -1), 0);
}

TEST(simCapture, grabFailsWhenTheScreenChangesUnderIt) {
  struct Case {
    const char* name;
    std::string content;
    bool inPlace;  // written over the same file instead of renamed over it
  };
  // 2 by 4 takes 32 pixel bytes just like 4 by 2, and the headers are equally long. File size and
  // buffer size both still fit, so only the dimensions in the header give the change away.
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
    // Empty content stands for removal in this table, not for an empty file.
    if (c.content.empty()) {
      dir.removeScreen();
    } else if (c.inPlace) {
      writeInPlace(dir, c.content);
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
  // The width is capped at maxWidth and the height follows in proportion, rounded down: 5 by 3
  // capped at 3 gives 3 * 3 / 5 = 1 row, and 2000 by 10 capped at 1920 gives 10 * 1920 / 2000 = 9
  // rows. A screen narrower than the cap is not enlarged.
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
    // Fatal on a mismatch, because the buffer and the loops below take their sizes from w and h.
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
        // Integer division rounds down to the source pixel: from 5 columns to 3, x = 0, 1, 2 picks
        // columns 0, 1 and 3.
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

TEST(simCapture, keptPixelsOnlyWhenTheFileProvablyDidNotChange) {
  // With the read starting at second 1010 and a margin of 2 seconds, both file times must lie
  // before 1008 for the pixels to be kept.
  const timespec read{1010, 0};
  const screenStamp old{1, 2, 40, {1000, 500}, {1000, 600}};
  struct Case {
    const char* name;
    screenStamp then;
    timespec readStart;
    screenStamp now;
    bool kept;
  };
  // Works on a copy of `old`, so each row differs from it only in the field it names.
  const auto with = [&](auto change) {
    screenStamp s = old;
    change(s);
    return s;
  };
  // The rows about the margin change `then` and `now` alike, so the stamps match and only their
  // age can decide: a ctime of exactly 1008 is refused, one nanosecond less is accepted. The
  // largest time_t is there because adding the margin to it would overflow.
  const Case cases[] = {
      {"the same, long before the read", old, read, old, true},
      {"another device", old, read, with([](screenStamp& s) { s.dev = 9; }), false},
      {"another inode", old, read, with([](screenStamp& s) { s.ino = 9; }), false},
      {"another size", old, read, with([](screenStamp& s) { s.size = 44; }), false},
      {"mtime a nanosecond later", old, read, with([](screenStamp& s) { s.mtime.tv_nsec += 1; }), false},
      {"mtime set back, ctime moved", old, read, with([](screenStamp& s) { s.ctime.tv_nsec += 1; }), false},
      // A write in the same clock tick as the read leaves every stamp as it was.
      {"mtime within the margin of the read", with([](screenStamp& s) { s.mtime = {1009, 0}; }), read,
       with([](screenStamp& s) { s.mtime = {1009, 0}; }), false},
      {"ctime within the margin of the read", with([](screenStamp& s) { s.ctime = {1008, 1}; }), read,
       with([](screenStamp& s) { s.ctime = {1008, 1}; }), false},
      {"ctime exactly the margin before the read", with([](screenStamp& s) { s.ctime = {1008, 0}; }), read,
       with([](screenStamp& s) { s.ctime = {1008, 0}; }), false},
      {"ctime just beyond the margin", with([](screenStamp& s) { s.ctime = {1007, 999'999'999}; }), read,
       with([](screenStamp& s) { s.ctime = {1007, 999'999'999}; }), true},
      {"mtime after the read", with([](screenStamp& s) { s.mtime = {2000, 0}; }), read,
       with([](screenStamp& s) { s.mtime = {2000, 0}; }), false},
      {"mtime at the end of time", with([](screenStamp& s) { s.mtime.tv_sec = std::numeric_limits<time_t>::max(); }),
       read, with([](screenStamp& s) { s.mtime.tv_sec = std::numeric_limits<time_t>::max(); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unchangedSince(c.then, c.readStart, c.now), c.kept);
  }
}

TEST(simCapture, keptPixelsAreTheFilesPixels) {
  // What the grab may be tempted to keep: each row grabs a screen into
  // `first`, changes something, and grabs again into `first` or a new buffer,
  // which must then hold the file's pixels. Files that are not `fresh` are
  // written first and waited on until their stamps are beyond the racy
  // margin, so that only the other checks stand between a kept buffer and
  // stale pixels. Only a grab that keeps the buffer answers 2.
  struct Case {
    const char* name;
    bool fresh;
    bool changesPixels;
    // A plain function pointer, so the lambdas cannot capture and get all they need as arguments.
    void (*change)(const simDir& dir, const std::string& next, std::vector<std::uint8_t>& first);
    bool intoNewBuffer;
    bool keeps = false;
  };
  const Case cases[] = {
      {"rewritten in place right after the grab", true, true,
       [](const simDir& dir, const std::string& next, std::vector<std::uint8_t>&) { writeInPlace(dir, next); }, false},
      {"rewritten in place", false, true,
       [](const simDir& dir, const std::string& next, std::vector<std::uint8_t>&) { writeInPlace(dir, next); }, false},
      {"rewritten in place, mtime set back", false, true,
       [](const simDir& dir, const std::string& next, std::vector<std::uint8_t>&) {
         // Taken before the write, to put the old mtime back afterwards. Inode and size stay the
         // same too, and utimensat cannot set ctime, so ctime is the one stamp that betrays the
         // write.
         const struct stat before = statOf(dir);
         writeInPlace(dir, next);
         const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, (dir.path() / "screen").c_str(), times, 0), 0);
       },
       false},
      {"unchanged", false, false, [](const simDir&, const std::string&, std::vector<std::uint8_t>&) {}, false, true},
      {"unchanged, into another buffer", false, false,
       [](const simDir&, const std::string&, std::vector<std::uint8_t>&) {}, true},
      {"unchanged, set up again and cleared", false, false,
       [](const simDir&, const std::string&, std::vector<std::uint8_t>& first) {
         // The buffer keeps its address but loses its pixels, so a grab that went by address and
         // file stamps alone would leave zeros in it. After a new skInit it must be filled again.
         std::int32_t w = 0, h = 0;
         EXPECT_EQ(skInit(1920, &w, &h), 1);
         first.assign(first.size(), 0);
       },
       false},
  };
  const auto before = patternPixels(4, 2);
  const auto after = patternPixels(4, 2, 0x5a);
  // One directory per row lets all the files age together, so the test sleeps once instead of once
  // per row.
  std::vector<std::unique_ptr<simDir>> dirs;
  timespec newest{};
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<simDir>());
    if (c.fresh) continue;
    dirs.back()->writeScreen(4, 2, before);
    // Files are written in row order, so the last one assigned is the youngest and the wait covers
    // the others.
    newest = statOf(*dirs.back()).st_ctim;
  }
  const auto stampTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(newest.tv_sec) +
                                                                      std::chrono::nanoseconds(newest.tv_nsec)));
  // The stamps must be older than the margin, not equal to it; the extra 100 ms also absorbs clock
  // ticks and the rounding in the cast above.
  std::this_thread::sleep_until(stampTime + racyMargin + std::chrono::milliseconds(100));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const simDir& dir = *dirs[i];
    // Several simDirs are alive at once, so the row's own must be selected before skInit looks for
    // a screen.
    dir.use();
    // Written only now, after the sleep, so that its stamps are still within the margin when the
    // grab reads it.
    if (c.fresh) dir.writeScreen(4, 2, before);
    std::int32_t w = 0, h = 0;
    ASSERT_EQ(skInit(1920, &w, &h), 1);
    std::vector<std::uint8_t> first(4 * 2 * 4);
    ASSERT_EQ(skGrab(first.data(), static_cast<std::int32_t>(first.size())), 1);
    ASSERT_EQ(first, before);
    c.change(dir, screenContent(4, 2, after), first);
    // Zeroed and never filled before, so a wrong answer of 2 would leave it visibly without the
    // picture.
    std::vector<std::uint8_t> other(first.size());
    std::vector<std::uint8_t>& into = c.intoNewBuffer ? other : first;
    EXPECT_EQ(skGrab(into.data(), static_cast<std::int32_t>(into.size())), c.keeps ? 2 : 1);
    EXPECT_EQ(into, c.changesPixels ? after : before);
  }
}

}  // namespace
}  // namespace velastro::sim
