// text_font_test.cpp: the font's atlas and its layout: every character a
// label or the overlay uses has a glyph in its line box, glyphs sit on
// whole pixels with their texels one to one, and the atlas is the same
// each time it is made.

#include "server/drawing/text_font.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

bool whole(float v) { return v == std::floor(v); }

// Whether any texel of the quad's part of the atlas is lit.
bool lit(const FontAtlas& font, const GlyphQuad& q) {
  for (int y = static_cast<int>(q.v0); y < static_cast<int>(q.v1); ++y) {
    for (int x = static_cast<int>(q.u0); x < static_cast<int>(q.u1); ++x) {
      if (font.coverage()[static_cast<std::size_t>(y * font.atlas_width() + x)] != 0) {
        return true;
      }
    }
  }
  return false;
}

TEST(server_text_font, EveryPrintableCharacterHasAGlyphInItsLineBox) {
  for (int size : {FontAtlas::kMinPixelHeight, 17, FontAtlas::kMaxPixelHeight}) {
    const FontAtlas font(size);
    EXPECT_GE(font.line_height(), size - 1) << size;
    EXPECT_LE(font.line_height(), size + size / 4 + 1) << size;
    const float advance = font.width("0");
    EXPECT_GT(advance, 0.0f);
    for (char c = '!'; c <= '~'; ++c) {
      const std::string text(1, c);
      std::vector<GlyphQuad> quads;
      font.layout(text, 10.3f, 20.6f, &quads);
      ASSERT_EQ(quads.size(), 1u) << "'" << c << "' at " << size;
      const GlyphQuad& q = quads[0];
      EXPECT_TRUE(whole(q.x0) && whole(q.y0) && whole(q.x1) && whole(q.y1)) << c;
      // Texels onto pixels one to one.
      EXPECT_EQ(q.x1 - q.x0, q.u1 - q.u0) << c;
      EXPECT_EQ(q.y1 - q.y0, q.v1 - q.v0) << c;
      EXPECT_TRUE(lit(font, q)) << "'" << c << "' lights nothing at " << size;
      // Inside the line box that starts at the rounded (10, 21), give or
      // take a pixel of the font's overhang.
      EXPECT_GE(q.x0, 10.0f - 2.0f) << c;
      EXPECT_LE(q.x1, 10.0f + advance + 2.0f) << c;
      EXPECT_GE(q.y0, 21.0f - 1.0f) << c;
      EXPECT_LE(q.y1, 21.0f + static_cast<float>(font.line_height()) + 1.0f) << c;
      // A monospaced font: every character moves the pen as far.
      EXPECT_EQ(font.width(text), advance) << c;
    }
  }
}

TEST(server_text_font, SpacesAreEmptyAndOtherBytesShowAsAQuestionMark) {
  const FontAtlas font(17);
  std::vector<GlyphQuad> quads;
  font.layout("   ", 0, 0, &quads);
  EXPECT_TRUE(quads.empty());
  std::vector<GlyphQuad> question;
  std::vector<GlyphQuad> odd;
  font.layout("?", 0, 0, &question);
  font.layout("\x01", 0, 0, &odd);
  font.layout("\xe9", 0, 0, &odd);
  ASSERT_EQ(odd.size(), 2u);
  for (const GlyphQuad& q : odd) EXPECT_EQ(q.u0, question[0].u0);
  // The second character starts one advance on.
  std::vector<GlyphQuad> two;
  font.layout("11", 0, 0, &two);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].x0 - two[0].x0, std::floor(font.width("1") + 0.5f));
}

TEST(server_text_font, UtfEightTextOfTheWorldsPlacesHasItsOwnGlyphs) {
  const FontAtlas font(17);
  std::vector<GlyphQuad> question;
  font.layout("?", 0, 0, &question);
  // Two-byte characters of each range: each its own glyph, lit, and one
  // character wide (the font is monospaced).
  const char* texts[] = {"\xC3\xBC", "\xC3\xA3", "\xC5\x81", "\xCE\xA9", "\xD0\x96"};  // ü ã Ł Ω Ж
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<GlyphQuad> quads;
    font.layout(text, 0, 0, &quads);
    ASSERT_EQ(quads.size(), 1u);
    EXPECT_NE(quads[0].u0 + 1000.0f * quads[0].v0, question[0].u0 + 1000.0f * question[0].v0);
    EXPECT_EQ(font.width(text), font.width("a"));
  }
  // Not UTF-8 (a cut character, a lone continuation byte, a surrogate) or
  // outside the atlas (CJK): a '?' per character.
  const char* odd[] = {"\xC3", "\x80", "\xED\xA0\x80", "\xE6\x9D\xB1"};
  for (const char* text : odd) {
    SCOPED_TRACE(text);
    std::vector<GlyphQuad> quads;
    font.layout(text, 0, 0, &quads);
    ASSERT_FALSE(quads.empty());
    for (const GlyphQuad& q : quads) EXPECT_EQ(q.v0, question[0].v0);
  }
}

TEST(server_text_font, TheSolidBlockIsFullyCoveredAndTheAtlasIsTheSameEachTime) {
  const FontAtlas font(14);
  const GlyphQuad q = font.solid(1, 2, 30, 40);
  for (int dy = -1; dy <= 0; ++dy) {
    for (int dx = -1; dx <= 0; ++dx) {
      const int x = static_cast<int>(q.u0) + dx;
      const int y = static_cast<int>(q.v0) + dy;
      EXPECT_EQ(font.coverage()[static_cast<std::size_t>(y * font.atlas_width() + x)], 255);
    }
  }
  EXPECT_EQ(FontAtlas(14).coverage(), font.coverage());
  EXPECT_NE(FontAtlas(15).coverage(), font.coverage());
}

}  // namespace
