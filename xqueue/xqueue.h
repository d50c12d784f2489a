// xqueue.h: one process's endpoint on a named many-writer, one-reader queue
// of byte messages in shared memory.
//
// The process that owns a queue creates it (the server role) and lays out
// the region of queue_region.h; any number of other processes open it by
// name (the client role), send messages, and the server receives them oldest
// first. An endpoint holds a SharedSection that maps the region and the
// named kernel objects that all endpoints of the queue share. With the full
// name F = "XQueue_" + queue name (at most 519 bytes):
//
//   region         F normalised (backslash -> underscore, upper-cased)
//   write mutex    "XQueue_Write_" + F         guards the lists, counters
//   server notify  "XQueue_ServerNotify_" + F  auto-reset, wakes the server
//   client write   "XQueue_ClientWrite_" + F   auto-reset, created signalled:
//                                              the writers' turnstile
//   writer turn    "XQueue_WriterTurn_" + F    mutex held for a writer's
//                                              whole turn
//   free blocks    "XQueue_FreeBlocks_" + F    auto-reset, set by the
//                                              receiver when a release lifts
//                                              the free count to a mark
//   server life    "XQueue_ServerLife_" + F    mutex held by the server's
//                                              creating thread from create
//                                              to close
//
// The writer-turn mutex is our addition for crash safety: a writer takes it
// before the turnstile and gives it back after setting the turnstile again,
// so when a writer dies holding the turn the next one is handed the mutex
// abandoned and takes the turn over instead of waiting for ever. The
// free-blocks event is our addition for speed: a writer short of blocks
// waits on it, 1 ms per step of the poll, instead of sleeping. The
// server-life mutex is our addition for a server that dies: a client probes
// it without waiting (at most every 100 ms of a stream of sends, and at
// every step of a wait for blocks), and a probe that gets it while the
// region still counts a server whose creating thread has ended clears that
// count, so every send of every client returns NoServer from then on, at
// once. An endpoint opens each of the three when it exists and works
// without it otherwise.
//
// Crash safety (docs/queue-protocol.md): whoever is handed the write mutex
// abandoned repairs the lists before releasing it, so a writer killed in
// the middle of a store leaves no torn message and no lost block; lock()
// still reports WaitFailed for that acquisition. A receiver never delivers,
// sizes or releases a message whose store is under way: a store fills its
// blocks off both lists and links the whole message into the message list
// last, so the receiver copies the head message without the write mutex and
// takes the mutex only to release it. A receive that finds nothing queued
// while the counts are not those of an empty queue looks at the write
// mutex without waiting, so a reader alone heals a queue whose writer died
// in a store.
//
// Threads: an endpoint is used by one thread at a time (the mutexes are
// owned by threads). It owns its section and handles and releases them in
// close() and the destructor. A queue has one receiver.

#ifndef QVX_XQUEUE_XQUEUE_H_
#define QVX_XQUEUE_XQUEUE_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "shared_section/shared_section.h"
#include "xqueue/queue_region.h"

enum class XQueueRole : std::uint32_t { Server = 0, Client = 1 };

class XQueue {
 public:
  static constexpr std::size_t kNameCapacity = 520;
  static constexpr std::uint32_t kInfinite = platform::kInfinite;
  // The most delivered messages whose blocks a receiver keeps to return
  // under one hold of the write mutex (docs/queue-protocol.md, "Batched
  // release"); the blocks are bounded too, to fewer than capacity / 8.
  static constexpr std::uint32_t kReleaseBatchMessages = 16;

  XQueue() = default;
  virtual ~XQueue();
  XQueue(const XQueue&) = delete;
  XQueue& operator=(const XQueue&) = delete;

