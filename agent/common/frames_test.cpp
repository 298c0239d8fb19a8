#include "common/frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/fake_platform.h"
#include "common/testing/jpeg_decode.h"
#include "common/testing/screens.h"

namespace velastro {
namespace {

using namespace std::chrono_literals;
using testing::fake;
using testing::scriptedFrame;
using testing::solidFrame;

// A source whose every pixel says where it came from, so a test can tell
// which source pixel an output pixel took. Padding bytes are 0xEE.
struct markedSource {
  int w;
  int h;
  int stride;
  std::vector<std::uint8_t> pix;
};

markedSource marked(int w, int h, int stride = 0) {
  markedSource s{w, h, stride > 0 ? stride : w * 4, {}};
  s.pix.assign(static_cast<std::size_t>(s.stride) * static_cast<std::size_t>(h), 0xEE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = s.pix.data() + static_cast<std::size_t>(y) * s.stride + static_cast<std::size_t>(x) * 4;
      p[0] = static_cast<std::uint8_t>(x);                        // blue: x low bits
      p[1] = static_cast<std::uint8_t>(y);                        // green: y low bits
      p[2] = static_cast<std::uint8_t>((x >> 8) | (y >> 8) << 4);  // red: high bits of both
      p[3] = 0x5A;
    }
  }
  return s;
}

// First output pixel that is not source pixel (sx(x), sy(y)) in RGBA order
// with alpha 255, as "x,y", or empty when all match.
template <class SX, class SY>
std::string firstMismatch(const rgbaImage& img, const markedSource& s, SX sx, SY sy) {
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const std::uint8_t* o = img.pix.data() + (static_cast<std::size_t>(y) * img.w + x) * 4;
      const std::uint8_t* p =
          s.pix.data() + static_cast<std::size_t>(sy(y)) * s.stride + static_cast<std::size_t>(sx(x)) * 4;
      if (o[0] != p[2] || o[1] != p[1] || o[2] != p[0] || o[3] != 255) {
        return std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  return {};
}

TEST(ToRGBA, SizesAndSampling) {
  struct Case {
    const char* name;
    int w, h, stride;
    int nw, nh;
  };
  const Case cases[] = {
      {"4K halves", 3840, 2160, 0, 1920, 1080},
      {"2560x1600", 2560, 1600, 0, 1920, 1200},
      {"1920x1080 unchanged", 1920, 1080, 0, 1920, 1080},
      {"one column too wide", 1921, 1000, 0, 1920, 999},
      {"narrow, padded rows", 5, 3, 5 * 4 + 12, 5, 3},
      {"wide, padded rows", 2000, 7, 2000 * 4 + 4, 1920, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const markedSource s = marked(c.w, c.h, c.stride);
    const rgbaImage img = toRGBA(s.pix.data(), c.w, c.h, s.stride);
    ASSERT_EQ(img.w, c.nw);
    ASSERT_EQ(img.h, c.nh);
    ASSERT_EQ(img.pix.size(), static_cast<std::size_t>(c.nw) * c.nh * 4);
    EXPECT_EQ(firstMismatch(
                  img, s, [&](int x) { return std::int64_t{x} * c.w / c.nw; },
                  [&](int y) { return std::int64_t{y} * c.h / c.nh; }),
              "");
  }
}

TEST(ToRGBA, HalvingTakesTheTopLeftPixel) {
  const markedSource s = marked(3840, 2160);
  const rgbaImage img = toRGBA(s.pix.data(), s.w, s.h, s.stride);
  EXPECT_EQ(firstMismatch(img, s, [](int x) { return 2 * x; }, [](int y) { return 2 * y; }), "");
}

TEST(ToRGBA, SwapsRedAndBlueAndMakesItOpaque) {
  const std::uint8_t px[4] = {10, 20, 30, 0};
  const rgbaImage img = toRGBA(px, 1, 1, 4);
  EXPECT_EQ(img.pix, (std::vector<std::uint8_t>{30, 20, 10, 255}));
}

TEST(ToRGBA, NoPictureGivesAnEmptyImage) {
  struct Case {
    const char* name;
    int w, h, stride;
  };
  const Case cases[] = {
      {"scaled height would be 0", 3841, 1, 3841 * 4},
      {"zero width", 0, 10, 0},
      {"zero height", 10, 0, 40},
      {"negative size", -4, 10, 16},
      {"stride shorter than a row", 10, 2, 39},
  };
  const std::vector<std::uint8_t> buf(3841 * 4 * 2, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rgbaImage img = toRGBA(buf.data(), c.w, c.h, c.stride);
    EXPECT_EQ(img.w, 0);
    EXPECT_EQ(img.h, 0);
    EXPECT_TRUE(img.pix.empty());
  }
}

// The encoding the pipeline uses (no full RGBA copy; BGRA rows straight into
// the encoder) must give exactly the bytes of toRGBA followed by encoding.
std::vector<std::uint8_t> plainPath(const std::uint8_t* pix, int w, int h, int stride) {
  const rgbaImage img = toRGBA(pix, w, h, stride);
  jpegEncoder e;
  const auto out = e.encode(img.pix.data(), img.w, img.h, img.w * 4, pixelOrder::rgba);
  return {out.begin(), out.end()};
}

std::vector<std::uint8_t> pipelinePath(framePipeline& p, const std::uint8_t* pix, int w, int h,
                                       int stride) {
  const auto out = p.encode(frame{pix, w, h, stride, true});
  return {out.begin(), out.end()};
}

std::uint8_t varyingAlpha(int x, int y) { return static_cast<std::uint8_t>(x * 7 + y * 13); }

TEST(FramePipeline, EncodesTheFixtureScreensByteForByteLikeThePlainPath) {
  const std::filesystem::path dir = std::filesystem::path(VELASTRO_FIXTURES_DIR) / "screens";
  const char* files[] = {"web_1920x1080.png", "term_1920x1080.png", "doc_1920x1200.png",
                         "web_3840x2160.png"};
  framePipeline p(1);  // one pipeline for all, as a capture task reuses it
  for (const char* file : files) {
    for (const int padding : {0, 12}) {
      SCOPED_TRACE(std::string(file) + " padding " + std::to_string(padding));
      const auto s = testing::loadScreen(dir / file, padding, varyingAlpha);
      ASSERT_TRUE(s.has_value());
      const auto plain = plainPath(s->pix.data(), s->w, s->h, s->stride);
      ASSERT_FALSE(plain.empty());
      EXPECT_EQ(pipelinePath(p, s->pix.data(), s->w, s->h, s->stride), plain);
      const testing::decodedJpeg d = testing::decodeJpeg(plain);
      EXPECT_EQ(d.w, std::min(s->w, 1920));
      EXPECT_EQ(d.h, s->w > 1920 ? s->h * 1920 / s->w : s->h);
    }
  }
}

TEST(FramePipeline, ScaledOddSizesMatchThePlainPath) {
  struct Case {
    const char* name;
    int w, h;
  };
  // Ratios that are not 2:1, heights that are not a multiple of the strip.
  const Case cases[] = {{"1921x1000", 1921, 1000}, {"2560x1600", 2560, 1600},
                        {"5000x37", 5000, 37}, {"3841x3", 3841, 3}};
  framePipeline p(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const markedSource s = marked(c.w, c.h);
    const auto plain = plainPath(s.pix.data(), c.w, c.h, s.stride);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(pipelinePath(p, s.pix.data(), c.w, c.h, s.stride), plain);
  }
}

TEST(FramePipeline, ChangeDetectionCoversEveryStoredByte) {
  scriptedFrame a = solidFrame(8, 4, 1, 2, 3, 255, 40);
  framePipeline p(0x1234);
  const auto asFrame = [](const scriptedFrame& s) { return frame{s.pix.data(), s.w, s.h, s.stride, s.ok}; };
  EXPECT_TRUE(p.changed(asFrame(a)));
  EXPECT_FALSE(p.changed(asFrame(a)));
  a.pix[3] = 254;  // alpha of the first pixel
  EXPECT_TRUE(p.changed(asFrame(a)));
  a.pix[39] = 0;   // row padding
  EXPECT_TRUE(p.changed(asFrame(a)));
  a.pix[a.pix.size() - 1] = 7;  // last byte of the last row's padding
  EXPECT_TRUE(p.changed(asFrame(a)));
  EXPECT_FALSE(p.changed(asFrame(a)));
  a.ok = false;
  EXPECT_FALSE(p.changed(asFrame(a)));
}

TEST(FramePipeline, ASameFrameIsTakenAtItsWordOnlyRightAfterAHashedOne) {
  // The last frame has other pixels than the one before it, so the answer
  // shows whether the pipeline hashed it or took the source's word that
  // nothing changed.
  struct Case {
    const char* name;
    bool firstOk;
    bool sameBuffer;
    bool changed;
  };
  const Case cases[] = {
      {"right after a hashed frame, same buffer", true, true, false},
      {"after a failed grab", false, true, true},
      {"in another buffer", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedFrame a = solidFrame(8, 4, 1, 2, 3, 255, 32);
    scriptedFrame b = a;
    framePipeline p(0x1234);
    ASSERT_TRUE(p.changed(frame{a.pix.data(), a.w, a.h, a.stride, true}));
    p.changed(frame{a.pix.data(), a.w, a.h, a.stride, c.firstOk});
    scriptedFrame& into = c.sameBuffer ? a : b;
    into.pix[0] ^= 0xff;
    EXPECT_EQ(p.changed(frame{into.pix.data(), into.w, into.h, into.stride, true, true}), c.changed);
  }
  // The first frame of all has nothing before it to be the same as.
  const scriptedFrame a = solidFrame(8, 4, 1, 2, 3, 255, 32);
  framePipeline p(0x1234);
  EXPECT_TRUE(p.changed(frame{a.pix.data(), a.w, a.h, a.stride, true, true}));
}

TEST(FramePipeline, SeedsAreNeverZeroAndDiffer) {
  const std::uint64_t a = drawSeed();
  const std::uint64_t b = drawSeed();
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
}

// ---- the capture task -------------------------------------------------------

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    a.conn = writer;
  }

  // Runs capture on its own thread; join() waits for it to return.
  void start(captureTiming t = {1ms, 1ms}) {
    done = std::async(std::launch::async, [this, t] { capture(a, ctx, t); });
  }

  // True when capture returned within the limit.
  bool returned(std::chrono::seconds limit = 10s) {
    return done.wait_for(limit) == std::future_status::ready;
  }

  void stop() {
    ctx->cancel();
    ASSERT_TRUE(returned());
  }

  void TearDown() override {
    if (done.valid() && !returned(0s)) {
      ctx->cancel();
      done.wait();
    }
  }

  void script(std::vector<scriptedFrame> frames) {
    std::lock_guard lock(fake().m);
    for (auto& f : frames) fake().frames.push_back(std::move(f));
  }

  // Waits until the scripted frames are used up and one more grab found none.
  bool drained() {
    return fake().waitFor([] { return fake().frames.empty() && fake().emptyGrabs > 0; });
  }

  app a;
  std::shared_ptr<testing::recordingWriter> writer = std::make_shared<testing::recordingWriter>();
  std::shared_ptr<cancelSignal> ctx = std::make_shared<cancelSignal>();
  std::future<void> done;
};

TEST_F(Capture, SendsEachChangedPictureOnce) {
  scriptedFrame alphaChanged = solidFrame(64, 48, 9, 8, 7);
  alphaChanged.pix[4 * 10 + 3] = 0;
  scriptedFrame notOk = solidFrame(64, 48, 1, 1, 1);
  notOk.ok = false;
  std::vector<scriptedFrame> frames;
  frames.push_back(solidFrame(64, 48, 9, 8, 7));
  frames.push_back(solidFrame(64, 48, 9, 8, 7));  // same again: not sent
  frames.push_back(std::move(notOk));             // no frame: skipped
  frames.push_back(solidFrame(64, 48, 9, 8, 7));  // still the last sent picture
  frames.push_back(std::move(alphaChanged));      // differs only in alpha: sent
  frames.push_back(solidFrame(4000, 100, 1, 2, 3));  // scaled to 1920x48
  script(std::move(frames));
  start();
  ASSERT_TRUE(drained());
  stop();

  const auto sent = writer->messages();
  ASSERT_EQ(sent.size(), 3u);
  const int sizes[3][2] = {{64, 48}, {64, 48}, {1920, 48}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].type, 2);
    const testing::decodedJpeg d = testing::decodeJpeg(sent[i].data);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, sizes[i][0]);
    EXPECT_EQ(d.h, sizes[i][1]);
  }
  EXPECT_EQ(fake().sourcesMade, 1);
  EXPECT_EQ(fake().sourcesClosed, 1);
}

