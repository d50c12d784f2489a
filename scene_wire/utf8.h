// utf8.h: reading UTF-8, as every side reads a label's text: the client
// checks it before sending, the server lays it out (text_font.h).
//
// Threads: plain functions.

#ifndef QVX_SCENE_WIRE_UTF8_H_
#define QVX_SCENE_WIRE_UTF8_H_

#include <cstddef>

// The bytes of the well-formed UTF-8 character that starts at text[i]
// (i < size), with its code point in *code_point; 0 when none starts
// there: a byte that starts no character, a character cut short, an
// overlong form, a surrogate or a code point past U+10FFFF.
inline std::size_t utf8_character(const unsigned char* text, std::size_t size,
                                  std::size_t i, char32_t* code_point) {
  const unsigned char c = text[i];
  std::size_t more = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= more; ++k) {
    if (i + k >= size || (text[i + k] & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (text[i + k] & 0x3Fu);
  }
  const char32_t least = more == 1 ? 0x80u : more == 2 ? 0x800u : 0x10000u;
  if (cp < least || cp > 0x10FFFFu || (cp >= 0xD800u && cp <= 0xDFFFu)) return 0;
  *code_point = cp;
  return more + 1;
}

#endif  // QVX_SCENE_WIRE_UTF8_H_
