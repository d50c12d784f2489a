// png_image.cpp: stb_image_write behind encode_png.

#include "server/pictures/png_image.h"

// Only the in-memory writer: the file is written by write_file_atomically.
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<unsigned char> encode_png(const Image& image) {
  std::vector<unsigned char> out;
  constexpr int kChannels = 3;
  if (stbi_write_png_to_func(&append, &out, image.width(), image.height(),
                             kChannels, image.bytes().data(),
                             image.width() * kChannels) == 0) {
    out.clear();
  }
  return out;
}
