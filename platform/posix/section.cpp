// section.cpp: files, sections and views on posix.
//
// Sections:
//   1. File handles: open_existing_file, file_size, make_sparse.
//   2. The section object: what a handle holds, and the marker that stands
//      for a named section over a disk file.
//   3. The record of views that keep a named section alive.
//   4. create_section, open_section.
//   5. Views.
//   6. The guard of views whose file shrinks: a SIGBUS handler that puts
//      zero pages in place of the lost ones and marks the view damaged.
//
// A section backed by the paging file is its object's file in the namespace
// directory (or a memfd when unnamed): views map that file. A section over a
// disk file maps a descriptor of the disk file; when it is named, its object
// file is a marker (mode 0700 instead of 0600) holding the section's size and
// the disk file's path, so another process can open it by name.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/named_object.h"
#include "platform/posix/posix_error.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. File handles

struct File {
  int fd = -1;
};

int descriptor_of(const FileHandle& file) {
  const auto* native = static_cast<const File*>(file.native());
  return native != nullptr ? native->fd : -1;
}

Status size_of(int fd, std::uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return posix::status_from_last_errno();
  *size = static_cast<std::uint64_t>(st.st_size);
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 2. The section object

struct Section {
  posix::ObjectHold hold;  // the name's hold (an unnamed section: its memfd)
  int data_fd = -1;        // what views map: hold.fd or a disk file's copy
  std::uint64_t size = 0;
  bool read_only = false;

  Section() = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section() {
    if (data_fd >= 0 && data_fd != hold.fd) ::close(data_fd);
    posix::close_object(&hold);
  }
};

// The owner-execute bit marks an object file as a disk-file section's marker;
// paging-file sections are 0600. A marker reads
//   "qvx-file-section\n<size> <r|w> <device> <inode>\n<path>"
// with the section's size and protection and the disk file's identity, so an
// opener neither gains write access nor maps a file that replaced it.
constexpr mode_t kMarkerBit = S_IXUSR;
constexpr char kMarkerTag[] = "qvx-file-section\n";
constexpr std::size_t kMarkerLimit = 8192;

struct Marker {
  std::uint64_t size = 0;
  bool read_only = true;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
};

Status write_marker(int object_fd, int file_fd, std::uint64_t size, bool read_only) {
  char path[kMarkerLimit];
  const std::string link = "/proc/self/fd/" + std::to_string(file_fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  if (length < 0) return posix::status_from_last_errno();
  struct stat st;
  if (::fstat(file_fd, &st) != 0) return posix::status_from_last_errno();
  const std::string marker =
      kMarkerTag + std::to_string(size) + (read_only ? " r " : " w ") +
      std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n" +
      std::string(path, static_cast<std::size_t>(length));
  if (::pwrite(object_fd, marker.data(), marker.size(), 0) !=
      static_cast<ssize_t>(marker.size())) {
    return Status::kNoResources;
  }
  if (::fchmod(object_fd, S_IRUSR | S_IWUSR | kMarkerBit) != 0) {
    return posix::status_from_last_errno();
  }
  return Status::kOk;
}

// Reads one space- or newline-ended number; false when there is none.
bool take_number(std::string_view* text, std::uint64_t* value) {
  const auto parsed = std::from_chars(text->data(), text->data() + text->size(), *value);
  if (parsed.ec != std::errc() || parsed.ptr == text->data() + text->size()) return false;
  text->remove_prefix(static_cast<std::size_t>(parsed.ptr - text->data()) + 1);
  return true;
}

Status read_marker(int object_fd, Marker* marker) {
  char buffer[kMarkerLimit];
  const ssize_t length = ::pread(object_fd, buffer, sizeof buffer, 0);
  if (length < 0) return posix::status_from_last_errno();
  std::string_view text(buffer, static_cast<std::size_t>(length));
  if (!text.starts_with(kMarkerTag)) return Status::kFailed;
  text.remove_prefix(std::string_view(kMarkerTag).size());
  if (!take_number(&text, &marker->size) || marker->size == 0 || text.size() < 2 ||
      (text[0] != 'r' && text[0] != 'w')) {
    return Status::kFailed;
  }
  marker->read_only = text[0] == 'r';
  text.remove_prefix(2);
  if (!take_number(&text, &marker->device) || !take_number(&text, &marker->inode)) {
    return Status::kFailed;
  }
  marker->path = std::string(text);
  return Status::kOk;
}

// Opens the disk file a marker names.
Status open_from_marker(int object_fd, Section* section) {
  Marker marker;
  Status status = read_marker(object_fd, &marker);
  if (status != Status::kOk) return status;
  // As on Windows, a read-only section cannot be had for writing.
  if (marker.read_only && !section->read_only) return Status::kAccessDenied;
  const int fd = ::open(marker.path.c_str(), (section->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return posix::status_from_last_errno();
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != marker.device ||
      static_cast<std::uint64_t>(st.st_ino) != marker.inode) {
    // The file the section lay over was replaced: that section is gone.
    ::close(fd);
    return Status::kNotFound;
  }
  section->data_fd = fd;
  section->size = marker.size;
  return Status::kOk;
}

// Sizes a new paging-file section. Its memory is reserved now, as Windows
// commits a section's memory when it is made: a full /dev/shm then fails
// here with kNoResources instead of raising SIGBUS at a later touch.
Status reserve(int fd, std::uint32_t size) {
  const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error == 0) return Status::kOk;
  // A file system that cannot reserve still gets its size.
  if (error == EOPNOTSUPP && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
    return Status::kOk;
  }
  return posix::status_from_errno(error);
}

// Completes a section whose hold is in place (created, found or opened).
Status attach(Section* section) {
  struct stat st;
  if (::fstat(section->hold.fd, &st) != 0) return posix::status_from_last_errno();
  if (!section->hold.file_name.empty() && (st.st_mode & kMarkerBit) != 0) {
    return open_from_marker(section->hold.fd, section);
  }
  section->data_fd = section->hold.fd;
  section->size = static_cast<std::uint64_t>(st.st_size);
  return Status::kOk;
}

Status create_over_file(int file_fd, bool read_only, std::uint32_t size,
                        const char* name, Section* section, bool* existed) {
  const int flags = ::fcntl(file_fd, F_GETFL);
  if (flags < 0) return posix::status_from_last_errno();
  if (!read_only && (flags & O_ACCMODE) == O_RDONLY) return Status::kAccessDenied;
  std::uint64_t file_bytes = 0;
  Status status = size_of(file_fd, &file_bytes);
  if (status != Status::kOk) return status;
  const std::uint64_t section_bytes = size != 0 ? size : file_bytes;
  // As on Windows: an empty file cannot be mapped, and only a writable
  // section may grow its file.
  if (section_bytes == 0) return Status::kInvalidArgument;
  if (section_bytes > file_bytes && read_only) return Status::kTooLarge;

  if (name != nullptr && name[0] != '\0') {
    status = posix::create_object(
        posix::ObjectKind::kSection, name,
        [&](int object_fd) {
          return write_marker(object_fd, file_fd, section_bytes, read_only);
        },
        &section->hold, existed);
    if (status != Status::kOk) return status;
    // A living section of that name is handed back; `file` is not used.
    if (*existed) return attach(section);
  }
  if (section_bytes > file_bytes &&
      ::ftruncate(file_fd, static_cast<off_t>(section_bytes)) != 0) {
    return posix::status_from_last_errno();
  }
  section->data_fd = ::fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
  if (section->data_fd < 0) return posix::status_from_last_errno();
  section->size = section_bytes;
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 3. The record of views of named sections

struct ViewOrigin {
  std::string file_name;
  dev_t device = 0;
  ino_t inode = 0;
};

class ViewRecord {
 public:
  // Never destroyed, on purpose: a section or queue held in an object of
  // static storage unmaps its view when that object is destroyed at exit,
  // which can come after the destruction of a record made later than it.
  static ViewRecord& instance() {
    static auto* record = new ViewRecord;
    return *record;
  }
  void add(const void* address, const posix::ObjectHold& hold) {
    const std::lock_guard<std::mutex> guard(mutex_);
    views_[address] = ViewOrigin{hold.file_name, hold.device, hold.inode};
  }
  bool take(const void* address, ViewOrigin* origin) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = views_.find(address);
    if (found == views_.end()) return false;
    *origin = std::move(found->second);
    views_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<const void*, ViewOrigin> views_;
};

// ---------------------------------------------------------------------------
// 6. The guard of views whose file shrinks
//
// A section is a file, and a file can be shrunk under its mappings by
// anyone who may write it (another process of the user for a paging-file
// section). Touching a mapped page past the new end raises SIGBUS, whose
// default ends the process: a queue's server would die of a peer's
// truncation. Linux offers no way to forbid the shrink of a named tmpfs
// file (seals exist for memfds only, which other processes cannot open by
// name), so the damage is contained instead. Every view is recorded in a
// fixed table; a SIGBUS handler, installed with the first view, looks the
// faulting address up there and, when it lies in a view, maps a zero page of
// this process's own over the faulting page (MAP_FIXED, private, anonymous)
// and marks the view. The faulting access then runs again on
// the zero page. view_is_damaged reads the mark. A fault anywhere else goes
// on to the handler that was there before, or to the default action.
//
// The handler reads the table with atomic loads only and makes one system
// call (mmap); registration publishes a slot's length last, with release,
// and withdraws it first, so the handler never matches a half-made slot.

constexpr int kGuardSlots = 512;

struct GuardSlot {
  std::atomic<std::uintptr_t> start{0};  // 0: free
  std::atomic<std::size_t> length{0};    // 0: not (yet, or any more) guarded
  std::atomic<int> protection{0};
  std::atomic<bool> damaged{false};
};

GuardSlot g_guard_slots[kGuardSlots];
struct sigaction g_previous_bus_action;
std::uintptr_t g_page_bytes = 4096;

// Puts a zero page over the page of `address` when a view holds it; false
// when none does. One page at a time: each lost page is replaced when it is
// first touched, and a page replaced earlier keeps what was written to it.
bool replace_lost_pages(std::uintptr_t address) {
  for (GuardSlot& slot : g_guard_slots) {
    const std::size_t length = slot.length.load(std::memory_order_acquire);
    if (length == 0) continue;
    const std::uintptr_t start = slot.start.load(std::memory_order_relaxed);
    if (address < start || address - start >= length) continue;
    const std::uintptr_t page = address & ~(g_page_bytes - 1);
    void* replaced = ::mmap(reinterpret_cast<void*>(page), g_page_bytes,
                            slot.protection.load(std::memory_order_relaxed),
                            MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (replaced == MAP_FAILED) return false;
    // Relaxed: the thread that faulted reads it after the handler returns;
    // another thread learns of it at its next look, which is all a mark
    // can promise.
    slot.damaged.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  // si_code > 0: raised by the kernel for an access, not sent by someone.
  if (info != nullptr && info->si_code > 0 &&
      replace_lost_pages(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    return;
  }
  const struct sigaction& previous = g_previous_bus_action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
      previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // What would have happened without us: the default action. A faulting
  // access meets it when it runs again on return; a sent signal is raised
  // again, and delivered once this handler returns.
  ::sigaction(SIGBUS, &previous, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(SIGBUS);
}

void install_bus_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_bytes = static_cast<std::uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = &on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_bus_action);
  });
}

// Records a view; its slot, or -1 when the table is full (the view then
// works unguarded).
std::int32_t guard_view(void* address, std::size_t length, int protection) {
  install_bus_guard();
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  for (std::int32_t i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = g_guard_slots[i];
    std::uintptr_t free_start = 0;
    if (!slot.start.compare_exchange_strong(free_start, start, std::memory_order_relaxed)) {
      continue;
    }
    slot.protection.store(protection, std::memory_order_relaxed);
    slot.damaged.store(false, std::memory_order_relaxed);
    slot.length.store(length, std::memory_order_release);
    return i;
  }
  return -1;
}

void unguard_view(std::int32_t record, void* address) {
  if (record < 0 || record >= kGuardSlots) return;
  GuardSlot& slot = g_guard_slots[record];
  if (slot.start.load(std::memory_order_relaxed) != reinterpret_cast<std::uintptr_t>(address)) {
    return;
  }
  slot.length.store(0, std::memory_order_release);
  slot.damaged.store(false, std::memory_order_relaxed);
  slot.start.store(0, std::memory_order_release);
}

}  // namespace

// The same guard for the mutex and event files (named_object.h).
namespace posix {
std::int32_t guard_mapping(void* address, std::size_t length, int protection) {
  return guard_view(address, length, protection);
}
void unguard_mapping(std::int32_t record, void* address) { unguard_view(record, address); }
}  // namespace posix

void FileTraits::close(void* native) {
  auto* file = static_cast<File*>(native);
  ::close(file->fd);
  delete file;
}

Status open_existing_file(const char* path, bool read_only,
                          std::uint32_t /*share_mode*/, FileHandle* out) {
  if (path == nullptr || out == nullptr) return Status::kInvalidArgument;
  out->reset();
  const int fd = ::open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return posix::status_from_last_errno();
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // Windows opens no directory as a file either.
    ::close(fd);
    return Status::kAccessDenied;
  }
  *out = FileHandle(new File{fd});
  return Status::kOk;
}

Status file_size(const FileHandle& file, std::uint32_t* low, std::uint32_t* high) {
  if (low == nullptr || high == nullptr) return Status::kInvalidArgument;
  *low = 0xFFFFFFFFu;
  *high = 0;
  const int fd = descriptor_of(file);
  if (fd < 0) return Status::kInvalidArgument;
  std::uint64_t size = 0;
  const Status status = size_of(fd, &size);
  if (status != Status::kOk) return status;
  *low = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
  *high = static_cast<std::uint32_t>(size >> 32);
  return Status::kOk;
}

Status make_sparse(const FileHandle& file) {
  const int fd = descriptor_of(file);
  if (fd < 0) return Status::kInvalidArgument;
  std::uint64_t size = 0;
  return size_of(fd, &size);
}

// ---------------------------------------------------------------------------
// 4. create_section, open_section

void SectionTraits::close(void* native) { delete static_cast<Section*>(native); }

Status create_section(const FileHandle* file, const void* /*security*/,
                      bool read_only, std::uint32_t size, const char* name,
                      SectionHandle* out, bool* existed) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  bool found = false;
  if (existed != nullptr) *existed = false;
  auto section = std::make_unique<Section>();
  section->read_only = read_only;

  Status status;
  if (file == nullptr) {
    if (size == 0) return Status::kInvalidArgument;
    status = posix::create_object(posix::ObjectKind::kSection, name,
                                  [size](int fd) { return reserve(fd, size); },
                                  &section->hold, &found);
    if (status == Status::kOk) status = attach(section.get());
  } else {
    const int file_fd = descriptor_of(*file);
    if (file_fd < 0) return Status::kInvalidArgument;
    status = create_over_file(file_fd, read_only, size, name, section.get(), &found);
  }
  if (status != Status::kOk) return status;
  if (existed != nullptr) *existed = found;
  *out = SectionHandle(section.release());
  return Status::kOk;
}

