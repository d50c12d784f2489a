// text_font.cpp: the atlas baked by stb_truetype from the embedded font.

#include "server/drawing/text_font.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "scene_wire/utf8.h"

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

// The characters the atlas holds, in runs of code points: printable ASCII
// first (its glyphs lie where they always did), then the Latin-1
// Supplement and Latin Extended-A, Greek and the basic Cyrillic letters,
// so that labels can name most of the world's places.
struct CodeRange {
  char32_t first;
  int count;
};
constexpr CodeRange kRanges[] = {
    {U' ', U'~' - U' ' + 1}, {0xA0, 0x180 - 0xA0}, {0x370, 0x400 - 0x370}, {0x400, 0x460 - 0x400}};

// The next code point of UTF-8 text from `i` on, which it moves past; a
// byte that starts no well-formed character is one character, '?'.
char32_t next_code_point(const std::string& text, std::size_t* i) {
  char32_t cp = U'?';
  const std::size_t n = utf8_character(reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), *i, &cp);
  *i += n == 0 ? 1 : n;
  return n == 0 ? U'?' : cp;
}

}  // namespace

FontAtlas::FontAtlas(int pixel_height)
    : pixel_height_(std::clamp(pixel_height, kMinPixelHeight, kMaxPixelHeight)) {
  const float size = static_cast<float>(pixel_height_);
  stbtt_fontinfo info;
  stbtt_InitFont(&info, qvx_font, 0);
  // The simple packing of BakeFontBitmap: rows of glyphs, one pixel apart,
  // each range in a band of its own (a taller band until it fits), the
  // bands one under the other, then two rows for the solid block.
  atlas_width_ = kAtlasWidth;
  atlas_height_ = 0;
  coverage_.clear();
  for (const CodeRange& range : kRanges) {
    std::vector<stbtt_bakedchar> baked(static_cast<std::size_t>(range.count));
    std::vector<std::uint8_t> band;
    int used = 0;
    for (int height = 32;; height *= 2) {
      band.assign(static_cast<std::size_t>(atlas_width_) * static_cast<std::size_t>(height), 0);
      used = stbtt_BakeFontBitmap(qvx_font, 0, size, band.data(), atlas_width_, height,
                                  static_cast<int>(range.first), range.count, baked.data());
      if (used > 0) break;
    }
    const auto top = static_cast<std::uint16_t>(atlas_height_);
    coverage_.insert(coverage_.end(), band.begin(),
                     band.begin() + static_cast<std::ptrdiff_t>(used * atlas_width_));
    atlas_height_ += used;
    first_index_.push_back(glyphs_.size());
    for (std::size_t k = 0; k < baked.size(); ++k) {
      const stbtt_bakedchar& b = baked[k];
      // A code point the font has no glyph for shows as '?' (its slot
      // says so by an advance of 0).
      const bool has =
          stbtt_FindGlyphIndex(&info, static_cast<int>(range.first + k)) != 0;
      glyphs_.push_back({b.x0, static_cast<std::uint16_t>(b.y0 + top), b.x1,
                         static_cast<std::uint16_t>(b.y1 + top), b.xoff, b.yoff,
                         has ? b.xadvance : 0.0f});
    }
  }
  solid_x_ = 0;
  solid_y_ = atlas_height_;
  atlas_height_ += 2;
  coverage_.resize(static_cast<std::size_t>(atlas_width_) * static_cast<std::size_t>(atlas_height_), 0);
  for (int y = solid_y_; y < solid_y_ + 2; ++y) {
    for (int x = solid_x_; x < solid_x_ + 2; ++x) {
      coverage_[static_cast<std::size_t>(y * atlas_width_ + x)] = 255;
    }
  }

  int ascent = 0;
  int descent = 0;
  int gap = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
  const float scale = stbtt_ScaleForPixelHeight(&info, size);
  ascent_ = static_cast<int>(std::lround(static_cast<float>(ascent) * scale));
  line_height_ = static_cast<int>(
      std::lround(static_cast<float>(ascent - descent + gap) * scale));
}

const FontAtlas::Glyph& FontAtlas::glyph_of(char32_t c) const {
  for (std::size_t r = 0; r < std::size(kRanges); ++r) {
    const CodeRange& range = kRanges[r];
    if (c >= range.first && c < range.first + static_cast<char32_t>(range.count)) {
      // Control characters and code points the font lacks are a '?'.
      const Glyph& g = glyphs_[first_index_[r] + (c - range.first)];
      if (g.advance > 0.0f) return g;
      break;
    }
  }
  return glyphs_[static_cast<std::size_t>(U'?' - U' ')];
}

float FontAtlas::width(const std::string& text) const {
  float pen = 0.0f;
  for (std::size_t i = 0; i < text.size();) pen += glyph_of(next_code_point(text, &i)).advance;
  return pen;
}

void FontAtlas::layout(const std::string& text, float x, float top,
                       std::vector<GlyphQuad>* quads) const {
  // Whole pixels for the pen's start and for each glyph's corner, as
  // stbtt_GetBakedQuad rounds them.
  float pen = std::floor(x + 0.5f);
  const float baseline = std::floor(top + 0.5f) + static_cast<float>(ascent_);
  for (std::size_t i = 0; i < text.size();) {
    const Glyph& g = glyph_of(next_code_point(text, &i));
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
