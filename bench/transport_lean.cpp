// transport_lean.cpp: the yardstick of our own protocol, not a peer. The
// steps a message takes through our queue (docs/queue-protocol.md), and
// nothing else: a writer passes the turnstile (the client-write event),
// waits for enough free blocks, takes the write mutex, moves the blocks from
// the free list to the message list in the region's layout, copies the
// bytes in, releases the mutex, sets the server-notify event and the
// turnstile; the reader waits for the notify event while nothing is queued,
// copies the head message out without the mutex and gives its blocks back
// under it. It waits as ours does, through the same platform objects (the
// spins before a sleep, the futexes): only what our endpoint does beyond
// the steps is missing (the writer-turn mutex and its order, deadlines, the
// server's life, the free-blocks event, the copy before the mutex, batched
// release, range and damage checks, the repair). So the distance from our
// queue to this row is what our endpoint adds; the distance from this row
// to the futex ring is the protocol's own.
//
// Not crash safe and not checked: it trusts the region as only a yardstick
// may.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/platform.h"
#include "shared_section/shared_section.h"
#include "xqueue/queue_region.h"

namespace bench {
namespace {

constexpr std::uint32_t kContinues = 0x80000000u;
constexpr std::uint32_t kLeanMinCapacity = 64;
constexpr std::uint32_t kMutexWaitMs = 20000;

std::uint32_t load_acquire(const std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word))
      .load(std::memory_order_acquire);
}
std::int32_t load_acquire(const std::int32_t& word) {
  return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(word))
      .load(std::memory_order_acquire);
}
void store_release(std::uint32_t& word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}
void store_release(std::int32_t& word, std::int32_t value) {
  std::atomic_ref<std::int32_t>(word).store(value, std::memory_order_release);
}

class LeanChannel final : public Channel {
 public:
  bool create(const ChannelConfig& config) override {
    block_size_ = config.block_size != 0
                      ? config.block_size
                      : (config.max_message + kBlockHeaderBytes + 127) / 128 * 128;
    capacity_ = config.capacity != 0 ? config.capacity
                                     : std::max(config.queue_depth, kLeanMinCapacity);
    if (!section_.create(("LEAN_" + config.name).c_str(), (capacity_ + 1) * block_size_,
                         false) ||
        section_.view() == nullptr) {
      return fail("create the region");
    }
    header_ = static_cast<QueueHeader*>(section_.view());
    std::memset(header_, 0, block_size_);
    header_->block_size = block_size_;
    header_->payload_size = block_size_ - kBlockHeaderBytes;
    header_->capacity = capacity_;
    header_->free_count = capacity_;
    header_->next_sequence = 1;
    header_->free_head = 0;
    header_->free_tail = static_cast<std::int32_t>(capacity_ - 1);
    header_->message_head = -1;
    header_->message_tail = -1;
    for (std::uint32_t i = 0; i < capacity_; ++i) {
      QueueBlock* b = block(static_cast<std::int32_t>(i));
      b->index = static_cast<std::int32_t>(i);
      b->prev = static_cast<std::int32_t>(i) - 1;
      b->next = i + 1 < capacity_ ? static_cast<std::int32_t>(i + 1) : -1;
      b->length_word = 0;
    }
    buffer_.resize(config.max_message);
    return make_objects(config.name, true);
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    std::int32_t head = load_acquire(header_->message_head);
    while (head < 0) {
      if (platform::wait_event(notify_, kMutexWaitMs) != platform::WaitResult::kSignalled) {
        return fail("wait for a message");
      }
      head = load_acquire(header_->message_head);
    }
    // The copy, without the mutex: a linked message is whole.
    std::uint32_t copied = 0;
    std::uint32_t blocks = 0;
    QueueBlock* b = block(head);
    for (;;) {
      const std::uint32_t n = b->length_word & ~kContinues;
      std::memcpy(buffer_.data() + copied, payload(b), n);
      copied += n;
      ++blocks;
      if ((b->length_word & kContinues) == 0) break;
      b = block(b->next);
    }
    // The release, under it: the message's chain moves to the free list.
    if (platform::wait_mutex(write_, kMutexWaitMs) != platform::WaitResult::kSignalled) {
      return fail("lock for the release");
    }
    QueueBlock* first = block(head);
    const std::int32_t after = b->next;
    header_->message_head = after;
    if (after < 0) {
      header_->message_tail = -1;
    } else {
      block(after)->prev = -1;
    }
    header_->message_block_count -= blocks;
    for (QueueBlock* c = first;; c = block(c->next)) {
      c->length_word = 0;
      if (c == b) break;
    }
    first->prev = header_->free_tail;
    b->next = -1;
    if (header_->free_tail < 0) {
      header_->free_head = first->index;
    } else {
      block(header_->free_tail)->next = first->index;
    }
    header_->free_tail = b->index;
    ++header_->messages_read;
    store_release(header_->free_count, header_->free_count + blocks);
    platform::release_mutex(write_);
    *data = buffer_.data();
    *length = copied;
    return true;
  }

