// shared_section.h: one named shared-memory section and the one view of it
// that this process maps.
//
// A SharedSection can create a section backed by the paging file, open an
// existing section by name, or lay a section over an existing disk file.
// The queue uses the first two; whole-file mappings use the third. Names are
// normalised (backslashes become underscores, then upper-cased) so that any
// text, a file path included, can serve as a section name.
//
// Threads: an object is used by one thread at a time. It owns the file
// handle, the section handle and the view it holds, and releases them in
// close() or the destructor. The operations do not refuse a mapped object:
// they overwrite what it holds without releasing it, so a caller closes it
// first (the queue checks is_mapped() itself).
//
// Results are true or false only; the platform's own error stays with the
// platform layer. After false the object is closed again, except when no
// view resulted: then the section handle (and after map_file the file
// handle), the name and the size stay held until close().

#ifndef QVX_SHARED_SECTION_SHARED_SECTION_H_
#define QVX_SHARED_SECTION_SHARED_SECTION_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

class SharedSection {
 public:
  // Bytes of the name buffer; a name is at most kNameCapacity - 1 bytes.
  static constexpr std::size_t kNameCapacity = 520;

  SharedSection() = default;
  ~SharedSection() { close(); }
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // A new section of `size` bytes backed by the paging file. When a section
  // of that name exists already, the platform hands it back and it is
  // mapped like a new one; the two cases are not told apart here (see
  // existed()). `security` is a SECURITY_ATTRIBUTES* on Windows, or null.
  bool create(const char* name, std::uint32_t size, bool read_only,
              const void* security = nullptr);

  // The existing section of that name; `size` 0 maps all of it.
  bool open(const char* name, std::uint32_t size, bool read_only);

  // A section over the existing file at `path`. `share_mode` is the Windows
  // FILE_SHARE_* mask. With `add_terminator` two zero bytes follow the data.
  // With `named` clear the section has no name. `make_sparse` marks the file
  // sparse first. `size_override` replaces the file's size when not 0.
  bool map_file(const char* path, bool read_only, std::uint32_t share_mode,
                bool add_terminator, bool named, bool make_sparse,
                std::uint32_t view_offset, std::uint32_t size_override,
                const void* security = nullptr);

  // Unmaps and closes everything; safe in any state.
  void close();
  // Writes the whole view back when a view exists.
  void flush();
  // Clears the mapped flag and says whether it was set; view and handles
  // stay held.
  bool detach();

  bool is_mapped() const { return mapped_ != 0; }
  void* view() const { return view_.address; }
  std::uint32_t size() const { return size_; }
  // Bytes of the view that may be touched (at least size() when mapped).
  std::size_t mapped_length() const { return view_.length; }
  // Whether memory under the view was lost after it was mapped (posix: its
  // file was shrunk; the lost pages now read as zeros of this process's
  // own). Never on Windows. platform::view_is_damaged.
  bool is_damaged() const { return platform::view_is_damaged(view_); }
  // Whether the last create() found the section existing already.
  bool existed() const { return existed_; }
  const char* name() const { return name_; }

  // Copies the normalised name: 0 when `out` is null or `capacity` < 3;
  // otherwise zeroes `capacity` bytes of `out`, copies at most capacity - 1
  // bytes of the name without splitting a character, returns the length.
  std::size_t copy_name(char* out, std::size_t capacity) const;

  // Normalises `text` into `out` (`capacity` bytes): 0 when text is null or
  // empty, out is null or capacity <= 2. Zeroes `out`; with `named` set
  // copies at most capacity - 1 bytes without splitting a character,
  // replaces every byte 0x5C by 0x5F (byte by byte, not character-aware),
  // upper-cases, and returns the length; with `named` clear returns 0.
  static std::size_t normalise_name(const char* text, char* out,
                                    std::size_t capacity, bool named);

 private:
  bool make_section(const platform::FileHandle* file, const void* security,
                    std::uint32_t view_offset);

  platform::FileHandle file_;
  platform::SectionHandle section_;
  std::uint32_t read_only_ = 1;
  std::uint32_t add_terminator_ = 0;
  platform::View view_;
  char name_[kNameCapacity] = {};
  std::uint32_t mapped_ = 0;
  std::uint32_t size_ = 0;
  bool existed_ = false;
};

#endif  // QVX_SHARED_SECTION_SHARED_SECTION_H_
