// gl_shapes.cpp: the mesh and label programs, the meshes' buffers and
// their draw calls.
//
// Sections:
//   1. Shaders (each after the frame's prelude, gl_renderer.cpp)
//   2. GlShapes: set-up and upload
//   3. GlShapes: meshes and labels in a frame

#include "server/drawing/gl_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "server/drawing/gl_api.h"
#include "server/drawing/gl_renderer.h"

namespace {

// ---------------------------------------------------------------------------
// 1. Shaders. Eye space looks down -z; u_offset moves the mesh's positions
// (relative to the uploaded origin) to the frame's origin.

constexpr const char* kMeshVertex = R"(
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec4 a_colour;
uniform vec3 u_offset;
out vec3 g_normal;
out vec3 g_eye;
out vec4 g_colour;
void main() {
  vec4 e = u_view * vec4(a_position + u_offset, 1.0);
  gl_Position = u_projection * e;
  g_normal = mat3(u_view) * a_normal;
  g_eye = e.xyz;
  g_colour = a_colour;
}
)";

// The wireframe's geometry shader: each corner's distance in pixels to the
// opposite edge, so that the fragment knows how far it lies from each edge
// (interpolated without perspective, as distances on the screen are). A
// triangle with a corner behind the eye gets no edges rather than wrong
// ones.
constexpr const char* kMeshGeometry = R"(
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec3 g_normal[];
in vec3 g_eye[];
in vec4 g_colour[];
out vec3 v_normal;
out vec3 v_eye;
out vec4 v_colour;
noperspective out vec3 v_edges;
void main() {
  vec2 p[3];
  bool behind = false;
  for (int i = 0; i < 3; ++i) {
    vec4 c = gl_in[i].gl_Position;
    behind = behind || c.w <= 0.0;
    p[i] = c.xy / max(c.w, 1e-6) * 0.5 * u_viewport;
  }
  vec2 e0 = p[2] - p[1];
  vec2 e1 = p[2] - p[0];
  vec2 e2 = p[1] - p[0];
  float twice_area = abs(e1.x * e2.y - e1.y * e2.x);
  vec3 h = vec3(twice_area / max(length(e0), 1e-6),
                twice_area / max(length(e1), 1e-6),
                twice_area / max(length(e2), 1e-6));
  if (behind) h = vec3(1e6);
  for (int i = 0; i < 3; ++i) {
    gl_Position = gl_in[i].gl_Position;
    v_normal = g_normal[i];
    v_eye = g_eye[i];
    v_colour = g_colour[i];
    v_edges = vec3(i == 0 ? h.x : 0.0, i == 1 ? h.y : 0.0, i == 2 ? h.z : 0.0);
    EmitVertex();
  }
  EndPrimitive();
}
)";

// Without a wireframe the geometry stage is skipped: the vertex outputs
// are read as they are.
constexpr const char* kMeshPlainFragment = R"(
in vec3 g_normal;
in vec3 g_eye;
in vec4 g_colour;
uniform vec4 u_id_colour;
out vec4 f_colour;
void main() {
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  vec3 n = normalize(g_normal);
  float lambert = abs(dot(n, normalize(-g_eye)));
  f_colour = vec4(depth_cued(g_colour.rgb * (0.3 + 0.7 * lambert), -g_eye.z), 1.0);
}
)";

constexpr const char* kMeshWireFragment = R"(
in vec3 v_normal;
in vec3 v_eye;
in vec4 v_colour;
noperspective in vec3 v_edges;
uniform vec4 u_id_colour;
uniform float u_wire_half;
out vec4 f_colour;
void main() {
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  vec3 n = normalize(v_normal);
  float lambert = abs(dot(n, normalize(-v_eye)));
  vec3 surface = v_colour.rgb * (0.3 + 0.7 * lambert);
  // The share of this pixel that a line u_wire_half to each side of the
  // nearest edge covers: the edge's distance against the pixel's width.
  float d = min(v_edges.x, min(v_edges.y, v_edges.z));
  float coverage = clamp(u_wire_half + 0.5 - d, 0.0, 1.0);
  vec3 edge = v_colour.rgb * 0.25;
  f_colour = vec4(depth_cued(mix(surface, edge, coverage), -v_eye.z), 1.0);
}
)";

