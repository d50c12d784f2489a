// overlay_text_test.cpp: the colour bars' numbers and their glyphs.

#include "server/drawing/overlay_text.h"

#include <gtest/gtest.h>

namespace {

TEST(server_overlay_text, LabelsHaveThreeSignificantDigits) {
  struct Row {
    float value;
    const char* label;
  };
  const Row rows[] = {{10.0f, "10"},          {-6.0f, "-6"},
                      {0.0f, "0"},            {-0.0840725f, "-0.0841"},
                      {1234567.0f, "1.23e+06"}, {0.5f, "0.5"}};
  for (const Row& row : rows) EXPECT_EQ(bar_label(row.value), row.label);
}

TEST(server_overlay_text, EveryCharacterOfANumberHasAGlyph) {
  // Each character of the labels lights pixels inside its own cell; a
  // space lights none.
  for (char c : std::string("0123456789-+.e")) {
    const std::vector<TextPixel> pixels = text_pixels(std::string(1, c), 2.0f);
    EXPECT_FALSE(pixels.empty()) << c;
    for (const TextPixel& p : pixels) {
      EXPECT_GE(p.x, 0.0f);
      EXPECT_LT(p.x, kGlyphWidth * 2.0f);
      EXPECT_LT(p.y, kGlyphHeight * 2.0f);
    }
  }
  EXPECT_TRUE(text_pixels(" ", 2.0f).empty());
  // The second character starts one advance further on.
  const std::vector<TextPixel> two = text_pixels("11", 1.0f);
  EXPECT_EQ(two.size(), 2 * text_pixels("1", 1.0f).size());
  EXPECT_EQ(text_width("11", 1.0f), 2.0f * kGlyphAdvance - 1.0f);
}

}  // namespace
