// shared_section.cpp: the section wrapper, written once above the platform
// layer.
//
// Sections: normalise_name and copy_name; create, open and map_file, which
// all end in make_section or the open path; close, flush and detach.

#include "shared_section/shared_section.h"

#include <cstring>

namespace {

constexpr char kBackslash = '\x5C';
constexpr char kUnderscore = '\x5F';
constexpr std::uint32_t kSizeFailure = 0xFFFFFFFFu;
constexpr std::uint32_t kTerminatorBytes = 2;

}  // namespace

std::size_t SharedSection::normalise_name(const char* text, char* out,
                                          std::size_t capacity, bool named) {
  if (text == nullptr || text[0] == '\0' || out == nullptr || capacity <= 2) {
    return 0;
  }
  std::memset(out, 0, capacity);
  if (!named) return 0;
  platform::copy_text(out, capacity, text);
  // Byte by byte on purpose: every endpoint must derive the same name, and
  // this is how the name has always been derived.
  for (char* p = out; *p != '\0'; ++p) {
    if (*p == kBackslash) *p = kUnderscore;
  }
  platform::upper_case_text(out);
  return std::strlen(out);
}

std::size_t SharedSection::copy_name(char* out, std::size_t capacity) const {
  if (out == nullptr || capacity < 3) return 0;
  std::memset(out, 0, capacity);
  return platform::copy_text(out, capacity, name_);
}

bool SharedSection::create(const char* name, std::uint32_t size,
                           bool read_only, const void* security) {
  size_ = size;
  read_only_ = read_only ? 1 : 0;
  add_terminator_ = 0;
  normalise_name(name, name_, kNameCapacity, true);
  return make_section(nullptr, security, 0);
}

bool SharedSection::make_section(const platform::FileHandle* file,
                                 const void* security,
                                 std::uint32_t view_offset) {
  std::uint32_t mapping_size = size_;
  if (add_terminator_ != 0) {
    // The terminator must fit in the 32-bit mapping size as well.
    if (size_ > UINT32_MAX - kTerminatorBytes) {
      close();
      return false;
    }
    mapping_size += kTerminatorBytes;
  }

  existed_ = false;
  platform::SectionHandle section;
  if (platform::create_section(file, security, read_only_ != 0, mapping_size,
                               name_, &section, &existed_) !=
      platform::Status::kOk) {
    close();
    return false;
  }
  section_ = std::move(section);

  platform::View view;
  if (platform::map_view(section_, read_only_ != 0, view_offset, mapping_size,
                         &view) != platform::Status::kOk ||
      view.address == nullptr) {
    // As documented: the section handle, name and size stay held.
    return false;
  }
  view_ = view;

  if (add_terminator_ != 0) {
    auto* bytes = static_cast<unsigned char*>(view_.address);
    if (read_only_ == 0) {
      bytes[size_] = 0;
      bytes[size_ + 1] = 0;
    } else if (bytes[size_] != 0 || bytes[size_ + 1] != 0) {
      // A read-only view cannot be written: the terminator is only there
      // when the bytes after the data are zero already (past a file's end
      // they are). Anything else would hand out an unterminated buffer.
      close();
      return false;
    }
  }
  mapped_ = 1;
  return true;
}

bool SharedSection::open(const char* name, std::uint32_t size,
                         bool read_only) {
  size_ = size;
  read_only_ = read_only ? 1 : 0;
  normalise_name(name, name_, kNameCapacity, true);

  platform::SectionHandle section;
  if (platform::open_section(name_, read_only, &section) !=
      platform::Status::kOk) {
    close();
    return false;
  }
  section_ = std::move(section);

  platform::View view;
  if (platform::map_view(section_, read_only, 0, size, &view) !=
          platform::Status::kOk ||
      view.address == nullptr) {
    return false;
  }
  view_ = view;
  mapped_ = 1;
  return true;
}

bool SharedSection::map_file(const char* path, bool read_only,
                             std::uint32_t share_mode, bool add_terminator,
                             bool named, bool make_sparse,
                             std::uint32_t view_offset,
                             std::uint32_t size_override,
                             const void* security) {
  read_only_ = read_only ? 1 : 0;
  add_terminator_ = add_terminator ? 1 : 0;

  platform::FileHandle file;
  if (path == nullptr ||
      platform::open_existing_file(path, read_only, share_mode, &file) !=
          platform::Status::kOk) {
    close();
    return false;
  }
  file_ = std::move(file);

  if (make_sparse && platform::make_sparse(file_) != platform::Status::kOk) {
    close();
    return false;
  }

  std::uint32_t low = kSizeFailure;
  std::uint32_t high = 0;
  platform::file_size(file_, &low, &high);
  // Empty files and files of 4 GiB - 1 bytes or more are refused; the
  // failure value is taken as failure without further check.
  if (low == kSizeFailure || low == 0 || high != 0) {
    close();
    return false;
  }

  size_ = size_override != 0 ? size_override : low;
  normalise_name(path, name_, kNameCapacity, named);
  return make_section(&file_, security, view_offset);
}

void SharedSection::close() {
  mapped_ = 0;
  if (view_.address != nullptr) {
    platform::flush_view(view_);
    platform::unmap_view(view_);
    view_ = platform::View{};
  }
  section_.reset();
  file_.reset();
  std::memset(name_, 0, sizeof(name_));
  size_ = 0;
  read_only_ = 1;
  existed_ = false;
}

void SharedSection::flush() {
  if (view_.address != nullptr) platform::flush_view(view_);
}

bool SharedSection::detach() {
  const bool was_mapped = mapped_ != 0;
  mapped_ = 0;
  return was_mapped;
}
