/*
 * Checks the JPEG encoder from the outside, by the bytes it returns. Repeatable noisy pixels are
 * encoded and copied out; walk then reads the stream's marker structure by hand, while decodeJpeg
 * gives a second view with the size and tables. The expected tables come from literals here and
 * from a libjpeg compressor set to its defaults. The later tests compare whole streams instead,
 * with one from a fresh encoder or from the other pixel order, so they rely on equal colours
 * giving equal bytes.
 */
#include "common/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "common/testing/jpeg_decode.h"

namespace velastro {
namespace {

using testing::decodedJpeg;
using testing::decodeJpeg;

// A w x h picture in the given order: smooth gradients with noise on top,
// so every table entry matters; the alpha byte is noise as well.
std::vector<std::uint8_t> picture(int w, int h, pixelOrder order, bool noisyAlpha = true) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // The seed is fixed and the generator steps once a pixel whatever the order or alpha setting, so
  // two calls with the same size give the same colours. The pixel-order test depends on this.
  std::uint32_t x = 2463534242u;
  std::size_t i = 0;
  for (int y = 0; y < h; ++y) {
    for (int c = 0; c < w; ++c, i += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // The XOR binds last, so noise touches only the low five bits of the gradient: with w = 37,
      // c = 18 gives 18 * 255 / 36 = 127, which ends up between 96 and 127. The max keeps a
      // picture one pixel wide from dividing by zero.
      const auto r = static_cast<std::uint8_t>(c * 255 / std::max(1, w - 1) ^ (x & 0x1F));
      const auto g = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1) ^ ((x >> 5) & 0x1F));
      // Unlike red and green, blue takes noise in all eight bits; the cast drops what lies above
      // them.
      const auto b = static_cast<std::uint8_t>((c + y) ^ (x >> 10));
      const auto a = noisyAlpha ? static_cast<std::uint8_t>(x >> 24) : std::uint8_t{255};
      if (order == pixelOrder::rgba) {
        p[i] = r, p[i + 1] = g, p[i + 2] = b;
      } else {
        p[i] = b, p[i + 1] = g, p[i + 2] = r;
      }
      p[i + 3] = a;
    }
  }
  return p;
}

// Copies the result, because the span from encode points into the encoder's buffer and is valid
// only until the next begin. A refused picture comes back as an empty vector.
std::vector<std::uint8_t> encodeOnce(jpegEncoder& e, const std::vector<std::uint8_t>& p, int w,
                                     int h, pixelOrder order) {
  const auto out = e.encode(p.data(), w, h, w * 4, order);
  return {out.begin(), out.end()};
}

// The marker structure of a JPEG stream.
struct markers {
  bool wellFormed = false;  // SOI first, segments intact, EOI as the last two bytes
  std::vector<int> order;   // every marker code, in stream order
  std::vector<std::uint8_t> sof;  // payload of the frame header
  int quantTables = 0;
  int huffTables = 0;
  int restartMarkers = 0;
};

// An early return leaves wellFormed false and keeps the markers found so far; only an EOI reached
// through intact segments can set it.
markers walk(const std::vector<std::uint8_t>& j) {
  markers m;
  const std::size_t n = j.size();
  if (n < 4 || j[0] != 0xFF || j[1] != 0xD8) return m;
  m.order.push_back(0xD8);
  std::size_t pos = 2;
  while (pos + 1 < n) {
    if (j[pos] != 0xFF) return m;
    const int code = j[pos + 1];
    pos += 2;
    m.order.push_back(code);
    if (code == 0xD9) {
      // pos is already past the EOI here, so even one byte after it makes the stream malformed.
      m.wellFormed = pos == n;
      return m;
    }
    if (pos + 2 > n) return m;
    // The length is big-endian and counts its own two bytes; a value below 2 would make bodyLen
    // wrap round.
    const std::size_t len = std::size_t{j[pos]} << 8 | j[pos + 1];
    if (len < 2 || pos + len > n) return m;
    const auto* body = j.data() + pos + 2;
    const std::size_t bodyLen = len - 2;
    // A table of 8-bit entries takes 65 bytes, one for precision and slot and 64 for the entries,
    // so a body of 130 bytes counts as two tables.
    if (code == 0xDB) m.quantTables += static_cast<int>(bodyLen / 65);
    if (code == 0xC4) {
      // One segment may hold several tables: a class and slot byte, 16 counts of codes by length,
      // then as many symbols as the counts add up to. A table of 12 symbols takes 17 + 12 = 29
      // bytes.
      for (std::size_t k = 0; k + 17 <= bodyLen;) {
        std::size_t count = 0;
        for (std::size_t b = 1; b <= 16; ++b) count += body[k + b];
        k += 17 + count;
        ++m.huffTables;
      }
    }
    if (code == 0xC0) m.sof.assign(body, body + bodyLen);
    pos += len;
    // pos now stands just after the scan header. The loop below stops on the next real marker
    // without consuming it, so the outer loop reads that one like the others.
    if (code == 0xDA) {
      // Entropy-coded data runs to the next marker that is not a stuffed
      // zero; restart markers would sit inside it.
      while (pos + 1 < n && !(j[pos] == 0xFF && j[pos + 1] != 0x00 &&
                              !(j[pos + 1] >= 0xD0 && j[pos + 1] <= 0xD7))) {
        if (j[pos] == 0xFF && j[pos + 1] >= 0xD0 && j[pos + 1] <= 0xD7) ++m.restartMarkers;
        ++pos;
      }
    }
  }
  return m;
}

