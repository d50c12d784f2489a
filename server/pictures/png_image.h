// png_image.h: a rendered image as a PNG file.
//
// The image is filtered a row at a time (each row by the filter whose bytes
// come out smallest) and deflated by zlib (Debian's zlib1g-dev, and
// libz-mingw-w64-dev linked statically for Windows) straight to where the
// bytes go: no whole copy of the file is made on the way, nor of the
// picture when its rows are handed over one by one (PngRows).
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

// A picture that is not held whole: `rows` hands each of its `height` rows
// of `width` RGB pixels, from the top, to the function it is given, and
// stops (returning false) when that function returns false.
using PngRow = std::function<bool(const unsigned char* rgb)>;
using PngRows = std::function<bool(const PngRow& row)>;

// The PNG of such a picture, made and written to `path` row by row as the
// rows come, as write_png() does.
std::string write_png(const std::string& path, int width, int height,
                      const PngRows& rows, std::size_t* bytes);
// The same, handed to `out`.
std::string write_png_to(int width, int height, const PngRows& rows,
                         const PngSink& out);

#endif  // QVX_SERVER_PICTURES_PNG_IMAGE_H_
