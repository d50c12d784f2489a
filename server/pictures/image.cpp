// image.cpp: the pixel accessors.

#include "server/pictures/image.h"

#include <cstddef>

// Keeps the pixels in one byte vector, row after row without padding; the sizes are widened to
// size_t before they are multiplied, because the product of two ints could overflow.
Image::Image(int width, int height, Rgb fill)
    : width_(width),
      height_(height),
      bytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
             3) {
  for (std::size_t i = 0; i < bytes_.size(); i += 3) {
    bytes_[i] = fill.r;
    bytes_[i + 1] = fill.g;
    bytes_[i + 2] = fill.b;
  }
}

Rgb Image::pixel(int x, int y) const {
  // In a picture 10 wide, pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36.
  const std::size_t at =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
       static_cast<std::size_t>(x)) *
      3;
  return {bytes_[at], bytes_[at + 1], bytes_[at + 2]};
}

void Image::set_pixel(int x, int y, Rgb colour) {
  const std::size_t at =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
       static_cast<std::size_t>(x)) *
      3;
  bytes_[at] = colour.r;
  bytes_[at + 1] = colour.g;
  bytes_[at + 2] = colour.b;
}
