// gl_shapes.h: the server's own kinds drawn with OpenGL 3.3 (shape_draw.h):
// meshes as lit triangles, with their edges when asked, and labels as text
// at their 3-D points.
//
// Meshes are drawn first in a frame, opaque, into the depth buffer, so that
// lines, markers and arrows on or behind them meet them by depth. Each
// triangle is lit from the eye on whichever side faces it (both sides are
// lit), its colour interpolated from its vertices', depth-cued as the rest
// of the scene. A wireframe is drawn in the same pass: a geometry shader
// gives each fragment its distance in pixels to the triangle's three edges,
// and the fragment mixes the edge colour in by the coverage of a line
// kWireframePixels wide along the nearest edge (smooth, one sample).
// Triangles go to the driver kMeshChunk at a time, as lines do, so that
// the driver never holds the binned triangles of a whole large mesh.
//
// Markers sized in pixels (up to kMostPointPixels) are drawn here too, as
// points: one vertex each instead of an instance of four.
//
// Labels are drawn after everything else: each label's point is tested
// against the depth buffer (an occlusion query of one point), and the
// labels whose point shows are drawn with the server's font, facing the
// screen, beside a small dot at the point. A label whose point is hidden,
// clipped or outside the picture is not drawn.
//
// A mesh's buffers are made once per full list (upload()); light frames
// draw the same buffers, through an offset from the full list's origin to
// theirs. upload() reads the list's scene; the buffers hold their own copy.
//
// Threads: every call on the thread whose context is current, the one
// that was current at init(). The destructor must run while it is current.

#ifndef QVX_SERVER_DRAWING_GL_SHAPES_H_
#define QVX_SERVER_DRAWING_GL_SHAPES_H_

#include <cstddef>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "server/drawing/draw_list.h"
#include "server/drawing/gl_text.h"
#include "server/drawing/view.h"

// Markers sized in pixels up to this wide are drawn as points
// (draw_pixel_markers()); wider ones as the marker program's quads.
inline constexpr float kMostPointPixels = 63.0f;
// Triangles per draw call (and per fence), as kLineChunk is for lines.
inline constexpr std::size_t kMeshChunk = 65536;
// The width of the band that smooths a mesh's outline, in pixels.
inline constexpr float kRimPixels = 1.0f;
// The width of a wireframe's lines, in pixels.
inline constexpr float kWireframePixels = 1.25f;

// Links a program of the frame's shaders (gl_renderer.cpp): each source
// after the shared prelude; `geometry` may be null. 0 with the reason on
// failure.
unsigned link_frame_program(const char* vertex, const char* geometry,
                            const char* fragment, std::string* error);

// Links `vertex` with the markers' fragment shader (gl_renderer.cpp), which
// reads v_colour, v_depth and the flat v_centre (pixels) and v_radius.
unsigned link_marker_program(const char* vertex, std::string* error);

class GlShapes {
 public:
  GlShapes() = default;
  ~GlShapes();
  GlShapes(const GlShapes&) = delete;
  GlShapes& operator=(const GlShapes&) = delete;

  bool init(std::string* error);

  // The full list's meshes and labels.
  void upload(const DrawList& list);

  // Some of the meshes' vertices (every k-th, at most `most`), relative to
  // the uploaded origin, for the depth cue's nearest depth.
  void depth_samples(std::size_t most, std::vector<glm::vec3>* out) const;
  const glm::dvec3& origin() const { return origin_; }

  // Draws the meshes with the frame's block bound; `frame_origin` is the
  // origin the block's view is relative to.
  void draw_meshes(const glm::dvec3& frame_origin, bool ids) const;
  // Smooths the meshes' outlines as the eye (world coordinates) sees them:
  // after everything opaque, before the labels (shaded frames only).
  void draw_rims(const glm::dvec3& eye, const glm::dvec3& frame_origin) const;
  // Draws `count` markers from `first` of the marker buffer (Marker,
  // draw_list.h) as round points `pixels` across, with the marker
  // program's shading and smooth rim, in the edge prelude's `pass`; in the
  // ids mode in the colour of object `index`.
  void draw_pixel_markers(unsigned buffer, std::size_t first, std::size_t count,
                          float pixels, bool ids, std::size_t index, int pass) const;
  // Draws the labels whose point shows over the depth buffer as drawn so
  // far; `view` in world coordinates.
  void draw_labels(const View& view, int width, int height,
                   const glm::dvec3& frame_origin, GlText* text) const;

 private:
  struct Uploaded {
    unsigned vertex_array = 0;
    unsigned vertices = 0;
    unsigned indices = 0;
    std::size_t triangles = 0;
    std::size_t index = 0;  // of the object, for the ids mode
    bool wireframe = false;
    // For the outline: every edge with its faces, each face's normal and a
    // point of it (relative to the origin), the outline's index buffer.
    std::vector<MeshEdge> edges;
    std::vector<glm::vec3> face_normals;
    std::vector<glm::vec3> face_points;
    unsigned rim_indices = 0;
  };
  void release();

  bool ready_ = false;
  unsigned plain_program_ = 0;
  unsigned wire_program_ = 0;
  unsigned anchor_program_ = 0;
  unsigned rim_program_ = 0;
  unsigned point_program_ = 0;
  unsigned point_array_ = 0;
  unsigned anchor_array_ = 0;
  unsigned anchor_buffer_ = 0;
  glm::dvec3 origin_{0.0};
  std::vector<Uploaded> meshes_;
  std::vector<LabelDraw> labels_;  // positions relative to origin_
  std::vector<glm::vec3> samples_;  // every k-th vertex, for the cue
};

#endif  // QVX_SERVER_DRAWING_GL_SHAPES_H_