// The example tables of the JPEG standard (Annex K), natural order.
constexpr int stdLuma[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int stdChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quality 60: each entry scaled by 200 - 2 * 60 = 80 percent, rounded,
// clamped to 1..255.
std::vector<int> atQuality60(const int (&table)[64]) {
  std::vector<int> out;
  // Adding 50 before the integer division rounds to nearest: 16 gives 1330 / 100 = 13, and 99
  // gives 7970 / 100 = 79.
  for (const int v : table) out.push_back(std::clamp((v * 80 + 50) / 100, 1, 255));
  return out;
}

// libjpeg counts the codes of each length in bits[1] to bits[16] and leaves bits[0] unused, so the
// first element is skipped.
std::vector<int> bitsOf(const testing::huffTable& t) {
  return {t.bits.begin() + 1, t.bits.end()};
}

// The standard Huffman tables as libjpeg holds them for a fresh compressor.
struct standardTables {
  std::vector<std::uint8_t> dcVals[2];
  std::vector<std::uint8_t> acVals[2];
};

standardTables libjpegStandardTables() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before the create call, which reports its own failures
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // jpeg_set_defaults derives its settings from the input colour space, so this has to be set
  // first. No destination is needed, as nothing is compressed.
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  standardTables t;
  for (int i = 0; i < 2; ++i) {
    const auto count = [](const JHUFF_TBL* h) {
      int n = 0;
      // huffval is a fixed array of 256 entries; the sum of the counts tells how many are in use,
      // 12 for a standard DC table.
      for (int b = 1; b <= 16; ++b) n += h->bits[b];
      return n;
    };
    const JHUFF_TBL* dc = c.dc_huff_tbl_ptrs[i];
    const JHUFF_TBL* ac = c.ac_huff_tbl_ptrs[i];
    t.dcVals[i].assign(dc->huffval, dc->huffval + count(dc));
    t.acVals[i].assign(ac->huffval, ac->huffval + count(ac));
  }
  // Destroying the compressor frees the tables it points to, so the symbols are copied out before
  // this.
  jpeg_destroy_compress(&c);
  return t;
}

