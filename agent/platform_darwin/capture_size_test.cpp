/*
 * Runs outputSize over a table of display sizes, scales and width limits, and checks either the
 * exact frame in pixels or that the size is refused. The rows cover the scale fallback, both
 * truncating steps and the two ends of the accepted range.
 */
#include "platform_darwin/capture_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace velastro {
namespace {

TEST(outputSize, sizesFramesFromPointsAndScale) {
  struct Case {
    const char* name;
    double width, height, scale;
    std::int32_t maxWidth;
    std::optional<pixelSize> want;
  };
  // 1440x900 at scale 2 is 2880x1800 pixels; a limit of 1920 gives a height of 1800 * 1920 / 2880
  // = 1200, and a limit of 100 gives 62.5, cut to 62. The tallest frame takes 1920 * 279620 * 4 =
  // 2147481600 bytes, and one more row of 7680 would pass the 32-bit maximum.
  const Case cases[] = {
      {"retina laptop narrows to the maximum", 1440, 900, 2, 1920, pixelSize{1920, 1200}},
      {"full HD at scale 1 stays", 1920, 1080, 1, 1920, pixelSize{1920, 1080}},
      {"scale below 1 counts as 1", 1440, 900, 0.5, 1920, pixelSize{1440, 900}},
      {"scale NaN counts as 1", 1440, 900, std::nan(""), 1920, pixelSize{1440, 900}},
      {"fractional pixels are truncated", 1000.7, 500.9, 1.5, 1920, pixelSize{1501, 751}},
      {"height truncates after narrowing", 2000, 10, 1, 1920, pixelSize{1920, 9}},
      {"4K narrows by half", 3840, 2160, 1, 1920, pixelSize{1920, 1080}},
      {"smaller maximum", 1440, 900, 2, 100, pixelSize{100, 62}},
      {"one pixel stays", 1, 1, 1, 1920, pixelSize{1, 1}},
      {"height falling below 1 fails", 1920 * 2000, 1, 1, 1920, std::nullopt},
      {"zero width fails", 0, 900, 1, 1920, std::nullopt},
      {"zero height fails", 1440, 0, 1, 1920, std::nullopt},
      {"sub-pixel display fails", 0.5, 0.5, 1, 1920, std::nullopt},
      {"negative size fails", -1440, -900, 1, 1920, std::nullopt},
      {"NaN size fails", std::nan(""), 900, 1, 1920, std::nullopt},
      {"zero maximum fails", 1440, 900, 1, 0, std::nullopt},
      {"negative maximum fails", 1440, 900, 1, -5, std::nullopt},
      {"side beyond 32 bits fails", 3e9, 900, 1, 1920, std::nullopt},
      {"byte count beyond 32 bits fails", 1920, 300000, 1, 1920, std::nullopt},
      {"tallest frame that fits", 1920, 279620, 1, 1920, pixelSize{1920, 279620}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = outputSize(c.width, c.height, c.scale, c.maxWidth);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // A refused size ends here, since c.want holds no value to compare.
    if (!got) continue;
    EXPECT_EQ(got->w, c.want->w);
    EXPECT_EQ(got->h, c.want->h);
  }
}

}  // namespace
}  // namespace velastro
