// text.cpp: byte-counted UTF-8 text functions on posix.
//
// Sections:
//   1. Character boundaries: where a cut may fall.
//   2. copy_text, append_text, upper_case_text.
//
// Text is UTF-8 whatever the locale, and upper-casing is ASCII-only, so every
// process derives the same bytes (object names among them) from the same
// text. A byte that does not start a well-formed sequence counts as one
// character of its own.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. Character boundaries

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the character starting at `text` (which is not at its end), of
// which `available` may be read: the length of a well-formed UTF-8 sequence,
// else 1.
std::size_t character_length(const unsigned char* text, std::size_t available) {
  const unsigned char lead = text[0];
  std::size_t length = 1;
  // The second byte's range also rules out overlong forms and surrogates.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 1;
  }
  if (length > available) return 1;
  if (text[1] < second_low || text[1] > second_high) return 1;
  // A terminating zero is no continuation byte, so this never reads past it.
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(text[i])) return 1;
  }
  return length;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary. `size` bytes may be read; the text ends at its zero
// or there, whichever comes first.
std::size_t fitting_prefix(const char* text, std::size_t limit,
                           std::size_t size = SIZE_MAX) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t used = 0;
  while (used < size && bytes[used] != 0) {
    const std::size_t length = character_length(bytes + used, size - used);
    if (used + length > limit) break;
    used += length;
  }
  return used;
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. copy_text, append_text, upper_case_text

std::size_t copy_text(char* out, std::size_t capacity, const char* text) {
  if (out == nullptr || capacity == 0) return 0;
  const std::size_t length = text != nullptr ? fitting_prefix(text, capacity - 1) : 0;
  if (length != 0) std::memmove(out, text, length);
  out[length] = '\0';
  return length;
}

std::size_t append_text(char* out, std::size_t capacity, const char* text) {
  if (out == nullptr || capacity == 0) return 0;
  std::size_t existing = ::strnlen(out, capacity);
  if (existing == capacity) {
    // No terminator within the buffer: cut the existing text to fit first.
    existing = fitting_prefix(out, capacity - 1, capacity);
  }
  return existing + copy_text(out + existing, capacity - existing, text);
}

void upper_case_text(char* text) {
  if (text == nullptr) return;
  for (char* c = text; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
}

}  // namespace platform
