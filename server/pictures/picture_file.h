// picture_file.h: the presenter that writes each render's picture as a PNG
// (--image), atomically: through "<file>.tmp" and a rename, so a reader
// finds the previous picture or the new one, never part of either. The
// file is the plain name or the render's own of a numbered pattern
// (picture_name.h). A failure is logged once (and again after a later
// success), with the system's reason, and counted; serving goes on.
//
// Threads: the drawing thread (presenter.h).

#ifndef QVX_SERVER_PICTURES_PICTURE_FILE_H_
#define QVX_SERVER_PICTURES_PICTURE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/drawing/presenter.h"
#include "server/pictures/picture_name.h"

class PictureFile : public Presenter {
 public:
  PictureFile(PictureName name, int width, int height)
      : name_(std::move(name)), width_(width), height_(height) {}

  void present(const Frame& frame, const View& view,
               Renderer* renderer) override;

  // Renders whose picture could not be written.
  std::uint64_t failures() const { return failures_; }

  // Called with the picture of every frame that a client asked for
  // (Frame::picture_wanted) as soon as it is drawn, before it is encoded:
  // the status's picture section takes it then instead of drawing it again.
  using PictureHook = std::function<void(const Frame&, const Image&)>;
  void set_picture_hook(PictureHook hook) { picture_hook_ = std::move(hook); }

 private:
  PictureHook picture_hook_;
  const PictureName name_;
  const int width_;
  const int height_;
  bool failing_ = false;
  std::uint64_t failures_ = 0;
};

// What writing a picture took: the file's size, and the seconds of
// drawing it (to the drawing done) and of reading it back, encoding it
// and writing it, which go together band by band.
struct PictureWritten {
  std::size_t bytes = 0;
  double drawing_seconds = 0.0;
  double file_seconds = 0.0;
};

// Draws the picture and writes it to `path`; returns what failed, or ""
// with `written` filled in. `drawn`, when given, sees the picture before it
// is encoded.
std::string write_picture(Renderer* renderer, const View& view, int width,
                          int height, const std::string& path,
                          PictureWritten* written,
                          const std::function<void(const Image&)>& drawn = {});

#endif  // QVX_SERVER_PICTURES_PICTURE_FILE_H_