// A mesh's outline, smoothed by coverage: each silhouette edge (between a
// triangle that faces the eye and one that does not, or on the mesh's
// border) as a band kRimPixels wide along it, in the surface's lit colour
// there, blended by the share of each pixel the band covers, so the hard
// edge of the triangles' own pixels fades into what lies behind. The
// geometry shader makes the band's quad and each corner's distance in
// pixels from the edge.
constexpr const char* kRimGeometry = R"(
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
in vec3 g_normal[];
in vec3 g_eye[];
in vec4 g_colour[];
uniform float u_rim_half;
out vec3 v_normal;
out vec3 v_eye;
out vec4 v_colour;
noperspective out float v_across;
void main() {
  vec4 a = gl_in[0].gl_Position;
  vec4 b = gl_in[1].gl_Position;
  if (a.w <= 0.0 || b.w <= 0.0) return;
  vec2 sa = a.xy / a.w * 0.5 * u_viewport;
  vec2 sb = b.xy / b.w * 0.5 * u_viewport;
  vec2 d = sb - sa;
  float len = length(d);
  if (len < 1e-6) return;
  vec2 side = vec2(-d.y, d.x) / len * (u_rim_half + 1.0);
  for (int i = 0; i < 4; ++i) {
    int end = i / 2;
    float s = (i % 2 == 0) ? -1.0 : 1.0;
    vec4 p = end == 0 ? a : b;
    vec2 offset = s * side / (0.5 * u_viewport) * p.w;
    gl_Position = vec4(p.xy + offset, p.z, p.w);
    v_normal = g_normal[end];
    v_eye = g_eye[end];
    v_colour = g_colour[end];
    v_across = s * (u_rim_half + 1.0);
    EmitVertex();
  }
  EndPrimitive();
}
)";

constexpr const char* kRimFragment = R"(
in vec3 v_normal;
in vec3 v_eye;
in vec4 v_colour;
noperspective in float v_across;
uniform float u_rim_half;
out vec4 f_colour;
void main() {
  float coverage = clamp(u_rim_half + 0.5 - abs(v_across), 0.0, 1.0);
  if (coverage <= 0.0) discard;
  vec3 n = normalize(v_normal);
  float lambert = abs(dot(n, normalize(-v_eye)));
  f_colour = vec4(depth_cued(v_colour.rgb * (0.3 + 0.7 * lambert), -v_eye.z), coverage);
}
)";

// A label's point, for the occlusion query: one pixel, a little nearer
// than the point itself, so that a surface the point lies on does not hide
// it.
constexpr const char* kAnchorVertex = R"(
layout(location = 0) in vec3 a_position;
void main() {
  vec4 e = u_view * vec4(a_position, 1.0);
  e.xyz *= 0.999;
  gl_Position = u_projection * e;
}
)";

constexpr const char* kAnchorFragment = R"(
out vec4 f_colour;
void main() { f_colour = vec4(1.0); }
)";

// Markers sized in pixels, as points: one vertex a marker, no instancing
// (a software rasteriser runs its vertex work once per instance, which a
// cloud of 10^6 markers two pixels across spends most of its time on). The
// sprite reaches kEdgeMargin past the disc; the marker program's fragment
// shader (gl_renderer.cpp) reads the same outputs and gives the same
// shading and smooth rim.
constexpr const char* kPointVertex = R"(
layout(location = 1) in vec3 a_centre;
layout(location = 2) in vec4 a_colour;
uniform float u_pixels;
out vec4 v_colour;
out float v_depth;
flat out vec2 v_centre;  // pixels
flat out float v_radius;
void main() {
  vec4 e = u_view * vec4(a_centre, 1.0);
  if (-e.z < u_near) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  vec4 c = u_projection * e;
  gl_Position = c;
  v_radius = 0.5 * u_pixels;
  gl_PointSize = 2.0 * (v_radius + kEdgeMargin);
  v_colour = a_colour;
  v_depth = -e.z;
  v_centre = (c.xy / c.w * 0.5 + 0.5) * u_viewport;
}
)";

}  // namespace