  // Attaches in the server role, laying out a new region. capacity 0 means
  // 16384; block_size is raised to 128 and rounded up to a multiple of 128.
  // Refuses (CreateFailed) a name whose queue is still served. The calling
  // thread holds the server-life mutex until close(), which must be called
  // on the same thread; its end without close() is the server's death.
  XQueueResult create(const char* name, std::uint32_t capacity,
                      std::uint32_t block_size);
  // Why the last create of this endpoint returned CreateFailed, for a
  // message to a person. `thread`: with kServed the server's creating
  // thread, with kLifeHeld the server-life mutex's holder (0 when the
  // system does not tell, as on Windows).
  enum class Refusal : std::uint8_t {
    kNone,
    kAttached,    // this endpoint is attached already
    kNoSection,   // the section cannot be made, or a living one is too small
    kServed,      // a server whose creating thread runs serves the name
    kLifeHeld,    // the server-life mutex stayed held for a second, and
                  // not by a server of the name
  };
  struct CreateRefusal {
    Refusal why = Refusal::kNone;
    std::uint32_t thread = 0;
  };
  CreateRefusal create_refusal() const { return refusal_; }

  // Attaches in the client role to an existing, served or not, region.
  XQueueResult open(const char* name);
  // Detaches; safe in any state.
  void close();

  // The full name F = "XQueue_" + name, cut to at most 519 bytes without
  // splitting a character, into `out` (kNameCapacity bytes): the name that
  // the region and the kernel objects of the queue are derived from.
  static void make_full_name(const char* name, char* out);

  // Takes the write mutex; when it was abandoned, repairs the lists,
  // releases it and reports WaitFailed.
  XQueueResult lock(std::uint32_t timeout_ms);
  XQueueResult unlock();
  XQueueResult wait_writer_turn(std::uint32_t timeout_ms);
  XQueueResult signal_writers();
  // Waits for the server-notify event with a message queued: Ok once both
  // hold (or the region is damaged), WaitFailed at the deadline. A set
  // with nothing queued does not end the wait.
  // With batched release, the kept blocks go back first, unless the
  // event is set already (docs/queue-protocol.md, "Batched release").
  XQueueResult wait_for_message(std::uint32_t timeout_ms);

  // Stores `length` bytes as one message. timeout_ms bounds the wait for
  // free blocks and, as a deadline of its own, the wait for the write
  // mutex; each ends at its deadline on the monotonic clock, or sooner only
  // with what it waits for. The writer turn is waited for without limit. A
  // lock that finds the write mutex abandoned repairs the queue and takes
  // the mutex again within what is left of its deadline. NoServer once the
  // server closed, or died (found within about 100 ms of a stream of sends,
  // or at once while waiting for blocks, where the server-life mutex
  // exists).
  XQueueResult send(const void* data, std::uint32_t length,
                    std::uint32_t timeout_ms);
  // Sends the text with its terminating zero.
  XQueueResult send_text(const char* text, std::uint32_t timeout_ms);

  // Takes the oldest message. `length` is in/out (buffer size; bytes
  // delivered, or with BufferTooSmall the whole message length); a null
  // buffer asks for the length, sequence and sender only. `thread` may be
  // null. timeout_ms bounds the wait for the write mutex. With batched
  // release on, a delivered message's blocks may be kept, with those of up
  // to kReleaseBatchMessages - 1 delivered before it, and returned to the
  // free list under one hold of the mutex: when the batch is full, when the
  // free count is low, when nothing is queued behind the message, and at
  // the latest when a receive finds the queue empty, in wait_for_message and
  // in close (docs/queue-protocol.md, "Batched release").
  XQueueResult receive(void* buffer, std::uint32_t* length,
                       std::uint32_t* sequence, std::uint32_t* thread,
                       std::uint32_t timeout_ms);

  // State, for the server, tools and tests.
  bool is_attached() const { return region_.is_bound(); }
  XQueueRole role() const { return role_; }
  const char* full_name() const { return full_name_; }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t total_blocks() const { return total_blocks_; }
  std::uint32_t block_size() const { return block_size_; }
  std::uint32_t payload_size() const { return payload_size_; }
  const QueueHeader* header() const { return region_.header(); }
  const SharedSection& section() const { return section_; }
  // Batched release for this endpoint's receives (off by default: each
  // receive then returns its message's blocks before it returns). Turning
  // it off returns what is kept, waiting up to a second for the mutex.
  void set_batched_release(bool on);
  bool batched_release() const { return batched_release_; }
  // Messages delivered whose blocks are kept for a batched release; they
  // are still at the head of the message list, not yet in messages read.
  std::uint32_t delivered_unreleased() const { return delivered_.messages; }

