// gl_renderer.cpp: the shaders, the buffers and the draw calls.
//
// Sections:
//   1. Shaders
//   2. Program and buffer helpers
//   3. The unit arrow
//   4. GlRenderer

#include "server/drawing/gl_renderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/drawing/gl_api.h"
#include "server/drawing/overlay_text.h"

namespace {

// ---------------------------------------------------------------------------
// 1. Shaders. Eye space looks down -z. Every program shares the uniforms
// u_view (world, relative to the draw list's origin, to eye), u_projection,
// u_viewport (pixels), u_focal (pixels per unit at depth 1), u_ids and
// u_id_colour (the ids mode: flat, unlit).

constexpr const char* kLineVertex = R"(#version 330 core
layout(location = 0) in vec2 a_corner;  // x: 0 at a, 1 at b; y: side, -1 or 1
layout(location = 1) in vec3 a_a;
layout(location = 2) in vec3 a_b;
layout(location = 3) in vec4 a_colour_a;
layout(location = 4) in vec4 a_colour_b;
uniform mat4 u_view;
uniform mat4 u_projection;
uniform vec2 u_viewport;
uniform float u_focal;
uniform float u_near;
uniform float u_width;
uniform float u_min_pixels;
out vec4 v_colour;
flat out vec2 v_a;
flat out vec2 v_b;
flat out float v_radius;
void main() {
  vec4 ea = u_view * vec4(a_a, 1.0);
  vec4 eb = u_view * vec4(a_b, 1.0);
  // The part in front of the near plane, a little inside it so that the
  // clipped end is not clipped again.
  float near = u_near * 1.0001;
  float da = -ea.z;
  float db = -eb.z;
  if (da < near && db < near) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside: nothing drawn
    return;
  }
  if (da < near) ea = mix(ea, eb, (near - da) / (db - da));
  if (db < near) eb = mix(eb, ea, (near - db) / (da - db));
  vec4 ca = u_projection * ea;
  vec4 cb = u_projection * eb;
  vec3 na = ca.xyz / ca.w;
  vec3 nb = cb.xyz / cb.w;
  vec2 sa = (na.xy * 0.5 + 0.5) * u_viewport;
  vec2 sb = (nb.xy * 0.5 + 0.5) * u_viewport;
  float ra = max(u_min_pixels, u_width * u_focal / -ea.z);
  float rb = max(u_min_pixels, u_width * u_focal / -eb.z);
  float radius = 0.5 * max(ra, rb);
  vec2 d = sb - sa;
  float len = length(d);
  vec2 along = len > 1e-6 ? d / len : vec2(1.0, 0.0);
  vec2 side = vec2(-along.y, along.x);
  vec2 p = mix(sa, sb, a_corner.x) + (a_corner.x * 2.0 - 1.0) * along * radius +
           a_corner.y * side * radius;
  float z = mix(na.z, nb.z, a_corner.x);
  gl_Position = vec4(p / u_viewport * 2.0 - 1.0, z, 1.0);
  v_colour = mix(a_colour_a, a_colour_b, a_corner.x);
  v_a = sa;
  v_b = sb;
  v_radius = radius;
}
)";

constexpr const char* kLineFragment = R"(#version 330 core
in vec4 v_colour;
flat in vec2 v_a;
flat in vec2 v_b;
flat in float v_radius;
uniform int u_ids;
uniform vec4 u_id_colour;
out vec4 f_colour;
void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 d = v_b - v_a;
  float t = dot(d, d) > 0.0 ? clamp(dot(p - v_a, d) / dot(d, d), 0.0, 1.0) : 0.0;
  float r = length(p - (v_a + t * d)) / v_radius;
  if (r > 1.0) discard;
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  // Shaded as a tube seen from the side: full colour along its middle.
  float shade = 0.6 + 0.4 * sqrt(max(0.0, 1.0 - r * r));
  f_colour = vec4(v_colour.rgb * shade, 1.0);
}
)";

