// server_status.cpp: the status and picture sections' seqlocks, the client
// slots, and the readers' checks.
//
// Both sections are words of 32 bits in memory that other processes map.
// Every access to them goes through std::atomic_ref, so that a read that
// overlaps a write is a defined (relaxed) read of some value, never a data
// race; the sequence words give the copies their meaning:
//
//   writer                                   reader
//   sequence = s + 1   (relaxed)             s1 = sequence     (acquire)
//   fence(release)                           (odd: a write is under way)
//   data stores        (relaxed)             data loads        (relaxed)
//   sequence = s + 2   (release)             fence(acquire)
//                                            s2 = sequence     (relaxed)
//                                            s1 == s2: one publication
//
// The reasons are given where each order is chosen. The pixels are words
// too (their area is rounded up to whole words), copied one relaxed load
// at a time: plain loads on every machine we build for.

#include "scene_wire/server_status.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t kStatusWords = sizeof(ServerStatus) / 4;
constexpr std::size_t kSequenceWord = offsetof(ServerStatus, sequence) / 4;
// Words from here on are the published values; the four before them are
// the fixed identification and the sequence.
constexpr std::size_t kFirstValueWord = 4;
static_assert(kSequenceWord == 3);

std::uint32_t* words_of(void* region) { return static_cast<std::uint32_t*>(region); }
const std::uint32_t* words_of(const void* region) {
  return static_cast<const std::uint32_t*>(region);
}

std::uint32_t load_word(const std::uint32_t& word, std::memory_order order) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(order);
}
void store_word(std::uint32_t& word, std::uint32_t value, std::memory_order order) {
  std::atomic_ref<std::uint32_t>(word).store(value, order);
}

// The writer's half of the seqlock around `write`, over the sequence word
// `sequence`. One writer at a time, so its own relaxed read of the word is
// the current value.
template <class Write>
void seqlock_write(std::uint32_t& sequence, Write write) {
  // A writer that died in the middle left the word odd: continue from it.
  const std::uint32_t odd = load_word(sequence, std::memory_order_relaxed) | 1u;
  // Relaxed: the fence below orders it before every data store.
  store_word(sequence, odd, std::memory_order_relaxed);
  // Release fence: a reader whose relaxed load sees any store made after it
  // also sees the odd word (its acquire fence pairs with this one), so its
  // second look at the sequence cannot find the value it started from.
  std::atomic_thread_fence(std::memory_order_release);
  write();
  // Release: a reader that acquires the new even value sees every data
  // store before it.
  store_word(sequence, odd + 1, std::memory_order_release);
}

// The reader's half: true when `copy` ran over one publication alone.
template <class Copy>
bool seqlock_read(const std::uint32_t& sequence, Copy copy, std::uint32_t* seen) {
  // Acquire: the copy's loads cannot move before it, and with an even value
  // they see at least that publication's stores.
  const std::uint32_t before = load_word(sequence, std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  copy();
  // Acquire fence: the copy's loads are done before the second look below;
  // if any of them saw a later write's store, this look sees that write's
  // odd word (the writer's release fence pairs with this one).
  std::atomic_thread_fence(std::memory_order_acquire);
  // Relaxed: ordered after the copy by the fence above.
  const std::uint32_t after = load_word(sequence, std::memory_order_relaxed);
  if (before != after) return false;
  *seen = before;
  return true;
}

void pause_between_tries() { std::this_thread::yield(); }

}  // namespace

std::string status_section_name(const std::string& queue) {
  return "XQueue_Status_XQueue_" + queue;
}

std::string picture_section_name(const std::string& queue, std::uint32_t generation) {
  return "XQueue_Picture_" + std::to_string(generation) + "_XQueue_" + queue;
}

