// platform.h: the operating-system services that the queue, the section
// wrapper, the scene client and the server stand on.
//
// This is the one contract between the system and the operating system. Two
// backends implement it with the same file names: platform/win32/ calls the
// Windows API, platform/posix/ is our own stand-in built on Linux shared
// memory, flock, robust process-shared mutexes and futexes. CMake compiles
// exactly one of them; an unsupported platform fails to configure.
//
// What every backend gives the code above (docs/platform.md says how the
// posix stand-in does it):
//  - Named objects (sections, mutexes, events) are shared by every process of
//    the same user that names them. An object lives while some process holds
//    a handle to it; when its last holder closes it or dies, it is gone, and
//    the next create makes a fresh one while an open fails with kNotFound.
//  - Names are arbitrary byte strings (spaces, backslashes, non-ASCII bytes,
//    up to 519 bytes plus a prefix). On posix no name can reach another path
//    or collide with another name; objects are readable by their owner only.
//    On Windows the kernel's own naming rules apply (a backslash separates a
//    namespace, so "Local\x" is valid and "a\b" is not).
//  - A mutex whose holder ended while holding it is handed to the next waiter
//    with WaitResult::kAbandoned; it works normally afterwards. By then the
//    holder runs no more (under wine the backend waits for that; see
//    docs/reliability.md).
//  - Events are auto-reset: a set releases one waiter, or, with nobody
//    waiting, leaves the event signalled for the next wait.
//  - A wait on a free mutex or a signalled event, a release of an uncontended
//    mutex and a set with nobody waiting make no system call on posix.
//
// Threads: every function may be called from any thread. A handle object is
// used by one thread at a time; the object it refers to is shared.
//
// Errors: each backend translates its own error codes in one place into
// Status; nothing above this layer sees errno or GetLastError().

#ifndef QVX_PLATFORM_PLATFORM_H_
#define QVX_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Results

enum class Status : std::uint8_t {
  kOk = 0,
  kNotFound,       // no object (or file) of that name exists
  kAccessDenied,   // it exists but belongs to someone else or is open to others
  kWrongKind,      // the name is held by an object of another kind
  kInvalidName,    // the name cannot be used (empty, or refused by the system)
  kInvalidArgument,
  kTooLarge,       // a size or offset beyond what the object or system allows
  kNoResources,    // out of memory, descriptors or space
  kFailed,         // anything else
};

// Short English name of a status, for logs and test messages.
const char* status_name(Status status);

enum class WaitResult : std::uint8_t {
  kSignalled,  // the object was signalled (a mutex is now owned by the caller)
  kAbandoned,  // mutex only: the caller owns it; its last owner died holding it
  kTimedOut,
  kFailed,
};

// Time-outs are milliseconds; kInfinite waits without limit. A time-out is
// a deadline on a monotonic clock, taken when the wait begins: a wait that
// times out has waited at least that long (a change of the wall clock
// neither shortens nor stretches it), and ends soon after it, within the
// system's timer granularity (posix: well under a millisecond; Windows:
// its timer tick, up to about 16 ms unless raised).
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Handles: move-only owners of one backend object. Moving transfers
// ownership; move-assignment first releases what the target held.

template <class Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* native) : native_(native) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : native_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      native_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  explicit operator bool() const { return native_ != nullptr; }
  void* native() const { return native_; }

  // Closes the object now; the handle is empty afterwards.
  void reset() {
    if (native_ != nullptr) {
      Traits::close(native_);
      native_ = nullptr;
    }
  }
  // Gives up ownership without closing.
  void* release() {
    void* native = native_;
    native_ = nullptr;
    return native;
  }

 private:
  void* native_ = nullptr;
};

struct FileTraits {
  static void close(void* native);
};
struct SectionTraits {
  static void close(void* native);
};
struct MutexTraits {
  static void close(void* native);
};
struct EventTraits {
  static void close(void* native);
};
struct ChildTraits {
  static void close(void* native);
};
struct LaunchWatchTraits {
  static void close(void* native);
};