constexpr const char* kMarkerVertex = R"(#version 330 core
layout(location = 0) in vec2 a_corner;  // -1 ... 1 both ways
layout(location = 1) in vec3 a_centre;
layout(location = 2) in vec4 a_colour;
uniform mat4 u_view;
uniform mat4 u_projection;
uniform vec2 u_viewport;
uniform float u_focal;
uniform float u_near;
uniform float u_width;
uniform float u_min_pixels;
out vec4 v_colour;
out vec2 v_corner;
void main() {
  vec4 e = u_view * vec4(a_centre, 1.0);
  if (-e.z < u_near) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  vec4 c = u_projection * e;
  float radius = 0.5 * max(u_min_pixels, u_width * u_focal / -e.z);
  // Half a pixel more, for the edge's smoothing.
  vec2 offset = a_corner * (radius + 0.5) / u_viewport * 2.0;
  gl_Position = vec4(c.xy + offset * c.w, c.z, c.w);
  v_colour = a_colour;
  v_corner = a_corner * (radius + 0.5) / radius;
}
)";

constexpr const char* kMarkerFragment = R"(#version 330 core
in vec4 v_colour;
in vec2 v_corner;
uniform int u_ids;
uniform vec4 u_id_colour;
out vec4 f_colour;
void main() {
  float r = length(v_corner);
  if (r > 1.0) discard;
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  // A sphere lit from the eye: full colour in the middle.
  float nz = sqrt(max(0.0, 1.0 - r * r));
  f_colour = vec4(v_colour.rgb * (0.35 + 0.65 * nz), 1.0);
}
)";

constexpr const char* kArrowVertex = R"(#version 330 core
layout(location = 0) in vec3 a_position;  // the unit arrow, along +z
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec3 a_base;
layout(location = 3) in vec3 a_vector;
layout(location = 4) in vec4 a_colour;
uniform mat4 u_view;
uniform mat4 u_projection;
out vec4 v_colour;
out vec3 v_normal;
out vec3 v_eye;
void main() {
  float len = length(a_vector);
  vec3 w = a_vector / len;
  vec3 helper = abs(w.z) < 0.9 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 u = normalize(cross(helper, w));
  vec3 v = cross(w, u);
  mat3 basis = mat3(u, v, w);
  vec3 world = a_base + basis * a_position * len;
  vec4 e = u_view * vec4(world, 1.0);
  gl_Position = u_projection * e;
  v_normal = mat3(u_view) * (basis * a_normal);
  v_eye = e.xyz;
  v_colour = a_colour;
}
)";

constexpr const char* kArrowFragment = R"(#version 330 core
in vec4 v_colour;
in vec3 v_normal;
in vec3 v_eye;
uniform int u_ids;
uniform vec4 u_id_colour;
out vec4 f_colour;
void main() {
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  vec3 n = normalize(v_normal);
  vec3 to_eye = normalize(-v_eye);
  float lambert = abs(dot(n, to_eye));
  f_colour = vec4(v_colour.rgb * (0.35 + 0.65 * lambert), 1.0);
}
)";

constexpr const char* kOverlayVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pixel;  // from the top-left corner
layout(location = 1) in vec3 a_colour;
uniform vec2 u_viewport;
out vec3 v_colour;
void main() {
  vec2 p = a_pixel / u_viewport * 2.0 - 1.0;
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  v_colour = a_colour;
}
)";

constexpr const char* kOverlayFragment = R"(#version 330 core
in vec3 v_colour;
out vec4 f_colour;
void main() { f_colour = vec4(v_colour, 1.0); }
)";

// ---------------------------------------------------------------------------
// 2. Program and buffer helpers

bool compile(GLenum type, const char* source, GLuint* shader,
             std::string* error) {
  *shader = glCreateShader(type);
  glShaderSource(*shader, 1, &source, nullptr);
  glCompileShader(*shader);
  GLint ok = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &ok);
  if (ok) return true;
  char log[2048] = {};
  glGetShaderInfoLog(*shader, sizeof log, nullptr, log);
  *error = std::string("a shader did not compile: ") + log;
  glDeleteShader(*shader);
  *shader = 0;
  return false;
}

GLuint link(const char* vertex, const char* fragment, std::string* error) {
  GLuint vs = 0;
  GLuint fs = 0;
  if (!compile(GL_VERTEX_SHADER, vertex, &vs, error)) return 0;
  if (!compile(GL_FRAGMENT_SHADER, fragment, &fs, error)) {
    glDeleteShader(vs);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) return program;
  char log[2048] = {};
  glGetProgramInfoLog(program, sizeof log, nullptr, log);
  *error = std::string("a shader program did not link: ") + log;
  glDeleteProgram(program);
  return 0;
}

