// named_object.cpp: named objects as files in a per-user directory.
//
// Sections:
//   1. Descriptors and checks: an owning descriptor, flock with EINTR
//      retried, the "ours and private" test every file and directory passes.
//   2. Name mapping: the kind prefix, the readable and the hashed form.
//   3. The directory and the namespace lock.
//   4. Sweeping: leftovers of dead processes whose names nobody uses again.
//   5. Create, open and close.
//
// Lifetime (docs/platform.md, "Lifetime"): every holder keeps a shared flock
// on its own descriptor of the object's file for as long as it holds the
// object, so the file is unheld exactly when an exclusive non-blocking flock
// is granted. Such a probe and the action it decides (re-initialise, remove)
// are not atomic; they are made safe by running every create, open and close
// under an exclusive flock on the directory's ".lock" file. Holders that die
// only ever release their flock, which can turn a "held" answer stale but
// never a "free" one.

#include "platform/posix/named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/posix_error.h"

namespace platform::posix {
namespace {

// ---------------------------------------------------------------------------
// 1. Descriptors and checks

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kOthersMask = 0077;
constexpr char kLockFileName[] = ".lock";
// O_NOFOLLOW: a link planted under an object's name is refused, never
// followed. O_NONBLOCK: opening a planted FIFO or device cannot hang us; it is
// refused by the checks right after.
constexpr int kObjectOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

int flock_retrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether the descriptor refers to an object of `type` (S_IFREG, S_IFDIR)
// that belongs to us and no one else may use.
Status check_private(int fd, mode_t type, struct stat* st) {
  if (::fstat(fd, st) != 0) return status_from_last_errno();
  if ((st->st_mode & S_IFMT) != type || st->st_uid != ::geteuid() ||
      (st->st_mode & kOthersMask) != 0) {
    return Status::kAccessDenied;
  }
  return Status::kOk;
}

// Opens a file inside the directory and checks it.
Status open_private_file(int directory, const std::string& file_name,
                         int flags, Descriptor* out, struct stat* st) {
  Descriptor fd(::openat(directory, file_name.c_str(), flags | kObjectOpenFlags,
                         kFileMode));
  if (!fd.valid()) return status_from_last_errno();
  Status status = check_private(fd.get(), S_IFREG, st);
  if (status != Status::kOk) return status;
  out->reset(fd.release());
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 2. Name mapping

const char* kind_prefix(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kSection: return "section.";
    case ObjectKind::kMutex: return "mutex.";
    case ObjectKind::kEvent: return "event.";
    case ObjectKind::kTurnOrder: return "order.";
  }
  return "unknown.";
}

bool is_plain_byte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string sha256_hex(std::string_view text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(),
                reinterpret_cast<const std::uint8_t*>(text.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_SIZE);
  for (std::uint8_t byte : digest) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

// ---------------------------------------------------------------------------
// 3. The directory and the namespace lock

// Serialises create, open and close of named objects among all processes
// (and threads: each acquisition opens its own descriptor, and flocks on
// different descriptors exclude each other even within one process).
class NamespaceLock {
 public:
  Status acquire() {
    int directory = -1;
    Status status = open_user_namespace(&directory, nullptr);
    if (status != Status::kOk) return status;
    directory_.reset(directory);
    struct stat st;
    status = open_private_file(directory, kLockFileName, O_RDWR | O_CREAT, &lock_, &st);
    if (status != Status::kOk) return status;
    if (flock_retrying(lock_.get(), LOCK_EX) != 0) return status_from_last_errno();
    return Status::kOk;
  }
  int directory() const { return directory_.get(); }

 private:
  Descriptor directory_;
  Descriptor lock_;  // closing it releases the flock
};

// Whether nobody holds the file: only then is an exclusive flock granted
// (and it then stays on `fd`). On false, errno tells a busy file
// (EWOULDBLOCK) from a failure.
bool is_unheld(int fd) {
  return flock_retrying(fd, LOCK_EX | LOCK_NB) == 0;
}

void remember_identity(const struct stat& st, ObjectHold* hold) {
  hold->device = st.st_dev;
  hold->inode = st.st_ino;
}

Status create_unnamed(ObjectKind kind, const Initialiser& initialise,
                      ObjectHold* out) {
  Descriptor fd(::memfd_create(kind_prefix(kind), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // A memfd starts as mode 0777; it is made 0600 like every object file, so
  // that no path to it (/proc/<pid>/fd) is ever open to others.
  if (!fd.valid() || ::fchmod(fd.get(), kFileMode) != 0) return status_from_last_errno();
  Status status = initialise(fd.get());
  if (status != Status::kOk) return status;
  // Sized for good: nobody, not even through /proc/<pid>/fd, can shrink it
  // under a mapping (which would raise SIGBUS at the next touch), nor seal
  // it further. Only a memfd can be sealed; named objects cannot.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return status_from_last_errno();
  }
  out->fd = fd.release();
  out->file_name.clear();
  return Status::kOk;
}

// ---------------------------------------------------------------------------
// 4. Sweeping

// A dead holder's file is removed by the next create or open of its name,
// but names with a process id in them are never used again; a sweep now and
// then keeps such files (sections among them, of any size) from piling up.
constexpr std::uint64_t kSweepIntervalMs = 10000;

std::uint64_t now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Under the namespace lock: removes every object file that nobody holds.
void sweep(const NamespaceLock& lock) {
  const int listing = ::dup(lock.directory());
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    // The lock file and "." and ".." start with a dot; object files never do.
    if (entry->d_name[0] == '.') continue;
    Descriptor fd(::openat(lock.directory(), entry->d_name, O_RDONLY | kObjectOpenFlags));
    struct stat st;
    if (!fd.valid() || check_private(fd.get(), S_IFREG, &st) != Status::kOk) continue;
    if (is_unheld(fd.get())) ::unlinkat(lock.directory(), entry->d_name, 0);
  }
  ::closedir(entries);
}

// Sweeps when this process has not swept for a while.
void sweep_now_and_then(const NamespaceLock& lock) {
  // Relaxed: at worst two threads both sweep, which is harmless.
  static std::atomic<std::uint64_t> next_sweep{0};
  const std::uint64_t now = now_ms();
  if (now < next_sweep.load(std::memory_order_relaxed)) return;
  next_sweep.store(now + kSweepIntervalMs, std::memory_order_relaxed);
  sweep(lock);
}

}  // namespace

std::string namespace_directory_candidate(unsigned i) {
  std::string path = "/dev/shm/qvx-" + std::to_string(::geteuid());
  // Appended piece by piece: g++ 12 at -O3 reports a false overlap for the
  // concatenation of a temporary (-Wrestrict), which breaks the Release
  // build of the benchmark.
  if (i > 0) path.append(".").append(std::to_string(i));
  return path;
}

std::vector<std::string> namespace_directory_candidates() {
  std::vector<std::string> candidates;
  for (unsigned i = 0; i < kNamespaceCandidates; ++i) {
    candidates.push_back(namespace_directory_candidate(i));
  }
  return candidates;
}

bool is_usable_home(const char* directory) {
  return directory != nullptr && directory[0] == '/';
}

std::string namespace_directory_path() {
  int directory = -1;
  std::string path;
  if (open_user_namespace(&directory, &path) != Status::kOk) return std::string();
  ::close(directory);
  return path;
}

std::string object_file_name(ObjectKind kind, std::string_view name) {
  std::string file = kind_prefix(kind);
  std::string encoded;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_plain_byte(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHexDigits[byte >> 4]);
      encoded.push_back(kHexDigits[byte & 0x0F]);
    }
    if (encoded.size() > kMaxReadableName) break;
  }
  // The two forms cannot meet: "k." and "h." differ, and each form is
  // injective on its own (percent-encoding trivially, SHA-256 practically).
  if (encoded.size() <= kMaxReadableName) return file + "k." + encoded;
  return file + "h." + sha256_hex(name);
}

