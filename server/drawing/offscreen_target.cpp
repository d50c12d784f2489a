// offscreen_target.cpp: the framebuffer object and the read-back.

#include "server/drawing/offscreen_target.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/drawing/gl_api.h"

// Keeps one framebuffer object with a colour and a depth renderbuffer, and gets the drawn pixels
// out as an Image, as single rows or as a blit into framebuffer 0. A successful bind() has to come
// before drawing, reading or copying, because the other methods work from the names and size it
// stored. read() is built on read_rows(), so both give the same rows in the same order.
OffscreenTarget::~OffscreenTarget() { release(); }

// Names and size go back to zero together, so a second call deletes nothing and the next bind()
// makes new buffers.
void OffscreenTarget::release() {
  const GLuint renderbuffers[] = {colour_, depth_};
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  // The two renderbuffers are made and deleted as a pair, so colour_ alone tells whether they
  // exist.
  if (colour_ != 0) glDeleteRenderbuffers(2, renderbuffers);
  framebuffer_ = 0;
  colour_ = depth_ = 0;
  width_ = height_ = 0;
}

bool OffscreenTarget::bind(int width, int height, std::string* error) {
  // After a failed bind() framebuffer_ is 0, so the same size is tried afresh.
  if (width != width_ || height != height_ || framebuffer_ == 0) {
    release();
    GLuint renderbuffers[2];
    glGenFramebuffers(1, &framebuffer_);
    glGenRenderbuffers(2, renderbuffers);
    colour_ = renderbuffers[0];
    depth_ = renderbuffers[1];
    width_ = width;
    height_ = height;

    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                              GL_RENDERBUFFER, colour_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                              GL_RENDERBUFFER, depth_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      *error = "the offscreen framebuffer of " + std::to_string(width) + "x" +
               std::to_string(height) + " is incomplete";
      release();
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return false;
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  return true;
}

// A band of rows at a time, put in the picture's rows, which run from the
// top where GL's run from the bottom: no buffer of the whole picture but
// the picture.
Image OffscreenTarget::read() const {
  Image image(width_, height_, Rgb{});
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 3;
  std::uint8_t* next = image.bytes().data();
  read_rows([&](const std::uint8_t* rgb) {
    std::memcpy(next, rgb, row_bytes);
    next += row_bytes;
    return true;
  });
  return image;
}

// Bands from the picture's top (the framebuffer's last rows), each read
// bottom-up as OpenGL keeps it and handed out from its top row.
bool OffscreenTarget::read_rows(const RowSink& row) const {
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 3;
  const int band = std::min(height_, kReadRows);
  std::vector<std::uint8_t> rows(row_bytes * static_cast<std::size_t>(band));
  // Rows must come without padding: at width 250 a row is 750 bytes, which the default alignment
  // of 4 would stretch to 752, out of step with row_bytes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  bool going = true;
  for (int top = 0; top < height_ && going; top += band) {
    const int count = std::min(band, height_ - top);
    // GL counts y from the bottom: at height 209 the first band of 64 starts at y 145, and the
    // last, with top 192, reads the remaining 17 rows from y 0.
    glReadPixels(0, height_ - top - count, width_, count, GL_RGB, GL_UNSIGNED_BYTE,
                 rows.data());
    for (int r = count - 1; r >= 0 && going; --r) {
      going = row(rows.data() + static_cast<std::size_t>(r) * row_bytes);
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  return going;
}

void OffscreenTarget::copy_to_window(int width, int height) const {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // Both rectangles count from the bottom, so no rows are turned over here.
  glBlitFramebuffer(0, 0, width_, height_, 0, 0, width, height,
                    GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
}
