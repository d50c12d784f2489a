// section.cpp (win32): files, file-mapping sections and their views.
//
// Sections:
//   1. The sparse-file control, handle conversion, view access
//   2. Handle traits for files and sections
//   3. Files: open, size, sparse
//   4. Sections: create, open
//   5. Views: map, flush, unmap

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_text.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. The sparse-file control, handle conversion, view access

// The file-system control that marks a file sparse: device type 9 (file
// system), function 49, buffered, write access, the code platform.h names.
// Current SDKs define FSCTL_SET_SPARSE without the access bits (0x900C4);
// wine knows only that one and reports the other unsupported, so
// make_sparse falls back to it.
constexpr DWORD kSetSparseControl = CTL_CODE(
    FILE_DEVICE_FILE_SYSTEM, 49, METHOD_BUFFERED, FILE_WRITE_DATA);
static_assert(kSetSparseControl == 0x980C4);
constexpr DWORD kSetSparseAnyAccess = CTL_CODE(
    FILE_DEVICE_FILE_SYSTEM, 49, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(kSetSparseAnyAccess == FSCTL_SET_SPARSE);

HANDLE native_of(const void* native) { return const_cast<void*>(native); }

DWORD view_access(bool read_only) {
  return read_only ? FILE_MAP_READ : FILE_MAP_WRITE;
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Handle traits

void FileTraits::close(void* native) { CloseHandle(native); }
void SectionTraits::close(void* native) { CloseHandle(native); }

// ---------------------------------------------------------------------------
// 3. Files

Status open_existing_file(const char* path, bool read_only,
                          std::uint32_t share_mode, FileHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  if (path == nullptr) return Status::kInvalidArgument;
  const DWORD access =
      read_only ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
  HANDLE file = CreateFileA(path, access, share_mode, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32::status_from_last_error();
  *out = FileHandle(file);
  return Status::kOk;
}

Status file_size(const FileHandle& file, std::uint32_t* low,
                 std::uint32_t* high) {
  if (low != nullptr) *low = INVALID_FILE_SIZE;
  if (high != nullptr) *high = 0;
  if (!file || low == nullptr || high == nullptr) {
    return Status::kInvalidArgument;
  }
  DWORD high_part = 0;
  const DWORD low_part = GetFileSize(native_of(file.native()), &high_part);
  // 0xFFFFFFFF is also a valid low half of a large file; only the error code
  // tells the two apart.
  if (low_part == INVALID_FILE_SIZE) {
    const Status status = win32::status_from_last_error();
    if (status != Status::kOk) return status;
  }
  *low = low_part;
  *high = high_part;
  return Status::kOk;
}

Status make_sparse(const FileHandle& file) {
  if (!file) return Status::kInvalidArgument;
  HANDLE handle = native_of(file.native());
  DWORD returned = 0;
  if (DeviceIoControl(handle, kSetSparseControl, nullptr, 0, nullptr, 0,
                      &returned, nullptr)) {
    return Status::kOk;
  }
  // The same request under the code without access bits, only where the
  // older code is unknown; a denied access stands, since the write access
  // the older code asks for is what the file lacks.
  const DWORD error = GetLastError();
  if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
    return win32::status_from_error(error);
  }
  if (!DeviceIoControl(handle, kSetSparseAnyAccess, nullptr, 0, nullptr, 0,
                       &returned, nullptr)) {
    return win32::status_from_last_error();
  }
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 4. Sections

Status create_section(const FileHandle* file, const void* security,
                      bool read_only, std::uint32_t size, const char* name,
                      SectionHandle* out, bool* existed) {
  if (existed != nullptr) *existed = false;
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  if (file != nullptr && !*file) return Status::kInvalidArgument;
  std::wstring wide_name;
  const Status converted = win32::wide_object_name(name, &wide_name);
  if (converted != Status::kOk) return converted;

  HANDLE backing =
      file == nullptr ? INVALID_HANDLE_VALUE : native_of(file->native());
  auto* attributes =
      static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(security));
  HANDLE section = CreateFileMappingW(
      backing, attributes, read_only ? PAGE_READONLY : PAGE_READWRITE, 0, size,
      win32::name_or_null(wide_name));
  if (section == nullptr) {
    const DWORD error = GetLastError();
    // A section larger than a file it may not extend fails as out of memory
    // (STATUS_SECTION_TOO_BIG underneath).
    if (error == ERROR_NOT_ENOUGH_MEMORY && file != nullptr) {
      std::uint32_t low = 0;
      std::uint32_t high = 0;
      if (file_size(*file, &low, &high) == Status::kOk && high == 0 &&
          size > low) {
        return Status::kTooLarge;
      }
    }
    return win32::status_from_error(error);
  }
  // Read straight away: the next API call may overwrite it.
  const bool found_existing = GetLastError() == ERROR_ALREADY_EXISTS;
  if (existed != nullptr) *existed = found_existing;
  *out = SectionHandle(section);
  return Status::kOk;
}

Status open_section(const char* name, bool read_only, SectionHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  if (name == nullptr || name[0] == '\0') return Status::kInvalidName;
  std::wstring wide_name;
  const Status converted = win32::wide_object_name(name, &wide_name);
  if (converted != Status::kOk) return converted;
  // A read-write view needs both map rights on the handle.
  const DWORD access =
      read_only ? FILE_MAP_READ : (FILE_MAP_READ | FILE_MAP_WRITE);
  HANDLE section = OpenFileMappingW(access, FALSE, wide_name.c_str());
  if (section == nullptr) return win32::status_from_last_error();
  *out = SectionHandle(section);
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 5. Views

Status map_view(const SectionHandle& section, bool read_only,
                std::uint32_t offset, std::uint32_t length, View* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  *out = View{};
  if (!section) return Status::kInvalidArgument;
  HANDLE handle = native_of(section.native());
  void* address =
      MapViewOfFile(handle, view_access(read_only), 0, offset, length);
  if (address == nullptr) {
    const DWORD error = GetLastError();
    // Windows reports a range past the end of the section as a denied
    // access (STATUS_INVALID_VIEW_SIZE), the same code as a handle that
    // lacks the right. If the same access maps the whole section, the range
    // was at fault.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER ||
        error == ERROR_NOT_ENOUGH_MEMORY) {
      void* whole = MapViewOfFile(handle, view_access(read_only), 0, 0, 0);
      if (whole != nullptr) {
        UnmapViewOfFile(whole);
        return Status::kTooLarge;
      }
    }
    return win32::status_from_error(error);
  }
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof info) == 0) {
    const Status status = win32::status_from_last_error();
    UnmapViewOfFile(address);
    return status;
  }
  out->address = address;
  out->length = info.RegionSize;
  return Status::kOk;
}

bool view_is_damaged(const View& /*view*/) {
  // A section's size is fixed when it is made; no view can lose memory.
  return false;
}

Status flush_view(const View& view) {
  if (view.address == nullptr) return Status::kInvalidArgument;
  if (!FlushViewOfFile(view.address, view.length)) {
    return win32::status_from_last_error();
  }
  return Status::kOk;
}

Status unmap_view(const View& view) {
  if (view.address == nullptr) return Status::kInvalidArgument;
  if (!UnmapViewOfFile(view.address)) return win32::status_from_last_error();
  return Status::kOk;
}

}  // namespace platform
