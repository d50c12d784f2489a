// end_with_thread.h: a server that ends with the thread that asked for it.
//
// EndWithThread watches one thread, by id and start mark
// (platform::thread_start_mark), and asks the server to stop cleanly
// (stop_signal::request) once that thread has ended, or at once when it
// has ended already. A test suite gives its main thread (--end-with-thread,
// QVX_SERVER_END_WITH_THREAD), so that a server started by a test that
// failed, crashed or was aborted by its watchdog, even one that a client
// started detached, ends with the run instead of serving on.
//
// Threads: made and destroyed on one thread; it keeps one of its own, which
// looks every 100 ms and is joined by the destructor.

#ifndef QVX_SERVER_END_WITH_THREAD_H_
#define QVX_SERVER_END_WITH_THREAD_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class EndWithThread {
 public:
  // 0 watches nothing.
  explicit EndWithThread(std::uint32_t thread_id);
  ~EndWithThread();
  EndWithThread(const EndWithThread&) = delete;
  EndWithThread& operator=(const EndWithThread&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watcher_;
};

#endif  // QVX_SERVER_END_WITH_THREAD_H_
