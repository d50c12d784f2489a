// mutex.cpp (win32): named mutexes, owned by a thread.
//
// Sections:
//   1. Handle conversion and wait results
//   2. Handle traits
//   3. Create, open, wait, release
//
// Windows hands a mutex whose owner ended while holding it to the next
// waiter with WAIT_ABANDONED; the contract's kAbandoned is exactly that.

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_text.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. Handle conversion and wait results

HANDLE native_of(const void* native) { return const_cast<void*>(native); }

bool usable_name(const char* name) {
  return name != nullptr && name[0] != '\0';
}

WaitResult wait_result_of(DWORD result) {
  switch (result) {
    case WAIT_OBJECT_0: return WaitResult::kSignalled;
    case WAIT_ABANDONED: return WaitResult::kAbandoned;
    case WAIT_TIMEOUT: return WaitResult::kTimedOut;
    default: return WaitResult::kFailed;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Handle traits

void MutexTraits::close(void* native) { CloseHandle(native); }

// ---------------------------------------------------------------------------
// 3. Create, open, wait, release

Status create_mutex(const char* name, MutexHandle* out, bool* existed) {
  if (existed != nullptr) *existed = false;
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  std::wstring wide_name;
  const Status converted = win32::wide_object_name(name, &wide_name);
  if (converted != Status::kOk) return converted;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, win32::name_or_null(wide_name));
  if (mutex == nullptr) return win32::status_from_last_error();
  const bool found_existing = GetLastError() == ERROR_ALREADY_EXISTS;
  if (existed != nullptr) *existed = found_existing;
  *out = MutexHandle(mutex);
  return Status::kOk;
}

Status open_mutex(const char* name, MutexHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  if (!usable_name(name)) return Status::kInvalidName;
  std::wstring wide_name;
  const Status converted = win32::wide_object_name(name, &wide_name);
  if (converted != Status::kOk) return converted;
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, wide_name.c_str());
  if (mutex == nullptr) return win32::status_from_last_error();
  *out = MutexHandle(mutex);
  return Status::kOk;
}

WaitResult wait_mutex(const MutexHandle& mutex, std::uint32_t timeout_ms) {
  if (!mutex) return WaitResult::kFailed;
  return wait_result_of(WaitForSingleObject(native_of(mutex.native()),
                                            timeout_ms));
}

Status release_mutex(const MutexHandle& mutex) {
  if (!mutex) return Status::kInvalidArgument;
  if (!ReleaseMutex(native_of(mutex.native()))) {
    return win32::status_from_last_error();
  }
  return Status::kOk;
}

}  // namespace platform
