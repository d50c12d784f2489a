// gl_renderer.h: draws a draw list (draw_list.h) as a view sees it, with
// OpenGL 3.3, into the framebuffer that is bound.
//
// A frame is drawn in named steps (gl_renderer.cpp, section 5): the ground
// grid, then the lines of every object, then their markers, then their
// arrows, so that markers and arrows show over the lines they sit on; then
// the colour bars (their titles and ranges in text, gl_text.h) and the
// axis triad (bottom right), flat, over everything. Lines are
// screen-space quads with round caps and joins (each segment a capsule),
// kMinLinePixels wide at the least, written into the depth buffer as deep
// as their tube's back, so that a marker or an arrow at a line's point is
// not cut by it; markers are round, sphere-shaded discs; arrows shaded 3-D
// glyphs (a shaft and a cone) lit from the eye. At equal depth what is
// drawn later wins. With the depth cue, a lit colour fades towards the
// background with the square of its depth over the nearest drawn depth
// (down to kDepthCueFloor of itself), so the far side of a globe reads as
// far. One sample per pixel: lines, markers, arrows and the triad's axes
// smooth their own edges by the share of each pixel they cover, computed
// in their fragment shaders (Pass; gl_renderer.cpp, kEdgePrelude). The
// same source builds on both systems (gl_api.h); every shader opens with
// one prelude: the version and the frame's uniform block, and the
// fragment shaders of shapes the smooth edges' functions.
//
// Two lists can be uploaded at once, one per frame form (frame_stats.h):
// the full one and the light one that frames drawn while the view moves
// use. Each frame joins each run of consecutive segments that stays
// within its form's reach (kJoinPixels, kLightJoinPixels) of its start on
// the screen into one segment
// (join_short_segments()): a large scene draws far fewer capsules, none of
// them a pixel off its line. upload() keeps a pointer to the list, which
// must stay unchanged until the next upload of that form.
//
// In the ids mode every object is drawn flat in its id colour
// (id_colour()), without bars, aids or depth cue, background 0: the preview
// reads which object shows where from such a picture.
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
#include "server/drawing/frame_stats.h"
#include "server/drawing/gl_shapes.h"
#include "server/drawing/gl_text.h"
#include "server/drawing/view.h"
#include "server/pictures/image.h"

enum class DrawMode : std::uint8_t { kShaded, kIds };

// How a draw keeps its fragments, every shape smoothing its edges by the
// share of each pixel it covers, computed in its fragment shader
// (gl_renderer.cpp, kPrelude): kAll both the pixels it covers whole
// (opaque, into the depth buffer) and those it covers in part (blended,
// at the far plane's depth, so that nothing drawn later behind an edge is
// hidden by it); kCore and kEdge each of them alone, for a shape drawn in
// two. The values are the shaders' kPassAll, kPassCore and kPassEdge.
enum class Pass : int { kAll = 0, kCore = 1, kEdge = 2 };

// The depth cue never takes a colour below this share of itself.
inline constexpr float kDepthCueFloor = 0.3f;
// The axis triad: its centre kTriadMargin pixels from the right and bottom
// edges, each axis kTriadLength pixels long where it lies square to the
// view (both scaled with a picture taller than 960), x, y, z in these
// colours.
inline constexpr float kTriadMargin = 48.0f;
inline constexpr float kTriadLength = 36.0f;
inline constexpr Rgb kTriadColours[3] = {{230, 70, 70}, {80, 200, 80},
                                         {80, 140, 255}};
inline constexpr Rgb kGridColour{110, 116, 128};
// The ground grid's lines are this wide on the screen.
inline constexpr float kGridPixels = 1.0f;

// The flat colour of the object at `index` (in id order) in the ids mode;
// index + 1, low byte in red, so that 0 is "no object".
Rgb id_colour(std::size_t index);

// The ground grid's spacing for a scene `extent` wide: 1, 2 or 5 times a
// power of ten, the smallest that makes at most ten cells across.
double grid_step(double extent);

// Segments a frame's lines go to the driver in at a time (gl_renderer.cpp,
// "Lines"): 256 KB of corners. The driver holds two chunks' binned
// triangles; 16,384 held 12 MB more at the size limit than 2,048 and drew
// no faster (docs/performance.md, "The render server at the size of real
// data", item 10).
inline constexpr std::size_t kLineChunk = 2048;

// How far from a joined segment's start on the screen its end may lie: in
// a full frame a pixel, so that nothing drawn is a pixel off; in a light
// one (drawn while the view moves) two, which draws a thinned scene's
// lines with half as many capsules, the work llvmpipe spends its time on
// (docs/performance.md, "Frames"); three opened gaps that showed.
inline constexpr float kJoinPixels = 1.0f;
inline constexpr float kLightJoinPixels = 2.0f;

// Appends `count` segments of one object to `out`, each run of chained
// segments (one's b the next one's a) whose ends all lie within
// `reach_pixels` of the run's start, as `view_projection` and a viewport
// of `viewport` pixels put them, as one segment from the run's first a to
// its last b, with their colours. Segments with an end nearer than
// `near_depth` (clip w) are copied as they are. Returns how many were
// appended.
std::size_t join_short_segments(const Segment* segments, std::size_t count,
                                const glm::mat4& view_projection,
                                glm::vec2 viewport, float near_depth,
                                float reach_pixels,
                                std::vector<Segment>* out);

