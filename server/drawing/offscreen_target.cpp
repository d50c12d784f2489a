// offscreen_target.cpp: framebuffer objects and the read-back.

#include "server/drawing/offscreen_target.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/drawing/gl_api.h"

OffscreenTarget::~OffscreenTarget() { release(); }

void OffscreenTarget::release() {
  const GLuint framebuffers[] = {draw_framebuffer_, resolve_framebuffer_};
  const GLuint renderbuffers[] = {colour_, depth_, resolve_colour_};
  if (draw_framebuffer_ != 0) glDeleteFramebuffers(2, framebuffers);
  if (colour_ != 0) glDeleteRenderbuffers(3, renderbuffers);
  draw_framebuffer_ = resolve_framebuffer_ = 0;
  colour_ = depth_ = resolve_colour_ = 0;
  width_ = height_ = 0;
}

bool OffscreenTarget::bind(int width, int height, std::string* error) {
  if (width != width_ || height != height_ || draw_framebuffer_ == 0) {
    release();
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    const int samples = std::min(wanted_samples_, static_cast<int>(max_samples));
    GLuint framebuffers[2];
    GLuint renderbuffers[3];
    glGenFramebuffers(2, framebuffers);
    glGenRenderbuffers(3, renderbuffers);
    draw_framebuffer_ = framebuffers[0];
    resolve_framebuffer_ = framebuffers[1];
    colour_ = renderbuffers[0];
    depth_ = renderbuffers[1];
    resolve_colour_ = renderbuffers[2];
    width_ = width;
    height_ = height;

    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width,
                                     height);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples,
                                     GL_DEPTH_COMPONENT24, width, height);
    glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_RENDERBUFFER, colour_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                              GL_RENDERBUFFER, depth_);
    const GLenum draw_status = glCheckFramebufferStatus(GL_FRAMEBUFFER);

    glBindRenderbuffer(GL_RENDERBUFFER, resolve_colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindFramebuffer(GL_FRAMEBUFFER, resolve_framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_RENDERBUFFER, resolve_colour_);
    const GLenum resolve_status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (draw_status != GL_FRAMEBUFFER_COMPLETE ||
        resolve_status != GL_FRAMEBUFFER_COMPLETE) {
      *error = "the offscreen framebuffer of " + std::to_string(width) + "x" +
               std::to_string(height) + " is incomplete";
      release();
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return false;
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
  return true;
}

namespace {

// Resolves the samples (or copies) into the plain buffer.
void resolve(GLuint from, GLuint to, int width, int height) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  glBlitFramebuffer(0, 0, width, height, 0, 0, width, height,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

}  // namespace

Image OffscreenTarget::read() const {
  resolve(draw_framebuffer_, resolve_framebuffer_, width_, height_);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, resolve_framebuffer_);
  // Straight into the picture, no copy of it on the way.
  Image image(width_, height_, Rgb{});
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE,
               image.bytes().data());
  glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
  // GL's rows run from the bottom; the picture's from the top.
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 3;
  std::vector<std::uint8_t> row(row_bytes);
  std::uint8_t* bytes = image.bytes().data();
  for (int y = 0; y < height_ / 2; ++y) {
    std::uint8_t* top = bytes + static_cast<std::size_t>(y) * row_bytes;
    std::uint8_t* bottom =
        bytes + static_cast<std::size_t>(height_ - 1 - y) * row_bytes;
    std::memcpy(row.data(), top, row_bytes);
    std::memcpy(top, bottom, row_bytes);
    std::memcpy(bottom, row.data(), row_bytes);
  }
  return image;
}

void OffscreenTarget::copy_to_window(int width, int height) const {
  resolve(draw_framebuffer_, resolve_framebuffer_, width_, height_);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, resolve_framebuffer_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBlitFramebuffer(0, 0, width_, height_, 0, 0, width, height,
                    GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
}
