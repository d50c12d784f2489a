// platform.cpp: the parts of the contract that are the same on every
// system; each backend adds its own files.

#include "platform/platform.h"

namespace platform {

const char* status_name(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kNotFound: return "not found";
    case Status::kAccessDenied: return "access denied";
    case Status::kWrongKind: return "wrong kind";
    case Status::kInvalidName: return "invalid name";
    case Status::kInvalidArgument: return "invalid argument";
    case Status::kTooLarge: return "too large";
    case Status::kNoResources: return "no resources";
    case Status::kFailed: return "failed";
  }
  return "unknown status";
}

}  // namespace platform