std::uint32_t start_status(void* region, std::uint32_t server_process) {
  std::uint32_t* words = words_of(region);
  const bool known = load_word(words[0], std::memory_order_relaxed) == kStatusMagic &&
                     load_word(words[1], std::memory_order_relaxed) == kStatusVersion;
  const std::uint32_t previous =
      known ? load_word(words[offsetof(ServerStatus, generation) / 4], std::memory_order_relaxed)
            : 0;
  // 0 stands for "no generation seen" in readers: skip it when wrapping.
  const std::uint32_t generation = previous + 1 == 0 ? 1 : previous + 1;
  ServerStatus fresh{};
  fresh.magic = kStatusMagic;
  fresh.version = kStatusVersion;
  fresh.status_bytes = sizeof(ServerStatus);
  fresh.generation = generation;
  fresh.server_process = server_process;
  std::uint32_t image[kStatusWords];
  std::memcpy(image, &fresh, sizeof image);
  // As a publication: a client that still maps the previous server's
  // status sees the old values or the new ones.
  seqlock_write(words[kSequenceWord], [&] {
    for (std::size_t i = 0; i < kStatusWords; ++i) {
      if (i != kSequenceWord) store_word(words[i], image[i], std::memory_order_relaxed);
    }
  });
  return generation;
}

void publish_status(void* region, const ServerStatus& values) {
  std::uint32_t* words = words_of(region);
  std::uint32_t image[kStatusWords];
  std::memcpy(image, &values, sizeof image);
  seqlock_write(words[kSequenceWord], [&] {
    for (std::size_t i = kFirstValueWord; i < kStatusWords; ++i) {
      store_word(words[i], image[i], std::memory_order_relaxed);
    }
  });
}

StatusRead read_status(const void* region, std::size_t mapped, ServerStatus* out, int tries) {
  if (region == nullptr || mapped < sizeof(ServerStatus)) return StatusRead::kUnknown;
  const std::uint32_t* words = words_of(region);
  std::uint32_t image[kStatusWords];
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) pause_between_tries();
    std::uint32_t seen = 0;
    const bool whole = seqlock_read(
        words[kSequenceWord],
        [&] {
          for (std::size_t i = 0; i < kStatusWords; ++i) {
            image[i] = load_word(words[i], std::memory_order_relaxed);
          }
        },
        &seen);
    if (!whole) continue;
    ServerStatus copy;
    std::memcpy(&copy, image, sizeof copy);
    if (copy.magic != kStatusMagic || copy.version != kStatusVersion ||
        copy.status_bytes < sizeof(ServerStatus)) {
      return StatusRead::kUnknown;
    }
    copy.sequence = seen;
    *out = copy;
    return StatusRead::kOk;
  }
  return StatusRead::kBusy;
}

