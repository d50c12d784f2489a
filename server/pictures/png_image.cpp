// png_image.cpp: PNG files made a row at a time, deflated by zlib.

#include "server/pictures/png_image.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/pictures/atomic_file.h"

namespace {

// Turns an Image into a PNG byte stream and passes it to a sink piece by piece. write_png_to()
// sends the signature and IHDR, filters row after row into one deflate stream that spans the whole
// picture, sends the output as IDAT chunks and closes with IEND. encode_png() and write_png()
// differ in the sink they give it: one appends to a vector, the other writes to an AtomicFile. A
// sink that returns false ends the work early.
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The deflated bytes go out in IDAT chunks of at most this many.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kChannels = 3;

// Most significant byte first, as PNG requires: 640 is 0x280 and becomes 00 00 02 80.
void put32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

// One chunk: its length, type, data and the CRC of type and data.
bool put_chunk(const PngSink& out, const char (&type)[5], const unsigned char* data,
               std::size_t size) {
  unsigned char head[8];
  put32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, head + 4, 4);
  // Given a null pointer, zlib's crc32() returns its initial value instead of continuing, so an
  // empty chunk such as IEND must skip this call.
  if (size != 0) crc = crc32(crc, data, static_cast<uInt>(size));
  unsigned char tail[4];
  put32(tail, static_cast<std::uint32_t>(crc));
  return out(head, sizeof head) && (size == 0 || out(data, size)) &&
         out(tail, sizeof tail);
}

// Predicts from the left (a), above (b) and upper left (c) bytes by taking the one nearest to a +
// b - c. Ties prefer a, then b, and a decoder must break them the same way. With a = 10, b = 20, c
// = 12, p is 18, the distances are 8, 2 and 6, and b is taken.
unsigned char paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// A filtered byte's weight for the choice: its value read as signed.
int magnitude(int filtered) {
  return std::abs(static_cast<int>(static_cast<signed char>(
      static_cast<unsigned char>(filtered))));
}

// The byte of filter `type` at i, from the row, the row above (zeros for
// the first row) and their bytes one pixel to the left (0 at the left edge).
int filtered(int type, int x, int a, int b, int c) {
  switch (type) {
    case 1: return x - a;
    case 2: return x - b;
    case 3: return x - (a + b) / 2;
    case 4: return x - paeth(a, b, c);
    default: return x;
  }
}

// The row filtered by the one of the five filters whose bytes, read as
// signed, sum smallest in magnitude (the usual choice), into `out`, its
// type byte first. The five sums are made in one pass over the row, and
// only the chosen filter's bytes are then written.
void filter_row(const unsigned char* row, const unsigned char* above,
                std::size_t bytes, unsigned char* out) {
  long sums[5] = {};
  for (std::size_t i = 0; i < bytes; ++i) {
    const int x = row[i];
    const int a = i >= kChannels ? row[i - kChannels] : 0;
    const int b = above[i];
    const int c = i >= kChannels ? above[i - kChannels] : 0;
    sums[0] += magnitude(x);
    sums[1] += magnitude(x - a);
    sums[2] += magnitude(x - b);
    sums[3] += magnitude(x - (a + b) / 2);
    sums[4] += magnitude(x - paeth(a, b, c));
  }
  int best = 0;
  for (int type = 1; type < 5; ++type) {
    if (sums[type] < sums[best]) best = type;
  }
  out[0] = static_cast<unsigned char>(best);
  for (std::size_t i = 0; i < bytes; ++i) {
    const int a = i >= kChannels ? row[i - kChannels] : 0;
    const int c = i >= kChannels ? above[i - kChannels] : 0;
    out[i + 1] = static_cast<unsigned char>(filtered(best, row[i], a, above[i], c));
  }
}

}  // namespace

