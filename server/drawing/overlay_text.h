// overlay_text.h: the numbers at the colour bars' ends, in a 5 x 7 pixel
// font of our own: digits, '-', '+', '.' and 'e' are all a number needs.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_DRAWING_OVERLAY_TEXT_H_
#define QVX_SERVER_DRAWING_OVERLAY_TEXT_H_

#include <string>
#include <vector>

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6;  // with one column of space

// A value as a bar's label: three significant digits ("10", "-0.0838",
// "1.23e+06").
std::string bar_label(float value);

// A lit pixel of the text, scaled: x, y of its top-left corner from the
// text's top-left, `scale` pixels square.
struct TextPixel {
  float x;
  float y;
};

// The lit pixels of `text` (characters the font lacks are spaces).
std::vector<TextPixel> text_pixels(const std::string& text, float scale);

// The text's width in pixels at that scale.
float text_width(const std::string& text, float scale);

#endif  // QVX_SERVER_DRAWING_OVERLAY_TEXT_H_
