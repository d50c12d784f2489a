// png_image.h: a rendered image as the bytes of a PNG file.
//
// The encoder is stb_image_write's (Debian's libstb-dev), compiled into this
// one file with its functions kept private to it, so that no other copy of
// stb in a program can clash with it.
//
// Threads: a plain function of its argument.

#ifndef QVX_SERVER_PICTURES_PNG_IMAGE_H_
#define QVX_SERVER_PICTURES_PNG_IMAGE_H_

#include <vector>

#include "server/pictures/image.h"

// An 8-bit RGB PNG of the image; empty when the encoder failed (it fails only
// when it cannot allocate).
std::vector<unsigned char> encode_png(const Image& image);

#endif  // QVX_SERVER_PICTURES_PNG_IMAGE_H_