void set_float_attribute(GLuint index, GLint size, GLsizei stride,
                         std::size_t offset, GLuint divisor) {
  glEnableVertexAttribArray(index);
  glVertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<const void*>(offset));
  glVertexAttribDivisor(index, divisor);
}

void set_colour_attribute(GLuint index, GLsizei stride, std::size_t offset) {
  glEnableVertexAttribArray(index);
  glVertexAttribPointer(index, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                        reinterpret_cast<const void*>(offset));
  glVertexAttribDivisor(index, 1);
}

void set_matrix(GLuint program, const char* name, const glm::mat4& m) {
  glUniformMatrix4fv(glGetUniformLocation(program, name), 1, GL_FALSE, &m[0][0]);
}

// ---------------------------------------------------------------------------
// 3. The unit arrow: along +z from 0 to 1, a shaft and a cone, each side
// with its normal.

constexpr int kArrowSides = 16;
constexpr float kShaftRadius = 0.05f;
constexpr float kHeadRadius = 0.14f;
constexpr float kHeadLength = 0.32f;

std::vector<float> unit_arrow() {
  std::vector<float> v;  // x y z, nx ny nz
  auto put = [&v](glm::vec3 p, glm::vec3 n) {
    v.insert(v.end(), {p.x, p.y, p.z, n.x, n.y, n.z});
  };
  const float shaft_top = 1.0f - kHeadLength;
  // The cone's side normal leans forward by the slope of its side.
  const float slope = kHeadRadius / kHeadLength;
  for (int i = 0; i < kArrowSides; ++i) {
    const float a0 = 2.0f * std::numbers::pi_v<float> *
                     static_cast<float>(i) / kArrowSides;
    const float a1 = 2.0f * std::numbers::pi_v<float> *
                     static_cast<float>(i + 1) / kArrowSides;
    const glm::vec3 d0(std::cos(a0), std::sin(a0), 0.0f);
    const glm::vec3 d1(std::cos(a1), std::sin(a1), 0.0f);
    // Shaft side.
    const glm::vec3 s00 = d0 * kShaftRadius;
    const glm::vec3 s10 = d1 * kShaftRadius;
    const glm::vec3 top(0.0f, 0.0f, shaft_top);
    put(s00, d0);
    put(s10, d1);
    put(s10 + top, d1);
    put(s00, d0);
    put(s10 + top, d1);
    put(s00 + top, d0);
    // The head's underside, a ring from the shaft to the head's rim.
    const glm::vec3 down(0.0f, 0.0f, -1.0f);
    put(d0 * kShaftRadius + top, down);
    put(d1 * kHeadRadius + top, down);
    put(d0 * kHeadRadius + top, down);
    put(d0 * kShaftRadius + top, down);
    put(d1 * kShaftRadius + top, down);
    put(d1 * kHeadRadius + top, down);
    // The cone.
    const glm::vec3 n0 = glm::normalize(d0 + glm::vec3(0, 0, slope));
    const glm::vec3 n1 = glm::normalize(d1 + glm::vec3(0, 0, slope));
    put(d0 * kHeadRadius + top, n0);
    put(d1 * kHeadRadius + top, n1);
    put(glm::vec3(0.0f, 0.0f, 1.0f), glm::normalize(n0 + n1));
  }
  return v;
}

glm::vec4 colour_of(Rgb c) {
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
}

}  // namespace

// ---------------------------------------------------------------------------
// 4. GlRenderer

Rgb id_colour(std::size_t index) {
  const std::size_t n = index + 1;
  return {static_cast<std::uint8_t>(n & 0xFF),
          static_cast<std::uint8_t>((n >> 8) & 0xFF),
          static_cast<std::uint8_t>((n >> 16) & 0xFF)};
}

GlRenderer::~GlRenderer() {
  if (!ready_) return;
  for (GLuint program : programs_) glDeleteProgram(program);
  glDeleteVertexArrays(4, vertex_arrays_);
  const GLuint buffers[] = {corner_buffer_, arrow_mesh_,  segment_buffer_,
                            marker_buffer_, arrow_buffer_, overlay_buffer_};
  glDeleteBuffers(6, buffers);
}