using FileHandle = UniqueHandle<FileTraits>;
using SectionHandle = UniqueHandle<SectionTraits>;
using MutexHandle = UniqueHandle<MutexTraits>;
using EventHandle = UniqueHandle<EventTraits>;
using ChildHandle = UniqueHandle<ChildTraits>;
// A program that launch_detached started, watched by its launcher while it
// waits for the program to do its part (a server that is to serve a
// queue). Closing it ends the watch and leaves the program running.
using LaunchWatch = UniqueHandle<LaunchWatchTraits>;

// ---------------------------------------------------------------------------
// Files and sections (backend file: section.cpp)

// Opens an existing file. share_mode is the Windows FILE_SHARE_* mask; the
// posix backend ignores it (Linux has no mandatory sharing modes).
Status open_existing_file(const char* path, bool read_only,
                          std::uint32_t share_mode, FileHandle* out);

// The file's size as two 32-bit halves. On failure low is 0xFFFFFFFF.
Status file_size(const FileHandle& file, std::uint32_t* low,
                 std::uint32_t* high);

// Marks the file sparse (the file-system control 0x980C4 on Windows). On
// posix every file may be sparse already; this checks the handle only.
Status make_sparse(const FileHandle& file);

// Creates a section of `size` bytes, or hands back the existing section of
// that name (then *existed is true and the size of the existing one stands).
// `file` null means backed by the paging file (anonymous shared memory);
// otherwise the section lies over that file. An empty name makes an unnamed
// section. `security` is a Windows SECURITY_ATTRIBUTES* or null; the posix
// backend always creates owner-only objects.
Status create_section(const FileHandle* file, const void* security,
                      bool read_only, std::uint32_t size, const char* name,
                      SectionHandle* out, bool* existed);

// Opens the existing section of that name; kNotFound when none is alive.
Status open_section(const char* name, bool read_only, SectionHandle* out);

// A mapped view: the address and the bytes that may be touched.
struct View {
  void* address = nullptr;
  std::size_t length = 0;
  std::int32_t record = -1;  // the backend's own bookkeeping of the view
};

// Maps `length` bytes (0: to the end of the section) from `offset`. Fails
// with kTooLarge when the range passes the end of the section.
Status map_view(const SectionHandle& section, bool read_only,
                std::uint32_t offset, std::uint32_t length, View* out);
Status flush_view(const View& view);
Status unmap_view(const View& view);

// Whether memory under the view was taken away after it was mapped. A
// Windows section cannot shrink under its views: always false there. On
// posix a section is a file, and another process of the user (or anyone
// who may write a disk file under a section) can shrink it; touching a
// page past the new end would raise SIGBUS and end the process. The posix
// backend instead puts a zero page of this process's own in place of each
// lost page as it is touched, and marks the view: reads there give zeros and writes reach nobody, until the view
// is unmapped. Code above checks this after using a view and treats a
// marked one as damaged. One relaxed load.
bool view_is_damaged(const View& view);

// ---------------------------------------------------------------------------
// Named mutexes (backend file: mutex.cpp). Owned by a thread, as on Windows.

// Creates the mutex, not owned, or opens the existing one of that name.
Status create_mutex(const char* name, MutexHandle* out, bool* existed);
Status open_mutex(const char* name, MutexHandle* out);
// How a wait that finds the mutex held spends its time. kHandOver: for a
// mutex whose waiter should have it as soon as it is let go (the write
// mutex, between writer and reader); the wait sleeps until the release
// wakes it. kTurn: for a mutex that several parties take in turn and whose
// holder often takes again at once (the writer turn among writers); the
// wait keeps away from the kernel for its first milliseconds, looking after
// short naps, so that a release needs no system call to wake a sleeper,
// and only a longer wait sleeps until woken; kTurn waits are served in the
// order they came, the latest owner taking the mutex again ahead of them
// for a run of at most 256 turns, or 512 while the next is not there
// (docs/platform.md, "Mutexes"). Either way a
// short spin comes first. The Windows backend waits in the kernel's mutex
// for both, which hands over by itself, to its waiters in their order.
enum class MutexWait : std::uint8_t { kHandOver, kTurn };
WaitResult wait_mutex(const MutexHandle& mutex, std::uint32_t timeout_ms,
                      MutexWait how = MutexWait::kHandOver);
