// status_target.cpp: the readers of the server's status and picture
// sections over bytes of any kind. Their promise: nothing is read outside
// the bytes they are told they may read (AddressSanitizer watches, the
// input lying in an allocation of exactly that size), every loop ends, and
// what they hand out agrees with itself.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "scene_wire/server_status.h"
#include "tests/fuzz/fuzz_targets.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "status target: %s\n", what);
  std::abort();
}

}  // namespace

int fuzz_status(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool picture = (data[0] & 1) != 0;
  const std::size_t mapped = size - 1;
  // Exactly the mapped bytes, aligned as a mapping is: a read past them is
  // outside the allocation.
  std::unique_ptr<std::uint8_t[]> region(new std::uint8_t[mapped == 0 ? 1 : mapped]);
  if (mapped != 0) std::memcpy(region.get(), data + 1, mapped);
  if (!picture) {
    ServerStatus status{};
    const StatusRead read = read_status(region.get(), mapped, &status, 4);
    if (read == StatusRead::kOk) {
      if (mapped < sizeof(ServerStatus)) broken("a status read from too few bytes");
      if (status.magic != kStatusMagic || status.version != kStatusVersion) {
        broken("a status of another kind taken");
      }
      // Any client and ticket, as a client would look for its own.
      const TicketFound found = find_ticket(status, status.clients[0].client,
                                            status.clients[0].ticket, status.evictions);
      if (status.clients[0].client != 0 && found.render != status.clients[0].render &&
          found.render == 0) {
        broken("a client's own slot not found");
      }
    }
    return 0;
  }
  PictureCopy copy;
  const PictureRead read = read_picture(region.get(), mapped, &copy, 4);
  if (read == PictureRead::kOk) {
    if (copy.width == 0 || copy.height == 0 || copy.width > kLargestPictureSide ||
        copy.height > kLargestPictureSide) {
      broken("a picture of a size out of range handed out");
    }
    if (copy.rgb.size() != std::size_t{copy.width} * copy.height * 3 ||
        copy.rgb.size() + kPictureHeaderBytes > mapped) {
      broken("a picture's pixels disagree with its size or the mapping");
    }
  }
  return 0;
}

std::vector<std::uint8_t> status_input(bool picture, const void* region, std::size_t bytes) {
  std::vector<std::uint8_t> input(1 + bytes);
  input[0] = picture ? 1 : 0;
  std::memcpy(input.data() + 1, region, bytes);
  return input;
}