namespace {

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The key behind the last candidate: 32 hex digits in
// <home>/.qvx-namespace-key, a private file of ours. The home directory is
// the one the user database gives for the effective user (not $HOME), so
// every process of the user finds the same file.
constexpr char kKeyFileName[] = ".qvx-namespace-key";
constexpr std::size_t kKeyLength = 32;

Status open_home_directory(Descriptor* out) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || !is_usable_home(found->pw_dir)) {
    return Status::kNotFound;
  }
  // The home itself may be a link (a moved /home): it is the user's own
  // setting in the user database, so it is followed.
  Descriptor home(::open(found->pw_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home.valid()) return status_from_last_errno();
  out->reset(home.release());
  return Status::kOk;
}

bool is_key(const std::string& text) {
  if (text.size() != kKeyLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Status read_key(int fd, std::string* key) {
  char text[kKeyLength];
  ssize_t got;
  do {
    got = ::pread(fd, text, sizeof text, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return status_from_last_errno();
  key->assign(text, static_cast<std::size_t>(got));
  return is_key(*key) ? Status::kOk : Status::kNotFound;
}

Status write_fresh_key(int fd) {
  std::uint8_t random[kKeyLength / 2];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t got = ::getrandom(random + filled, sizeof random - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return status_from_last_errno();
    }
    filled += static_cast<std::size_t>(got);
  }
  char text[kKeyLength];
  for (std::size_t i = 0; i < sizeof random; ++i) {
    text[2 * i] = kHexDigits[random[i] >> 4];
    text[2 * i + 1] = kHexDigits[random[i] & 0x0F];
  }
  if (::ftruncate(fd, 0) != 0) return status_from_last_errno();
  if (::pwrite(fd, text, sizeof text, 0) != static_cast<ssize_t>(sizeof text)) {
    return status_from_last_errno();
  }
  return Status::kOk;
}

// Reads the key; with `create`, makes the file (and a key in it) when it is
// missing or holds no key, and with `replacing` non-empty, replaces that key
// by a fresh one unless another process of ours replaced it already. All of
// it under an exclusive flock on the key file, so that processes racing to
// make or replace the key all end with the same one.
Status namespace_key(bool create, const std::string& replacing, std::string* key) {
  Descriptor home;
  Status status = open_home_directory(&home);
  if (status != Status::kOk) return status;
  Descriptor file;
  struct stat st;
  status = open_private_file(home.get(), kKeyFileName, create ? O_RDWR | O_CREAT : O_RDONLY,
                             &file, &st);
  if (status != Status::kOk) return status;
  if (!create) {
    if (flock_retrying(file.get(), LOCK_SH) != 0) return status_from_last_errno();
    return read_key(file.get(), key);
  }
  if (flock_retrying(file.get(), LOCK_EX) != 0) return status_from_last_errno();
  status = read_key(file.get(), key);
  if (status == Status::kNotFound || (status == Status::kOk && *key == replacing)) {
    status = write_fresh_key(file.get());
    if (status == Status::kOk) status = read_key(file.get(), key);
  }
  return status;
}

std::string keyed_candidate(const std::string& key) {
  std::string path = "/dev/shm/qvx-" + std::to_string(::geteuid());
  path.append("-").append(key);
  return path;
}

// Makes (or joins) `candidate` and adopts it when it is a private directory
// of ours.

// Checks an open directory as a namespace directory of ours and hands it
// out.
Status adopt_namespace_directory(Descriptor* directory, int* out) {
  struct stat st;
  Status status = check_private(directory->get(), S_IFDIR, &st);
  if (status != Status::kOk) return status;
  // A umask may have withheld owner bits from a directory we just made.
  if ((st.st_mode & kDirectoryMode) != kDirectoryMode &&
      ::fchmod(directory->get(), kDirectoryMode) != 0) {
    return status_from_last_errno();
  }
  *out = directory->release();
  return Status::kOk;
}

Status adopt_candidate(const std::string& candidate, int* out) {
  Descriptor directory(::open(candidate.c_str(), kDirectoryOpenFlags));
  if (!directory.valid()) return status_from_last_errno();
  return adopt_namespace_directory(&directory, out);
}

// Makes `candidate` (or meets the one another process of ours made
// meanwhile) and adopts it when it is a private directory of ours. Only a
// failure to make it is passed on (/dev/shm missing or full); anything else
// holding the name answers kAccessDenied: pass it over.
Status make_and_adopt(const std::string& candidate, int* out) {
  if (::mkdir(candidate.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    return status_from_last_errno();
  }
  return adopt_candidate(candidate, out) == Status::kOk ? Status::kOk : Status::kAccessDenied;
}

// How often the key is replaced when its directory is found held by
// another: each replacement is a name nobody has seen, so a second one is
// only needed if a planter guesses 128 random bits.
constexpr int kKeyAttempts = 3;

}  // namespace

Status open_user_namespace(int* out, std::string* path) {
  const auto chosen = [&](const std::string& candidate) {
    if (path != nullptr) *path = candidate;
    return Status::kOk;
  };
  // The first candidate that is ours already: endpoints that came before
  // may have skipped foreign ones, and a foreign one that has gone since
  // must not draw later endpoints away from them.
  const std::vector<std::string> candidates = namespace_directory_candidates();
  for (const std::string& candidate : candidates) {
    if (adopt_candidate(candidate, out) == Status::kOk) return chosen(candidate);
  }
  std::string key;
  if (namespace_key(false, std::string(), &key) == Status::kOk &&
      adopt_candidate(keyed_candidate(key), out) == Status::kOk) {
    return chosen(keyed_candidate(key));
  }
  // None is ours: the first that can be made ours. Another endpoint of ours
  // making the same one meanwhile is met by the check after EEXIST.
  for (const std::string& candidate : candidates) {
    const Status made = make_and_adopt(candidate, out);
    if (made == Status::kOk) return chosen(candidate);
    if (made != Status::kAccessDenied) return made;
  }
  // Every fixed name is held by another: the keyed one, which nobody else
  // can know before we make it. A planter who saw it (it shows in /dev/shm)
  // can take it only after it is gone, at a restart; then the key is
  // replaced and the directory made under the new name.
  std::string replacing;
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    if (namespace_key(true, replacing, &key) != Status::kOk) break;
    const std::string candidate = keyed_candidate(key);
    if (make_and_adopt(candidate, out) == Status::kOk) return chosen(candidate);
    replacing = key;
  }
  return Status::kAccessDenied;
}

Status open_namespace_directory(const std::string& path, int* out) {
  Descriptor directory(::open(path.c_str(), kDirectoryOpenFlags));
  if (!directory.valid() && errno == ENOENT) {
    if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return status_from_last_errno();
    }
    directory.reset(::open(path.c_str(), kDirectoryOpenFlags));
  }
  if (!directory.valid()) {
    // Something other than a directory (a file, a link) holds the name.
    if (errno == ENOTDIR) return Status::kAccessDenied;
    return status_from_last_errno();
  }
  return adopt_namespace_directory(&directory, out);
}

// ---------------------------------------------------------------------------
// 5. Create, open and close

Status create_object(ObjectKind kind, const char* name,
                     const Initialiser& initialise, ObjectHold* out,
                     bool* existed) {
  *existed = false;
  const std::string_view text = name != nullptr ? name : "";
  if (text.empty()) return create_unnamed(kind, initialise, out);

  NamespaceLock lock;
  Status status = lock.acquire();
  if (status != Status::kOk) return status;
  sweep_now_and_then(lock);
  const std::string file_name = object_file_name(kind, text);
  Descriptor fd;
  struct stat st;
  status = open_private_file(lock.directory(), file_name, O_RDWR | O_CREAT, &fd, &st);
  if (status != Status::kOk) return status;

  if (is_unheld(fd.get())) {
    // A new file, or a leftover whose holders all died: start afresh. The
    // exclusive flock keeps it ours until we downgrade below.
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), kFileMode) != 0) {
      status = status_from_last_errno();
    } else {
      status = initialise(fd.get());
    }
    if (status != Status::kOk) {
      // Leave no half-made object behind for the next create to adopt.
      ::unlinkat(lock.directory(), file_name.c_str(), 0);
      return status;
    }
  } else if (errno == EWOULDBLOCK) {
    *existed = true;
  } else {
    return status_from_last_errno();
  }
  // Nobody else can hold an exclusive flock while we hold the namespace
  // lock, so the shared one is granted at once (LOCK_NB only guards that).
  if (flock_retrying(fd.get(), LOCK_SH | LOCK_NB) != 0) return status_from_last_errno();
  remember_identity(st, out);
  out->fd = fd.release();
  out->file_name = file_name;
  return Status::kOk;
}