void file_ticket(ServerStatus* status, std::uint64_t client, std::uint64_t ticket,
                 std::uint64_t render) {
  if (client == 0) return;
  const std::uint64_t now = ++status->tickets_received;
  ClientSlot* chosen = nullptr;
  for (ClientSlot& slot : status->clients) {
    if (slot.client == client) {
      chosen = &slot;
      break;
    }
  }
  if (chosen == nullptr) {
    for (ClientSlot& slot : status->clients) {
      if (slot.client == 0) {
        chosen = &slot;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    chosen = &status->clients[0];
    for (ClientSlot& slot : status->clients) {
      if (slot.used_at < chosen->used_at) chosen = &slot;
    }
    ++status->evictions;
  }
  chosen->client = client;
  chosen->ticket = ticket;
  chosen->render = render;
  chosen->used_at = now;
}

TicketFound find_ticket(const ServerStatus& status, std::uint64_t client, std::uint64_t ticket,
                        std::uint64_t evictions_before) {
  TicketFound found;
  for (const ClientSlot& slot : status.clients) {
    // A later ticket of the same client became a later render, drawn no
    // earlier than this one's.
    if (client != 0 && slot.client == client && slot.ticket >= ticket) {
      found.render = slot.render;
      return found;
    }
  }
  found.lost = status.evictions != evictions_before;
  return found;
}

namespace {
std::size_t whole_words(std::size_t bytes) { return (bytes + 3) / 4; }
}  // namespace

std::size_t picture_section_bytes(std::uint32_t width, std::uint32_t height) {
  return kPictureHeaderBytes + 4 * whole_words(std::size_t{width} * height * 3);
}

bool publish_picture(void* region, std::size_t mapped, std::uint32_t width,
                     std::uint32_t height, std::uint64_t render, const std::uint8_t* rgb) {
  if (region == nullptr || width == 0 || height == 0 || width > kLargestPictureSide ||
      height > kLargestPictureSide || mapped < picture_section_bytes(width, height)) {
    return false;
  }
  std::uint32_t* words = words_of(region);
  const std::uint32_t bytes = width * height * 3;
  seqlock_write(words[offsetof(PictureHeader, sequence) / 4], [&] {
    store_word(words[0], kPictureMagic, std::memory_order_relaxed);
    store_word(words[1], kPictureVersion, std::memory_order_relaxed);
    store_word(words[3], width, std::memory_order_relaxed);
    store_word(words[4], height, std::memory_order_relaxed);
    store_word(words[5], bytes, std::memory_order_relaxed);
    store_word(words[6], static_cast<std::uint32_t>(render), std::memory_order_relaxed);
    store_word(words[7], static_cast<std::uint32_t>(render >> 32), std::memory_order_relaxed);
    std::uint32_t* out = words + kPictureHeaderBytes / 4;
    const std::size_t whole = bytes / 4;
    for (std::size_t i = 0; i < whole; ++i) {
      std::uint32_t word;
      std::memcpy(&word, rgb + 4 * i, 4);
      store_word(out[i], word, std::memory_order_relaxed);
    }
    if (bytes % 4 != 0) {
      std::uint32_t word = 0;
      std::memcpy(&word, rgb + 4 * whole, bytes % 4);
      store_word(out[whole], word, std::memory_order_relaxed);
    }
  });
  return true;
}

PictureRead read_picture(const void* region, std::size_t mapped, PictureCopy* out, int tries) {
  if (region == nullptr || mapped < kPictureHeaderBytes) return PictureRead::kUnknown;
  const std::uint32_t* words = words_of(region);
  const std::uint32_t* pixels = words + kPictureHeaderBytes / 4;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) pause_between_tries();
    std::uint32_t header[kPictureHeaderBytes / 4];
    bool fits = true;
    std::uint32_t seen = 0;
    const bool whole = seqlock_read(
        words[offsetof(PictureHeader, sequence) / 4],
        [&] {
          for (std::size_t i = 0; i < 8; ++i) {
            header[i] = load_word(words[i], std::memory_order_relaxed);
          }
          const std::uint32_t width = header[3];
          const std::uint32_t height = header[4];
          // Whatever the words say, nothing is read past the mapping: the
          // sizes must agree with each other and fit in it.
          fits = header[0] == kPictureMagic && header[1] == kPictureVersion && width != 0 &&
                 height != 0 && width <= kLargestPictureSide && height <= kLargestPictureSide &&
                 header[5] == width * height * 3 &&
                 4 * whole_words(header[5]) <= mapped - kPictureHeaderBytes;
          if (!fits) return;
          const std::size_t count = whole_words(header[5]);
          out->rgb.resize(4 * count);
          std::uint8_t* to = out->rgb.data();
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t word = load_word(pixels[i], std::memory_order_relaxed);
            std::memcpy(to + 4 * i, &word, 4);
          }
          out->rgb.resize(header[5]);
        },
        &seen);
    if (!whole) continue;
    if (seen == 0) return PictureRead::kEmpty;  // never written
    if (!fits) return PictureRead::kUnknown;
    out->width = header[3];
    out->height = header[4];
    out->render = std::uint64_t{header[6]} | (std::uint64_t{header[7]} << 32);
    return PictureRead::kOk;
  }
  return PictureRead::kBusy;
}
