// xqueue.cpp: the queue endpoint, written once above the platform layer.
//
// Sections: naming; create, open and close; the kernel objects; the lock
// with its repair; the writer turn with its recovery; send; receive.

#include "xqueue/xqueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace {

constexpr char kFullNamePrefix[] = "XQueue_";
constexpr char kWriteMutexPrefix[] = "XQueue_Write_";
constexpr char kServerNotifyPrefix[] = "XQueue_ServerNotify_";
constexpr char kClientWritePrefix[] = "XQueue_ClientWrite_";
constexpr char kWriterTurnPrefix[] = "XQueue_WriterTurn_";
constexpr char kFreeBlocksPrefix[] = "XQueue_FreeBlocks_";
constexpr char kServerLifePrefix[] = "XQueue_ServerLife_";

// How long create waits for the server-life mutex. Besides a server, only a
// client's probe takes it, and gives it back at once.
constexpr std::uint32_t kServerLifeTakeMs = 1000;
// The longest a stream of sends goes without a probe of the server-life
// mutex: the bound on how late a client notices its server's death while
// the queue still takes its messages. A probe is one load on Linux and a
// wineserver round trip under wine, so it is not made on every send.
constexpr std::uint64_t kServerProbeIntervalMs = 100;

using xqueue_testing::ReceivePoint;
using xqueue_testing::StorePoint;

std::atomic<xqueue_testing::StoreHook> g_store_hook{nullptr};
std::atomic<xqueue_testing::ReceiveHook> g_receive_hook{nullptr};

inline void store_point(StorePoint point) {
  // Relaxed: the hook is set once by a test before any store begins.
  if (auto hook = g_store_hook.load(std::memory_order_relaxed))
      [[unlikely]] {
    hook(point);
  }
}

inline void receive_point(ReceivePoint point) {
  // Relaxed, as for the store hook.
  if (auto hook = g_receive_hook.load(std::memory_order_relaxed))
      [[unlikely]] {
    hook(point);
  }
}

// The id stamped into the blocks a thread takes; cached because the lookup
// is a system call on some platforms.
std::uint32_t this_thread_id() {
  thread_local const std::uint32_t id = platform::current_thread_id();
  return id;
}

// Builds prefix + text in a buffer of XQueue::kNameCapacity bytes, cut so
// that the whole is at most 519 bytes without splitting a character.
void build_name(char* out, const char* prefix, const char* text) {
  std::memset(out, 0, XQueue::kNameCapacity);
  platform::copy_text(out, XQueue::kNameCapacity, prefix);
  platform::append_text(out, XQueue::kNameCapacity, text);
}

// Attach counts change without the write mutex [I5]: an atomic
// read-modify-write keeps concurrent attaches and detaches from losing one.
void increment_count(std::uint32_t& field) {
  std::atomic_ref<std::uint32_t>(field).fetch_add(1, std::memory_order_acq_rel);
}
void decrement_count_above_zero(std::uint32_t& field) {
  std::atomic_ref<std::uint32_t> count(field);
  std::uint32_t value = count.load(std::memory_order_acquire);
  while (value > 0 &&
         !count.compare_exchange_weak(value, value - 1,
                                      std::memory_order_acq_rel)) {
  }
}

// How long a writer that finds too few free blocks watches the free count
// before the poll's first 1 ms sleep. A receiver that is draining frees a
// message's blocks every few microseconds (tens for the largest messages),
// so the blocks usually come within this, and the writer goes on at once
// instead of after a sleep in which the receiver empties the queue and
// idles. Bounded, and small beside the 1 ms it may save.
constexpr std::uint32_t kFreeBlockWatchUs = 50;

// Whether `need` blocks become free within kFreeBlockWatchUs; false at once
// for a send that may not wait (timeout 0). The relaxed loads are hints, as
// the poll's are [I5]: the store re-reads the lists under the mutex.
bool free_blocks_soon(const QueueHeader& h, std::uint32_t need,
                      std::uint32_t timeout_ms) {
  if (timeout_ms == 0) return false;
  struct Watch {
    const QueueHeader* header;
    std::uint32_t need;
  };
  const Watch watch{&h, need};
  return platform::watch_briefly(
      [](const void* context) {
        const auto* w = static_cast<const Watch*>(context);
        return load(w->header->free_count, std::memory_order_acquire) >= w->need;
      },
      &watch, kFreeBlockWatchUs);
}

// The free-blocks event is set when a release lifts the free count past a
// multiple of capacity / kFreeBlockMarkDivisor (the mark), or to the whole
// queue; a writer short of blocks waits on it (XQueue::wait_for_free_blocks).
constexpr std::uint32_t kFreeBlockMarkDivisor = 8;

// Whether a release that took the free count from `before` to `after`
// passed a level at which the free-blocks event is set. A writer needs
// fewer blocks than the queue holds, so the first level at or above its
// need comes before its blocks do; it wakes at most once per level on the
// way, capacity / mark + 1 times.
bool passes_free_level(std::uint32_t before, std::uint32_t after, std::uint32_t mark,
                       std::uint32_t total) {
  if (mark == 0) mark = 1;  // a queue of fewer than 8 blocks: every block
  return before / mark < after / mark || (after == total && before < total);
}

// The longest single wait of a writer on the free-blocks event: what it
// costs when the event exists and nobody sets it at its level (a receiver
// of an earlier kind, or an event that outlived its receiver), and how
// often a writer behind a receiver that reads nothing wakes: 20 times a
// second.
constexpr std::uint32_t kFreeBlockSliceMs = 50;

// A time-out as a point on the monotonic clock: every wait of a loop waits
// for what is left of it, so that neither a wait that ends early (an event
// set by anyone) nor one that ends late adds up to more or less than the
// whole. kInfinite has no end, and reads no clock: a send's wait for the
// turn is unbounded, and a clock read is a noticeable part of a short send.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeout_ms)
      : bounded_(timeout_ms != platform::kInfinite),
        end_(bounded_ ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)
                      : std::chrono::steady_clock::time_point{}) {}

  // What is left in whole milliseconds, rounded up so that a wait for it
  // ends at or after the deadline; 0 once it has passed; kInfinite when
  // unbounded.
  std::uint32_t left_ms() const {
    if (!bounded_) return platform::kInfinite;
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, platform::kInfinite - 1));
  }

 private:
  bool bounded_;
  std::chrono::steady_clock::time_point end_;
};

// How long close() waits for the write mutex to return kept blocks.
constexpr std::uint32_t kCloseReleaseMs = 1000;

// From how many blocks on a store copies its payload before it takes the
// write mutex (XQueue::fill_in_place): max(8, 2^22 / block_size^2), that is
// 64 blocks (about 15 KiB) of 256 bytes, 16 (7.6 KiB) of 512, 8 (8 KiB) of
// 1024, fitted to a series over sizes and geometries (docs/performance.md,
// "The fill threshold"). Below it a store under the mutex is the faster:
// filling outside hands the mutex to the receiver between every two stores
// and walks the blocks a second time under it, which costs more than the
// copy it takes out of the mutex until the copy is long.
constexpr std::uint32_t kFillOutsideMinBlocks = 8;
constexpr std::uint64_t kFillOutsideScale = std::uint64_t{1} << 22;

