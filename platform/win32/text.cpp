// text.cpp (win32): byte-counted text in the process's ANSI code page.
//
// Sections:
//   1. Character boundaries in a code page
//   2. Copy and append without splitting a character
//   3. Upper-casing
//   4. Object names for the kernel
//
// In a double-byte code page (932, 936, 949, 950) a lead byte and the byte
// after it form one character; a trail byte can look like any other byte
// (0x5C, the backslash, among them), so character boundaries are found only
// by walking from the start.

#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_text.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. Character boundaries

// Bytes of the character that starts at `text`. A lead byte right before the
// terminator is a broken character; it counts as one byte so that the walk
// never reads past the end.
std::size_t character_length(UINT code_page, const char* text) {
  if (text[1] != '\0' &&
      IsDBCSLeadByteEx(code_page, static_cast<BYTE>(text[0]))) {
    return 2;
  }
  return 1;
}

// Copies whole characters of `text` to `out` while they fit in `room` bytes;
// returns the bytes copied. Does not terminate. `out` may equal `text`.
std::size_t copy_whole_characters(UINT code_page, char* out, std::size_t room,
                                  const char* text) {
  std::size_t copied = 0;
  while (text[copied] != '\0') {
    const std::size_t length = character_length(code_page, text + copied);
    if (copied + length > room) break;
    for (std::size_t i = 0; i < length; ++i) out[copied + i] = text[copied + i];
    copied += length;
  }
  return copied;
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Copy and append

namespace win32 {

std::size_t copy_text_in(unsigned code_page, char* out, std::size_t capacity,
                         const char* text) {
  if (out == nullptr || capacity == 0) return 0;
  std::size_t copied = 0;
  if (text != nullptr) {
    copied = copy_whole_characters(code_page, out, capacity - 1, text);
  }
  out[copied] = '\0';
  return copied;
}

std::size_t append_text_in(unsigned code_page, char* out,
                           std::size_t capacity, const char* text) {
  if (out == nullptr || capacity == 0) return 0;
  std::size_t length = 0;
  while (length < capacity && out[length] != '\0') ++length;
  // Text already filling the buffer without a terminator is cut back to the
  // whole characters that leave room for one.
  if (length == capacity) {
    out[capacity - 1] = '\0';
    length = copy_whole_characters(code_page, out, capacity - 1, out);
    out[length] = '\0';
  }
  if (text == nullptr) return length;
  length += copy_whole_characters(code_page, out + length,
                                  capacity - 1 - length, text);
  out[length] = '\0';
  return length;
}

}  // namespace win32

std::size_t copy_text(char* out, std::size_t capacity, const char* text) {
  return win32::copy_text_in(CP_ACP, out, capacity, text);
}

std::size_t append_text(char* out, std::size_t capacity, const char* text) {
  return win32::append_text_in(CP_ACP, out, capacity, text);
}

// ---------------------------------------------------------------------------
// 3. Upper-casing

void upper_case_text(char* text) {
  if (text == nullptr) return;
  // CharUpperBuffA converts through the ANSI code page, so double-byte
  // characters are kept whole and upper-cased where they have a case, and
  // single-byte letters beyond ASCII (é in 1252) are upper-cased too.
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  if (length == 0) return;
  CharUpperBuffA(text, static_cast<DWORD>(length));
}

// ---------------------------------------------------------------------------
// 4. Object names

namespace win32 {

Status wide_object_name(const char* name, std::wstring* out) {
  out->clear();
  if (name == nullptr || name[0] == '\0') return Status::kOk;
  const int needed = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  if (needed <= 0) return status_from_last_error();
  out->resize(static_cast<std::size_t>(needed));
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, out->data(), needed) <= 0) {
    out->clear();
    return status_from_last_error();
  }
  out->pop_back();  // the terminator, which std::wstring keeps by itself
  return Status::kOk;
}

}  // namespace win32
}  // namespace platform