// Releases a mutex the calling thread owns.
Status release_mutex(const MutexHandle& mutex);
// The id of the thread that holds the mutex, for a message to a person;
// 0 when nobody holds it, when its holder died holding it, or when the
// system does not tell (Windows). A hint: the holder may let go at once.
std::uint32_t mutex_holder(const MutexHandle& mutex);

// ---------------------------------------------------------------------------
// Named auto-reset events (backend file: event.cpp)

Status create_event(const char* name, bool initially_set, EventHandle* out,
                    bool* existed);
Status open_event(const char* name, EventHandle* out);
WaitResult wait_event(const EventHandle& event, std::uint32_t timeout_ms);
Status set_event(const EventHandle& event);

// ---------------------------------------------------------------------------
// Threads, time and processes (backend file: process.cpp)

std::uint32_t current_thread_id();
std::uint32_t current_process_id();
// When the thread of that id started, as a number that a later thread given
// the same id does not share: ids are reused (on Linux a new process takes
// the freed id of a dead one), and a caller that noted the mark of a thread
// tells it from its successor by comparing marks. 0 when no thread of that
// id runs (posix: a thread that has ended and waits to be reaped, a zombie,
// does not run); 1 when one runs whose start the system does not tell us
// (posix: /proc hidden from us; Windows: another user's thread). Starts
// are told apart to the system's clock tick (posix: 10 ms), far less than
// the time the system takes to give an id out again.
std::uint64_t thread_start_mark(std::uint32_t thread_id);
// Whether the thread of that id still runs: thread_start_mark(id) != 0.
// Alone a best effort, since ids are reused.
bool thread_is_alive(std::uint32_t thread_id);
// Whether some thread has that id, asking the system nothing more (posix:
// kill(id, 0), which a zombie passes, and no /proc file is read; Windows:
// as thread_is_alive). For a watch made often, where a reused id or a
// zombie matters little.
bool thread_exists(std::uint32_t thread_id);
// A thread as a person reads it: "thread 12 of process 10 (python3)", as
// much of it as the system tells; "thread 12" when it tells nothing.
std::string describe_thread(std::uint32_t thread_id);
void sleep_ms(std::uint32_t ms);
// Looks at ready(context) again and again, pausing the core between looks,
// for up to limit_us microseconds; true as soon as it holds. For memory that
// another process is about to change, where a short watch is cheaper than a
// sleep. False at once when the system offers this process group one CPU
// (the other side cannot run while we watch) or when this thread's recent
// watches all ran out (platform/posix/spin_wait.h).
bool watch_briefly(bool (*ready)(const void* context), const void* context,
                   std::uint32_t limit_us);
// A monotonic clock in milliseconds, for bounds and logs.
std::uint64_t monotonic_ms();
// The same clock, read the cheap way, in steps of a few milliseconds
// (posix: CLOCK_MONOTONIC_COARSE, one tick of the kernel; Windows: the tick
// count, as monotonic_ms): for schedules on a fast path that need no
// finer reading.
std::uint64_t coarse_monotonic_ms();

// What a failed launch found out, for a person to read.
struct LaunchFailure {
  std::string program;                // the program as the line named it
  std::string path;                   // where it was found, when that is known
  std::vector<std::string> searched;  // not found: the folders looked in, in order
  std::string system_error;           // any other failure: the system's own words
};