Status open_section(const char* name, bool read_only, SectionHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  auto section = std::make_unique<Section>();
  section->read_only = read_only;
  Status status = posix::open_object(posix::ObjectKind::kSection, name, read_only,
                                     &section->hold);
  if (status == Status::kOk) status = attach(section.get());
  if (status != Status::kOk) return status;
  *out = SectionHandle(section.release());
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 5. Views

Status map_view(const SectionHandle& section_handle, bool read_only,
                std::uint32_t offset, std::uint32_t length, View* out) {
  const auto* section = static_cast<const Section*>(section_handle.native());
  if (section == nullptr || out == nullptr) return Status::kInvalidArgument;
  *out = View{};
  if (!read_only && section->read_only) return Status::kAccessDenied;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || offset % static_cast<std::uint64_t>(page) != 0) {
    return Status::kInvalidArgument;
  }
  // Never map past the end of the file: touching such pages raises SIGBUS.
  std::uint64_t file_bytes = 0;
  const Status status = size_of(section->data_fd, &file_bytes);
  if (status != Status::kOk) return status;
  const std::uint64_t end = std::min(section->size, file_bytes);
  if (offset >= end) return Status::kTooLarge;
  const std::uint64_t bytes = length != 0 ? length : end - offset;
  if (offset + bytes > end) return Status::kTooLarge;

  const int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void* address = ::mmap(nullptr, static_cast<std::size_t>(bytes), protection,
                         MAP_SHARED, section->data_fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return posix::status_from_last_errno();
  if (!section->hold.file_name.empty() && section->data_fd == section->hold.fd) {
    ViewRecord::instance().add(address, section->hold);
  }
  out->address = address;
  out->length = static_cast<std::size_t>(bytes);
  out->record = guard_view(address, out->length, protection);
  return Status::kOk;
}

bool view_is_damaged(const View& view) {
  if (view.record < 0 || view.record >= kGuardSlots) return false;
  const GuardSlot& slot = g_guard_slots[view.record];
  return slot.start.load(std::memory_order_relaxed) ==
             reinterpret_cast<std::uintptr_t>(view.address) &&
         slot.damaged.load(std::memory_order_relaxed);
}

Status flush_view(const View& view) {
  if (view.address == nullptr || view.length == 0) return Status::kInvalidArgument;
  if (::msync(view.address, view.length, MS_SYNC) != 0) {
    return posix::status_from_last_errno();
  }
  return Status::kOk;
}

Status unmap_view(const View& view) {
  if (view.address == nullptr || view.length == 0) return Status::kInvalidArgument;
  // Withdrawn from the guard first: once unmapped, the range may be given
  // to another mapping, whose faults are not ours to answer.
  unguard_view(view.record, view.address);
  if (::munmap(view.address, view.length) != 0) return posix::status_from_last_errno();
  ViewOrigin origin;
  if (ViewRecord::instance().take(view.address, &origin)) {
    // This may have been the section's last hold.
    posix::remove_if_unheld(origin.file_name, origin.device, origin.inode);
  }
  return Status::kOk;
}

}  // namespace platform
