// event.cpp (win32): named auto-reset events.
//
// Sections:
//   1. Handle conversion
//   2. Handle traits
//   3. Create, open, wait, set
//
// An auto-reset event has no owner: a waiter that takes it and then dies
// leaves it reset, unlike a mutex, which Windows hands on as abandoned.

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_text.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. Handle conversion

HANDLE native_of(const void* native) { return const_cast<void*>(native); }

bool usable_name(const char* name) {
  return name != nullptr && name[0] != '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Handle traits

void EventTraits::close(void* native) { CloseHandle(native); }

// ---------------------------------------------------------------------------
// 3. Create, open, wait, set

Status create_event(const char* name, bool initially_set, EventHandle* out,
                    bool* existed) {
  if (existed != nullptr) *existed = false;
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  std::wstring wide_name;
  const Status converted = win32::wide_object_name(name, &wide_name);
  if (converted != Status::kOk) return converted;
  // Manual reset off: a set releases one waiter and resets itself.
  HANDLE event =
      CreateEventW(nullptr, FALSE, initially_set ? TRUE : FALSE,
                   win32::name_or_null(wide_name));
  if (event == nullptr) return win32::status_from_last_error();
  const bool found_existing = GetLastError() == ERROR_ALREADY_EXISTS;
  if (existed != nullptr) *existed = found_existing;
  *out = EventHandle(event);
  return Status::kOk;
}

Status open_event(const char* name, EventHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  if (!usable_name(name)) return Status::kInvalidName;
  std::wstring wide_name;
  const Status converted = win32::wide_object_name(name, &wide_name);
  if (converted != Status::kOk) return converted;
  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide_name.c_str());
  if (event == nullptr) return win32::status_from_last_error();
  *out = EventHandle(event);
  return Status::kOk;
}

WaitResult wait_event(const EventHandle& event, std::uint32_t timeout_ms) {
  if (!event) return WaitResult::kFailed;
  // An event is never abandoned; anything but signalled or timed out is a
  // failure.
  switch (WaitForSingleObject(native_of(event.native()), timeout_ms)) {
    case WAIT_OBJECT_0: return WaitResult::kSignalled;
    case WAIT_TIMEOUT: return WaitResult::kTimedOut;
    default: return WaitResult::kFailed;
  }
}

Status set_event(const EventHandle& event) {
  if (!event) return Status::kInvalidArgument;
  if (!SetEvent(native_of(event.native()))) {
    return win32::status_from_last_error();
  }
  return Status::kOk;
}

}  // namespace platform