bool GlRenderer::init(std::string* error) {
  const char* sources[4][2] = {{kLineVertex, kLineFragment},
                               {kMarkerVertex, kMarkerFragment},
                               {kArrowVertex, kArrowFragment},
                               {kOverlayVertex, kOverlayFragment}};
  for (int i = 0; i < 4; ++i) {
    programs_[i] = link(sources[i][0], sources[i][1], error);
    if (programs_[i] == 0) {
      for (int j = 0; j < i; ++j) glDeleteProgram(programs_[j]);
      return false;
    }
  }
  glGenVertexArrays(4, vertex_arrays_);
  GLuint buffers[6];
  glGenBuffers(6, buffers);
  corner_buffer_ = buffers[0];
  arrow_mesh_ = buffers[1];
  segment_buffer_ = buffers[2];
  marker_buffer_ = buffers[3];
  arrow_buffer_ = buffers[4];
  overlay_buffer_ = buffers[5];

  // Two triangles; lines read x as 0/1 along and y as the side, markers
  // read both as -1/1 (the line's corners made into the marker's).
  const float line_corners[] = {0, -1, 1, -1, 1, 1, 0, -1, 1, 1, 0, 1,
                                -1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
  glBindBuffer(GL_ARRAY_BUFFER, corner_buffer_);
  glBufferData(GL_ARRAY_BUFFER, sizeof line_corners, line_corners,
               GL_STATIC_DRAW);
  const std::vector<float> arrow = unit_arrow();
  arrow_mesh_vertices_ = static_cast<int>(arrow.size() / 6);
  glBindBuffer(GL_ARRAY_BUFFER, arrow_mesh_);
  glBufferData(GL_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(arrow.size() * sizeof(float)),
               arrow.data(), GL_STATIC_DRAW);
  if (!text_.init(error)) return false;
  ready_ = true;
  return true;
}

void GlRenderer::upload(const DrawList& list) {
  background_ = list.background;
  origin_ = list.origin;
  bars_ = list.bars;
  batches_.clear();
  std::vector<Segment> segments;
  std::vector<Marker> markers;
  std::vector<Arrow> arrows;
  for (const ObjectDraw& object : list.objects) {
    Batch batch;
    batch.id = object.id;
    batch.index = object.index;
    batch.size = object.size;
    batch.first_segment = segments.size();
    batch.segments = object.segments.size();
    segments.insert(segments.end(), object.segments.begin(),
                    object.segments.end());
    batch.first_marker = markers.size();
    batch.markers = object.markers.size();
    markers.insert(markers.end(), object.markers.begin(), object.markers.end());
    batch.first_arrow = arrows.size();
    batch.arrows = object.arrows.size();
    arrows.insert(arrows.end(), object.arrows.begin(), object.arrows.end());
    batches_.push_back(batch);
  }
  glBindBuffer(GL_ARRAY_BUFFER, segment_buffer_);
  glBufferData(GL_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(segments.size() * sizeof(Segment)),
               segments.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, marker_buffer_);
  glBufferData(GL_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(markers.size() * sizeof(Marker)),
               markers.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, arrow_buffer_);
  glBufferData(GL_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(arrows.size() * sizeof(Arrow)),
               arrows.data(), GL_STATIC_DRAW);
}

void GlRenderer::draw(const View& view, int width, int height,
                      DrawMode mode) const {
  const bool ids = mode == DrawMode::kIds;
  glViewport(0, 0, width, height);
  const glm::vec4 clear = ids ? glm::vec4(0.0f) : colour_of(background_);
  glClearColor(clear.r, clear.g, clear.b, 1.0f);
  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  // The view of positions relative to the origin: the translation is taken
  // in double precision, so that the matrix's float entries stay small.
  View local = view;
  local.eye -= origin_;
  local.target -= origin_;
  const glm::mat4 view_m(view_matrix(local));
  const glm::mat4 projection(projection_matrix(
      local, static_cast<double>(width) / static_cast<double>(height)));
  const float focal = static_cast<float>(focal_pixels(height));
  const float near_plane = static_cast<float>(view.near_distance);

  for (int p = 0; p < 3; ++p) {
    const GLuint program = programs_[p];
    glUseProgram(program);
    set_matrix(program, "u_view", view_m);
    set_matrix(program, "u_projection", projection);
    glUniform2f(glGetUniformLocation(program, "u_viewport"),
                static_cast<float>(width), static_cast<float>(height));
    glUniform1f(glGetUniformLocation(program, "u_focal"), focal);
    glUniform1f(glGetUniformLocation(program, "u_near"), near_plane);
    glUniform1i(glGetUniformLocation(program, "u_ids"), ids ? 1 : 0);
  }

  for (const Batch& batch : batches_) {
    const glm::vec4 id = colour_of(id_colour(batch.index));
    if (batch.segments > 0) {
      const GLuint program = programs_[0];
      glUseProgram(program);
      glUniform1f(glGetUniformLocation(program, "u_width"), batch.size);
      glUniform1f(glGetUniformLocation(program, "u_min_pixels"),
                  kMinLinePixels);
      glUniform4f(glGetUniformLocation(program, "u_id_colour"), id.r, id.g,
                  id.b, 1.0f);
      glBindVertexArray(vertex_arrays_[0]);
      glBindBuffer(GL_ARRAY_BUFFER, corner_buffer_);
      set_float_attribute(0, 2, 0, 0, 0);
      glBindBuffer(GL_ARRAY_BUFFER, segment_buffer_);
      const std::size_t base = batch.first_segment * sizeof(Segment);
      set_float_attribute(1, 3, sizeof(Segment), base + offsetof(Segment, a), 1);
      set_float_attribute(2, 3, sizeof(Segment), base + offsetof(Segment, b), 1);
      set_colour_attribute(3, sizeof(Segment), base + offsetof(Segment, colour_a));
      set_colour_attribute(4, sizeof(Segment), base + offsetof(Segment, colour_b));
      glDrawArraysInstanced(GL_TRIANGLES, 0, 6,
                            static_cast<GLsizei>(batch.segments));
    }
    if (batch.markers > 0) {
      const GLuint program = programs_[1];
      glUseProgram(program);
      glUniform1f(glGetUniformLocation(program, "u_width"), batch.size);
      glUniform1f(glGetUniformLocation(program, "u_min_pixels"),
                  kMinMarkerPixels);
      glUniform4f(glGetUniformLocation(program, "u_id_colour"), id.r, id.g,
                  id.b, 1.0f);
      glBindVertexArray(vertex_arrays_[1]);
      glBindBuffer(GL_ARRAY_BUFFER, corner_buffer_);
      // The second half of the corners: -1 ... 1 both ways.
      set_float_attribute(0, 2, 0, 12 * sizeof(float), 0);
      glBindBuffer(GL_ARRAY_BUFFER, marker_buffer_);
      const std::size_t base = batch.first_marker * sizeof(Marker);
      set_float_attribute(1, 3, sizeof(Marker), base + offsetof(Marker, centre), 1);
      set_colour_attribute(2, sizeof(Marker), base + offsetof(Marker, colour));
      glDrawArraysInstanced(GL_TRIANGLES, 0, 6,
                            static_cast<GLsizei>(batch.markers));
    }
    if (batch.arrows > 0) {
      const GLuint program = programs_[2];
      glUseProgram(program);
      glUniform4f(glGetUniformLocation(program, "u_id_colour"), id.r, id.g,
                  id.b, 1.0f);
      glBindVertexArray(vertex_arrays_[2]);
      glBindBuffer(GL_ARRAY_BUFFER, arrow_mesh_);
      set_float_attribute(0, 3, 6 * sizeof(float), 0, 0);
      set_float_attribute(1, 3, 6 * sizeof(float), 3 * sizeof(float), 0);
      glBindBuffer(GL_ARRAY_BUFFER, arrow_buffer_);
      const std::size_t base = batch.first_arrow * sizeof(Arrow);
      set_float_attribute(2, 3, sizeof(Arrow), base + offsetof(Arrow, base), 1);
      set_float_attribute(3, 3, sizeof(Arrow), base + offsetof(Arrow, vector), 1);
      set_colour_attribute(4, sizeof(Arrow), base + offsetof(Arrow, colour));
      glDrawArraysInstanced(GL_TRIANGLES, 0, arrow_mesh_vertices_,
                            static_cast<GLsizei>(batch.arrows));
    }
  }
  if (!ids) draw_overlay(width, height);
  glBindVertexArray(0);
  glUseProgram(0);
}

// The colour bars: side by side from the right edge, each a vertical
// gradient from the map's low end at the bottom to its high end at the top,
// in a thin light frame, titled with its object's id and what it shows.
void GlRenderer::draw_overlay(int width, int height) const {
  if (bars_.empty()) return;
  std::vector<float> v;  // x y r g b
  auto quad = [&v](float x0, float y0, float x1, float y1, Rgb bottom,
                   Rgb top) {
    const glm::vec4 b = colour_of(bottom);
    const glm::vec4 t = colour_of(top);
    const float corners[6][5] = {
        {x0, y1, b.r, b.g, b.b}, {x1, y1, b.r, b.g, b.b},
        {x1, y0, t.r, t.g, t.b}, {x0, y1, b.r, b.g, b.b},
        {x1, y0, t.r, t.g, t.b}, {x0, y0, t.r, t.g, t.b}};
    for (const auto& c : corners) v.insert(v.end(), c, c + 5);
  };
  const float unit = std::max(1.0f, static_cast<float>(height) / 960.0f);
  const float bar_width = 18.0f * unit;
  // The titles and numbers: room between bars for seven characters.
  const int text_pixels = static_cast<int>(std::lround(17.0f * unit));
  const FontAtlas& font = text_.font(text_pixels);
  const float gap = font.width("0000000") - bar_width + 12.0f * unit;
  // Room at the edge for half a label.
  const float margin = 44.0f * unit;
  const float w = static_cast<float>(width);
  const float top = static_cast<float>(height) * 0.25f;
  const float bottom = static_cast<float>(height) * 0.75f;
  const Rgb frame{200, 200, 200};
  constexpr int kSteps = 16;
  const std::size_t shown = std::min<std::size_t>(bars_.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) {
    const float x1 = w - margin - static_cast<float>(i) * (bar_width + gap);
    const float x0 = x1 - bar_width;
    quad(x0 - unit, top - unit, x1 + unit, bottom + unit, frame, frame);
    for (int s = 0; s < kSteps; ++s) {
      const float t0 = static_cast<float>(s) / kSteps;
      const float t1 = static_cast<float>(s + 1) / kSteps;
      quad(x0, bottom - (bottom - top) * t1, x1, bottom - (bottom - top) * t0,
           colour_map(t0), colour_map(t1));
    }
    // Over the bar its title (the object's id, what it shows) and the
    // range's high end, under it the low end; each line centred on it.
    const float middle = (x0 + x1) / 2.0f;
    const float line = static_cast<float>(font.line_height());
    auto centred = [&](const std::string& text, float line_top) {
      text_.text(text, middle - font.width(text) / 2.0f, line_top, text_pixels,
                 {frame});
    };
    const std::vector<std::string> title = bar_title(bars_[i].id);
    const float high_top = top - 6.0f * unit - line;
    for (std::size_t t = 0; t < title.size(); ++t) {
      centred(title[t], high_top - 4.0f * unit -
                            static_cast<float>(title.size() - t) * line);
    }
    centred(bar_label(bars_[i].high), high_top);
    centred(bar_label(bars_[i].low), bottom + 6.0f * unit);
  }
  glDisable(GL_DEPTH_TEST);
  const GLuint program = programs_[3];
  glUseProgram(program);
  glUniform2f(glGetUniformLocation(program, "u_viewport"),
              static_cast<float>(width), static_cast<float>(height));
  glBindVertexArray(vertex_arrays_[3]);
  glBindBuffer(GL_ARRAY_BUFFER, overlay_buffer_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(float)),
               v.data(), GL_STREAM_DRAW);
  set_float_attribute(0, 2, 5 * sizeof(float), 0, 0);
  set_float_attribute(1, 3, 5 * sizeof(float), 2 * sizeof(float), 0);
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(v.size() / 5));
  text_.draw(width, height);
  glEnable(GL_DEPTH_TEST);
}
