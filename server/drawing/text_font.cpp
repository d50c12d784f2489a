// text_font.cpp: the atlas baked by stb_truetype from the embedded font.

#include "server/drawing/text_font.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// stb_truetype's functions stay private to this file.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

// The font's bytes (DejaVuSansMono-Bold.ttf), written into the build by
// cmake/embed_file.cmake.
extern const unsigned char qvx_font[];
extern const std::size_t qvx_font_size;

namespace {

constexpr int kAtlasWidth = 512;
constexpr int kGlyphCount = '~' - ' ' + 1;

}  // namespace

FontAtlas::FontAtlas(int pixel_height)
    : pixel_height_(std::clamp(pixel_height, kMinPixelHeight, kMaxPixelHeight)) {
  const float size = static_cast<float>(pixel_height_);
  stbtt_bakedchar baked[kGlyphCount];
  // The simple packing of BakeFontBitmap: rows of glyphs, one pixel apart.
  // A taller atlas until everything fits, with two rows to spare for the
  // solid block.
  atlas_width_ = kAtlasWidth;
  for (atlas_height_ = 32;; atlas_height_ *= 2) {
    coverage_.assign(static_cast<std::size_t>(atlas_width_) *
                         static_cast<std::size_t>(atlas_height_), 0);
    const int used = stbtt_BakeFontBitmap(qvx_font, 0, size, coverage_.data(),
                                          atlas_width_, atlas_height_, kFirst,
                                          kGlyphCount, baked);
    if (used > 0 && used + 2 <= atlas_height_) {
      solid_x_ = 0;
      solid_y_ = used;
      break;
    }
  }
  for (int y = solid_y_; y < solid_y_ + 2; ++y) {
    for (int x = solid_x_; x < solid_x_ + 2; ++x) {
      coverage_[static_cast<std::size_t>(y * atlas_width_ + x)] = 255;
    }
  }
  glyphs_.reserve(kGlyphCount);
  for (const stbtt_bakedchar& b : baked) {
    glyphs_.push_back({b.x0, b.y0, b.x1, b.y1, b.xoff, b.yoff, b.xadvance});
  }

  stbtt_fontinfo info;
  stbtt_InitFont(&info, qvx_font, 0);
  int ascent = 0;
  int descent = 0;
  int gap = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
  const float scale = stbtt_ScaleForPixelHeight(&info, size);
  ascent_ = static_cast<int>(std::lround(static_cast<float>(ascent) * scale));
  line_height_ = static_cast<int>(
      std::lround(static_cast<float>(ascent - descent + gap) * scale));
}

const FontAtlas::Glyph& FontAtlas::glyph_of(char c) const {
  if (c < kFirst || c > kLast) c = '?';
  return glyphs_[static_cast<std::size_t>(c - kFirst)];
}

float FontAtlas::width(const std::string& text) const {
  float pen = 0.0f;
  for (char c : text) pen += glyph_of(c).advance;
  return pen;
}

void FontAtlas::layout(const std::string& text, float x, float top,
                       std::vector<GlyphQuad>* quads) const {
  // Whole pixels for the pen's start and for each glyph's corner, as
  // stbtt_GetBakedQuad rounds them.
  float pen = std::floor(x + 0.5f);
  const float baseline = std::floor(top + 0.5f) + static_cast<float>(ascent_);
  for (char c : text) {
    const Glyph& g = glyph_of(c);
    if (g.x1 > g.x0 && g.y1 > g.y0) {
      const float left = std::floor(pen + g.x_offset + 0.5f);
      const float upper = std::floor(baseline + g.y_offset + 0.5f);
      quads->push_back({left, upper, left + static_cast<float>(g.x1 - g.x0),
                        upper + static_cast<float>(g.y1 - g.y0),
                        static_cast<float>(g.x0), static_cast<float>(g.y0),
                        static_cast<float>(g.x1), static_cast<float>(g.y1)});
    }
    pen += g.advance;
  }
}

GlyphQuad FontAtlas::solid(float x0, float y0, float x1, float y1) const {
  // The middle of the 2 x 2 block: every sample lands on full coverage.
  const float u = static_cast<float>(solid_x_) + 1.0f;
  const float v = static_cast<float>(solid_y_) + 1.0f;
  return {x0, y0, x1, y1, u, v, u, v};
}