// ---------------------------------------------------------------------------
// 2. Set-up and upload

GlShapes::~GlShapes() {
  if (!ready_) return;
  release();
  glDeleteProgram(plain_program_);
  glDeleteProgram(wire_program_);
  glDeleteProgram(anchor_program_);
  glDeleteProgram(rim_program_);
  glDeleteProgram(point_program_);
  glDeleteVertexArrays(1, &point_array_);
  glDeleteVertexArrays(1, &anchor_array_);
  glDeleteBuffers(1, &anchor_buffer_);
}

bool GlShapes::init(std::string* error) {
  plain_program_ = link_frame_program(kMeshVertex, nullptr, kMeshPlainFragment, error);
  if (plain_program_ == 0) return false;
  wire_program_ = link_frame_program(kMeshVertex, kMeshGeometry, kMeshWireFragment, error);
  if (wire_program_ == 0) {
    glDeleteProgram(plain_program_);
    return false;
  }
  rim_program_ = link_frame_program(kMeshVertex, kRimGeometry, kRimFragment, error);
  if (rim_program_ == 0) {
    glDeleteProgram(plain_program_);
    glDeleteProgram(wire_program_);
    return false;
  }
  anchor_program_ = link_frame_program(kAnchorVertex, nullptr, kAnchorFragment, error);
  if (anchor_program_ == 0) {
    glDeleteProgram(plain_program_);
    glDeleteProgram(wire_program_);
    return false;
  }
  point_program_ = link_marker_program(kPointVertex, error);
  if (point_program_ == 0) {
    glDeleteProgram(plain_program_);
    glDeleteProgram(wire_program_);
    glDeleteProgram(anchor_program_);
    return false;
  }
  glGenVertexArrays(1, &point_array_);
  glGenVertexArrays(1, &anchor_array_);
  glGenBuffers(1, &anchor_buffer_);
  ready_ = true;
  return true;
}

void GlShapes::release() {
  for (const Uploaded& m : meshes_) {
    glDeleteVertexArrays(1, &m.vertex_array);
    const unsigned buffers[3] = {m.vertices, m.indices, m.rim_indices};
    glDeleteBuffers(3, buffers);
  }
  meshes_.clear();
}

void GlShapes::upload(const DrawList& list) {
  release();
  origin_ = list.origin;
  labels_ = list.labels;
  samples_.clear();
  std::vector<MeshVertex> vertices;
  std::vector<std::uint32_t> indices;
  for (const MeshDraw& mesh : list.meshes) {
    mesh_buffers(mesh, list.origin, &vertices, &indices);
    if (indices.empty()) continue;
    Uploaded m;
    m.triangles = indices.size() / 3;
    m.index = mesh.index;
    m.wireframe = mesh.wireframe;
    glGenVertexArrays(1, &m.vertex_array);
    glGenBuffers(1, &m.vertices);
    glGenBuffers(1, &m.indices);
    glBindVertexArray(m.vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, m.vertices);
    glBufferData(GL_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(vertices.size() * sizeof(MeshVertex)),
                 vertices.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(MeshVertex),
                          reinterpret_cast<const void*>(offsetof(MeshVertex, position)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(MeshVertex),
                          reinterpret_cast<const void*>(offsetof(MeshVertex, normal)));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(MeshVertex),
                          reinterpret_cast<const void*>(offsetof(MeshVertex, rgba)));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indices);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(indices.size() * sizeof(std::uint32_t)),
                 indices.data(), GL_STATIC_DRAW);
    glGenBuffers(1, &m.rim_indices);
    glBindVertexArray(0);
    mesh_edges(vertices, indices, &m.edges, &m.face_normals, &m.face_points);
    meshes_.push_back(m);
    // A sample of the positions the triangles use, for the depth cue.
    const std::size_t k = std::max<std::size_t>(1, indices.size() / 4096);
    for (std::size_t i = 0; i < indices.size(); i += k) {
      samples_.push_back(vertices[indices[i]].position);
    }
  }
}

