// transport_ring.cpp: the reference, not a peer. A plain bounded ring of
// fixed slots in shared memory, many writers and one reader, signalled by
// futexes: what a queue costs with no lists, no mutex, no turnstile and no
// crash safety. It shows how far our queue is from the bare minimum.
//
// The ring is Vyukov's bounded queue: each slot carries a sequence number;
// a writer claims position p with a compare-and-swap on the tail when slot
// p's sequence is p, fills it and publishes sequence p + 1; the reader takes
// position p when it sees p + 1, copies the message out and frees the slot
// by storing p + depth. A side that finds nothing to do spins briefly, then
// sleeps on a futex that the other side wakes only when someone sleeps.
//
// A writer that dies between its claim and its publish stalls the ring for
// good; that is what the rest of our queue's cost buys: crash safety.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/posix_transports.h"

namespace bench {

void futex_wait_shared(std::uint32_t* word, std::uint32_t expected,
                       std::uint32_t timeout_ms) {
  timespec timeout{static_cast<time_t>(timeout_ms / 1000),
                   static_cast<long>(timeout_ms % 1000) * 1000000};
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void futex_wake_shared(std::uint32_t* word, int waiters) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, waiters, nullptr, nullptr, 0);
}

namespace {

constexpr std::uint32_t kRingMagic = 0x52494E47;  // "RING"
constexpr std::uint64_t kGiveUpNs = 20'000'000'000ull;

// A place to sleep until the other side has done something: an epoch that
// a notifier bumps, and a count of sleepers so that a notifier with nobody
// asleep makes no system call.
struct Sleepers {
  std::atomic<std::uint32_t> epoch;
  std::atomic<std::uint32_t> count;
};

struct alignas(64) RingHeader {
  std::uint32_t magic;
  std::uint32_t depth;  // a power of two
  std::uint32_t slot_bytes;
  std::uint32_t max_message;
  alignas(64) std::atomic<std::uint64_t> tail;  // next position to claim
  alignas(64) Sleepers reader;                  // the reader waits for data
  alignas(64) Sleepers writers;                 // writers wait for room
};

struct Slot {
  std::atomic<std::uint64_t> sequence;
  std::uint32_t length;
  std::uint32_t reserved;
  // max_message bytes follow
};

std::uint32_t* futex_word(Sleepers& s) {
  return reinterpret_cast<std::uint32_t*>(&s.epoch);
}

// Waits until ready() holds: spins first, then sleeps. seq_cst on the count
// increment and the fence after it pair with the fence in wake(): either the
// waker sees our count and bumps the epoch (our futex wait then returns), or
// our ready() sees what the waker published before its fence.
template <class Ready>
bool wait_until(Sleepers& s, Ready ready) {
  if (spin_until(ready)) return true;
  const std::uint64_t start = now_ns();
  for (;;) {
    s.count.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t epoch = s.epoch.load(std::memory_order_relaxed);
    if (ready()) {
      s.count.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    futex_wait_shared(futex_word(s), epoch, 1000);
    // Relaxed: a waker that still counts us only makes a spare wake-up.
    s.count.fetch_sub(1, std::memory_order_relaxed);
    if (ready()) return true;
    if (now_ns() - start > kGiveUpNs) return false;
  }
}

// The other half of wait_until's pairing: the fence orders the caller's
// publishing store before the look at the sleepers' count.
void wake(Sleepers& s, int how_many) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s.count.load(std::memory_order_relaxed) == 0) return;
  s.epoch.fetch_add(1, std::memory_order_relaxed);
  futex_wake_shared(futex_word(s), how_many);
}

class RingChannel final : public Channel {
 public:
  ~RingChannel() override { close(); }

