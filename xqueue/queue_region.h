// queue_region.h: the byte layout of a queue's shared region, the two block
// lists threaded through it, and the operations on them.
//
// The region is an array of total_blocks = capacity + 1 blocks of
// block_size bytes. Block position 0 holds the QueueHeader; data block i
// (0 <= i < capacity) starts at byte (i + 1) * block_size. All integers are
// 32-bit little-endian; index fields hold a data block index or -1 (kNoBlock)
// for "none". docs/queue-region.md describes every byte.
//
// Invariants of the region (referred to by name elsewhere):
//  [I1] Geometry: block_size is a multiple of 128 and >= 128; payload_size
//       = block_size - 24; total_blocks = capacity + 1; capacity lies in
//       64 ... 1,048,576; total_blocks * block_size fits in 32 bits.
//  [I2] Lists: every data block is on exactly one of the free list and the
//       message list, each doubly linked through prev and next, with its
//       head, tail and count in the header.
//  [I3] Free blocks have length word 0. A store fills a message's blocks
//       while they are on neither list (once the free count no longer
//       counts them; its one walk unlinks them from the free list at its
//       end, all under the mutex) and links the whole chain into the
//       message list last: every message on the list is complete.
//  [I4] Messages: a message is one or more consecutive blocks of the message
//       list carrying one sequence number; every block but the last has the
//       continuation bit; every length is 1 ... payload_size.
//  [I5] Locking: the lists and the send and read counters change only under
//       the write mutex. The attach counts change with atomic operations
//       without it. Outside the mutex a writer reads the free count and the
//       server count, and the writer holding the turn may read the links of
//       the first blocks of the free list and write their payload (it alone
//       takes free blocks, and nobody reads a free block's payload); the
//       receiver reads the free count, the message block count (hints for
//       its look at an idle queue) and the message head, and copies the
//       head message, which cannot change until the
//       receiver itself releases it (only the receiver removes messages, and
//       a writer changes only the next link of the tail block, which a copy
//       never follows past a block without the continuation bit). A receiver
//       that keeps delivered messages (batched release) reads the next link
//       of the newest kept one's last block and copies the message behind
//       it, by the same reasoning.
//  [I6] The region is written by other processes and is input: every index
//       read from it is range-checked against the local geometry before use,
//       every length word is bounded by payload_size and every walk along a
//       list ends within capacity steps. Damage is reported, never followed.
//       A message's blocks are walked in one place, MessageCursor, so that
//       every reader of a chain gives the same verdict on it.
//
// Threads: a QueueRegion is a view on the region with the local geometry; it
// is used by one thread at a time and owns nothing (the endpoint owns the
// mapping). The list operations must be called with the write mutex held.

#ifndef QVX_XQUEUE_QUEUE_REGION_H_
#define QVX_XQUEUE_QUEUE_REGION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

// The result of every queue operation; 0 is success, 2 is not used.
enum class XQueueResult : std::int32_t {
  Ok = 0,
  NotOpen = 1,         // no region, or a needed kernel object handle missing
  ObjectError = 3,     // kernel object, view or write mutex missing; damage
  NoFreeBlock = 4,     // the free list ran dry while storing
  Empty = 5,           // no message is queued
  BufferTooSmall = 6,  // the caller's buffer cannot hold the message
  WaitFailed = 7,      // a wait timed out or failed
  BadArgument = 8,     // null or unusable pointer, zero or too long, range
  OpenFailed = 9,      // already attached, or the section cannot be opened
  CreateFailed = 10,   // already attached, or the region cannot be created
  NoServer = 11,       // no endpoint attached in the server role
  // Not returned by the queue: a caller's wait that its caller stopped
  // (qvx::Viewer::cancel(), a stop check, Ctrl-C in the Python module).
  Cancelled = 12,
  // Not returned by the queue either: the client library's, from the
  // server's status (docs/server-status.md).
  ServerRestarted = 13,  // the status shows a new generation
  NoStatus = 14,         // the server publishes no status (an older server)
};

constexpr int to_int(XQueueResult result) { return static_cast<int>(result); }

