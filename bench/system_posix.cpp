// system_posix.cpp: the Linux build's transports, clocks and system limits.
//
// Sections: clocks; the CPUs and pinning; the limits that POSIX message queues need, changed for
// the run and put back afterwards; the list of transports.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "bench/posix_transports.h"

namespace bench {

// ---------------------------------------------------------------------------
// Clocks

std::uint64_t process_cpu_ns() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(t.tv_usec) * 1000ull;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::uint64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// ---------------------------------------------------------------------------
// CPUs and pinning

std::vector<std::uint32_t> allowed_cpus() {
  std::vector<std::uint32_t> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (std::uint32_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool pin_command(std::uint32_t cpu, std::string* program, std::vector<std::string>* args,
                 std::string* why) {
  // taskset itself, so that a pinned run is the one a user makes by hand.
  static const char* const kTaskset[] = {"/usr/bin/taskset", "/bin/taskset"};
  const char* taskset = nullptr;
  for (const char* path : kTaskset) {
    if (::access(path, X_OK) == 0) {
      taskset = path;
      break;
    }
  }
  if (taskset == nullptr) {
    *why = "taskset (util-linux) not found";
    return false;
  }
  std::vector<std::string> pinned = {"-c", std::to_string(cpu), *program};
  pinned.insert(pinned.end(), args->begin(), args->end());
  *program = taskset;
  *args = std::move(pinned);
  return true;
}

// ---------------------------------------------------------------------------
// System limits

namespace {

// A /proc/sys setting as it was before we changed it. Fixed storage, so that
// a signal handler can put it back with write() alone.
struct SavedSetting {
  const char* path;
  char value[32];
  std::size_t length;
};
constexpr int kMaxSaved = 4;
SavedSetting g_saved[kMaxSaved];
volatile sig_atomic_t g_saved_count = 0;

bool read_setting(const char* path, std::uint64_t* value, SavedSetting* raw) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, raw->value, sizeof(raw->value) - 1);
  ::close(fd);
  if (n <= 0) return false;
  raw->length = static_cast<std::size_t>(n);
  raw->value[n] = '\0';
  *value = std::strtoull(raw->value, nullptr, 10);
  return true;
}

bool write_setting(const char* path, const char* text, std::size_t length) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
  ::close(fd);
  return ok;
}

void restore_and_reraise(int signal_number) {
  restore_system_limits();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_restore_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(restore_system_limits);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, restore_and_reraise);
}

bool prepare_nothing(std::uint32_t, std::uint32_t, std::string*) { return true; }

// A queue of queue_depth messages of max_message bytes needs both kernel
// limits at least that high, and the creating user's RLIMIT_MSGQUEUE above
// the queue's bytes.
bool prepare_mqueue(std::uint32_t max_message, std::uint32_t queue_depth,
                    std::string* why) {
  if (!raise_proc_setting("/proc/sys/fs/mqueue/msg_max", queue_depth, why) ||
      !raise_proc_setting("/proc/sys/fs/mqueue/msgsize_max", max_message, why)) {
    return false;
  }
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MSGQUEUE, &limit) != 0) {
    // Not privileged: as far as the hard limit goes.
    ::getrlimit(RLIMIT_MSGQUEUE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_MSGQUEUE, &limit);
  }
  return true;
}

}  // namespace

bool raise_proc_setting(const char* path, std::uint64_t minimum, std::string* why) {
  SavedSetting saved{path, {}, 0};
  std::uint64_t value = 0;
  if (!read_setting(path, &value, &saved)) {
    *why = std::string("cannot read ") + path;
    return false;
  }
  if (value >= minimum) return true;
  if (g_saved_count >= kMaxSaved) {
    *why = "too many settings changed";
    return false;
  }
  // Saved before the change, so that a signal right after it finds it.
  install_restore_handlers();
  g_saved[g_saved_count] = saved;
  g_saved_count = g_saved_count + 1;
  const std::string text = std::to_string(minimum) + "\n";
  if (!write_setting(path, text.c_str(), text.size())) {
    *why = std::string("cannot raise ") + path + " to " + std::to_string(minimum) +
           ": " + std::strerror(errno);
    return false;
  }
  std::fprintf(stderr, "qvx_bench: %s raised from %llu to %llu for this run\n", path,
               static_cast<unsigned long long>(value),
               static_cast<unsigned long long>(minimum));
  return true;
}

void restore_system_limits() {
  // Newest first, so that a setting changed twice ends at its first value.
  while (g_saved_count > 0) {
    g_saved_count = g_saved_count - 1;
    const SavedSetting& s = g_saved[g_saved_count];
    write_setting(s.path, s.value, s.length);
  }
}

// ---------------------------------------------------------------------------
// Transports

const std::vector<TransportInfo>& transports() {
  static const std::vector<TransportInfo> list = {
      {"xqueue", false, make_xqueue_channel, prepare_nothing},
      {"xqueue-fit", false, make_xqueue_channel, prepare_nothing},
      {"lean", true, make_lean_channel, prepare_nothing},
      {"mqueue", false, make_mqueue_channel, prepare_mqueue},
      {"unix", false, make_socket_channel, prepare_nothing},
      {"pipe", false, make_pipe_channel, prepare_nothing},
      {"boost", false, make_boost_channel, prepare_nothing},
      {"ring", true, make_ring_channel, prepare_nothing},
  };
  return list;
}

}  // namespace bench