// Starts a program from a command line, shown normally, without waiting
// for it. The program is looked for in the running program's folder, the
// current folder, (on Windows) the system folders, and each folder of PATH;
// a name with a folder in it is used as it stands. Its standard input is
// the null device; with `output_path` its standard output and error are
// appended to that file (made, readable by its owner only, when missing;
// the null device when it cannot be opened), and no other handle or
// descriptor of ours reaches it, so the caller's pipes close when the
// caller ends. Without `output_path` they are inherited. On failure
// `failure`, when given, says why: kNotFound with the folders searched, or
// the system's error for a program found but not started. On posix the line
// is split at spaces (no shell) and the program runs detached in its own
// session; no zombie is left behind.
Status launch_command_line(const char* command_line,
                           const char* output_path = nullptr,
                           LaunchFailure* failure = nullptr);

// The folder for this user's temporary files: on posix XDG_RUNTIME_DIR,
// else TMPDIR, else /tmp; on Windows GetTempPath. No separator at the end.
std::string user_temporary_folder();

// Starts `program` with `args` (not including the program itself) as
// launch_command_line does with an output file, the arguments reaching the
// program as they are (spaces included): standard output and error
// appended to `output_path`, or to the null device when it is empty, so a
// library that starts a program prints nothing through it.
// With `watch`, the program can be asked after by launched_exit_code until
// the watch is closed (posix: the launch's middle process stays until then,
// and the program is reparented to init as before).
Status launch_detached(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& output_path,
                       LaunchFailure* failure = nullptr,
                       LaunchWatch* watch = nullptr);
// kOk with the exit code (posix: 128 + the signal for a program a signal
// ended) once the watched program has ended; kFailed while it runs, and
// kInvalidArgument for an empty watch. Does not wait.
Status launched_exit_code(const LaunchWatch& watch, int* exit_code);

// What is at `path`, for a program to be started from it: a program, or
// why not. Windows has no run bit: a file there counts as a program.
enum class ProgramFile : std::uint8_t { kProgram, kMissing, kFolder, kNotExecutable };
ProgramFile program_file(const std::string& path);

// Child processes that the caller waits for (tests, scripts' helpers).
// Starts `program` with `args` (not including the program itself); the
// child inherits standard output and error.
Status spawn_process(const std::string& program,
                     const std::vector<std::string>& args, ChildHandle* out);
// Waits up to timeout_ms; kOk with the exit code once the child ended.
// A child ended by a signal on posix reports 128 + the signal number.
Status wait_process(const ChildHandle& child, std::uint32_t timeout_ms,
                    int* exit_code);
// Ends the child at once (kill -9 / TerminateProcess).
Status kill_process(const ChildHandle& child);
std::uint32_t process_id(const ChildHandle& child);
// The full path of the running program.
std::string current_program_path();

// ---------------------------------------------------------------------------
// Pointer probes (backend file: probe.cpp). Windows: IsBadReadPtr and
// IsBadWritePtr. Posix has no such probe: both return true.

bool is_readable(const void* address, std::size_t length);
bool is_writable(void* address, std::size_t length);

// ---------------------------------------------------------------------------
// Text (backend file: text.cpp). Byte-counted and multibyte-aware: a
// character is never split. Windows: the process's ANSI code page. Posix:
// UTF-8 whatever the locale, and upper-casing is ASCII-only, so every process
// derives the same names.

// Copies at most capacity - 1 bytes of `text` into `out` (which must hold
// `capacity` bytes) and terminates it; returns the bytes copied. The cut
// falls before a character that would not fit whole.
std::size_t copy_text(char* out, std::size_t capacity, const char* text);
// Appends to the text already in `out` in the same way; returns the new
// length.
std::size_t append_text(char* out, std::size_t capacity, const char* text);
// Upper-cases a zero-terminated text in place.
void upper_case_text(char* text);

}  // namespace platform

#endif  // QVX_PLATFORM_PLATFORM_H_