  bool open(const ChannelConfig& config) override {
    if (!section_.open(("LEAN_" + config.name).c_str(), 0, false) || section_.view() == nullptr) {
      return fail("open the region");
    }
    header_ = static_cast<QueueHeader*>(section_.view());
    block_size_ = header_->block_size;
    capacity_ = header_->capacity;
    return make_objects(config.name, false);
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    const std::uint32_t payload_size = block_size_ - kBlockHeaderBytes;
    const std::uint32_t need = std::max<std::uint32_t>(1, (length + payload_size - 1) / payload_size);
    if (platform::wait_event(turn_, platform::kInfinite) != platform::WaitResult::kSignalled) {
      return fail("wait for the turn");
    }
    // The wait for blocks: the watch our writers make, then 1 ms sleeps.
    struct Watch {
      const QueueHeader* header;
      std::uint32_t need;
    };
    const Watch watch{header_, need};
    while (load_acquire(header_->free_count) < need) {
      if (!platform::watch_briefly(
              [](const void* context) {
                const auto* w = static_cast<const Watch*>(context);
                return load_acquire(w->header->free_count) >= w->need;
              },
              &watch, 50)) {
        platform::sleep_ms(1);
      }
    }
    if (platform::wait_mutex(write_, kMutexWaitMs) != platform::WaitResult::kSignalled) {
      platform::set_event(turn_);
      return fail("lock for the store");
    }
    const std::uint32_t sequence = header_->next_sequence;
    const std::int32_t first = header_->free_head;
    QueueBlock* b = block(first);
    std::uint32_t left = length;
    const unsigned char* from = data;
    for (std::uint32_t i = 0;; ++i) {
      const std::uint32_t n = std::min(left, payload_size);
      std::memcpy(payload(b), from, n);
      from += n;
      left -= n;
      b->owner_thread = 0;
      b->sequence = sequence;
      b->length_word = n | (left != 0 ? kContinues : 0);
      if (i + 1 == need) break;
      b = block(b->next);
    }
    // The chain leaves the free list in one step and joins the message list.
    const std::int32_t after = b->next;
    header_->free_head = after;
    if (after < 0) {
      header_->free_tail = -1;
    } else {
      block(after)->prev = -1;
    }
    header_->free_count -= need;
    block(first)->prev = header_->message_tail;
    b->next = -1;
    const std::int32_t tail = header_->message_tail;
    header_->message_tail = b->index;
    if (tail < 0) {
      store_release(header_->message_head, first);
    } else {
      store_release(block(tail)->next, first);
    }
    header_->message_block_count += need;
    header_->next_sequence = sequence + 1;
    ++header_->messages_sent;
    platform::release_mutex(write_);
    platform::set_event(notify_);
    platform::set_event(turn_);
    return true;
  }

  void close() override {
    write_.reset();
    notify_.reset();
    turn_.reset();
    section_.close();
    header_ = nullptr;
  }
  std::string error() const override { return error_; }

 private:
  bool make_objects(const std::string& name, bool server) {
    bool existed = false;
    const std::string w = "LeanWrite_" + name;
    const std::string n = "LeanNotify_" + name;
    const std::string t = "LeanTurn_" + name;
    const bool ok =
        server ? platform::create_mutex(w.c_str(), &write_, &existed) == platform::Status::kOk &&
                     platform::create_event(n.c_str(), false, &notify_, &existed) ==
                         platform::Status::kOk &&
                     platform::create_event(t.c_str(), true, &turn_, &existed) ==
                         platform::Status::kOk
               : platform::open_mutex(w.c_str(), &write_) == platform::Status::kOk &&
                     platform::open_event(n.c_str(), &notify_) == platform::Status::kOk &&
                     platform::open_event(t.c_str(), &turn_) == platform::Status::kOk;
    return ok || fail("make the objects");
  }

  QueueBlock* block(std::int32_t index) const {
    return reinterpret_cast<QueueBlock*>(static_cast<unsigned char*>(section_.view()) +
                                         (static_cast<std::size_t>(index) + 1) * block_size_);
  }
  static unsigned char* payload(QueueBlock* b) {
    return reinterpret_cast<unsigned char*>(b) + kBlockHeaderBytes;
  }
  bool fail(const char* what) {
    error_ = what;
    return false;
  }

  SharedSection section_;
  platform::MutexHandle write_;
  platform::EventHandle notify_;
  platform::EventHandle turn_;
  QueueHeader* header_ = nullptr;
  std::uint32_t block_size_ = 0;
  std::uint32_t capacity_ = 0;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_lean_channel() { return std::make_unique<LeanChannel>(); }

}  // namespace bench