TEST_F(Capture, FramesThatDescribeNoPictureAreSkipped) {
  scriptedFrame shortStride = solidFrame(16, 4, 1, 2, 3);
  shortStride.stride = 16 * 4 - 1;
  scriptedFrame noPixels;
  noPixels.w = 16;
  noPixels.h = 4;
  noPixels.stride = 64;
  std::vector<scriptedFrame> frames;
  frames.push_back(solidFrame(3841, 1, 5, 5, 5));  // scaled height 0
  frames.push_back(std::move(shortStride));
  frames.push_back(std::move(noPixels));
  frames.push_back(solidFrame(0, 4, 5, 5, 5));
  script(std::move(frames));
  start();
  ASSERT_TRUE(drained());
  stop();
  EXPECT_EQ(writer->attempts(), 0);
}

TEST_F(Capture, AFailedWriteEndsTheTask) {
  writer->failFrom(1);
  std::vector<scriptedFrame> frames;
  frames.push_back(solidFrame(32, 16, 1, 1, 1));
  frames.push_back(solidFrame(32, 16, 2, 2, 2));  // its write fails
  frames.push_back(solidFrame(32, 16, 3, 3, 3));  // never grabbed
  script(std::move(frames));
  start();
  ASSERT_TRUE(returned());  // on its own, not cancelled
  EXPECT_EQ(writer->attempts(), 2);
  EXPECT_EQ(writer->messages().size(), 1u);
  EXPECT_EQ(fake().grabs, 2);
  EXPECT_EQ(fake().frames.size(), 1u);
  EXPECT_EQ(fake().sourcesClosed, 1);
}

