// mutex.cpp (win32): named mutexes, owned by a thread.
//
// Sections:
//   1. Handle conversion and wait results
//   2. Handle traits
//   3. Create, open, wait, release
//
// Windows hands a mutex whose owner ended while holding it to the next
// waiter with WAIT_ABANDONED; the contract's kAbandoned is exactly that.
// Under wine the owner may not have ended yet: see wait_mutex.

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

// Under wine, a process terminated while it holds a mutex can go on running
// for some milliseconds after wineserver has handed the mutex on as
// abandoned: the server abandons the dead thread's mutexes when it marks the
// thread ended, before the thread has stopped (docs/reliability.md: seen up
// to 6.6 ms on an idle machine, and a message lost to it in a kill storm on
// a loaded one). On Windows the thread has ended first. The contract says
// the holder is dead, so under wine the heir waits this long before it is
// told; abandonment is rare, so the pause costs nothing in the common case.
constexpr DWORD kWineRunOnMs = 50;

bool running_under_wine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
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

WaitResult wait_mutex(const MutexHandle& mutex, std::uint32_t timeout_ms, MutexWait) {
  if (!mutex) return WaitResult::kFailed;
  const DWORD result = WaitForSingleObject(native_of(mutex.native()), timeout_ms);
  if (result == WAIT_ABANDONED && running_under_wine()) Sleep(kWineRunOnMs);
  return wait_result_of(result);
}

Status release_mutex(const MutexHandle& mutex) {
  if (!mutex) return Status::kInvalidArgument;
  if (!ReleaseMutex(native_of(mutex.native()))) {
    return win32::status_from_last_error();
  }
  return Status::kOk;
}

// Windows does not say who holds a mutex (NtQueryMutant tells only whether
// the caller does).
std::uint32_t mutex_holder(const MutexHandle&) { return 0; }

}  // namespace platform
