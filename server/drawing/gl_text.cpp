// gl_text.cpp: the atlas textures, the shader and the quads.

#include "server/drawing/gl_text.h"

#include <algorithm>
#include <cmath>

#include "server/drawing/gl_api.h"

namespace {

// Turns queued strings and filled rectangles into textured triangles and draws them in pixel
// coordinates over the bound framebuffer. text() lays glyphs out through the atlas of its size and
// stores finished vertices with that atlas, while rectangle() keeps bare corners that draw() later
// fits to an atlas's solid block. Both end as the same eight-float vertex, so one program, vertex
// array and buffer serve everything. init() has to succeed before draw() does anything, and draw()
// empties the queues, so a caller queues its text afresh for each picture.
constexpr const char* kTextVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pixel;  // from the top-left corner
layout(location = 1) in vec2 a_texel;  // from the atlas's top-left corner
layout(location = 2) in vec4 a_colour;
uniform vec2 u_viewport;
out vec2 v_texel;
out vec4 v_colour;
void main() {
  vec2 p = a_pixel / u_viewport * 2.0 - 1.0;
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  v_texel = a_texel;
  v_colour = a_colour;
}
)";

// The atlas's single red channel scales the alpha alone. Quads carry texel coordinates, so they
// are divided by the texture's size here, which lets one shader serve atlases of different sizes.
constexpr const char* kTextFragment = R"(#version 330 core
in vec2 v_texel;
in vec4 v_colour;
uniform sampler2D u_atlas;
out vec4 f_colour;
void main() {
  float coverage = texture(u_atlas, v_texel / vec2(textureSize(u_atlas, 0))).r;
  f_colour = vec4(v_colour.rgb, v_colour.a * coverage);
}
)";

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
  *error = std::string("the text shader did not compile: ") + log;
  // On failure nothing is left to delete: the shader is freed and its name zeroed, so the caller
  // only cleans up what it compiled earlier.
  glDeleteShader(*shader);
  *shader = 0;
  return false;
}

// The offset counts floats, not bytes: the colour at offset 4 starts at byte 16 of a 32-byte
// vertex. The pointer refers to whichever buffer is bound to GL_ARRAY_BUFFER at the call, so the
// buffer must be bound first.
void set_attribute(GLuint index, GLint size, std::size_t offset) {
  glEnableVertexAttribArray(index);
  glVertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, 8 * sizeof(float),
                        reinterpret_cast<const void*>(offset * sizeof(float)));
}

}  // namespace

GlText::~GlText() {
  if (!ready_) return;
  for (auto& [size, atlas] : atlases_) glDeleteTextures(1, &atlas.texture);
  glDeleteProgram(program_);
  glDeleteVertexArrays(1, &vertex_array_);
  glDeleteBuffers(1, &buffer_);
}

bool GlText::init(std::string* error) {
  GLuint vs = 0;
  GLuint fs = 0;
  if (!compile(GL_VERTEX_SHADER, kTextVertex, &vs, error)) return false;
  if (!compile(GL_FRAGMENT_SHADER, kTextFragment, &fs, error)) {
    glDeleteShader(vs);
    return false;
  }
  program_ = glCreateProgram();
  glAttachShader(program_, vs);
  glAttachShader(program_, fs);
  glLinkProgram(program_);
  // Deleting an attached shader only marks it; GL frees it when the program goes, so the program
  // is the one object left to own.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetProgramInfoLog(program_, sizeof log, nullptr, log);
    *error = std::string("the text shader did not link: ") + log;
    glDeleteProgram(program_);
    program_ = 0;
    return false;
  }
  glGenVertexArrays(1, &vertex_array_);
  glGenBuffers(1, &buffer_);
  ready_ = true;
  return true;
}

GlText::Atlas& GlText::atlas(int pixel_height) {
  // Clamped before the lookup, so that all sizes beyond a limit share one atlas instead of each
  // making its own entry.
  pixel_height = std::clamp(pixel_height, FontAtlas::kMinPixelHeight,
                            FontAtlas::kMaxPixelHeight);
  Atlas& atlas = atlases_[pixel_height];
  // A null font marks an entry that the lookup has just inserted. The map's nodes do not move, so
  // references returned earlier stay valid when another size is added.
  if (atlas.font == nullptr) {
    atlas.font = std::make_unique<FontAtlas>(pixel_height);
    // Textures are OpenGL 1.1: opengl32 exports them on Windows too.
    glGenTextures(1, &atlas.texture);
    glBindTexture(GL_TEXTURE_2D, atlas.texture);
    // Coverage has one byte per texel with no row padding. Under GL's default alignment of 4, a
    // row of 510 texels would be read as 512 bytes and each following row would shift.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas.font->atlas_width(),
                 atlas.font->atlas_height(), 0, GL_RED, GL_UNSIGNED_BYTE,
                 atlas.font->coverage().data());
    // The default minifying filter expects mipmaps; with only level 0 loaded the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  return atlas;
}

