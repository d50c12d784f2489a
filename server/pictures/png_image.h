// png_image.h: a rendered image as a PNG file.
//
// The image is filtered a row at a time (each row by the filter whose bytes
// come out smallest) and deflated by zlib (Debian's zlib1g-dev, and
// libz-mingw-w64-dev linked statically for Windows) straight to where the
// bytes go: no whole copy of the picture or of the file is made on the way.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_PICTURES_PNG_IMAGE_H_
#define QVX_SERVER_PICTURES_PNG_IMAGE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "server/pictures/image.h"

// Takes the file's bytes piece by piece; false stops the writing.
using PngSink = std::function<bool(const unsigned char* data, std::size_t size)>;

// An 8-bit RGB PNG of the image, handed to `out` as it is made. Returns an
// empty string, or what failed, one line.
std::string write_png_to(const Image& image, const PngSink& out);

// The same PNG in memory; empty when the encoder failed (it fails only when
// it cannot allocate).
std::vector<unsigned char> encode_png(const Image& image);

// The same PNG written to `path` through an AtomicFile (atomic_file.h) as
// it is made. Returns an empty string, or what failed, one line; `*bytes`
// is the file's size.
std::string write_png(const std::string& path, const Image& image,
                      std::size_t* bytes);

#endif  // QVX_SERVER_PICTURES_PNG_IMAGE_H_