inline constexpr std::int32_t kNoBlock = -1;
inline constexpr std::uint32_t kContinuationBit = 0x80000000u;
inline constexpr std::uint32_t kLengthMask = 0x7FFFFFFFu;
inline constexpr std::uint32_t kBlockAlignment = 128;
inline constexpr std::uint32_t kBlockHeaderBytes = 24;
inline constexpr std::uint32_t kMinCapacity = 64;
inline constexpr std::uint32_t kMaxCapacity = 0x100000;
inline constexpr std::uint32_t kDefaultCapacity = 0x4000;

// Block position 0 of the region. Bytes past offset 72 of the header block
// are zero.
struct QueueHeader {
  std::uint32_t block_size;           //  0: bytes per block
  std::uint32_t payload_size;         //  4: block_size - 24
  std::uint32_t total_blocks;         //  8: capacity + 1
  std::uint32_t capacity;             // 12: number of data blocks
  std::uint32_t free_count;           // 16: blocks on the free list
  std::uint32_t message_block_count;  // 20: blocks on the message list
  std::uint32_t client_count;         // 24: endpoints attached as client
  std::uint32_t server_count;         // 28: endpoints attached as server
  std::uint32_t creator_thread;       // 32: id of the creating thread
  std::uint32_t reserved;             // 36: never written
  std::uint32_t messages_sent;        // 40: successful sends
  std::uint32_t messages_read;        // 44: messages taken off the queue
  std::uint32_t longest_message;      // 48: largest length sent, in bytes
  std::uint32_t next_sequence;        // 52: sequence of the next message
  std::int32_t free_head;             // 56: first block of the free list
  std::int32_t free_tail;             // 60: last block of the free list
  std::int32_t message_head;          // 64: oldest queued block
  std::int32_t message_tail;          // 68: newest queued block
};

// The fixed part of every data block; payload_size bytes follow it.
struct QueueBlock {
  std::int32_t index;          //  0: the block's own index
  std::int32_t prev;           //  4: previous block on its list, -1 at head
  std::int32_t next;           //  8: next block on its list, -1 at tail
  std::uint32_t owner_thread;  // 12: thread that last took it off a list
  std::uint32_t length_word;   // 16: bits 0-30 bytes used, bit 31 continues
  std::uint32_t sequence;      // 20: sequence of the message it belongs to
};

static_assert(sizeof(QueueHeader) == 72);
static_assert(offsetof(QueueHeader, block_size) == 0);
static_assert(offsetof(QueueHeader, payload_size) == 4);
static_assert(offsetof(QueueHeader, total_blocks) == 8);
static_assert(offsetof(QueueHeader, capacity) == 12);
static_assert(offsetof(QueueHeader, free_count) == 16);
static_assert(offsetof(QueueHeader, message_block_count) == 20);
static_assert(offsetof(QueueHeader, client_count) == 24);
static_assert(offsetof(QueueHeader, server_count) == 28);
static_assert(offsetof(QueueHeader, creator_thread) == 32);
static_assert(offsetof(QueueHeader, reserved) == 36);
static_assert(offsetof(QueueHeader, messages_sent) == 40);
static_assert(offsetof(QueueHeader, messages_read) == 44);
static_assert(offsetof(QueueHeader, longest_message) == 48);
static_assert(offsetof(QueueHeader, next_sequence) == 52);
static_assert(offsetof(QueueHeader, free_head) == 56);
static_assert(offsetof(QueueHeader, free_tail) == 60);
static_assert(offsetof(QueueHeader, message_head) == 64);
static_assert(offsetof(QueueHeader, message_tail) == 68);
static_assert(sizeof(QueueBlock) == kBlockHeaderBytes);
static_assert(offsetof(QueueBlock, index) == 0);
static_assert(offsetof(QueueBlock, prev) == 4);
static_assert(offsetof(QueueBlock, next) == 8);
static_assert(offsetof(QueueBlock, owner_thread) == 12);
static_assert(offsetof(QueueBlock, length_word) == 16);
static_assert(offsetof(QueueBlock, sequence) == 20);

