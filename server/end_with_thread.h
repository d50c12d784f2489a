// end_with_thread.h: a server that ends with the thread that asked for it.
//
// EndWithThread knows one thread by its id; poll() asks the server to stop
// cleanly (stop_signal::request) once no thread has that id any more, or at
// the first poll when none had. By the id alone (platform::thread_exists),
// not by its start mark: reading another process's /proc/<pid>/stat in the
// server made AddressSanitizer's leak check at the server's exit fail
// (its tracer crashed) in nearly every run of the ASan build, and a watch
// that lets a server linger when the id is given out again within 100 ms
// costs nothing worse than that. A test suite gives its
// main thread (--end-with-thread, QVX_SERVER_END_WITH_THREAD), so that a
// server started by a test that failed, crashed or was aborted by its
// watchdog, even one that a client started detached, ends with the run
// instead of serving on.
//
// Threads: made and polled on one thread, the serving loop's, between its
// waits. It keeps no thread of its own: a thread watching beside the
// serving loop made LeakSanitizer's check at the server's exit fail now
// and then under load (a crash of its tracer), and the loop wakes at least
// every 200 ms anyway.

#ifndef QVX_SERVER_END_WITH_THREAD_H_
#define QVX_SERVER_END_WITH_THREAD_H_

#include <cstdint>

class EndWithThread {
 public:
  // 0 watches nothing.
  explicit EndWithThread(std::uint32_t thread_id);

  // Looks at the thread at most every 100 ms (a look reads /proc on
  // Linux); requests the stop once it has ended.
  void poll();

 private:
  std::uint32_t thread_id_;
  std::uint64_t next_look_ms_ = 0;
};

#endif  // QVX_SERVER_END_WITH_THREAD_H_
