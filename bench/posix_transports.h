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

// Pause instructions spun before a wait sleeps in the reference ring: about
// 50 microseconds on the cores of docs/performance.md, as long as a mutex
// wait of our platform layer spins, so that the ring and our queue are
// measured with the same patience.
inline constexpr int kSpinRounds = 2000;

// Spins up to kSpinRounds pauses, checking `ready`, before a caller sleeps.
template <class Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
  }
  return ready();
}

}  // namespace bench

#endif  // QVX_BENCH_POSIX_TRANSPORTS_H_