Status open_object(ObjectKind kind, const char* name, bool read_only,
                   ObjectHold* out) {
  const std::string_view text = name != nullptr ? name : "";
  if (text.empty()) return Status::kInvalidName;

  NamespaceLock lock;
  Status status = lock.acquire();
  if (status != Status::kOk) return status;
  const std::string file_name = object_file_name(kind, text);
  Descriptor fd;
  struct stat st;
  status = open_private_file(lock.directory(), file_name,
                             read_only ? O_RDONLY : O_RDWR, &fd, &st);
  if (status != Status::kOk) return status;

  if (is_unheld(fd.get())) {
    // A dead holder's leftover: the object is gone; tidy its file away.
    ::unlinkat(lock.directory(), file_name.c_str(), 0);
    return Status::kNotFound;
  }
  if (errno != EWOULDBLOCK) return status_from_last_errno();
  if (flock_retrying(fd.get(), LOCK_SH | LOCK_NB) != 0) return status_from_last_errno();
  remember_identity(st, out);
  out->fd = fd.release();
  out->file_name = file_name;
  return Status::kOk;
}

namespace {

// Under the namespace lock: removes the file when it is unheld and still the
// one of that identity.
void remove_if_unheld_locked(const NamespaceLock& lock, const std::string& file_name,
                             dev_t device, ino_t inode) {
  // A fresh descriptor: a copy of a holder's descriptor (one inherited by a
  // forked child, or kept by a mapping) shares that holder's flock and must
  // keep the object alive.
  Descriptor probe(::openat(lock.directory(), file_name.c_str(),
                            O_RDONLY | kObjectOpenFlags));
  if (!probe.valid()) return;
  struct stat st;
  if (::fstat(probe.get(), &st) != 0 || st.st_dev != device || st.st_ino != inode) {
    return;
  }
  if (is_unheld(probe.get())) ::unlinkat(lock.directory(), file_name.c_str(), 0);
}

}  // namespace