void GlShapes::depth_samples(std::size_t most, std::vector<glm::vec3>* out) const {
  const std::size_t k = std::max<std::size_t>(1, (samples_.size() + most - 1) / std::max<std::size_t>(most, 1));
  for (std::size_t i = 0; i < samples_.size(); i += k) out->push_back(samples_[i]);
}

// ---------------------------------------------------------------------------
// 3. A frame

void GlShapes::draw_meshes(const glm::dvec3& frame_origin, bool ids) const {
  if (meshes_.empty()) return;
  const glm::vec3 offset(origin_ - frame_origin);
  // As lines do (gl_renderer.cpp, "Lines"): the chunk before the last is
  // waited for before the next is issued, so the driver holds at most two
  // chunks' binned triangles.
  GLsync fences[2] = {nullptr, nullptr};
  std::size_t chunks = 0;
  for (const Uploaded& m : meshes_) {
    const unsigned program = m.wireframe ? wire_program_ : plain_program_;
    glUseProgram(program);
    glUniform3f(glGetUniformLocation(program, "u_offset"), offset.x, offset.y, offset.z);
    if (m.wireframe) {
      glUniform1f(glGetUniformLocation(program, "u_wire_half"), kWireframePixels / 2.0f);
    }
    if (ids) {
      const Rgb id = id_colour(m.index);
      glUniform4f(glGetUniformLocation(program, "u_id_colour"), id.r / 255.0f,
                  id.g / 255.0f, id.b / 255.0f, 1.0f);
    }
    glBindVertexArray(m.vertex_array);
    for (std::size_t first = 0; first < m.triangles; first += kMeshChunk) {
      GLsync& fence = fences[chunks++ % 2];
      if (fence != nullptr) {
        glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT,
                         std::numeric_limits<GLuint64>::max());
        glDeleteSync(fence);
      }
      const std::size_t n = std::min(kMeshChunk, m.triangles - first);
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(n * 3), GL_UNSIGNED_INT,
                     reinterpret_cast<const void*>(first * 3 * sizeof(std::uint32_t)));
      fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
      glFlush();
    }
  }
  for (GLsync fence : fences) {
    if (fence != nullptr) glDeleteSync(fence);
  }
  glBindVertexArray(0);
}

void GlShapes::draw_rims(const glm::dvec3& eye, const glm::dvec3& frame_origin) const {
  if (meshes_.empty()) return;
  const glm::vec3 offset(origin_ - frame_origin);
  // The eye relative to the uploaded origin, as the meshes' positions are.
  const glm::vec3 local_eye(eye - origin_);
  glUseProgram(rim_program_);
  glUniform3f(glGetUniformLocation(rim_program_, "u_offset"), offset.x, offset.y, offset.z);
  glUniform1f(glGetUniformLocation(rim_program_, "u_rim_half"), kRimPixels / 2.0f);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDepthMask(GL_FALSE);
  std::vector<std::uint32_t> rim;
  for (const Uploaded& m : meshes_) {
    rim.clear();
    std::vector<bool> facing(m.face_normals.size());
    for (std::size_t f = 0; f < facing.size(); ++f) {
      facing[f] = glm::dot(m.face_normals[f], local_eye - m.face_points[f]) > 0.0f;
    }
    for (const MeshEdge& e : m.edges) {
      const bool border = e.second_face == kNoFace;
      if (border || facing[e.first_face] != facing[e.second_face]) {
        rim.insert(rim.end(), {e.a, e.b});
      }
    }
    if (rim.empty()) continue;
    glBindVertexArray(m.vertex_array);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.rim_indices);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(rim.size() * sizeof(std::uint32_t)), rim.data(),
                 GL_STREAM_DRAW);
    glDrawElements(GL_LINES, static_cast<GLsizei>(rim.size()), GL_UNSIGNED_INT, nullptr);
    // The triangles' own indices stay the vertex array's.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indices);
  }
  glBindVertexArray(0);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
}

