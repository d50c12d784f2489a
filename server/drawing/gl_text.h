// gl_text.h: text and flat rectangles drawn over a picture with OpenGL 3.3:
// the colour bars' titles and numbers, the window's overlay. The glyphs
// come from FontAtlas (text_font.h), one atlas texture per pixel size,
// made when a size is first used.
//
// Text and rectangles are queued, then drawn together by draw(): the
// rectangles first, then the text, blended by coverage, without depth.
// Every quad lies on whole pixels, nearest texels, so the same text at the
// same place gives the same pixels every time.
//
// Threads: every call on the thread whose context is current, the one that
// was current at init(). The GL objects belong to that context; the
// destructor must run while it is still current (or gone with it).

#ifndef QVX_SERVER_DRAWING_GL_TEXT_H_
#define QVX_SERVER_DRAWING_GL_TEXT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/drawing/text_font.h"
#include "server/pictures/image.h"

struct TextColour {
  Rgb rgb;
  float alpha = 1.0f;
};

class GlText {
 public:
  GlText() = default;
  ~GlText();
  GlText(const GlText&) = delete;
  GlText& operator=(const GlText&) = delete;

  // Compiles the shader and makes the buffer. False, with the reason, when
  // the context cannot run it.
  bool init(std::string* error);

  // The atlas of that pixel size (made on first use): its line height and
  // widths for laying text out.
  const FontAtlas& font(int pixel_height);

  // Queues `text` with its line box's top-left corner at (x, top).
  void text(const std::string& text, float x, float top, int pixel_height,
            TextColour colour);
  // Queues a filled rectangle.
  void rectangle(float x0, float y0, float x1, float y1, TextColour colour);

  // Draws what was queued into the bound framebuffer, width x height, and
  // empties the queue.
  void draw(int width, int height);
  // The same into the window's own framebuffer (framebuffer 0).
  void draw_to_window(int width, int height);

 private:
  struct Atlas {
    std::unique_ptr<FontAtlas> font;
    unsigned texture = 0;
    std::vector<float> vertices;  // x y, u v, r g b a
  };
  Atlas& atlas(int pixel_height);
  static void put(std::vector<float>* vertices, const GlyphQuad& q,
                  TextColour colour);

  bool ready_ = false;
  unsigned program_ = 0;
  unsigned vertex_array_ = 0;
  unsigned buffer_ = 0;
  std::map<int, Atlas> atlases_;
  std::vector<GlyphQuad> rectangles_;
  std::vector<TextColour> rectangle_colours_;
};

#endif  // QVX_SERVER_DRAWING_GL_TEXT_H_