 private:
  // Tests reach the private state through this one named friend
  // (xqueue/xqueue_test_helper.h), never through a subclass.
  friend class XQueueTestHelper;

  // The steps of send and receive.
  XQueueResult store_message(const void* data, std::uint32_t length);
  // A store in two steps: the payload copied, without the mutex, into the
  // blocks at the head of the free list that the store will take, then,
  // under the mutex, those blocks stamped and moved to the message list.
  struct FilledInPlace {
    std::int32_t first = kNoBlock;
    std::uint32_t blocks = 0;  // 0: nothing filled, store under the mutex
    std::uint64_t fingerprint = 0;  // which blocks, in which order
  };
  FilledInPlace fill_in_place(const void* data, std::uint32_t length,
                              std::uint32_t need);
  XQueueResult commit_in_place(const FilledInPlace& filled, const void* data,
                               std::uint32_t length);
  // The first blocks of the free list, taken and stamped in one walk under
  // the mutex (kTaken), or left where they were (kEmpty: the list ended
  // early; kDamaged).
  struct FreeChain {
    TakeResult result = TakeResult::kTaken;
    QueueBlock* first = nullptr;
    QueueBlock* last = nullptr;
    std::uint32_t blocks = 0;
    std::uint64_t fingerprint = 0;  // as FilledInPlace's
  };
  FreeChain take_free_chain(const unsigned char* source, std::uint32_t length,
                            std::uint32_t need);
  XQueueResult link_chain(const FreeChain& chain);
  XQueueResult read(void* buffer, std::uint32_t* length,
                    std::uint32_t timeout_ms);
  // Takes the messages from the head of the message list to `last` (their
  // `blocks` blocks, which the copies walked) off the message list and puts
  // their blocks on the free list.
  XQueueResult release_message(QueueBlock* last, std::uint32_t blocks);
  // A server endpoint made to behave as one of a peer that does not know
  // the server-life mutex: gives it back and closes its handle.
  void forget_server_life();

  XQueueResult build_objects(bool server);
  void close_objects();
  void give_back_turn();
  // The lock, telling whether it met the mutex abandoned and repaired.
  XQueueResult lock_or_repair(std::uint32_t timeout_ms, bool* repaired);
  // The server-life mutex: create takes it (CreateFailed when a server
  // holds it); a client probes it without waiting. server_is_gone is true
  // once the region shows no server, which it makes so when the probe finds
  // the server dead; server_gone_by_schedule probes at most once per
  // kServerProbeIntervalMs of the monotonic clock.
  XQueueResult take_server_life(std::uint32_t timeout_ms, bool* abandoned);
  // Whether the region's creating thread still runs: the very thread this
  // endpoint first saw there, not a later one given its id (the mark taken
  // when the endpoint first saw that id, platform::thread_start_mark).
  bool creator_runs(const QueueHeader& h);
  // Sets the server count to 0 for every endpoint, when it still reads
  // `seen`: the count of a server that can no longer take it back [I5].
  void clear_dead_server_count(QueueHeader& h, std::uint32_t seen);
  bool server_is_gone();
  bool server_gone_by_schedule();
  // Step 5 of a send: true once `need` blocks are free, false once
  // timeout_ms have passed on the monotonic clock (at once for 0).
  bool wait_for_free_blocks(std::uint32_t need, std::uint32_t timeout_ms);
  // The free count at which the receiver sets the free-blocks event.
  std::uint32_t free_block_mark() const;
  // Receive found nothing queued: repairs the lists when the counts are
  // not those of an empty queue and the write mutex is abandoned.
  void recover_idle_blocks();
  // Where the next undelivered message starts: after the kept ones, or the
  // message head. Drops the kept ones when a repair has moved the head.
  std::int32_t next_message_index();
  // Whether a receive may keep the message it delivered (`blocks` blocks,
  // ending at `last`) instead of releasing it now.
  bool may_keep_delivered(const QueueBlock* last, std::uint32_t blocks) const;
  // Releases the kept messages under one hold of the mutex; Ok when there
  // were none.
  XQueueResult release_delivered(std::uint32_t timeout_ms);

