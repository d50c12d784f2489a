// system_win32.cpp: the Windows build's transports and clocks. Only our
// queue is measured there: the peers of the Linux build do not exist on
// Windows, and the build is measured under wine, whose kernel objects are
// served by wineserver and say little about Windows itself.

#include <windows.h>

#include <string>

#include "bench/bench.h"

namespace bench {
namespace {

bool prepare_nothing(std::uint32_t, std::uint32_t, std::string*) { return true; }

std::uint64_t filetime_ns(const FILETIME& t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return ticks * 100;  // 100-ns units
}

}  // namespace

std::uint64_t process_cpu_ns() {
  FILETIME created, ended, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) {
    return 0;
  }
  return filetime_ns(kernel) + filetime_ns(user);
}

std::uint64_t now_ns() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const auto c = static_cast<std::uint64_t>(counter.QuadPart);
  return c / frequency * 1'000'000'000ull + c % frequency * 1'000'000'000ull / frequency;
}

void restore_system_limits() {}

std::vector<std::uint32_t> allowed_cpus() { return {}; }

bool pin_command(std::uint32_t, std::string*, std::vector<std::string>*, std::string* why) {
  *why = "pinned placements are measured on Linux only";
  return false;
}

const std::vector<TransportInfo>& transports() {
  static const std::vector<TransportInfo> list = {
      {"xqueue", false, make_xqueue_channel, prepare_nothing},
      {"xqueue-fit", false, make_xqueue_channel, prepare_nothing},
      {"lean", true, make_lean_channel, prepare_nothing},
  };
  return list;
}

}  // namespace bench
