// image.h: an 8-bit RGB picture, rows from the top, three bytes per pixel.
//
// Threads: a plain value.

#ifndef QVX_SERVER_PICTURES_IMAGE_H_
#define QVX_SERVER_PICTURES_IMAGE_H_

#include <cstdint>
#include <vector>

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
};

class Image {
 public:
  Image() = default;
  Image(int width, int height, Rgb fill);

  int width() const { return width_; }
  int height() const { return height_; }
  // 0 <= x < width(), 0 <= y < height().
  Rgb pixel(int x, int y) const;
  void set_pixel(int x, int y, Rgb colour);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> bytes_;
};

#endif  // QVX_SERVER_PICTURES_IMAGE_H_