void close_object(ObjectHold* hold) {
  if (hold->fd < 0) return;
  Descriptor held(hold->fd);
  hold->fd = -1;
  if (hold->file_name.empty()) return;

  NamespaceLock lock;
  const Status status = lock.acquire();
  held.reset();
  // Without the lock the file stays; the next create or open of the name
  // finds it unheld and deals with it.
  if (status != Status::kOk) return;
  remove_if_unheld_locked(lock, hold->file_name, hold->device, hold->inode);
}

void remove_if_unheld(const std::string& file_name, dev_t device, ino_t inode) {
  NamespaceLock lock;
  if (lock.acquire() != Status::kOk) return;
  remove_if_unheld_locked(lock, file_name, device, inode);
}

Status map_object_region(int fd, std::size_t size, void** out, std::int32_t* guard) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return status_from_last_errno();
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < size) {
    return Status::kFailed;
  }
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return status_from_last_errno();
  if (guard != nullptr) *guard = guard_mapping(address, size, PROT_READ | PROT_WRITE);
  *out = address;
  return Status::kOk;
}

void unmap_object_region(void* address, std::size_t size, std::int32_t guard) {
  // Withdrawn first: once unmapped, the range may be given to anything.
  unguard_mapping(guard, address);
  ::munmap(address, size);
}

}  // namespace platform::posix