std::string write_png_to(int width_pixels, int height_pixels, const PngRows& rows,
                         const PngSink& out) {
  const auto width = static_cast<std::size_t>(width_pixels);
  const auto height = static_cast<std::size_t>(height_pixels);
  unsigned char header[13] = {};
  put32(header, static_cast<std::uint32_t>(width));
  put32(header + 4, static_cast<std::uint32_t>(height));
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB
  if (!out(kSignature, sizeof kSignature) ||
      !put_chunk(out, "IHDR", header, sizeof header)) {
    return "the PNG could not be written";
  }

  z_stream z{};
  // zlib's fastest level with its run-length strategy: on rendered
  // pictures (flat background, lines) four times faster than the default
  // level and strategy, and the files no larger (docs/performance.md).
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
    return "the PNG encoder failed: zlib could not start";
  }
  std::vector<unsigned char> chunk(kChunkBytes);
  z.next_out = chunk.data();
  z.avail_out = static_cast<uInt>(chunk.size());
  bool written = true;
  // Hands on what is deflated so far once the chunk is full, or at the end.
  const auto drain = [&](bool all) {
    const std::size_t filled = chunk.size() - z.avail_out;
    if (filled == 0 || (!all && z.avail_out != 0)) return;
    written = written && put_chunk(out, "IDAT", chunk.data(), filled);
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
  };

  // Each row is filtered against the one before it, kept here: the rows
  // themselves are the source's, for the call only.
  const std::size_t row_bytes = width * kChannels;
  std::vector<unsigned char> filtered_row(row_bytes + 1);
  std::vector<unsigned char> above(row_bytes, 0);  // zeros above the first
  std::size_t y = 0;
  bool failed = false;
  rows([&](const unsigned char* rgb) {
    if (y == height || !written || failed) return false;
    filter_row(rgb, above.data(), row_bytes, filtered_row.data());
    std::memcpy(above.data(), rgb, row_bytes);
    ++y;
    z.next_in = filtered_row.data();
    z.avail_in = static_cast<uInt>(filtered_row.size());
    while (z.avail_in > 0 && written) {
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) {
        failed = true;
        return false;
      }
      drain(false);
    }
    return written;
  });
  int status = Z_OK;
  while (written && !failed && y == height && status != Z_STREAM_END) {
    status = deflate(&z, Z_FINISH);
    if (status == Z_STREAM_ERROR) failed = true;
    drain(true);
  }
  deflateEnd(&z);
  if (failed) return "the PNG encoder failed: zlib stopped";
  if (written && y != height) {
    return "the picture gave " + std::to_string(y) + " of its " +
           std::to_string(height) + " rows";
  }
  if (!written || !put_chunk(out, "IEND", nullptr, 0)) {
    return "the PNG could not be written";
  }
  return "";
}

namespace {

// The image's rows, from the top.
PngRows rows_of(const Image& image) {
  return [&image](const PngRow& row) {
    const std::size_t row_bytes = static_cast<std::size_t>(image.width()) * kChannels;
    for (int y = 0; y < image.height(); ++y) {
      if (!row(image.bytes().data() + static_cast<std::size_t>(y) * row_bytes)) {
        return false;
      }
    }
    return true;
  };
}

}  // namespace

std::string write_png_to(const Image& image, const PngSink& out) {
  return write_png_to(image.width(), image.height(), rows_of(image), out);
}

std::vector<unsigned char> encode_png(const Image& image) {
  std::vector<unsigned char> png;
  const std::string error =
      write_png_to(image, [&png](const unsigned char* data, std::size_t size) {
        png.insert(png.end(), data, data + size);
        return true;
      });
  if (!error.empty()) png.clear();
  return png;
}

std::string write_png(const std::string& path, const Image& image,
                      std::size_t* bytes) {
  return write_png(path, image.width(), image.height(), rows_of(image), bytes);
}

std::string write_png(const std::string& path, int width, int height,
                      const PngRows& rows, std::size_t* bytes) {
  AtomicFile file(path);
  if (!file.error().empty()) return file.error();
  std::size_t size = 0;
  const std::string error =
      write_png_to(width, height, rows, [&](const unsigned char* data, std::size_t n) {
        size += n;
        return file.write(data, n);
      });
  // A failed write says why; the encoder's own failure otherwise.
  if (!file.error().empty()) return file.commit();
  if (!error.empty()) return error;
  *bytes = size;
  return file.commit();
}