std::uint32_t fill_outside_blocks_for(std::uint32_t block_size) {
  if (block_size == 0) return kFillOutsideMinBlocks;
  const std::uint64_t blocks =
      kFillOutsideScale / (std::uint64_t{block_size} * block_size);
  return blocks < kFillOutsideMinBlocks ? kFillOutsideMinBlocks
                                        : static_cast<std::uint32_t>(blocks);
}

// Test-only: a threshold in blocks that replaces the geometry's (0: none).
std::atomic<std::uint32_t> g_fill_outside_blocks{0};

// The threshold a store uses: the test's if one is set, else the geometry's.
// Relaxed: the test's threshold is set before any send begins.
std::uint32_t fill_outside_from(std::uint32_t block_size) {
  const std::uint32_t forced = g_fill_outside_blocks.load(std::memory_order_relaxed);
  return forced != 0 ? forced : fill_outside_blocks_for(block_size);
}

// Whether the region's queue still has a server. A server that crashed
// leaves its count behind; its creating thread is gone, so the name may be
// served again.
bool queue_is_served(const QueueHeader& h) {
  if (load(h.server_count, std::memory_order_acquire) == 0) return false;
  return platform::thread_is_alive(load(h.creator_thread));
}

}  // namespace

namespace xqueue_testing {
const char* point_name(StorePoint point) {
  switch (point) {
    case StorePoint::kTakenOffFreeList: return "TakenOffFreeList";
    case StorePoint::kPayloadCopied: return "PayloadCopied";
    case StorePoint::kLengthWritten: return "LengthWritten";
    case StorePoint::kLinked: return "Linked";
    case StorePoint::kCounted: return "Counted";
    case StorePoint::kGivenBack: return "GivenBack";
  }
  return "?";
}
void set_store_hook(StoreHook hook) {
  g_store_hook.store(hook, std::memory_order_relaxed);
}
void set_receive_hook(ReceiveHook hook) {
  g_receive_hook.store(hook, std::memory_order_relaxed);
}
std::uint32_t fill_outside_blocks(std::uint32_t block_size) {
  return fill_outside_from(block_size);
}
void set_fill_outside_blocks(std::uint32_t blocks) {
  g_fill_outside_blocks.store(blocks, std::memory_order_relaxed);
}
}  // namespace xqueue_testing

XQueue::~XQueue() { close(); }

void XQueue::make_full_name(const char* name, char* out) {
  build_name(out, kFullNamePrefix, name == nullptr ? "" : name);
}

// ---------------------------------------------------------------------------
// Attach and detach

XQueueResult XQueue::create(const char* name, std::uint32_t capacity,
                            std::uint32_t block_size) {
  refusal_ = CreateRefusal{};
  if (section_.is_mapped()) {
    refusal_.why = Refusal::kAttached;
    return XQueueResult::CreateFailed;
  }
  if (name == nullptr || name[0] == '\0') return XQueueResult::BadArgument;

  build_name(full_name_, kFullNamePrefix, name);
  capacity_ = capacity == 0 ? kDefaultCapacity : capacity;
  if (capacity_ > kMaxCapacity || capacity_ < kMinCapacity) {
    return XQueueResult::BadArgument;
  }
  // A block size that cannot be rounded up within 32 bits, or a region that
  // does not fit in 32 bits, cannot be addressed by the layout.
  if (block_size > UINT32_MAX - (kBlockAlignment - 1)) {
    return XQueueResult::BadArgument;
  }
  if (block_size < kBlockAlignment) block_size = kBlockAlignment;
  block_size = (block_size + kBlockAlignment - 1) / kBlockAlignment *
               kBlockAlignment;
  const std::uint64_t region_bytes =
      std::uint64_t{capacity_ + 1} * block_size;
  if (region_bytes > UINT32_MAX) return XQueueResult::BadArgument;

  block_size_ = block_size;
  total_blocks_ = capacity_ + 1;
  payload_size_ = block_size_ - kBlockHeaderBytes;
  role_ = XQueueRole::Server;

  if (!section_.create(full_name_, static_cast<std::uint32_t>(region_bytes),
                       false)) {
    close();
    refusal_.why = Refusal::kNoSection;
    return XQueueResult::CreateFailed;
  }
  const QueueGeometry geometry{block_size_, payload_size_, capacity_,
                               total_blocks_};
  const XQueueResult objects = build_objects(true);
  if (objects != XQueueResult::Ok) {
    close();
    return objects;
  }
  if (section_.view() == nullptr) {
    close();
    return XQueueResult::ObjectError;
  }

  // The region a living section holds: a server of the name may serve it.
  const QueueHeader* before =
      section_.existed() ? static_cast<const QueueHeader*>(section_.view()) : nullptr;
  const auto served_by_holder = [&] {
    if (before == nullptr || !queue_is_served(*before)) return false;
    // On posix the mutex says who holds it: a server holds it itself.
    const std::uint32_t holder = platform::mutex_holder(server_life_);
    return holder == 0 || holder == load(before->creator_thread);
  };
  // A live server holds the mutex; a probe holds it for an instant. Held
  // by a server that serves the name: refused at once; held otherwise:
  // waited for up to a second, as a probe lets go.
  bool abandoned = false;
  XQueueResult life = take_server_life(0, &abandoned);
  if (life != XQueueResult::Ok && !served_by_holder()) {
    life = take_server_life(kServerLifeTakeMs, &abandoned);
  }
  if (life != XQueueResult::Ok) {
    refusal_ = served_by_holder()
                   ? CreateRefusal{Refusal::kServed, load(before->creator_thread)}
                   : CreateRefusal{Refusal::kLifeHeld, platform::mutex_holder(server_life_)};
    close();
    return life;
  }
  // Laying a new region over a queue that is still served would destroy it
  // under its server and clients. The mutex handed over abandoned says
  // that its server died, whatever thread may have been given the id of
  // the region's creator since; got free, it leaves the count and the
  // creator to tell, since a server that does not know the mutex never
  // takes it.
  if (before != nullptr && !abandoned && queue_is_served(*before)) {
    refusal_ = CreateRefusal{Refusal::kServed, load(before->creator_thread)};
    close();
    return XQueueResult::CreateFailed;
  }
  region_.bind(section_.view(), geometry);
  region_.initialise(platform::current_thread_id());
  increment_count(region_.header()->server_count);
  return XQueueResult::Ok;
}