  bool create(const ChannelConfig& config) override {
    name_ = "/" + config.name + "_ring";
    ::shm_unlink(name_.c_str());
    std::uint32_t depth = 1;
    while (depth < config.queue_depth) depth *= 2;
    const std::uint32_t slot_bytes =
        (static_cast<std::uint32_t>(sizeof(Slot)) + config.max_message + 63) / 64 * 64;
    bytes_ = sizeof(RingHeader) + std::size_t{depth} * slot_bytes;
    const int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return fail("shm_open");
    creator_ = true;
    if (::ftruncate(fd, static_cast<off_t>(bytes_)) != 0) {
      ::close(fd);
      return fail("ftruncate");
    }
    if (!map(fd)) return false;
    header_->depth = depth;
    header_->slot_bytes = slot_bytes;
    header_->max_message = config.max_message;
    for (std::uint32_t i = 0; i < depth; ++i) {
      slot(i)->sequence.store(i, std::memory_order_relaxed);
    }
    // Release: an opener that sees the magic sees the slots laid out.
    std::atomic_ref<std::uint32_t>(header_->magic).store(kRingMagic, std::memory_order_release);
    buffer_.resize(config.max_message);
    return true;
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    Slot* s = slot(head_);
    const std::uint64_t want = head_ + 1;
    // Acquire: seeing the writer's sequence means seeing its bytes.
    const auto ready = [&] { return s->sequence.load(std::memory_order_acquire) == want; };
    if (!ready() && !wait_until(header_->reader, ready)) {
      error_ = "no message within the time limit";
      return false;
    }
    const std::uint32_t n = s->length;
    if (n > header_->max_message) {
      error_ = "damaged slot";
      return false;
    }
    std::memcpy(buffer_.data(), payload(s), n);
    // Release: the copy is done before a writer may reuse the slot.
    s->sequence.store(head_ + header_->depth, std::memory_order_release);
    ++head_;
    wake(header_->writers, INT_MAX);
    *data = buffer_.data();
    *length = n;
    return true;
  }

  bool open(const ChannelConfig& config) override {
    name_ = "/" + config.name + "_ring";
    const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return fail("shm_open");
    RingHeader probe{};
    if (::pread(fd, &probe, sizeof(std::uint32_t) * 4, 0) !=
        static_cast<ssize_t>(sizeof(std::uint32_t) * 4)) {
      ::close(fd);
      return fail("pread");
    }
    bytes_ = sizeof(RingHeader) + std::size_t{probe.depth} * probe.slot_bytes;
    if (!map(fd)) return false;
    if (std::atomic_ref<std::uint32_t>(header_->magic).load(std::memory_order_acquire) !=
        kRingMagic) {
      error_ = "ring not laid out";
      return false;
    }
    return true;
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    if (length > header_->max_message) {
      error_ = "message too long";
      return false;
    }
    // Relaxed: the claim below re-checks the position against the slot.
    std::uint64_t position = header_->tail.load(std::memory_order_relaxed);
    Slot* s = nullptr;
    for (;;) {
      s = slot(position);
      // Acquire: a slot the reader freed has been copied out completely.
      const std::uint64_t sequence = s->sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::int64_t>(sequence - position);
      if (lag == 0) {
        // Relaxed: the claim orders nothing; the slot's sequence does.
        if (header_->tail.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
          break;
        }
      } else if (lag < 0) {
        // Full: wait until the reader frees this slot.
        const std::uint64_t mine = position;
        const auto freed = [&] {
          return static_cast<std::int64_t>(
                     s->sequence.load(std::memory_order_acquire) - mine) >= 0;
        };
        if (!wait_until(header_->writers, freed)) {
          error_ = "no room within the time limit";
          return false;
        }
        position = header_->tail.load(std::memory_order_relaxed);
      } else {
        position = header_->tail.load(std::memory_order_relaxed);
      }
    }
    std::memcpy(payload(s), data, length);
    s->length = length;
    // Release: the reader that sees position + 1 sees the bytes and length.
    s->sequence.store(position + 1, std::memory_order_release);
    wake(header_->reader, 1);
    return true;
  }

  void close() override {
    if (header_ != nullptr) ::munmap(header_, bytes_);
    header_ = nullptr;
    if (creator_) ::shm_unlink(name_.c_str());
    creator_ = false;
  }

  std::string error() const override { return error_; }

 private:
  bool map(int fd) {
    void* address = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) return fail("mmap");
    header_ = static_cast<RingHeader*>(address);
    return true;
  }
  Slot* slot(std::uint64_t position) const {
    const std::uint64_t i = position & (header_->depth - 1);
    return reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(header_) +
                                   sizeof(RingHeader) + i * header_->slot_bytes);
  }
  static unsigned char* payload(Slot* s) {
    return reinterpret_cast<unsigned char*>(s) + sizeof(Slot);
  }
  bool fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  RingHeader* header_ = nullptr;
  std::size_t bytes_ = 0;
  bool creator_ = false;
  std::uint64_t head_ = 0;
  std::string name_;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_ring_channel() {
  return std::make_unique<RingChannel>();
}

}  // namespace bench