TEST(Jpeg, StreamHasExactlyTheBaselineLayout) {
  struct Case {
    const char* name;
    int w;
    int h;
  };
  const Case cases[] = {{"one pixel", 1, 1},
                        {"odd size, partial blocks", 37, 19},
                        {"one row", 1920, 1},
                        {"screen", 1920, 1080}};
  const std::vector<int> luma = atQuality60(stdLuma);
  const std::vector<int> chroma = atQuality60(stdChroma);
  const standardTables std = libjpegStandardTables();
  // One encoder serves all the cases, so the layout is also checked on a reused one.
  jpegEncoder e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> j =
        encodeOnce(e, picture(c.w, c.h, pixelOrder::rgba), c.w, c.h, pixelOrder::rgba);
    const markers m = walk(j);
    // Stops here on a malformed stream, since order may then be empty and front() would be
    // undefined.
    ASSERT_TRUE(m.wellFormed);
    EXPECT_EQ(m.order.front(), 0xD8);
    EXPECT_EQ(m.order.back(), 0xD9);
    for (const int code : m.order) {
      EXPECT_FALSE(code >= 0xE0 && code <= 0xEF) << "application marker " << code;
      EXPECT_NE(code, 0xDD) << "restart interval";
      // C4, C8 and CC lie within this range but do not start a frame, so they are let through.
      EXPECT_FALSE(code >= 0xC1 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
          << "non-baseline frame " << code;
    }
    EXPECT_EQ(std::count(m.order.begin(), m.order.end(), 0xC0), 1);
    EXPECT_EQ(std::count(m.order.begin(), m.order.end(), 0xDA), 1);
    EXPECT_EQ(m.quantTables, 2);
    EXPECT_EQ(m.huffTables, 4);
    EXPECT_EQ(m.restartMarkers, 0);

    // SOF0: 8-bit, height, width, then Y 2x2 on table 0, Cb and Cr 1x1 on table 1.
    const std::vector<std::uint8_t> sof = {
        8, static_cast<std::uint8_t>(c.h >> 8), static_cast<std::uint8_t>(c.h),
        static_cast<std::uint8_t>(c.w >> 8), static_cast<std::uint8_t>(c.w), 3,
        1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    // The header stores height before width, high byte first: 1920 x 1080 gives 4, 56 for the
    // height and 7, 128 for the width.
    EXPECT_EQ(m.sof, sof);

    const decodedJpeg d = decodeJpeg(j);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_EQ(d.components, 3);
    EXPECT_EQ(d.rgb.size(), static_cast<std::size_t>(c.w) * c.h * 3);
    EXPECT_FALSE(d.jfif);
    EXPECT_FALSE(d.adobe);
    EXPECT_FALSE(d.progressive);
    EXPECT_FALSE(d.arithmetic);
    EXPECT_EQ(d.restartInterval, 0u);
    EXPECT_EQ(std::vector<int>(d.quant[0].begin(), d.quant[0].end()), luma);
    EXPECT_EQ(std::vector<int>(d.quant[1].begin(), d.quant[1].end()), chroma);
    // Code lengths of the standard tables (Annex K.3), then their symbols.
    EXPECT_THAT(bitsOf(d.dc[0]), ::testing::ElementsAre(0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(bitsOf(d.dc[1]), ::testing::ElementsAre(0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0));
    EXPECT_THAT(bitsOf(d.ac[0]), ::testing::ElementsAre(0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d));
    EXPECT_THAT(bitsOf(d.ac[1]), ::testing::ElementsAre(0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77));
    EXPECT_THAT(d.dc[0].vals, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
    EXPECT_EQ(d.dc[1].vals, d.dc[0].vals);
    EXPECT_THAT(std::vector(d.ac[0].vals.begin(), d.ac[0].vals.begin() + 8),
                ::testing::ElementsAre(0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12));
    EXPECT_THAT(std::vector(d.ac[1].vals.begin(), d.ac[1].vals.begin() + 8),
                ::testing::ElementsAre(0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21));
    // The literals above do not depend on libjpeg but cover only the first eight AC symbols; this
    // compares the full lists, 162 symbols for an AC table.
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(d.dc[t].vals, std.dcVals[t]);
      EXPECT_EQ(d.ac[t].vals, std.acVals[t]);
    }
  }
}

TEST(Jpeg, PixelOrderDoesNotChangeTheBytes) {
  const int w = 333;
  const int h = 77;
  jpegEncoder e;
  // Opaque RGBA as toRGBA makes it, against BGRA with arbitrary alpha.
  const auto rgba = encodeOnce(e, picture(w, h, pixelOrder::rgba, false), w, h, pixelOrder::rgba);
  const auto bgra = encodeOnce(e, picture(w, h, pixelOrder::bgra, true), w, h, pixelOrder::bgra);
  // Two failed encodes would both be empty and compare equal.
  ASSERT_FALSE(rgba.empty());
  EXPECT_EQ(rgba, bgra);
}

TEST(Jpeg, RefusedOrMisusedPicturesLeaveTheEncoderUsable) {
  const int w = 64;
  const int h = 40;
  const auto p = picture(w, h, pixelOrder::bgra);
  jpegEncoder fresh;
  const auto expected = encodeOnce(fresh, p, w, h, pixelOrder::bgra);
  ASSERT_FALSE(expected.empty());

  struct Case {
    const char* name;
    void (*misuse)(jpegEncoder&, const std::vector<std::uint8_t>&);
  };
  const Case cases[] = {
      {"zero width", [](jpegEncoder& e, const std::vector<std::uint8_t>& px) {
         EXPECT_FALSE(e.begin(0, 10, pixelOrder::bgra));
         // A stride of 0 passes the stride check, as a row of no pixels needs 0 bytes, so the
         // refusal comes from begin.
         EXPECT_TRUE(e.encode(px.data(), 0, 10, 0, pixelOrder::bgra).empty());
       }},
      {"zero height", [](jpegEncoder& e, const std::vector<std::uint8_t>&) {
         EXPECT_FALSE(e.begin(10, 0, pixelOrder::bgra));
       }},
      {"wider than JPEG allows", [](jpegEncoder& e, const std::vector<std::uint8_t>&) {
         // One above the limit. Unlike a zero size, this gets as far as libjpeg and returns
         // through the error jump.
         EXPECT_FALSE(e.begin(65501, 1, pixelOrder::bgra));
       }},
      {"stride shorter than a row", [](jpegEncoder& e, const std::vector<std::uint8_t>& px) {
         EXPECT_TRUE(e.encode(px.data(), 64, 40, 64 * 4 - 1, pixelOrder::bgra).empty());
       }},
      {"more rows than the picture has", [](jpegEncoder& e, const std::vector<std::uint8_t>& px) {
         ASSERT_TRUE(e.begin(4, 1, pixelOrder::bgra));
         const std::uint8_t* rows[2] = {px.data(), px.data()};
         // The count is checked before a row is read, and the refusal drops the whole picture, so
         // finish has nothing to return.
         EXPECT_FALSE(e.rows(rows, 2));
         EXPECT_TRUE(e.finish().empty());
       }},
      {"finished before all rows", [](jpegEncoder& e, const std::vector<std::uint8_t>& px) {
         ASSERT_TRUE(e.begin(4, 3, pixelOrder::bgra));
         const std::uint8_t* rows[1] = {px.data()};
         EXPECT_TRUE(e.rows(rows, 1));
         EXPECT_TRUE(e.finish().empty());
       }},
      {"begun again in the middle", [](jpegEncoder& e, const std::vector<std::uint8_t>& px) {
         ASSERT_TRUE(e.begin(4, 3, pixelOrder::bgra));
         const std::uint8_t* rows[1] = {px.data()};
         // The picture is left open on purpose: the begin inside the encode that follows has to
         // abort it.
         EXPECT_TRUE(e.rows(rows, 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jpegEncoder e;
    c.misuse(e, p);
    EXPECT_EQ(encodeOnce(e, p, w, h, pixelOrder::bgra), expected);
  }
}

TEST(Jpeg, ReusedBufferGivesTheSameBytesAsAFreshEncoder) {
  // Noise at full screen size needs far more than the first buffer.
  const auto big = picture(1920, 1080, pixelOrder::bgra);
  const auto small = picture(50, 30, pixelOrder::bgra);
  jpegEncoder fresh;
  const auto bigAlone = encodeOnce(fresh, big, 1920, 1080, pixelOrder::bgra);
  jpegEncoder freshSmall;
  const auto smallAlone = encodeOnce(freshSmall, small, 50, 30, pixelOrder::bgra);
  // Shows that the buffer really had to grow beyond its first 256 KiB.
  ASSERT_GT(bigAlone.size(), 256u * 1024u);
  ASSERT_TRUE(decodeJpeg(bigAlone).ok);

  jpegEncoder e;
  EXPECT_EQ(encodeOnce(e, small, 50, 30, pixelOrder::bgra), smallAlone);
  EXPECT_EQ(encodeOnce(e, big, 1920, 1080, pixelOrder::bgra), bigAlone);
  // The buffer keeps its larger size, so this would show leftover bytes of the big picture if the
  // returned length were wrong.
  EXPECT_EQ(encodeOnce(e, small, 50, 30, pixelOrder::bgra), smallAlone);
  EXPECT_EQ(encodeOnce(e, big, 1920, 1080, pixelOrder::bgra), bigAlone);
}

}  // namespace
}  // namespace velastro