XQueueResult XQueue::open(const char* name) {
  if (section_.is_mapped()) return XQueueResult::OpenFailed;
  if (name == nullptr || name[0] == '\0') return XQueueResult::BadArgument;

  build_name(full_name_, kFullNamePrefix, name);
  if (!section_.open(full_name_, 0, false)) {
    close();
    return XQueueResult::OpenFailed;
  }
  const XQueueResult objects = build_objects(false);
  if (objects != XQueueResult::Ok) {
    close();
    return objects;
  }
  capacity_ = 0;
  role_ = XQueueRole::Client;
  if (section_.view() == nullptr) {
    close();
    return XQueueResult::ObjectError;
  }

  // The geometry comes from another process: it must describe a region
  // that fits the mapping before any block is addressed with it [I6].
  const auto* h = static_cast<const QueueHeader*>(section_.view());
  if (section_.mapped_length() < sizeof(QueueHeader)) {
    close();
    return XQueueResult::ObjectError;
  }
  const QueueGeometry geometry{load(h->block_size), load(h->payload_size),
                               load(h->capacity), load(h->total_blocks)};
  if (!geometry.is_valid_for(section_.mapped_length())) {
    close();
    return XQueueResult::ObjectError;
  }
  block_size_ = geometry.block_size;
  payload_size_ = geometry.payload_size;
  capacity_ = geometry.capacity;
  total_blocks_ = geometry.total_blocks;
  region_.bind(section_.view(), geometry);
  increment_count(region_.header()->client_count);
  next_life_probe_ms_ = 0;
  // The server's creating thread is known by its mark from now on.
  creator_seen_ = 0;
  creator_mark_ = 0;
  next_creator_look_ms_ = 0;
  creator_runs(*region_.header());
  // A server-life mutex handed over abandoned says that its holder died
  // and nobody has probed since: the server is dead, and a thread that has
  // its creator's id now was given the id after it (its mark is no proof).
  // Its count is cleared while we hold the mutex, as a probe clears it, so
  // that every endpoint, and a successor's create, sees no server. Got
  // free, the mutex tells nothing here; held, the probes judge it.
  if (server_life_) {
    switch (platform::wait_mutex(server_life_, 0)) {
      case platform::WaitResult::kAbandoned:
        creator_mark_ = 0;
        clear_dead_server_count(*region_.header(),
                                load(region_.header()->server_count, std::memory_order_acquire));
        [[fallthrough]];
      case platform::WaitResult::kSignalled:
        platform::release_mutex(server_life_);
        break;
      default:
        break;
    }
  }
  return XQueueResult::Ok;
}

void XQueue::close() {
  // What was delivered is not delivered again to whoever receives next.
  if (delivered_.messages != 0 && region_.is_bound()) release_delivered(kCloseReleaseMs);
  delivered_ = Delivered{};
  if (QueueHeader* h = region_.header()) {
    decrement_count_above_zero(role_ == XQueueRole::Client ? h->client_count
                                                           : h->server_count);
  }
  // After the count: a client that finds the mutex free while the count
  // still shows a server would take the server for dead.
  if (holds_server_life_) {
    platform::release_mutex(server_life_);
    holds_server_life_ = false;
  }
  give_back_turn();
  section_.close();
  capacity_ = 0;
  region_.reset();
  close_objects();
  std::memset(full_name_, 0, sizeof(full_name_));
}

// ---------------------------------------------------------------------------
// Kernel objects

void XQueue::close_objects() {
  write_mutex_.reset();
  client_write_.reset();
  server_notify_.reset();
  writer_turn_.reset();
  free_blocks_.reset();
  server_life_.reset();
}

XQueueResult XQueue::build_objects(bool server) {
  close_objects();
  char name[kNameCapacity];
  bool existed = false;

  build_name(name, kWriteMutexPrefix, full_name_);
  const platform::Status mutex =
      server ? platform::create_mutex(name, &write_mutex_, &existed)
             : platform::open_mutex(name, &write_mutex_);
  if (mutex != platform::Status::kOk) return XQueueResult::ObjectError;

  build_name(name, kServerNotifyPrefix, full_name_);
  const platform::Status notify =
      server ? platform::create_event(name, false, &server_notify_, &existed)
             : platform::open_event(name, &server_notify_);
  if (notify != platform::Status::kOk) {
    write_mutex_.reset();
    return XQueueResult::ObjectError;
  }

  build_name(name, kClientWritePrefix, full_name_);
  const platform::Status turnstile =
      server ? platform::create_event(name, true, &client_write_, &existed)
             : platform::open_event(name, &client_write_);
  if (turnstile != platform::Status::kOk) {
    write_mutex_.reset();
    server_notify_.reset();
    return XQueueResult::ObjectError;
  }

  // Optional: a queue served without it still works, minus the recovery of
  // a dead turn holder.
  build_name(name, kWriterTurnPrefix, full_name_);
  if (server) {
    platform::create_mutex(name, &writer_turn_, &existed);
  } else {
    platform::open_mutex(name, &writer_turn_);
  }
  // Optional as well: without it a writer short of blocks polls with plain
  // sleeps, as a peer without it does.
  build_name(name, kFreeBlocksPrefix, full_name_);
  if (server) {
    platform::create_event(name, false, &free_blocks_, &existed);
  } else {
    platform::open_event(name, &free_blocks_);
  }
  // Optional too: a client of a server without it learns of the server's
  // death only from a clean stop (server count 0).
  build_name(name, kServerLifePrefix, full_name_);
  if (server) {
    platform::create_mutex(name, &server_life_, &existed);
  } else {
    platform::open_mutex(name, &server_life_);
  }
  return XQueueResult::Ok;
}

// ---------------------------------------------------------------------------
// The server's life

XQueueResult XQueue::take_server_life(std::uint32_t timeout_ms, bool* abandoned) {
  *abandoned = false;
  if (!server_life_) return XQueueResult::Ok;
  // Abandoned is the usual case after a server that died: ours from now on.
  switch (platform::wait_mutex(server_life_, timeout_ms)) {
    case platform::WaitResult::kAbandoned:
      *abandoned = true;
      [[fallthrough]];
    case platform::WaitResult::kSignalled:
      holds_server_life_ = true;
      return XQueueResult::Ok;
    default:
      // Held for longer than any probe lasts: by a server, or by a party
      // that keeps it (create_refusal says which).
      return XQueueResult::CreateFailed;
  }
}

bool XQueue::creator_runs(const QueueHeader& h) {
  const std::uint32_t creator = load(h.creator_thread);
  if (creator != creator_seen_ || creator_mark_ == 0) {
    // A creator not seen before (the region was laid out again, or this is
    // the first look): its mark now is the one it is known by. One seen
    // ended stays ended.
    if (creator == creator_seen_) return false;
    creator_seen_ = creator;
    creator_mark_ = platform::thread_start_mark(creator);
    return creator_mark_ != 0;
  }
  return platform::thread_start_mark(creator) == creator_mark_;
}