// Every field of the region is shared with other processes. Each access goes
// through an atomic_ref: relaxed by default, since the write mutex orders
// every access that decides anything [I5]; the few reads outside the mutex
// are hints that are checked again under it. On x86 both compile to plain
// moves.
template <class T>
T load(const T& field,
       std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <class T>
void store(T& field, T value,
           std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

// One of the two lists: the (head, tail, count) triple in the header.
struct BlockList {
  std::int32_t QueueHeader::*head;
  std::int32_t QueueHeader::*tail;
  std::uint32_t QueueHeader::*count;
};
inline constexpr BlockList kFreeList{&QueueHeader::free_head,
                                     &QueueHeader::free_tail,
                                     &QueueHeader::free_count};
inline constexpr BlockList kMessageList{&QueueHeader::message_head,
                                        &QueueHeader::message_tail,
                                        &QueueHeader::message_block_count};

// The geometry one endpoint works with: from its own arguments (server) or
// read from the header and checked against the mapping (client).
struct QueueGeometry {
  std::uint32_t block_size = 0;
  std::uint32_t payload_size = 0;
  std::uint32_t capacity = 0;
  std::uint32_t total_blocks = 0;

  // [I1], and the whole region fits in `mapped_bytes`.
  bool is_valid_for(std::size_t mapped_bytes) const;
  std::uint64_t region_bytes() const {
    return std::uint64_t{total_blocks} * block_size;
  }
};

enum class TakeResult : std::uint8_t { kTaken, kEmpty, kDamaged };

// What repair() found and did.
struct RepairReport {
  std::uint32_t messages_kept = 0;
  std::uint32_t blocks_freed_from_messages = 0;  // a partial store's blocks
  bool completed_store = false;  // a wholly stored message was committed
};

class QueueRegion {
 public:
  QueueRegion() = default;

  void bind(void* region, const QueueGeometry& geometry);
  void reset();
  bool is_bound() const { return header_ != nullptr; }

  QueueHeader* header() const { return header_; }
  const QueueGeometry& geometry() const { return geometry_; }

  // Data block `index`, or null when the index is outside the geometry.
  // Inline: every step along a list takes one.
  QueueBlock* block(std::int32_t index) const {
    if (index < 0 || static_cast<std::uint32_t>(index) >= geometry_.capacity) {
      return nullptr;
    }
    return reinterpret_cast<QueueBlock*>(
        block0_ + static_cast<std::size_t>(index) * geometry_.block_size);
  }
  unsigned char* payload(QueueBlock* block) const {
    return reinterpret_cast<unsigned char*>(block) + kBlockHeaderBytes;
  }

  // Copies `n` bytes (at most payload_size) into `block`'s payload for a
  // store that fills its blocks before the write mutex: the bytes in the
  // block's first line, whose header words the store stamps soon after,
  // with plain stores; every whole line after them with streaming stores,
  // which write the line to memory without first taking it from the cache
  // of the receiver, who read it last. Streaming stores are not ordered
  // with later stores: finish_streaming() must come between the last copy
  // and the store that makes the blocks reachable. A processor or a view
  // without them gets plain copies.
  void stream_payload(QueueBlock* block, const unsigned char* from, std::uint32_t n) const;
  static void finish_streaming();

  // Lays out a new region: zeroes the header block, writes the geometry,
  // links every data block into the free list in index order.
  void initialise(std::uint32_t creator_thread);

  // Puts `block` at the tail of `list`. Nothing happens when block is null
  // or the count is already >= the header's capacity. Returns false only
  // when the list's tail index is damaged (out of range).
  bool append(const BlockList& list, QueueBlock* block);

  // Puts the chain first ... last (linked through next, `blocks` long) at
  // the tail of `list` in one step: the link that makes it reachable (the
  // old tail's next, or the head of an empty list) is stored last, with
  // release order, so whoever reaches the chain sees it whole. Returns false,
  // changing nothing, when the list's tail index is damaged.
  bool append_chain(const BlockList& list, QueueBlock* first, QueueBlock* last,
                    std::uint32_t blocks);

  // Gives the chain first ... last (linked through next, at most `blocks`
  // long) back to the free list block by block, each with length word 0
  // [I3]: for blocks on neither list that a store or a release could not
  // place whole. A link out of range ends the walk; the blocks after it stay
  // where they are, for the next repair.
  void give_back(QueueBlock* first, QueueBlock* last, std::uint32_t blocks);

  // Removes the head of `list` and stamps its owner thread. kEmpty when the
  // count is 0 or the head is -1; kDamaged, changing nothing, when the head
  // is out of range or the head block carries another index.
  TakeResult take_head(const BlockList& list, std::uint32_t thread_id,
                       QueueBlock** out);

  // ceil(length / payload_size), at least 1.
  std::uint32_t blocks_needed(std::uint32_t length) const;

  // Rebuilds both lists after a party died holding the write mutex: the
  // wholly stored messages at the head of the message list stay, in order;
  // every other block (a partial store's, a block caught between the lists)
  // goes back to the free list with length word 0. When the newest kept
  // message was stored but not yet counted, it is counted now. The header's
  // geometry fields are written again from the local geometry. Needs the
  // write mutex. O(capacity).
  RepairReport repair();

 private:
  QueueHeader* header_ = nullptr;
  unsigned char* block0_ = nullptr;
  QueueGeometry geometry_;
};

// What a walk along one message's blocks found wrong (MessageCursor).
enum class ChainFault : std::uint8_t {
  kNone,
  kOutOfRange,     // an index outside the geometry, or -1 for the first [I6]
  kOtherIndex,     // a block that carries another index [I6]
  kBadLength,      // a length of 0, or beyond payload_size [I4]
  kOtherSequence,  // a block of another sequence inside the message [I4]
  kPastTheTail,    // the last block says the message goes on into -1 [I3]
  kTooLong,        // more than capacity blocks: the chain cycles [I6]
};

// The one walk along a message's blocks, first to last. The size query,
// the receiver's copy, the repair and the region check all step with it,
// so that they cannot disagree on a damaged chain: a message is whole when
// the cursor ends at a block without the continuation bit having met no
// fault, and damaged otherwise, whoever asks.
//
// Strict (the default) stops at the first fault. Lenient, for the region
// check, goes on past a fault in a block's own words (kBadLength,
// kOtherSequence) along its next link, so that every problem can be named;
// the verdict, whole() and fault(), is the same in both modes.
//
// A block's next link is read only when the block has the continuation
// bit, so the walk never reads the one link a writer may change while the
// receiver copies: the tail block's next [I5]. The loads are relaxed: the
// receiver's acquire of the message head, or the write mutex, orders them.
//
// Threads: a cursor is a local of one thread; it reads the region only.
class MessageCursor {
 public:
  enum class Mode : std::uint8_t { kStrict, kLenient };

  MessageCursor(const QueueRegion& region, std::int32_t first,
                Mode mode = Mode::kStrict)
      : region_(region), first_(first), mode_(mode) {}

  // Steps to the message's next block (its first on the first call). False
  // once the message has ended, or when the walk stopped on a fault; then
  // index() is the index it could not step to.
  bool next();
  // Steps until next() is false; true when the message is whole.
  bool walk_to_end();

  // The block stepped to: its index, the block, its payload bytes (0 when
  // its length is bad) and what is wrong with its own words.
  std::int32_t index() const { return index_; }
  QueueBlock* block() const { return block_; }
  std::uint32_t bytes() const { return bytes_; }
  std::uint32_t length_word() const { return word_; }
  ChainFault block_fault() const { return block_fault_; }

  // The message as walked so far: blocks reached, payload bytes summed over
  // the blocks whose length is good, the sequence of its first block, the
  // first fault met.
  std::uint32_t blocks() const { return blocks_; }
  std::uint32_t length() const { return length_; }
  std::uint32_t sequence() const { return sequence_; }
  ChainFault fault() const { return fault_; }
  // The message ended at a block without the continuation bit, no fault met.
  bool whole() const { return ended_ && fault_ == ChainFault::kNone; }

 private:
  bool stop(ChainFault fault);

  const QueueRegion& region_;
  const std::int32_t first_;
  const Mode mode_;
  std::int32_t index_ = kNoBlock;
  QueueBlock* block_ = nullptr;
  std::uint32_t word_ = 0;
  std::uint32_t bytes_ = 0;
  ChainFault block_fault_ = ChainFault::kNone;
  std::uint32_t blocks_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t sequence_ = 0;
  ChainFault fault_ = ChainFault::kNone;
  bool done_ = false;
  bool ended_ = false;
};

#endif  // QVX_XQUEUE_QUEUE_REGION_H_
