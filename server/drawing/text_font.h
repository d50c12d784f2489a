// text_font.h: the server's text, in DejaVu Sans Mono Bold: the font's bytes
// are compiled into the program (made from Debian's fonts-dejavu-core at
// build time), so neither build needs a font file at run time. stb_truetype
// rasterises printable ASCII, the Latin-1 Supplement, Latin Extended-A,
// Greek and basic Cyrillic once per pixel size into an atlas of coverage
// (one byte a texel), and lays UTF-8 text out as quads on it, which the GL
// side (gl_text.h) draws.
//
// Each glyph is placed on whole pixels, its texels onto pixels one to one,
// so the same text at the same place gives the same pixels every time and
// on both builds. A character outside those ranges, a control character and
// a byte that is not part of well-formed UTF-8 are drawn as '?'.
//
// Threads: a FontAtlas is made on one thread and only read after that.

#ifndef QVX_SERVER_DRAWING_TEXT_FONT_H_
#define QVX_SERVER_DRAWING_TEXT_FONT_H_

#include <cstdint>
#include <string>
#include <vector>

// A rectangle on the screen, in pixels from the top-left corner, and the
// part of the atlas it shows, in texels from the atlas's top-left corner.
struct GlyphQuad {
  float x0, y0, x1, y1;
  float u0, v0, u1, v1;
};

class FontAtlas {
 public:
  static constexpr int kMinPixelHeight = 6;
  static constexpr int kMaxPixelHeight = 96;

  // The atlas for text `pixel_height` pixels from the font's ascent to its
  // descent (clamped to kMinPixelHeight ... kMaxPixelHeight).
  explicit FontAtlas(int pixel_height);

  int pixel_height() const { return pixel_height_; }
  // The distance from one line's top to the next one's, and from a line's
  // top to its baseline, in whole pixels.
  int line_height() const { return line_height_; }
  int ascent() const { return ascent_; }
  // How far the pen moves over `text`.
  float width(const std::string& text) const;

  // Appends the quads of `text` whose line box's top-left corner is at
  // (x, top); spaces give none.
  void layout(const std::string& text, float x, float top,
              std::vector<GlyphQuad>* quads) const;
  // A quad that covers the rectangle fully: its texels are a block of the
  // atlas at full coverage.
  GlyphQuad solid(float x0, float y0, float x1, float y1) const;

  int atlas_width() const { return atlas_width_; }
  int atlas_height() const { return atlas_height_; }
  // Row by row from the top, atlas_width() bytes a row; 0 empty, 255 full.
  const std::vector<std::uint8_t>& coverage() const { return coverage_; }

 private:
  struct Glyph {
    std::uint16_t x0, y0, x1, y1;  // in the atlas
    float x_offset, y_offset;      // from the pen on the baseline
    float advance;
  };
  const Glyph& glyph_of(char32_t c) const;

  int pixel_height_ = 0;
  int line_height_ = 0;
  int ascent_ = 0;
  int atlas_width_ = 0;
  int atlas_height_ = 0;
  int solid_x_ = 0, solid_y_ = 0;  // a 2 x 2 block of full coverage
  std::vector<Glyph> glyphs_;  // by range (text_font.cpp), in code point order
  std::vector<std::size_t> first_index_;  // of each range's first glyph
  std::vector<std::uint8_t> coverage_;
};

#endif  // QVX_SERVER_DRAWING_TEXT_FONT_H_