void XQueue::clear_dead_server_count(QueueHeader& h, std::uint32_t seen) {
  // A compare-and-swap, so that a count changed meanwhile (a server closed
  // or attached) is left alone.
  std::atomic_ref<std::uint32_t>(h.server_count)
      .compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

void XQueue::forget_server_life() {
  if (holds_server_life_) platform::release_mutex(server_life_);
  holds_server_life_ = false;
  server_life_.reset();
}

bool XQueue::server_is_gone() {
  QueueHeader* h = region_.header();
  if (h == nullptr || role_ != XQueueRole::Client) return false;
  // Acquire: pairs with the exchange below in another client, and with the
  // server's own count changes.
  const std::uint32_t count = load(h->server_count, std::memory_order_acquire);
  if (count == 0) return true;
  // Whether the server is the thread that laid the region out, not a later
  // thread given its id: that thread's mark, noted when this endpoint
  // first saw it, must still be its mark (docs/queue-protocol.md, "A server
  // that dies").
  // by_mark false: only a creator id that no thread has any more counts.
  const auto ended = [&](std::uint32_t seen, bool by_mark) {
    // A look at the creator asks the system (/proc, or a wineserver round
    // trip), so it is made on the probe's schedule, not at every step of a
    // wait for blocks.
    const std::uint64_t now = platform::coarse_monotonic_ms();
    if (now < next_creator_look_ms_) return false;
    next_creator_look_ms_ = now + kServerProbeIntervalMs;
    if (by_mark ? creator_runs(*h) : platform::thread_is_alive(load(h->creator_thread))) {
      return false;
    }
    // The dead server's count, which it can no longer take back: cleared
    // for every endpoint of the queue, whose next send then reads 0 [I5].
    clear_dead_server_count(*h, seen);
    return true;
  };
  // No mutex to probe (a server that never made one, or, on posix, its
  // file removed before we opened it): the creator alone tells.
  if (!server_life_) return ended(count, true);
  // A live server holds the mutex from before its count goes up until
  // after it comes down, so getting it, free or abandoned, while the count
  // shows a server means that server ended without closing. The count is
  // read again while we hold the mutex: no new server can take it, lay the
  // region out again and raise the count meanwhile. The creator check keeps
  // a server that does not know the mutex (and so never takes it) from
  // being taken for dead.
  switch (platform::wait_mutex(server_life_, 0)) {
    case platform::WaitResult::kSignalled:
    case platform::WaitResult::kAbandoned:
      break;
    case platform::WaitResult::kTimedOut:
      // Held: by the server while its creating thread runs. Once that has
      // ended, by a party that took the mutex as the server died and keeps
      // it: the server is gone all the same. (A successor server holds it
      // too, for the microseconds before it lays the region out and
      // becomes the creator.) Where the system names the holder (posix),
      // the creator holding it is the usual answer, without a look, and
      // any other holder is not the server. Where it does not (Windows), a
      // successor that laid the region out and was given the dead
      // creator's id would hold it too, with another mark: there only a
      // creator id with no thread at all tells the server gone.
      if (const std::uint32_t holder = platform::mutex_holder(server_life_); holder != 0) {
        return holder != load(h->creator_thread) && ended(count, true);
      }
      return ended(count, false);
    default:
      return false;
  }
  const std::uint32_t again = load(h->server_count, std::memory_order_acquire);
  next_creator_look_ms_ = 0;  // got it: the creator is looked at now
  const bool gone = again == 0 || ended(again, true);
  platform::release_mutex(server_life_);
  return gone;
}

bool XQueue::server_gone_by_schedule() {
  // The coarse clock: this runs on every send, and a reading to a few
  // milliseconds is plenty for a 100 ms schedule.
  const std::uint64_t now = platform::coarse_monotonic_ms();
  if (now < next_life_probe_ms_) return false;
  next_life_probe_ms_ = now + kServerProbeIntervalMs;
  return server_is_gone();
}

// ---------------------------------------------------------------------------
// The write mutex

XQueueResult XQueue::lock(std::uint32_t timeout_ms) {
  bool repaired = false;
  return lock_or_repair(timeout_ms, &repaired);
}

XQueueResult XQueue::lock_or_repair(std::uint32_t timeout_ms, bool* repaired) {
  *repaired = false;
  if (!write_mutex_) return XQueueResult::ObjectError;
  switch (platform::wait_mutex(write_mutex_, timeout_ms)) {
    case platform::WaitResult::kSignalled:
      return XQueueResult::Ok;
    case platform::WaitResult::kAbandoned: {
      // Its holder died, perhaps in the middle of a store or a release:
      // make the lists whole before anyone else sees them.
      bool notify = false;
      if (region_.is_bound()) notify = region_.repair().completed_store;
      platform::release_mutex(write_mutex_);
      if (notify && server_notify_) platform::set_event(server_notify_);
      *repaired = true;
      return XQueueResult::WaitFailed;
    }
    case platform::WaitResult::kTimedOut:
    case platform::WaitResult::kFailed:
      break;
  }
  return XQueueResult::WaitFailed;
}

XQueueResult XQueue::unlock() {
  if (write_mutex_) platform::release_mutex(write_mutex_);
  return XQueueResult::Ok;
}

// ---------------------------------------------------------------------------
// The writer turn

void XQueue::give_back_turn() {
  if (holds_writer_turn_) {
    platform::release_mutex(writer_turn_);
    holds_writer_turn_ = false;
  }
}

XQueueResult XQueue::wait_writer_turn(std::uint32_t timeout_ms) {
  if (!client_write_) return XQueueResult::NotOpen;
  // One deadline for both waits; send waits without limit.
  const Deadline deadline(timeout_ms);
  bool holder_died = false;
  bool took_mutex = false;
  if (writer_turn_ && !holds_writer_turn_) {
    // Our writers queue on the writer-turn mutex and hold it for the whole
    // turn, so the event is only ever contended by writers without it. The
    // turn way of waiting serves writers in the order they came, the holder
    // keeping the turn for a run of messages at most, and keeps the holder's
    // release free of system calls (docs/queue-protocol.md, "The order of
    // the writers").
    switch (platform::wait_mutex(writer_turn_, timeout_ms, platform::MutexWait::kTurn)) {
      case platform::WaitResult::kSignalled:
        break;
      case platform::WaitResult::kAbandoned:
        holder_died = true;
        break;
      default:
        return XQueueResult::WaitFailed;
    }
    holds_writer_turn_ = true;
    took_mutex = true;
  }
  const std::uint32_t left = deadline.left_ms();
  // The previous holder died holding the turn: if it had already passed the
  // turnstile, nobody will ever set it again, and the turn is ours.
  const platform::WaitResult wait =
      platform::wait_event(client_write_, holder_died ? 0 : left);
  if (wait == platform::WaitResult::kSignalled ||
      (holder_died && wait == platform::WaitResult::kTimedOut)) {
    return XQueueResult::Ok;
  }
  if (took_mutex) give_back_turn();
  return XQueueResult::WaitFailed;
}

XQueueResult XQueue::signal_writers() {
  if (!client_write_) return XQueueResult::NotOpen;
  // The event first: a writer that dies between the two leaves the mutex
  // abandoned and the turnstile set, which the next writer handles.
  platform::set_event(client_write_);
  give_back_turn();
  return XQueueResult::Ok;
}

XQueueResult XQueue::wait_for_message(std::uint32_t timeout_ms) {
  if (!server_notify_) return XQueueResult::NotOpen;
  const QueueHeader* h = region_.header();
  const Deadline deadline(timeout_ms);
  // Acquire: pairs with the release that linked the message, as receive's
  // own look does. A region that lost memory ends the wait: the receive
  // then reports the damage.
  const auto message_queued = [this, h] {
    return h == nullptr || next_message_index() != kNoBlock || section_.is_damaged();
  };
  if (delivered_.messages != 0 && h != nullptr) {
    // Batched release: kept blocks go back before we wait, since a writer
    // may be waiting for them; with a message behind them there is no wait.
    // A release that cannot take the mutex now is tried again by the next
    // receive.
    if (message_queued()) return XQueueResult::Ok;
    release_delivered(deadline.left_ms());
  }
  for (bool set_before = false;; set_before = true) {
    if (platform::wait_event(server_notify_, deadline.left_ms()) !=
        platform::WaitResult::kSignalled) {
      return XQueueResult::WaitFailed;
    }
    if (message_queued()) return XQueueResult::Ok;
    // Set with nothing queued: a set left over from a message that the
    // receiver took before it waited (it drains the queue at every wake),
    // or a set by a peer that stored nothing. The first is usual and costs
    // nothing; after a second one each look comes after a 1 ms sleep, so
    // that a peer setting the event in a loop cannot make the receiver
    // spin, and the wait still lasts its whole time-out.
    if (deadline.left_ms() == 0) return XQueueResult::WaitFailed;
    if (set_before) platform::sleep_ms(1);
  }
}

// ---------------------------------------------------------------------------
// Sending

XQueueResult XQueue::send(const void* data, std::uint32_t length,
                          std::uint32_t timeout_ms) {
  if (data == nullptr || length == 0) return XQueueResult::BadArgument;
  // Unsigned 32-bit on purpose: an endpoint that is not attached has
  // capacity 0, the bound wraps, and the send goes on to report NotOpen.
  if (length >= (capacity_ - 1u) * block_size_) return XQueueResult::BadArgument;
  QueueHeader* h = region_.header();
  if (h == nullptr) return XQueueResult::NotOpen;
  // A region that lost memory (its section was shrunk under us) is damage
  // for every operation from then on [I6].
  if (section_.is_damaged()) return XQueueResult::ObjectError;
  // A client whose server died finds the count cleared (by its own probe
  // or another client's), and from then on returns here at once.
  if (load(h->server_count, std::memory_order_acquire) == 0 ||
      server_gone_by_schedule()) {
    // A header read from lost memory reads as a queue without a server.
    return section_.is_damaged() ? XQueueResult::ObjectError : XQueueResult::NoServer;
  }

  const XQueueResult turn = wait_writer_turn(kInfinite);
  if (turn != XQueueResult::Ok) return turn;
  // The turn may have been a long wait, behind a writer that found the
  // server gone.
  if (load(h->server_count, std::memory_order_acquire) == 0) {
    signal_writers();
    return XQueueResult::NoServer;
  }

  // The free count only grows while we hold the turn (only the receiver
  // takes blocks off the message list), so blocks counted here are there
  // when the store runs. A relaxed read suffices: the store re-reads the
  // lists under the mutex.
  const std::uint32_t need = region_.blocks_needed(length);
  if (!wait_for_free_blocks(need, timeout_ms)) {
    signal_writers();
    // A full queue is what a dead server leaves: its steps probed.
    return load(h->server_count, std::memory_order_acquire) == 0
               ? XQueueResult::NoServer
               : XQueueResult::WaitFailed;
  }

  // A long copy into the blocks runs before the mutex is taken, so that it
  // overlaps the receiver's work instead of holding up its next release.
  // A short one is cheaper under the mutex: a writer that stores message
  // after message then keeps the mutex (and the lines of the header) for a
  // run of them, where filling outside would hand the mutex to the
  // receiver between every two.
  const FilledInPlace filled = need >= fill_outside_from(region_.geometry().block_size)
                                   ? fill_in_place(data, length, need)
                                   : FilledInPlace{};

  // A lock that met the mutex abandoned repaired the lists and gave the
  // mutex back without storing: the send takes it again within what is
  // left of its time-out, and stores the message into the mended queue (a
  // fill made before the repair is checked by its fingerprint).
  // A first attempt without waiting: a free mutex, the usual case, is then
  // taken without reading the clock for the deadline.
  bool repaired = false;
  XQueueResult locked = lock_or_repair(0, &repaired);
  if (locked != XQueueResult::Ok) {
    const Deadline lock_deadline(timeout_ms);
    if (!repaired) locked = lock_or_repair(lock_deadline.left_ms(), &repaired);
    while (locked != XQueueResult::Ok && repaired) {
      locked = lock_or_repair(lock_deadline.left_ms(), &repaired);
    }
  }
  if (locked != XQueueResult::Ok) {
    signal_writers();
    return locked;
  }
  const XQueueResult result = filled.blocks != 0
                                  ? commit_in_place(filled, data, length)
                                  : store_message(data, length);
  bool notify_repaired = false;
  if (result == XQueueResult::NoFreeBlock) {
    // The free count promised the blocks and the free list did not hold
    // them: count and list disagree, which no sequence of list operations
    // under the mutex leaves behind. A party that went on writing after its
    // mutex was handed on as abandoned does (a terminated process can, under
    // wine; docs/reliability.md), and so does damage. Every later store
    // would meet the same shortfall until the next abandoned mutex, so the
    // lists are rebuilt now; this message was not stored.
    notify_repaired = region_.repair().completed_store;
  }
  if (result == XQueueResult::Ok) {
    // next_sequence first: a repair treats a stored message whose sequence
    // still equals next_sequence as not yet counted.
    store(h->next_sequence, load(h->next_sequence) + 1);
    store_point(StorePoint::kCounted);
    store(h->messages_sent, load(h->messages_sent) + 1);
    if (length > load(h->longest_message)) store(h->longest_message, length);
  }
  unlock();
  if ((result == XQueueResult::Ok || notify_repaired) && server_notify_) {
    platform::set_event(server_notify_);
  }
  signal_writers();
  // What was stored into memory lost meanwhile reached nobody.
  return section_.is_damaged() ? XQueueResult::ObjectError : result;
}

std::uint32_t XQueue::free_block_mark() const {
  return region_.geometry().capacity / kFreeBlockMarkDivisor;
}

bool XQueue::wait_for_free_blocks(std::uint32_t need, std::uint32_t timeout_ms) {
  const QueueHeader& h = *region_.header();
  // Acquire: pairs with the release store of the count after a release, so
  // that the blocks counted are seen linked (the fill walks them). A region
  // that lost memory ends the wait too: the send then reports the damage.
  const auto enough = [this, &h, need] {
    return load(h.free_count, std::memory_order_acquire) >= need ||
           section_.is_damaged();
  };
  if (enough()) return true;
  if (timeout_ms == 0) return false;
  const Deadline deadline(timeout_ms);

  if (free_blocks_) {
    // The event exists: its receiver sets it at every level a release
    // passes (passes_free_level), so the writer sleeps on it, in slices of
    // kFreeBlockSliceMs, and looks at the count after each. A set left
    // over from a level that no writer waited for is taken first and the
    // count read again; the free count only grows while we hold the turn.
    // A wait ends with its blocks or at its deadline, never sooner: a set
    // without them (a level below our need, or a peer that sets the event
    // for nothing) only makes us look again, after a 1 ms sleep, so that a
    // flood of sets costs a sleep's wake-up per millisecond, not a spin.
    platform::wait_event(free_blocks_, 0);
    if (enough()) return true;
    for (;;) {
      const std::uint32_t left = deadline.left_ms();
      if (left == 0 || server_is_gone()) return false;
      const platform::WaitResult waited =
          platform::wait_event(free_blocks_, std::min(left, kFreeBlockSliceMs));
      if (enough()) return true;
      if (waited != platform::WaitResult::kTimedOut && deadline.left_ms() != 0) {
        platform::sleep_ms(1);
        if (enough()) return true;
      }
    }
  }

  // No event, so a receiver that never sets it: the plain poll of 1 ms
  // sleeps, after a short watch of the free count.
  if (free_blocks_soon(h, need, timeout_ms)) return true;
  while (deadline.left_ms() != 0) {
    if (server_is_gone()) return false;
    platform::sleep_ms(1);
    if (enough()) return true;
  }
  return false;
}

XQueueResult XQueue::send_text(const char* text, std::uint32_t timeout_ms) {
  if (!section_.is_mapped()) return XQueueResult::NotOpen;
  if (text == nullptr) return XQueueResult::BadArgument;
  const std::size_t bytes = std::strlen(text) + 1;
  if (bytes > UINT32_MAX) return XQueueResult::BadArgument;
  return send(text, static_cast<std::uint32_t>(bytes), timeout_ms);
}

namespace {

// One step of the fingerprint of a walk along the free list: which blocks,
// in which order.
std::uint64_t fingerprint_step(std::uint64_t print, std::int32_t index) {
  return (print ^ static_cast<std::uint32_t>(index)) * 0x9E3779B97F4A7C15ull + 1;
}

}  // namespace

// Only the writer holding the turn takes blocks off the free list, and the
// free count only grows meanwhile, so the first `need` blocks of the free
// list stay the first `need` blocks until our store takes them; the
// receiver's releases change only the tail's next link, which this walk
// never follows (it stops at the need-th block). Nobody reads the payload
// of a free block [I5]. So the payload goes into those blocks now, without
// the mutex, while they are still free; their header words and the lists
// change only under the mutex (commit_in_place). A repair under the mutex
// may rebuild the free list meanwhile: the fingerprint tells.
XQueue::FilledInPlace XQueue::fill_in_place(const void* data, std::uint32_t length,
                                            std::uint32_t need) {
  FilledInPlace filled;
  if (data == nullptr || !platform::is_readable(data, length)) return filled;
  const QueueHeader& h = *region_.header();
  const std::uint32_t payload_size = region_.geometry().payload_size;
  const auto* source = static_cast<const unsigned char*>(data);
  std::int32_t index = load(h.free_head);
  const std::int32_t first = index;
  std::uint64_t print = 0;
  std::uint32_t done = 0;
  for (std::uint32_t k = 0; k < need; ++k) {
    QueueBlock* b = region_.block(index);
    // A hint that does not hold leaves the whole store to the mutex [I6].
    if (b == nullptr || load(b->index) != index) {
      QueueRegion::finish_streaming();
      return FilledInPlace{};
    }
    const std::uint32_t left = length - done;
    const std::uint32_t n = left < payload_size ? left : payload_size;
    region_.stream_payload(b, source + done, n);
    store_point(StorePoint::kPayloadCopied);
    done += n;
    print = fingerprint_step(print, index);
    // Acquire: pairs with the release that linked the next block in.
    if (k + 1 < need) index = load(b->next, std::memory_order_acquire);
  }
  // The streamed lines are in memory before the commit's release store
  // makes the blocks reachable.
  QueueRegion::finish_streaming();
  filled.first = first;
  filled.blocks = need;
  filled.fingerprint = print;
  return filled;
}

// The one walk of a store under the write mutex, over the first `need`
// blocks of the free list. The free count comes down first, by all of them:
// a writer dying at any later step then leaves it short of the blocks the
// list holds, which the next holder of the mutex repairs and the receiver's
// look at an idle queue notices. Each block then gets the words a block by
// block store gives it (owner, prev link, sequence, length word) and, with
// a `source`, its payload; its next link already leads to the following
// block, so the walk reads it once and writes no link. The chain leaves the
// free list at the end, in one step (free head and the new head's prev).
// The blocks are on neither list for the lists' counts from the first
// store on; a repair rebuilds the free list from scratch, whatever the
// point of death [I3]. A list that ends early or a bad index or link
// leaves the list as it was found, every length word 0 again.
XQueue::FreeChain XQueue::take_free_chain(const unsigned char* source, std::uint32_t length,
                                          std::uint32_t need) {
  QueueHeader& h = *region_.header();
  FreeChain chain;
  const std::uint32_t count = load(h.free_count);
  if (count < need) {
    chain.result = TakeResult::kEmpty;
    return chain;
  }
  store(h.free_count, count - need);
  const std::uint32_t sequence = load(h.next_sequence);
  const std::uint32_t payload_size = region_.geometry().payload_size;
  const std::uint32_t thread = this_thread_id();
  std::int32_t index = load(h.free_head);
  std::int32_t prev = kNoBlock;
  std::uint32_t stamped = 0;
  std::uint32_t done = 0;
  for (; stamped < need; ++stamped) {
    if (index == kNoBlock) {
      chain.result = TakeResult::kEmpty;
      break;
    }
    QueueBlock* b = region_.block(index);
    if (b == nullptr || load(b->index) != index) {
      chain.result = TakeResult::kDamaged;
      break;
    }
    if (stamped == 0) chain.first = b;
    chain.last = b;
    store_point(StorePoint::kTakenOffFreeList);
    const std::uint32_t left = length - done;
    const std::uint32_t n = left < payload_size ? left : payload_size;
    store(b->owner_thread, thread);
    store(b->prev, prev);
    store(b->sequence, sequence);
    if (source != nullptr) {
      std::memcpy(region_.payload(b), source + done, n);
      store_point(StorePoint::kPayloadCopied);
    }
    done += n;
    store(b->length_word, done < length ? n | kContinuationBit : n);
    store_point(StorePoint::kLengthWritten);
    chain.fingerprint = fingerprint_step(chain.fingerprint, index);
    prev = index;
    index = load(b->next);
  }
  QueueBlock* after = nullptr;
  if (chain.result == TakeResult::kTaken && index != kNoBlock) {
    after = region_.block(index);
    // The list goes on into nothing: as take_head, refused before the
    // chain leaves it [I6].
    if (after == nullptr) chain.result = TakeResult::kDamaged;
  }
  if (chain.result != TakeResult::kTaken) {
    // Still on the free list, linked as they were: only the length words
    // and the count need to be as they were [I3].
    QueueBlock* b = chain.first;
    for (std::uint32_t k = 0; k < stamped && b != nullptr; ++k) {
      store(b->length_word, 0u);
      if (b != chain.last) b = region_.block(load(b->next));
    }
    store(h.free_count, count);
    chain.first = chain.last = nullptr;
    return chain;
  }
  store(h.free_head, after == nullptr ? kNoBlock : index);
  if (after == nullptr) {
    store(h.free_tail, kNoBlock);
  } else {
    store(after->prev, kNoBlock);
  }
  chain.blocks = need;
  return chain;
}

// Links a chain that take_free_chain took into the message list; a damaged
// message tail gives it back to the free list.
XQueueResult XQueue::link_chain(const FreeChain& chain) {
  if (!region_.append_chain(kMessageList, chain.first, chain.last, chain.blocks)) {
    region_.give_back(chain.first, chain.last, chain.blocks);
    store_point(StorePoint::kGivenBack);
    return XQueueResult::ObjectError;
  }
  store_point(StorePoint::kLinked);
  return XQueueResult::Ok;
}

XQueueResult XQueue::commit_in_place(const FilledInPlace& filled, const void* data,
                                     std::uint32_t length) {
  // Are the blocks at the head of the free list still the ones we filled?
  // The walk that stamps them tells, by the fingerprint of the blocks it
  // met: a free list that a repair rebuilt (or damage) meanwhile gives
  // another, and the stamps are undone, the free list left as it was found,
  // and the store made again, whole, under the mutex.
  if (load(region_.header()->free_head) != filled.first) return store_message(data, length);
  const FreeChain chain = take_free_chain(nullptr, length, filled.blocks);
  if (chain.result != TakeResult::kTaken) return store_message(data, length);
  if (chain.fingerprint != filled.fingerprint) {
    region_.give_back(chain.first, chain.last, chain.blocks);
    return store_message(data, length);
  }
  return link_chain(chain);
}

XQueueResult XQueue::store_message(const void* data, std::uint32_t length) {
  if (data == nullptr || length == 0 || !platform::is_readable(data, length)) {
    return XQueueResult::BadArgument;
  }
  // The message is filled in blocks that the free count no longer counts
  // and linked into the message list whole at the end [I3]: a receiver
  // never meets a store under way, and a store that fails or dies part-way
  // leaves no partial message behind.
  const FreeChain chain = take_free_chain(static_cast<const unsigned char*>(data), length,
                                          region_.blocks_needed(length));
  if (chain.result != TakeResult::kTaken) {
    store_point(StorePoint::kGivenBack);
    return chain.result == TakeResult::kEmpty ? XQueueResult::NoFreeBlock
                                              : XQueueResult::ObjectError;
  }
  return link_chain(chain);
}

// ---------------------------------------------------------------------------
// Receiving

XQueueResult XQueue::receive(void* buffer, std::uint32_t* length,
                             std::uint32_t* sequence, std::uint32_t* thread,
                             std::uint32_t timeout_ms) {
  if (length == nullptr || sequence == nullptr) return XQueueResult::BadArgument;
  QueueHeader* h = region_.header();
  if (h == nullptr) return XQueueResult::NotOpen;
  *sequence = 0;
  if (section_.is_damaged()) {
    *length = 0;
    return XQueueResult::ObjectError;
  }

  const std::int32_t head_index = next_message_index();
  if (load(h->free_count) >= load(h->capacity) || head_index == kNoBlock) {
    *length = 0;
    // Nothing more to deliver: the kept blocks go back before the caller
    // waits. A mutex that cannot be had leaves them kept, and says so.
    if (delivered_.messages != 0) {
      const XQueueResult released = release_delivered(timeout_ms);
      if (released != XQueueResult::Ok) return released;
    }
    if (head_index == kNoBlock) recover_idle_blocks();
    // A header read from lost memory reads as an empty queue.
    return section_.is_damaged() ? XQueueResult::ObjectError : XQueueResult::Empty;
  }
  QueueBlock* head = region_.block(head_index);
  if (head == nullptr || load(head->index) != head_index) {
    *length = 0;
    return XQueueResult::ObjectError;
  }
  *sequence = load(head->sequence);
  if (thread != nullptr) *thread = load(head->owner_thread);
  if (buffer == nullptr) {
    // The same walk as the copy's: a chain the copy would refuse is refused
    // here too, whatever its first blocks add up to.
    MessageCursor cursor(region_, head_index);
    if (!cursor.walk_to_end() || section_.is_damaged()) {
      *length = 0;
      return XQueueResult::ObjectError;
    }
    *length = cursor.length();
    return XQueueResult::Ok;
  }
  const XQueueResult result = read(buffer, length, timeout_ms);
  if (result == XQueueResult::Empty) *length = 0;
  if (section_.is_damaged()) {
    // The region lost memory while we used it: whatever was read came in
    // part from zero pages of our own.
    *length = 0;
    return XQueueResult::ObjectError;
  }
  return result;
}

void XQueue::recover_idle_blocks() {
  // Nothing is queued, yet the counts are not those of an empty queue
  // (every block free, none on the message list): a store is under way, or
  // its writer died in it and left its blocks on neither list, or counted
  // on the message list but never linked there. A store lowers the free
  // count before it unlinks a block, so a writer dying at any step leaves
  // the count short. Only a party that is handed the write mutex abandoned
  // repairs, and an idle queue has no sender to be that party, so the
  // receiver looks once, without waiting: a held mutex is a live store
  // (leave it), an abandoned one is repaired by lock() before it is
  // released. The counts are read relaxed: they are a hint, and the repair
  // itself runs under the mutex.
  const QueueHeader& h = *region_.header();
  if (load(h.free_count) == region_.geometry().capacity &&
      load(h.message_block_count) == 0) {
    return;
  }
  if (lock(0) == XQueueResult::Ok) unlock();
}

XQueueResult XQueue::read(void* buffer, std::uint32_t* length,
                          std::uint32_t timeout_ms) {
  const std::uint32_t capacity = *length;
  if (capacity == 0 || !platform::is_writable(buffer, capacity)) {
    *length = 0;
    return XQueueResult::BadArgument;
  }
  QueueHeader& h = *region_.header();
  const std::int32_t head_index = next_message_index();
  if (head_index == kNoBlock) {
    *length = 0;
    return XQueueResult::Empty;
  }

  // The copy runs without the write mutex: the head message is complete
  // and stays as it is until we release it [I5]. The cursor walks the whole
  // message even once the buffer is full, so that the length reported with
  // BufferTooSmall is the whole message's, and a chain damaged anywhere is
  // refused whatever the buffer's size, as the size query and the region
  // check refuse it.
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint32_t copied = 0;
  MessageCursor cursor(region_, head_index);
  while (cursor.next()) {
    if (copied == capacity) continue;
    const std::uint32_t room = capacity - copied;
    const std::uint32_t n = cursor.bytes() < room ? cursor.bytes() : room;
    std::memcpy(out + copied, region_.payload(cursor.block()), n);
    copied += n;
  }

  // Up to four zero bytes after the data, never past the buffer's end.
  for (std::uint32_t i = 0; i < 4 && copied + i < capacity; ++i) {
    out[copied + i] = 0;
  }

  // A copy that met lost memory read zeros: not to be released as delivered.
  if (!cursor.whole() || section_.is_damaged()) {
    *length = 0;
    return XQueueResult::ObjectError;
  }
  if (cursor.length() > capacity) {
    // The whole length, so that the caller can size its next buffer.
    *length = cursor.length();
    return XQueueResult::BufferTooSmall;
  }
  *length = copied;
  // The message's last block and its number of blocks, for the release.
  QueueBlock* const last = cursor.block();
  const std::uint32_t blocks = cursor.blocks();
  receive_point(ReceivePoint::kCopied);

  if (may_keep_delivered(last, blocks)) {
    // Delivered; its blocks go back with the next release (batched
    // release). It stays at the head of the message list meanwhile, behind
    // the messages kept before it.
    if (delivered_.messages == 0) delivered_.first = head_index;
    delivered_.last = last;
    ++delivered_.messages;
    delivered_.blocks += blocks;
    return XQueueResult::Ok;
  }

  const XQueueResult locked = lock(timeout_ms);
  if (locked != XQueueResult::Ok) return locked;  // the message stays queued
  XQueueResult released = XQueueResult::Ok;
  bool lifted_to_mark = false;  // a writer short of blocks may wait for it
  const std::int32_t first_index = delivered_.messages != 0 ? delivered_.first : head_index;
  if (load(h.message_head) != first_index) {
    // Only a repair under the lock can have moved the head; what was copied
    // (and kept) is no longer at the head.
    released = XQueueResult::ObjectError;
  } else {
    const std::uint32_t free_before = load(h.free_count);
    released = release_message(last, delivered_.blocks + blocks);
    if (released == XQueueResult::Ok) {
      store(h.messages_read, load(h.messages_read) + delivered_.messages + 1);
      lifted_to_mark = passes_free_level(free_before, load(h.free_count), free_block_mark(),
                                         region_.geometry().capacity);
    }
  }
  delivered_ = Delivered{};
  unlock();
  if (lifted_to_mark && free_blocks_) platform::set_event(free_blocks_);
  if (released != XQueueResult::Ok) *length = 0;
  return released;
}

std::int32_t XQueue::next_message_index() {
  const QueueHeader& h = *region_.header();
  // Acquire: pairs with the release that linked the head message, so that
  // its blocks are seen as their writer left them.
  const std::int32_t head = load(h.message_head, std::memory_order_acquire);
  if (delivered_.messages == 0) return head;
  if (head != delivered_.first) {
    // A repair moved the head (it keeps whole messages where they are, so
    // only damage does this): what we kept is no longer there to release.
    delivered_ = Delivered{};
    return head;
  }
  // Acquire: pairs with the release of the writer that linked the next
  // message behind the newest kept one (append_chain) [I5].
  return load(delivered_.last->next, std::memory_order_acquire);
}

void XQueue::set_batched_release(bool on) {
  if (!on && delivered_.messages != 0 && region_.is_bound()) {
    release_delivered(kCloseReleaseMs);
  }
  batched_release_ = on;
}

bool XQueue::may_keep_delivered(const QueueBlock* last, std::uint32_t blocks) const {
  if (!batched_release_) return false;
  if (delivered_.messages + 1 >= kReleaseBatchMessages) return false;
  const std::uint32_t mark = free_block_mark();
  if (delivered_.blocks + blocks >= mark) return false;
  // Nothing queued behind it: the caller is about to find the queue empty,
  // and the queue at rest shows every delivered message as read. Relaxed:
  // a link seen late only releases this one at once.
  if (load(last->next) == kNoBlock) return false;
  // A writer may be waiting for blocks: it needs at most the longest
  // message sent so far, or waits for the mark. Relaxed hints, as the
  // writer's own poll reads them.
  const QueueHeader& h = *region_.header();
  const std::uint32_t free = load(h.free_count);
  return free >= mark && free >= region_.blocks_needed(load(h.longest_message));
}

XQueueResult XQueue::release_delivered(std::uint32_t timeout_ms) {
  if (delivered_.messages == 0) return XQueueResult::Ok;
  // A lock that repaired an abandoned mutex reports it and releases the
  // mutex: one more attempt then takes it.
  bool repaired = false;
  XQueueResult locked = lock_or_repair(timeout_ms, &repaired);
  if (repaired) locked = lock(timeout_ms);
  if (locked != XQueueResult::Ok) return locked;
  QueueHeader& h = *region_.header();
  XQueueResult released = XQueueResult::ObjectError;
  bool lifted_to_mark = false;
  if (load(h.message_head) == delivered_.first) {
    const std::uint32_t free_before = load(h.free_count);
    released = release_message(delivered_.last, delivered_.blocks);
    if (released == XQueueResult::Ok) {
      store(h.messages_read, load(h.messages_read) + delivered_.messages);
      lifted_to_mark = passes_free_level(free_before, load(h.free_count), free_block_mark(),
                                         region_.geometry().capacity);
    }
  }
  // Released, or no longer at the head (a repair): kept no more.
  if (released != XQueueResult::ObjectError || load(h.message_head) != delivered_.first) {
    delivered_ = Delivered{};
  }
  unlock();
  if (lifted_to_mark && free_blocks_) platform::set_event(free_blocks_);
  return released;
}

XQueueResult XQueue::release_message(QueueBlock* last, std::uint32_t blocks) {
  QueueHeader& h = *region_.header();
  const std::int32_t first_index = load(h.message_head);
  QueueBlock* first = region_.block(first_index);
  if (first == nullptr) return XQueueResult::Ok;
  // The blocks go to the free list's tail: a damaged tail is found before
  // anything changes, so that the message stays queued [I6].
  const std::int32_t free_tail = load(h.free_tail);
  if (free_tail != kNoBlock && region_.block(free_tail) == nullptr) {
    return XQueueResult::ObjectError;
  }

  // One store of the head takes the whole message off the list, so that a
  // receiver dying part-way never leaves the tail of a message at the head
  // for the repair to mistake for a whole one. last->next is read here,
  // under the mutex: while the message was the newest, a writer may have
  // linked another behind it since the copy.
  const std::int32_t after_index = load(last->next);
  QueueBlock* after = region_.block(after_index);
  store(h.message_head, after == nullptr ? kNoBlock : after_index);
  if (after == nullptr) {
    store(h.message_tail, kNoBlock);
  } else {
    store(after->prev, kNoBlock);
  }
  const std::uint32_t count = load(h.message_block_count);
  store(h.message_block_count, count >= blocks ? count - blocks : 0u);
  receive_point(ReceivePoint::kReleasedOffList);

  // The blocks as take_head and append would leave them: stamped with our
  // thread, length word 0. The copy has just read these lines, so the walk
  // costs no misses; its links were checked by the copy [I6].
  const std::uint32_t thread = this_thread_id();
  QueueBlock* b = first;
  for (std::uint32_t i = 0; i < blocks && b != nullptr; ++i) {
    store(b->owner_thread, thread);
    store(b->length_word, 0u);
    if (b == last) break;
    b = region_.block(load(b->next));
  }

  // The message's blocks are linked to each other both ways already, so the
  // whole chain joins the free list in one step. A free count that would
  // pass the capacity is damage: then block by block, where append clamps
  // the count as the list operations define.
  const std::uint32_t capacity = region_.geometry().capacity;
  if (blocks <= capacity && load(h.free_count) <= capacity - blocks) {
    region_.append_chain(kFreeList, first, last, blocks);
  } else {
    region_.give_back(first, last, blocks);
  }
  receive_point(ReceivePoint::kReleasedToFreeList);
  return XQueueResult::Ok;
}