  // The messages delivered and kept (batched release): the first is the
  // message head, the last block is that of the newest kept message.
  struct Delivered {
    std::int32_t first = kNoBlock;
    QueueBlock* last = nullptr;
    std::uint32_t messages = 0;
    std::uint32_t blocks = 0;
  };

  SharedSection section_;
  platform::MutexHandle write_mutex_;
  platform::EventHandle client_write_;
  platform::EventHandle server_notify_;
  platform::MutexHandle writer_turn_;
  platform::EventHandle free_blocks_;
  platform::MutexHandle server_life_;
  bool holds_writer_turn_ = false;
  bool holds_server_life_ = false;
  std::uint64_t next_life_probe_ms_ = 0;  // monotonic_ms of the next probe
  std::uint32_t creator_seen_ = 0;        // the creating thread creator_mark_ is of
  std::uint64_t creator_mark_ = 0;        // its start mark when first seen (0: ended)
  std::uint64_t next_creator_look_ms_ = 0;  // coarse_monotonic_ms of the next look
  CreateRefusal refusal_;
  bool batched_release_ = false;
  XQueueRole role_ = XQueueRole::Client;
  char full_name_[kNameCapacity] = {};
  QueueRegion region_;
  Delivered delivered_;
  std::uint32_t capacity_ = 0;
  std::uint32_t total_blocks_ = 0;
  std::uint32_t block_size_ = 16384;
  std::uint32_t payload_size_ = 16360;
};

// Test-only: hooks called at named points inside a store and a receive, so
// that a test can stop, damage or kill a party exactly there. Null (the
// default) costs one relaxed load per point. Set a hook before the
// endpoints it watches run; it is called on their threads.
namespace xqueue_testing {

// The points of a store. For every block: kTakenOffFreeList once the free
// count no longer counts it (the store's walk has reached it), kPayloadCopied once its payload is in, kLengthWritten once
// its length word is. Then once: kLinked when the message is on the message
// list, kCounted when next sequence has advanced. A store that copies before
// taking the write mutex (xqueue_testing::fill_outside_blocks() blocks or
// more) reaches kPayloadCopied for all
// its blocks first, without the mutex, then, under it, kTakenOffFreeList
// and kLengthWritten for each in turn. kGivenBack: a store that could not
// link its message has given its blocks back to the free list (under the
// mutex, before it reports the failure).
enum class StorePoint : std::uint8_t {
  kTakenOffFreeList = 1,
  kPayloadCopied = 2,
  kLengthWritten = 3,
  kLinked = 4,
  kCounted = 5,
  kGivenBack = 6,
};

// The points of a receive. kCopied: the head message has been copied
// without the write mutex, which is not yet taken for its release.
// kReleasedOffList: a release (of one message, or of a batch) has taken
// its messages off the message list; kReleasedToFreeList: their blocks are
// on the free list, messages read not yet counted.
enum class ReceivePoint : std::uint8_t {
  kCopied = 1,
  kReleasedOffList = 2,
  kReleasedToFreeList = 3,
};

// The point's name without its k, for test messages: "LengthWritten".
const char* point_name(StorePoint point);

using StoreHook = void (*)(StorePoint point);
using ReceiveHook = void (*)(ReceivePoint point);
void set_store_hook(StoreHook hook);
void set_receive_hook(ReceiveHook hook);

// From how many blocks on a store of a queue with blocks of `block_size`
// bytes copies its payload before it takes the write mutex.
std::uint32_t fill_outside_blocks(std::uint32_t block_size);
// Replaces that threshold for every queue of the process (0: the
// geometry's again), so that a test with small queues can reach both kinds
// of store. Set it before the endpoints send.
void set_fill_outside_blocks(std::uint32_t blocks);

}  // namespace xqueue_testing

#endif  // QVX_XQUEUE_XQUEUE_H_