const FontAtlas& GlText::font(int pixel_height) {
  return *atlas(pixel_height).font;
}

// Appends two triangles, six vertices or 48 floats, split along the diagonal from (x0, y0) to (x1,
// y1). Colour bytes are scaled so that 255 becomes 1.0; alpha is already a fraction and passes
// unchanged.
void GlText::put(std::vector<float>* v, const GlyphQuad& q,
                 TextColour colour) {
  const float r = colour.rgb.r / 255.0f;
  const float g = colour.rgb.g / 255.0f;
  const float b = colour.rgb.b / 255.0f;
  const float a = colour.alpha;
  const float corners[6][4] = {{q.x0, q.y0, q.u0, q.v0}, {q.x1, q.y0, q.u1, q.v0},
                               {q.x1, q.y1, q.u1, q.v1}, {q.x0, q.y0, q.u0, q.v0},
                               {q.x1, q.y1, q.u1, q.v1}, {q.x0, q.y1, q.u0, q.v1}};
  for (const auto& c : corners) v->insert(v->end(), {c[0], c[1], c[2], c[3], r, g, b, a});
}

void GlText::text(const std::string& text, float x, float top,
                  int pixel_height, TextColour colour) {
  Atlas& a = atlas(pixel_height);
  std::vector<GlyphQuad> quads;
  a.font->layout(text, x, top, &quads);
  for (const GlyphQuad& q : quads) put(&a.vertices, q, colour);
}

void GlText::rectangle(float x0, float y0, float x1, float y1,
                       TextColour colour) {
  // The four zeros are placeholders for the texel coordinates, which solid() supplies in draw().
  // Each push here is matched by one colour, since draw() pairs the two vectors by index.
  rectangles_.push_back({std::round(x0), std::round(y0), std::round(x1),
                         std::round(y1), 0, 0, 0, 0});
  rectangle_colours_.push_back(colour);
}

// Sets the state it needs and then leaves fixed values rather than the caller's earlier ones:
// blending off, depth test on, no program, vertex array or 2D texture bound. The viewport stays at
// width x height.
void GlText::draw(int width, int height) {
  if (!ready_) return;
  glViewport(0, 0, width, height);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(program_);
  glUniform2f(glGetUniformLocation(program_, "u_viewport"),
              static_cast<float>(width), static_cast<float>(height));
  glUniform1i(glGetUniformLocation(program_, "u_atlas"), 0);
  glBindVertexArray(vertex_array_);
  glBindBuffer(GL_ARRAY_BUFFER, buffer_);
  auto draw_vertices = [this](const std::vector<float>& v, GLuint texture) {
    if (v.empty()) return;
    glBindTexture(GL_TEXTURE_2D, texture);
    // Each batch replaces the buffer's whole store, so a batch drawn just before keeps its own
    // data even if the driver has not finished with it.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(float)),
                 v.data(), GL_STREAM_DRAW);
    set_attribute(0, 2, 0);
    set_attribute(1, 2, 2);
    set_attribute(2, 4, 4);
    // Eight floats make a vertex: one quad's 48 floats draw as 6 vertices.
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(v.size() / 8));
  };
  if (!rectangles_.empty()) {
    // Any atlas has the solid block; the one most often used is made anyway.
    Atlas& a = atlas(atlases_.empty() ? 14 : atlases_.begin()->first);
    std::vector<float> v;
    for (std::size_t i = 0; i < rectangles_.size(); ++i) {
      const GlyphQuad& r = rectangles_[i];
      put(&v, a.font->solid(r.x0, r.y0, r.x1, r.y1), rectangle_colours_[i]);
    }
    draw_vertices(v, a.texture);
    rectangles_.clear();
    rectangle_colours_.clear();
  }
  // One draw call per size that has text. Clearing empties the vertices but keeps the font and
  // texture for later pictures.
  for (auto& [size, a] : atlases_) {
    draw_vertices(a.vertices, a.texture);
    a.vertices.clear();
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(0);
  glUseProgram(0);
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
}

// Framebuffer 0 stays bound afterwards, so a caller that goes on drawing offscreen must bind its
// target again.
void GlText::draw_to_window(int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  draw(width, height);
}
