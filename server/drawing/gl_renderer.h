// gl_renderer.h: draws a draw list (draw_list.h) as a view sees it, with
// OpenGL 3.3, into the framebuffer that is bound; and the offscreen target
// that a picture is drawn into and read back from.
//
// The drawing: a depth buffer; lines as screen-space quads with round caps
// and joins (each segment a capsule), kMinLinePixels wide at the least;
// markers as round, sphere-shaded discs; arrows as shaded 3-D glyphs (a
// shaft and a cone) lit from the eye; then the colour bars, flat, at the
// right edge, with their titles and ranges in text (gl_text.h). At equal
// depth what is drawn later wins, and objects are drawn in id order. The same source builds on both systems (gl_api.h).
//
// In the ids mode every object is drawn flat in its id colour
// (id_colour()), without bars, background 0: the preview reads which
// object shows where from such a picture.
//
// Threads: every call on the thread whose context is current, the one that
// was current at init(). The GL objects belong to that context; the
// destructor must run while it is still current (or gone with it).

#ifndef QVX_SERVER_DRAWING_GL_RENDERER_H_
#define QVX_SERVER_DRAWING_GL_RENDERER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/drawing/draw_list.h"
#include "server/drawing/gl_text.h"
#include "server/pictures/image.h"
#include "server/drawing/view.h"

enum class DrawMode : std::uint8_t { kShaded, kIds };

// The flat colour of the object at `index` (in id order) in the ids mode;
// index + 1, low byte in red, so that 0 is "no object".
Rgb id_colour(std::size_t index);

class GlRenderer {
 public:
  GlRenderer() = default;
  ~GlRenderer();
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;

  // Compiles the shaders and makes the buffers. False, with the reason,
  // when the context cannot run them.
  bool init(std::string* error);

  // Takes the list's primitives into buffers of the context.
  void upload(const DrawList& list);

  // Draws the uploaded list into the bound framebuffer, width x height.
  void draw(const View& view, int width, int height, DrawMode mode) const;

 private:
  struct Batch {
    std::int32_t id = 0;
    std::size_t index = 0;
    float size = 0.0f;
    std::size_t first_segment = 0, segments = 0;
    std::size_t first_marker = 0, markers = 0;
    std::size_t first_arrow = 0, arrows = 0;
  };
  void draw_overlay(int width, int height) const;

  bool ready_ = false;
  unsigned programs_[4] = {};  // line, marker, arrow, overlay
  unsigned vertex_arrays_[4] = {};
  unsigned corner_buffer_ = 0;   // the quad corners lines and markers share
  unsigned arrow_mesh_ = 0;      // the unit arrow's triangles
  int arrow_mesh_vertices_ = 0;
  unsigned segment_buffer_ = 0;
  unsigned marker_buffer_ = 0;
  unsigned arrow_buffer_ = 0;
  unsigned overlay_buffer_ = 0;
  // The bars' titles and numbers; its queue and atlases change as it
  // draws, which is no change to what the renderer draws.
  mutable GlText text_;
  std::vector<Batch> batches_;
  std::vector<ColourBar> bars_;
  Rgb background_ = kDefaultBackground;
  glm::dvec3 origin_{0.0};
};

#endif  // QVX_SERVER_DRAWING_GL_RENDERER_H_
