// draw_list.h: what each object of the scene looks like: the meaning the
// server gives to the fields that the client passes through, turned into
// the primitives the renderer draws (docs/server.md, "What the fields
// mean").
//
// For a polyline (kind 4), from its latest "write":
//   - option_a says how the points are drawn, as bits: 1 a line through
//     them, 2 a round marker at each, 4 an arrow at each. 0, or no known
//     bit, is a line.
//   - option_b says how value_1 ... value_4 are read: 1, value_1 is a
//     scalar, shown through the colour map (blue, light grey, red over the
//     object's own range) with a colour bar; 2, (value_2, value_3,
//     value_4) is a vector, drawn as an arrow from each point; anything
//     else, the values are not shown and the object has its colour.
//     Arrows need the vector reading; without it the arrow bit is ignored.
//   - scalar_c is a size in scene units: the line's width, the markers'
//     diameter, and the arrows' length per unit of vector length. Lines and
//     markers never draw thinner than kMinLinePixels / kMinMarkerPixels;
//     a scalar_c that is not a positive number gives those minima, and
//     arrows of one scene unit per unit of vector.
//   - colour is red, green, blue in percent: 0 ... 100, clamped.
// A point object (kind 7) is a round marker at each point in its colour.
// Other kinds have no points.
//
// Points that are not finite are left out: a polyline breaks there.
// Positions are given relative to `origin` (each coordinate's median over
// the drawn points) in single precision, so that a scene far from the
// world's origin keeps its detail, whatever a few far-away points do.
// Pictures and full frames draw every point: their budget,
// kDrawBudgetPoints, is the scene's own limit. Only the light frames drawn
// while a window's view moves thin a larger scene to kLightBudgetPoints:
// every k-th point of each object is drawn (its last point too), with k the
// smallest that fits; `thinning` is k.
//
// Lines are not copied into the list: an object's segments are read from
// the scene's points when they are drawn, by LineSegments, so that the list
// holds no second copy of the points (the list keeps the scene for that).
// Markers and arrows are made in the list.
//
// Threads: a plain function of the scene, which is only read; the list
// shares the scene, which no one changes once it is shared.

#ifndef QVX_SERVER_DRAWING_DRAW_LIST_H_
#define QVX_SERVER_DRAWING_DRAW_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "server/pictures/image.h"
#include "server/drawing/shape_draw.h"
#include "server/scene/scene.h"

inline constexpr Rgb kDefaultBackground{38, 41, 48};  // a dark slate grey
inline constexpr std::uint8_t kDrawLine = 1;
inline constexpr std::uint8_t kDrawMarkers = 2;
inline constexpr std::uint8_t kDrawArrows = 4;
inline constexpr std::uint8_t kValuesScalar = 1;
inline constexpr std::uint8_t kValuesVector = 2;
inline constexpr float kMinLinePixels = 3.0f;
inline constexpr float kMinMarkerPixels = 12.0f;
// Markers sized in pixels (ShapeSettings::marker_pixels) are drawn at least
// this wide: a disc of it covers the centre of the pixel it lies on,
// wherever it lies (the farthest a point can be from the nearest pixel
// centre is sqrt(1/2)).
inline constexpr float kLeastMarkerPixels = 1.42f;
inline constexpr std::size_t kDrawBudgetPoints = Scene::kMaxPoints;
// Light frames (while the view moves) draw at most this many points: on a
// software rasteriser with two CPUs such a frame takes well under 100 ms
// (docs/performance.md, "Frames").
inline constexpr std::size_t kLightBudgetPoints = std::size_t{1} << 17;

// The colour map's ends and middle.
inline constexpr Rgb kColourMapLow{59, 76, 192};
inline constexpr Rgb kColourMapMiddle{221, 221, 221};
inline constexpr Rgb kColourMapHigh{180, 4, 38};

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Segment {
  glm::vec3 a;
  glm::vec3 b;
  Rgba8 colour_a;
  Rgba8 colour_b;
};

struct Marker {
  glm::vec3 centre;
  Rgba8 colour;
};
static_assert(sizeof(Rgba8) == 4);

struct Arrow {
  glm::vec3 base;
  glm::vec3 vector;  // in scene units: from the base to the tip
  Rgba8 colour;
};

// A colour bar for an object whose scalar is shown through the colour map,
// or for a named scale that several owned objects share (one bar, at the
// place of its first object). `id` is the (first) object's.
struct ColourBar {
  ObjectKey id = 0;
  float low = 0.0f;
  float high = 0.0f;
  ColourMapId map = ColourMapId::kCoolwarm;
  std::vector<std::string> title;  // one line each, over the bar
};