// A picture grabbed while the session ends must not go out, even though a
// tick is already waiting: here every wait has one (the period is 1 ns).
TEST_F(Capture, ASessionEndDuringAGrabDropsThePicture) {
  scriptedFrame first = solidFrame(32, 16, 1, 1, 1);
  first.onGrab = [c = ctx] { c->cancel(); };
  std::vector<scriptedFrame> frames;
  frames.push_back(std::move(first));
  frames.push_back(solidFrame(32, 16, 2, 2, 2));
  script(std::move(frames));
  start({1ns, 1ms});
  ASSERT_TRUE(returned());
  EXPECT_EQ(writer->attempts(), 0);
  EXPECT_EQ(fake().grabs, 1);
  EXPECT_EQ(fake().frames.size(), 1u);
  EXPECT_EQ(fake().sourcesClosed, 1);
}

TEST_F(Capture, CancelWhileWaitingForATickEndsBeforeTheNextGrab) {
  script({});
  start({1h, 1ms});
  ASSERT_TRUE(fake().waitFor([] { return fake().sourcesMade == 1; }));
  stop();
  EXPECT_EQ(fake().grabs + fake().emptyGrabs, 0);
  EXPECT_EQ(fake().sourcesClosed, 1);
}

TEST_F(Capture, AnAlreadyCancelledTaskTouchesNothing) {
  ctx->cancel();
  start();
  ASSERT_TRUE(returned());
  EXPECT_EQ(fake().sourcesMade, 0);
}

TEST_F(Capture, OneTaskAtATimeHoldsAFrameSource) {
  start({1h, 1ms});
  ASSERT_TRUE(fake().waitFor([] { return fake().sourcesMade == 1; }));

  // A second task waits; cancelled while waiting, it gives up without a source.
  auto ctx2 = std::make_shared<cancelSignal>();
  auto second = std::async(std::launch::async, [&] { capture(a, ctx2, {1h, 1ms}); });
  ctx2->cancel();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fake().sourcesMade, 1);

  // A third one starts only after the first has closed its source.
  auto ctx3 = std::make_shared<cancelSignal>();
  auto third = std::async(std::launch::async, [&] { capture(a, ctx3, {1h, 1ms}); });
  stop();
  ASSERT_TRUE(fake().waitFor([] { return fake().sourcesMade == 2; }));
  ctx3->cancel();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  std::lock_guard lock(fake().m);
  EXPECT_EQ(fake().sourceLog, (std::vector<std::string>{"new 1", "close 1", "new 2", "close 2"}));
}

}  // namespace
}  // namespace velastro
