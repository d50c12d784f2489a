// offscreen_target.cpp: framebuffer objects and the read-back.

#include "server/drawing/offscreen_target.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/drawing/gl_api.h"

// Keeps a multisampled colour and depth framebuffer to draw into and gets its picture out, either
// to memory or to the window. bind() makes or reuses the target for a size and must succeed before
// read() or copy_to_window(). Both of those pass through a single-sampled Plain buffer, because
// multisampled pixels can be neither read back nor scaled directly. They leave the draw
// framebuffer bound when they complete, so drawing can go on.
OffscreenTarget::~OffscreenTarget() { release(); }

// The two renderbuffers are generated together, so a nonzero colour_ stands for both. Zeroing the
// names and the size makes a second call do nothing and the next bind() build everything anew.
void OffscreenTarget::release() {
  const GLuint framebuffers[] = {draw_framebuffer_};
  const GLuint renderbuffers[] = {colour_, depth_};
  if (draw_framebuffer_ != 0) glDeleteFramebuffers(1, framebuffers);
  if (colour_ != 0) glDeleteRenderbuffers(2, renderbuffers);
  draw_framebuffer_ = 0;
  colour_ = depth_ = 0;
  window_copy_.release();
  band_.release();
  width_ = height_ = 0;
}

void OffscreenTarget::Plain::release() {
  if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
  if (colour != 0) glDeleteRenderbuffers(1, &colour);
  framebuffer = colour = 0;
  width = height = 0;
}

// Makes it width x height unless it is; false when it cannot be made.
bool OffscreenTarget::Plain::make(int w, int h) {
  // The same size costs no GL call, and then the framebuffer binding is left alone; building anew
  // leaves this framebuffer bound, so callers set their own binding afterwards.
  if (framebuffer != 0 && w == width && h == height) return true;
  release();
  glGenFramebuffers(1, &framebuffer);
  glGenRenderbuffers(1, &colour);
  glBindRenderbuffer(GL_RENDERBUFFER, colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                            GL_RENDERBUFFER, colour);
  const bool complete =
      glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (!complete) {
    release();
    return false;
  }
  width = w;
  height = h;
  return true;
}

bool OffscreenTarget::bind(int width, int height, std::string* error) {
  if (width != width_ || height != height_ || draw_framebuffer_ == 0) {
    release();
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    // Asking for more samples than the driver offers is a GL error, so the wish is capped: 8
    // wanted with a maximum of 4 gives 4.
    const int samples = std::min(wanted_samples_, static_cast<int>(max_samples));
    GLuint renderbuffers[2];
    glGenFramebuffers(1, &draw_framebuffer_);
    glGenRenderbuffers(2, renderbuffers);
    colour_ = renderbuffers[0];
    depth_ = renderbuffers[1];
    width_ = width;
    height_ = height;

    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width,
                                     height);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    // Depth takes the same sample count as colour; attachments that differ in it make the
    // framebuffer incomplete.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples,
                                     GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_RENDERBUFFER, colour_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                              GL_RENDERBUFFER, depth_);
    // The band the picture is read through: made now, so that a target
    // that cannot be read is refused here.
    const bool complete =
        glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
        band_.make(width, std::min(height, kReadRows));
    // The status was checked before the band was made, since band_.make() binds its own
    // framebuffer and the check applies to the bound one.
    if (!complete) {
      *error = "the offscreen framebuffer of " + std::to_string(width) + "x" +
               std::to_string(height) + " is incomplete";
      release();
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return false;
    }
  }
  // Needed on the building path too, where band_.make() has left the band's framebuffer bound.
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

// A band of rows at a time: resolved (or copied) into the band's buffer,
// read back, and put in the picture's rows, which run from the top where
// GL's run from the bottom. No buffer of the whole picture but the
// picture.
Image OffscreenTarget::read() const {
  Image image(width_, height_, Rgb{});
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 3;
  std::vector<std::uint8_t> rows(row_bytes * static_cast<std::size_t>(band_.height));
  // Rows are packed at three bytes a pixel: a width of 5 gives 15 bytes, which the default
  // alignment of 4 would pad to 16, past what row_bytes allows for.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // With 10 rows and a band of 4, first runs 0, 4, 8 and the last band holds 2 rows. GL row 0
  // lands in picture row 9, and GL row 9 in picture row 0.
  for (int first = 0; first < height_; first += band_.height) {
    const int count = std::min(band_.height, height_ - first);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, draw_framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, band_.framebuffer);
    // Source and destination have the same size, as a multisample resolve requires; only the rows'
    // offset differs, so each band starts at row 0 of its buffer.
    glBlitFramebuffer(0, first, width_, first + count, 0, 0, width_, count,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // glReadPixels takes from the read framebuffer, which still names the multisampled one after
    // the blit.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, band_.framebuffer);
    glReadPixels(0, 0, width_, count, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
    for (int r = 0; r < count; ++r) {
      std::memcpy(image.bytes().data() +
                      static_cast<std::size_t>(height_ - 1 - (first + r)) * row_bytes,
                  rows.data() + static_cast<std::size_t>(r) * row_bytes, row_bytes);
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
  return image;
}

void OffscreenTarget::copy_to_window(int width, int height) const {
  // The copy has the picture's size, not the window's: the resolve cannot scale, so a second blit
  // stretches the resolved pixels to width x height with linear filtering.
  if (!window_copy_.make(width_, height_)) return;
  resolve(draw_framebuffer_, window_copy_.framebuffer, width_, height_);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, window_copy_.framebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBlitFramebuffer(0, 0, width_, height_, 0, 0, width, height,
                    GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_FRAMEBUFFER, draw_framebuffer_);
}