void GlShapes::draw_pixel_markers(unsigned buffer, std::size_t first, std::size_t count,
                                  float pixels, bool ids, std::size_t index, int pass) const {
  glUseProgram(point_program_);
  glUniform1i(glGetUniformLocation(point_program_, "u_pass"), pass);
  glBindVertexArray(point_array_);
  glEnable(GL_PROGRAM_POINT_SIZE);
  glUniform1f(glGetUniformLocation(point_program_, "u_pixels"), pixels);
  if (ids) {
    const Rgb id = id_colour(index);
    glUniform4f(glGetUniformLocation(point_program_, "u_id_colour"), id.r / 255.0f,
                id.g / 255.0f, id.b / 255.0f, 1.0f);
  }
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Marker),
                        reinterpret_cast<const void*>(offsetof(Marker, centre)));
  glVertexAttribDivisor(1, 0);
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Marker),
                        reinterpret_cast<const void*>(offsetof(Marker, colour)));
  glVertexAttribDivisor(2, 0);
  glDrawArrays(GL_POINTS, static_cast<GLint>(first), static_cast<GLsizei>(count));
  glDisable(GL_PROGRAM_POINT_SIZE);
}

void GlShapes::draw_labels(const View& view, int width, int height,
                           const glm::dvec3& frame_origin, GlText* text) const {
  if (labels_.empty()) return;
  // Which points show: one query each, all issued before any is read, so
  // that the drawing thread waits once.
  std::vector<glm::vec3> points;
  points.reserve(labels_.size());
  const glm::vec3 offset(origin_ - frame_origin);
  for (const LabelDraw& l : labels_) points.push_back(l.position + offset);
  std::vector<GLuint> queries(labels_.size());
  glGenQueries(static_cast<GLsizei>(queries.size()), queries.data());
  glUseProgram(anchor_program_);
  glBindVertexArray(anchor_array_);
  glBindBuffer(GL_ARRAY_BUFFER, anchor_buffer_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(glm::vec3)),
               points.data(), GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(glm::vec3), nullptr);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glDepthMask(GL_FALSE);
  glPointSize(1.0f);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    glBeginQuery(GL_ANY_SAMPLES_PASSED, queries[i]);
    glDrawArrays(GL_POINTS, static_cast<GLint>(i), 1);
    glEndQuery(GL_ANY_SAMPLES_PASSED);
  }
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glBindVertexArray(0);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    GLuint shows = 0;
    glGetQueryObjectuiv(queries[i], GL_QUERY_RESULT, &shows);
    if (shows == 0) continue;
    const LabelDraw& l = labels_[i];
    const std::optional<glm::dvec2> at =
        project_to_pixel(view, origin_ + glm::dvec3(l.position), width, height);
    if (!at) continue;
    // A dot on the point, the text beside it, its middle at the point's
    // height.
    const float x = static_cast<float>(std::floor(at->x));
    const float y = static_cast<float>(std::floor(at->y));
    const float dot = std::max(1.0f, std::round(static_cast<float>(l.pixels) / 6.0f));
    const TextColour colour{l.colour};
    text->rectangle(x - dot, y - dot, x + dot + 1.0f, y + dot + 1.0f, colour);
    const FontAtlas& font = text->font(l.pixels);
    text->text(l.text, x + 2.0f * dot + 2.0f,
               y - static_cast<float>(font.line_height()) / 2.0f, l.pixels, colour);
  }
  glDeleteQueries(static_cast<GLsizei>(queries.size()), queries.data());
  glDisable(GL_DEPTH_TEST);
  text->draw(width, height);
  glEnable(GL_DEPTH_TEST);
}
