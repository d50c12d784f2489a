// shape_draw.h: what the server's own kinds look like (shape_records.h):
// meshes (kind 9) and labels (kind 10), as entries of the draw list
// (draw_list.h) that the renderer turns into pixels (gl_shapes.h).
//
// A mesh is drawn from the scene's points and faces, not copied into the
// list: its entry names the object, its colouring and whether its edges
// show. A triangle with a vertex that is not finite is left out. Normals
// are computed when the mesh is uploaded (mesh_normals()): each vertex's
// is the sum of the normals of the faces around it, weighted by their
// areas, so a smooth surface shades smoothly and a sharp fold stays
// visible. Both sides are lit (the one that faces the eye).
//
// Colour, per vertex: value_2 ... value_4 as red, green, blue from 0 to 1
// (kMeshColours); else value_1 through the colour map over the mesh's
// range (kMeshScalars: the range sent with kMeshRange, or the mesh's own),
// with a colour bar; else, and where a value is not a number, the mesh's
// colour. An owned mesh (owned_records.h) brings its colour map, and on a
// named scale the draw list gives it the scale's range.
//
// A label is a text at a 3-D point: its entry holds the point relative to
// the list's origin, its colour, its height in pixels and its text.
//
// Threads: plain functions of the scene, which is only read.

#ifndef QVX_SERVER_DRAWING_SHAPE_DRAW_H_
#define QVX_SERVER_DRAWING_SHAPE_DRAW_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "server/pictures/image.h"
#include "server/scene/scene.h"

// A label's text height when the record gives none, and the range of sizes
// drawn (the font's).
inline constexpr float kDefaultLabelPixels = 17.0f;

struct Rgba8;
struct ColourBar;

struct MeshDraw {
  ObjectKey id = 0;
  std::size_t index = 0;  // among all the scene's objects, in id order
  const SceneObject* mesh = nullptr;  // in the list's scene
  Rgb own;
  bool wireframe = false;
  bool colours = false;           // value_2 ... value_4 as the colour
  bool scalars = false;           // value_1 through the map over low, high
  float low = 0.0f, high = 0.0f;
  ColourMapId map = ColourMapId::kCoolwarm;  // an owned mesh's choice
};

struct LabelDraw {
  ObjectKey id = 0;
  std::size_t index = 0;
  glm::vec3 position{0.0f};  // relative to the list's origin
  Rgb colour;
  int pixels = 17;
  std::string text;
};

// One vertex as the mesh program reads it: 28 bytes.
struct MeshVertex {
  glm::vec3 position;  // relative to the origin given
  glm::vec3 normal;
  std::uint8_t rgba[4];
};

// The mesh's entry, its colour bar (when its scalars are shown and any is
// finite) and the positions it adds to the bounds.
MeshDraw mesh_draw(const SceneObject& object, std::size_t index,
                   std::optional<std::pair<float, float>>* bar_range);
// The label's entry; the position is still in world coordinates.
LabelDraw label_draw(const SceneObject& object, std::size_t index);
// Whether the label's position is finite (a label elsewhere is not drawn).
bool label_drawn(const SceneObject& object);

// The mesh's vertices relative to `origin`, in single precision, with their
// normals and colours, and the indices of its triangles whose vertices are
// all finite, three a triangle.
void mesh_buffers(const MeshDraw& mesh, const glm::dvec3& origin,
                  std::vector<MeshVertex>* vertices,
                  std::vector<std::uint32_t>* indices);

// An edge of a mesh and the one or two faces it bounds.
inline constexpr std::uint32_t kNoFace = 0xFFFFFFFFu;
struct MeshEdge {
  std::uint32_t a = 0, b = 0;  // vertices, a < b
  std::uint32_t first_face = 0;
  std::uint32_t second_face = kNoFace;  // kNoFace: on the mesh's border
};

// The mesh's edges (from its triangles' indices, three a triangle), each
// with the faces on its sides, and each face's normal and first vertex.
// An edge of more than two faces is listed once per pair in order of the
// faces, so every one of them takes part in the outline.
void mesh_edges(const std::vector<MeshVertex>& vertices,
                const std::vector<std::uint32_t>& indices, std::vector<MeshEdge>* edges,
                std::vector<glm::vec3>* face_normals, std::vector<glm::vec3>* face_points);

// Each vertex's normal: the area-weighted sum of its faces' normals,
// normalised; (0, 0, 1) for a vertex of no face of any area.
std::vector<glm::vec3> mesh_normals(const std::vector<glm::vec3>& positions,
                                    const std::vector<std::uint32_t>& indices);

#endif  // QVX_SERVER_DRAWING_SHAPE_DRAW_H_