struct ObjectDraw {
  ObjectKey id = 0;
  std::size_t index = 0;  // among all the scene's objects, in id order
  // Line width and marker diameter in scene units; 0 draws the minima.
  float size = 0.0f;
  // Markers' diameter in pixels, whatever their depth; 0: by `size`.
  float marker_pixels = 0.0f;
  // The object whose drawn points its line joins (in the list's scene);
  // null when it has no line. Its segments: LineSegments.
  const SceneObject* line = nullptr;
  std::size_t drawn = 0;     // its points drawn, after thinning
  std::size_t segments = 0;  // how many segments LineSegments gives
  // How its points are coloured: `own`, or through the colour map over
  // `range` where value_1 is finite, or by each point's own colour
  // (value_2 ... value_4, 0 to 1) where those are finite.
  Rgb own;
  std::optional<ColourBar> range;
  bool point_colours = false;
  std::vector<Marker> markers;
  std::vector<Arrow> arrows;
};

struct DrawList {
  // What the lines are read from (ObjectDraw::line points into it).
  std::shared_ptr<const Scene> scene;
  Rgb background = kDefaultBackground;
  glm::dvec3 origin{0.0};  // what the positions are relative to
  // The bounds of what is drawn, in world coordinates; empty when
  // bounds_low > bounds_high.
  glm::dvec3 bounds_low{1.0};
  glm::dvec3 bounds_high{-1.0};
  std::size_t thinning = 1;
  std::size_t points = 0;           // drawn, after thinning
  std::vector<ObjectDraw> objects;  // in id order
  std::vector<ColourBar> bars;      // in id order of their (first) objects
  // The server's own kinds (shape_draw.h), in id order. A mesh's vertices
  // are neither thinned nor counted in `points`.
  std::vector<MeshDraw> meshes;
  std::vector<LabelDraw> labels;

  bool empty_bounds() const { return bounds_low.x > bounds_high.x; }
};

// The colour of the map at t (0 low, 1 high; clamped, NaN the middle).
// Coolwarm is the seed's records' map: blue, light grey, red, linear in
// each half. Viridis and magma go through their ten published stops,
// greys from black to white, hsv round the hue circle (cyclic).
Rgb colour_map(float t, ColourMapId map = ColourMapId::kCoolwarm);
// The object's colour ints, as percent, each clamped to 0 ... 100.
Rgb object_colour(const ObjectSettings& settings);
// An object's colour where nothing else colours it: the seed's percent, or
// an owned object's 0-1 values.
Rgb object_colour(const SceneObject& object);
// The background: kDefaultBackground, or the first three bytes of the last
// setBackGround as red, green and blue.
Rgb background_colour(const Scene& scene);

// The k of "every k-th point" for `points` points within `budget`.
std::size_t thinning_for(std::size_t points, std::size_t budget);

// The list shares `scene`, which must not change while the list lives
// (a snapshot, Scene::snapshot()). The second form copies the scene
// (Scene's copy constructor) for the list to share.
DrawList make_draw_list(std::shared_ptr<const Scene> scene,
                        std::size_t budget = kDrawBudgetPoints);
DrawList make_draw_list(const Scene& scene,
                        std::size_t budget = kDrawBudgetPoints);

// The segments of one object's line, in order, read from its points as
// the list draws them: consecutive drawn points that are both finite make a
// segment, from the first to the second, relative to the list's origin in
// single precision and coloured at each end; a polyline of one drawn point
// is a dot (a segment of no length). The list must outlive the cursor.
class LineSegments {
 public:
  LineSegments(const DrawList& list, const ObjectDraw& object);
  // Up to `max` of the next segments into `out`; how many, 0 at the end.
  std::size_t next(Segment* out, std::size_t max);

 private:
  const PointSample& point(std::size_t n) const;
  glm::vec3 local(const PointSample& p) const;
  Rgba8 colour(const PointSample& p) const;

  const ObjectDraw& object_;
  glm::dvec3 origin_;
  std::size_t thinning_ = 1;
  std::size_t n_ = 0;  // the drawn point the next segment starts at
  bool dot_ = false;   // the dot is still to come
  // Point n_'s position and colour, when the last segment made them.
  bool made_ = false;
  glm::vec3 made_at_{0.0f};
  Rgba8 made_colour_{};
};

#endif  // QVX_SERVER_DRAWING_DRAW_LIST_H_