class GlRenderer {
 public:
  GlRenderer() = default;
  ~GlRenderer();
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;

  // Compiles the shaders and makes the buffers. False, with the reason,
  // when the context cannot run them.
  bool init(std::string* error);

  // Takes the list's primitives into the buffers of that form.
  void upload(const DrawList& list, FrameForm form);

  // Draws the list uploaded for `form` into the bound framebuffer, width x
  // height.
  void draw(const View& view, int width, int height, DrawMode mode,
            FrameForm form, const DrawAids& aids) const;

  // The segments the last frame drew, after joining.
  std::size_t segments_drawn() const { return segments_drawn_; }

 private:
  struct Batch {
    std::size_t index = 0;  // of the object, among the scene's
    float size = 0.0f;
    float marker_pixels = 0.0f;  // 0: markers sized by `size`
    std::size_t first_marker = 0, markers = 0;
    std::size_t first_arrow = 0, arrows = 0;
  };
  // One form's list in the context.
  struct Uploaded {
    // The list, for joining its segments each frame (the renderer keeps
    // it until the next upload); null before the first.
    const DrawList* source = nullptr;
    unsigned marker_buffer = 0;
    unsigned arrow_buffer = 0;
    std::vector<Batch> batches;
    glm::dvec3 origin{0.0};
    // Positions drawn (relative to the origin), a sample of at most
    // kDepthSamples: where the depth cue finds the nearest depth.
    std::vector<glm::vec3> depth_samples;
  };
  void fill_frame_block(const View& view, int width, int height, bool ids,
                        const Uploaded& list, const DrawAids& aids) const;
  void draw_grid(const Uploaded& list) const;
  void draw_lines(const View& local, int width, int height, bool ids,
                  FrameForm form, const Uploaded& list) const;
  void draw_markers(const Uploaded& list, bool ids) const;
  void draw_arrows(const Uploaded& list, bool ids, FrameForm form) const;
  void draw_bars(int width, int height) const;
  void draw_triad(const View& view, int width, int height) const;
  void draw_flat(const std::vector<float>& vertices) const;
  // After each instanced draw call: finishes the queued work now and then,
  // so that the driver's queue stays bounded (gl_renderer.cpp, "The
  // driver's queue"). Changes nothing that is drawn.
  void bound_queue(std::size_t instances) const;
  void finish_queue() const;

  bool ready_ = false;
  enum Program { kLines, kMarkers, kArrows, kArrowEdges, kFlat, kPrograms };
  unsigned programs_[kPrograms] = {};
  int pass_locations_[kPrograms] = {};  // each program's u_pass
  int flat_location_ = -1;              // the line program's u_flat
  // Sets the pass of `kind`'s program, which must be current, and the
  // blending it draws with.
  void begin_pass(Program kind, Pass pass, bool ids) const;
  unsigned vertex_arrays_[kPrograms] = {};
  // Makes a sized program current (gl_renderer.cpp); where its u_width goes.
  int use_sized_program(Program kind, float min_pixels) const;
  unsigned frame_block_ = 0;     // the uniform buffer every program reads
  unsigned corner_buffer_ = 0;   // the quad corners lines and markers share
  unsigned arrow_meshes_[2] = {};  // the unit arrow, full and light
  int arrow_mesh_vertices_[2] = {};
  unsigned flat_buffer_ = 0;
  unsigned grid_buffer_ = 0;
  // The lines of a frame go through the line buffer a chunk at a time
  // (gl_renderer.cpp, "Lines"): stretch_ holds up to kLineChunk of one
  // object's segments as read from the scene, joined_ them joined,
  // corners_ the chunk as it fills, each segment four times, drawn through
  // line_index_buffer_'s indices in line_runs_.
  struct LineRun {
    std::size_t first = 0, segments = 0;  // in the chunk
    float size = 0.0f;
  };
  unsigned line_buffer_ = 0;
  unsigned line_index_buffer_ = 0;
  mutable std::vector<Segment> stretch_;
  mutable std::vector<Segment> joined_;
  mutable std::vector<Segment> corners_;
  mutable std::vector<LineRun> line_runs_;
  mutable std::size_t segments_drawn_ = 0;
  Uploaded lists_[2];  // by FrameForm
  // The bars' titles and numbers; its queue and atlases change as it
  // draws, which is no change to what the renderer draws.
  mutable GlText text_;
  // Meshes and labels (gl_shapes.h), made from the full list.
  GlShapes shapes_;
  // Draw calls and instances since the last finish.
  mutable std::size_t queued_draws_ = 0;
  mutable std::size_t queued_instances_ = 0;
  std::vector<ColourBar> bars_;
  Rgb background_ = kDefaultBackground;
  glm::dvec3 bounds_low_{1.0};
  glm::dvec3 bounds_high_{-1.0};
};

#endif  // QVX_SERVER_DRAWING_GL_RENDERER_H_
