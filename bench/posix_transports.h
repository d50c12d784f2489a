// posix_transports.h: the peers that exist on Linux only, and the functions
// their files share. Each make_* lives in its own transport_*.cpp;
// system_posix.cpp lists them.

#ifndef QVX_BENCH_POSIX_TRANSPORTS_H_
#define QVX_BENCH_POSIX_TRANSPORTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "bench/bench.h"

namespace bench {

std::unique_ptr<Channel> make_mqueue_channel();
std::unique_ptr<Channel> make_socket_channel();
std::unique_ptr<Channel> make_pipe_channel();
std::unique_ptr<Channel> make_boost_channel();
std::unique_ptr<Channel> make_ring_channel();

// Changes a /proc/sys setting to at least `minimum` for the rest of this
// process, remembering the old value for restore_system_limits(). False
// with a reason when the setting cannot be read or written.
bool raise_proc_setting(const char* path, std::uint64_t minimum,
                        std::string* why);

// Linux futex calls on a word shared between processes.
void futex_wait_shared(std::uint32_t* word, std::uint32_t expected,
                       std::uint32_t timeout_ms);
void futex_wake_shared(std::uint32_t* word, int waiters);

// How long a wait of the reference ring spins before it sleeps: 20
// microseconds, as long as an event wait of our platform layer spins, so
// that the ring and our queue are measured with the same patience.
inline constexpr std::uint64_t kSpinNs = 20000;

// Spins, checking `ready`, for up to kSpinNs before a caller sleeps; the
// clock is read once every 64 looks.
template <class Ready>
bool spin_until(Ready ready) {
  const std::uint64_t start = now_ns();
  for (std::uint32_t look = 1;; ++look) {
    if (ready()) return true;
    __builtin_ia32_pause();
    if (look % 64 == 0 && now_ns() - start >= kSpinNs) return ready();
  }
}

}  // namespace bench

#endif  // QVX_BENCH_POSIX_TRANSPORTS_H_
