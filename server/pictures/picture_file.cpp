// picture_file.cpp: draw, encode, write atomically, log.

#include "server/pictures/picture_file.h"

#include "server/pictures/atomic_file.h"
#include "server/pictures/png_image.h"
#include "server/server_log.h"

std::string write_picture(Renderer* renderer, const View& view, int width,
                          int height, const std::string& path,
                          std::size_t* bytes) {
  std::string error;
  const Image image = renderer->picture(view, width, height, &error);
  if (image.width() == 0) return error;
  const std::vector<unsigned char> png = encode_png(image);
  if (png.empty()) return "the PNG encoder failed";
  *bytes = png.size();
  return write_file_atomically(path, png.data(), png.size());
}

void PictureFile::present(const Frame& frame, const View& view,
                          Renderer* renderer) {
  std::size_t bytes = 0;
  const std::string failure =
      write_picture(renderer, view, width_, height_, path_, &bytes);
  if (failure.empty()) {
    failing_ = false;
    server_log("image of render " + std::to_string(frame.render) +
               " written to '" + path_ + "' (" + std::to_string(width_) + "x" +
               std::to_string(height_) + ", " + std::to_string(bytes) +
               " bytes)");
    return;
  }
  ++failures_;
  if (!failing_) {
    failing_ = true;
    server_log("cannot write the image: " + failure + "; serving goes on");
  }
}
