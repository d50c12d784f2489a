// queue_region.cpp: geometry checks, region layout, the list operations and
// the repair after an abandoned write mutex.

#include "xqueue/queue_region.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

bool QueueGeometry::is_valid_for(std::size_t mapped_bytes) const {
  if (block_size < kBlockAlignment || block_size % kBlockAlignment != 0) {
    return false;
  }
  if (payload_size != block_size - kBlockHeaderBytes) return false;
  if (capacity < kMinCapacity || capacity > kMaxCapacity) return false;
  if (total_blocks != capacity + 1) return false;
  const std::uint64_t bytes = region_bytes();
  return bytes <= UINT32_MAX && bytes <= mapped_bytes;
}

void QueueRegion::bind(void* region, const QueueGeometry& geometry) {
  header_ = static_cast<QueueHeader*>(region);
  block0_ = static_cast<unsigned char*>(region) + geometry.block_size;
  geometry_ = geometry;
}

void QueueRegion::reset() {
  header_ = nullptr;
  block0_ = nullptr;
  geometry_ = QueueGeometry{};
}

namespace {

// A block starts on a cache line (its size is a multiple of 128, the
// region a mapping's start); its payload begins kBlockHeaderBytes in.
constexpr std::uint32_t kCacheLine = 64;
constexpr std::uint32_t kFirstLinePayload = kCacheLine - kBlockHeaderBytes;

#if defined(__x86_64__) || defined(__i386__)
// SSE2's MOVNTDQ; a target attribute, since the 32-bit build does not
// assume SSE2 for the rest of the code.
__attribute__((target("sse2"))) void copy_lines_streaming(unsigned char* to,
                                                          const unsigned char* from,
                                                          std::uint32_t n) {
  std::uint32_t done = 0;
  for (; done + 16 <= n; done += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + done), bytes);
  }
  if (done < n) std::memcpy(to + done, from + done, n - done);
}
__attribute__((target("sse2"))) void streaming_fence() { _mm_sfence(); }
constexpr bool kHasStreamingStores = true;
#else
void copy_lines_streaming(unsigned char* to, const unsigned char* from, std::uint32_t n) {
  std::memcpy(to, from, n);
}
void streaming_fence() {}
constexpr bool kHasStreamingStores = false;
#endif

}  // namespace

void QueueRegion::stream_payload(QueueBlock* block, const unsigned char* from,
                                 std::uint32_t n) const {
  unsigned char* to = payload(block);
  const auto lines = reinterpret_cast<std::uintptr_t>(to + kFirstLinePayload);
  if (!kHasStreamingStores || n <= kFirstLinePayload || lines % kCacheLine != 0) {
    std::memcpy(to, from, n);
    return;
  }
  std::memcpy(to, from, kFirstLinePayload);
  copy_lines_streaming(to + kFirstLinePayload, from + kFirstLinePayload,
                       n - kFirstLinePayload);
}

void QueueRegion::finish_streaming() { streaming_fence(); }

void QueueRegion::initialise(std::uint32_t creator_thread) {
  std::memset(header_, 0, geometry_.block_size);
  QueueHeader& h = *header_;
  h.block_size = geometry_.block_size;
  h.payload_size = geometry_.payload_size;
  h.total_blocks = geometry_.total_blocks;
  h.capacity = geometry_.capacity;
  h.free_count = geometry_.capacity;
  h.creator_thread = creator_thread;
  h.next_sequence = 1;
  const auto last = static_cast<std::int32_t>(geometry_.capacity - 1);
  for (std::int32_t i = 0; i <= last; ++i) {
    QueueBlock* b = block(i);
    b->index = i;
    b->prev = i == 0 ? kNoBlock : i - 1;
    b->next = i == last ? kNoBlock : i + 1;
    b->owner_thread = 0;
    b->length_word = 0;
    b->sequence = 0;
    payload(b)[0] = 0;
    payload(b)[1] = 0;
  }
  h.free_head = 0;
  h.free_tail = last;
  h.message_head = kNoBlock;
  h.message_tail = kNoBlock;
}

bool QueueRegion::append(const BlockList& list, QueueBlock* b) {
  QueueHeader& h = *header_;
  const std::uint32_t limit = load(h.capacity);
  const std::uint32_t count = load(h.*list.count);
  if (b == nullptr || count >= limit) return true;

  const std::int32_t index = load(b->index);
  const std::int32_t tail_index = load(h.*list.tail);
  if (tail_index != kNoBlock) {
    QueueBlock* tail = block(tail_index);
    if (tail == nullptr) return false;
    store(b->prev, tail_index);
    store(b->next, kNoBlock);
    // Release: a reader that follows the old tail's next after seeing its
    // continuation bit finds the new block's links written.
    store(tail->next, index, std::memory_order_release);
    store(h.*list.tail, index);
  } else {
    store(b->prev, kNoBlock);
    store(b->next, kNoBlock);
    store(h.*list.head, index);
    store(h.*list.tail, index);
  }
  // Release, as in append_chain.
  store(h.*list.count, count + 1 < limit ? count + 1 : limit, std::memory_order_release);
  return true;
}

bool QueueRegion::append_chain(const BlockList& list, QueueBlock* first,
                               QueueBlock* last, std::uint32_t blocks) {
  QueueHeader& h = *header_;
  const std::int32_t tail_index = load(h.*list.tail);
  QueueBlock* tail = nullptr;
  if (tail_index != kNoBlock) {
    tail = block(tail_index);
    if (tail == nullptr) return false;
  }
  const std::int32_t first_index = load(first->index);
  store(first->prev, tail_index);
  store(last->next, kNoBlock);
  store(h.*list.tail, load(last->index));
  // Release: the chain's payloads, lengths and links are written before the
  // one store that makes it reachable.
  if (tail != nullptr) {
    store(tail->next, first_index, std::memory_order_release);
  } else {
    store(h.*list.head, first_index, std::memory_order_release);
  }
  // The count last, with release: a writer that reads the free count
  // without the mutex (acquire) and finds its blocks counted finds them
  // linked too.
  const std::uint32_t limit = load(h.capacity);
  const std::uint32_t count = load(h.*list.count);
  store(h.*list.count, blocks < limit - std::min(count, limit) ? count + blocks : limit,
        std::memory_order_release);
  return true;
}

void QueueRegion::give_back(QueueBlock* first, QueueBlock* last, std::uint32_t blocks) {
  QueueBlock* b = first;
  for (std::uint32_t i = 0; i < blocks && b != nullptr; ++i) {
    QueueBlock* next = b == last ? nullptr : block(load(b->next));
    store(b->length_word, 0u);
    append(kFreeList, b);
    b = next;
  }
}

TakeResult QueueRegion::take_head(const BlockList& list,
                                  std::uint32_t thread_id, QueueBlock** out) {
  *out = nullptr;
  QueueHeader& h = *header_;
  const std::uint32_t count = load(h.*list.count);
  const std::int32_t head_index = load(h.*list.head);
  if (count == 0 || head_index == kNoBlock) return TakeResult::kEmpty;
  QueueBlock* head = block(head_index);
  if (head == nullptr || load(head->index) != head_index) {
    return TakeResult::kDamaged;
  }
  const std::int32_t next_index = load(head->next);
  QueueBlock* next = nullptr;
  if (next_index != kNoBlock) {
    next = block(next_index);
    if (next == nullptr) return TakeResult::kDamaged;
  }
  // The count first: a party dying before the links change leaves the
  // count short of the blocks linked, never a block unlinked but counted,
  // so that the loss shows in the counts alone (the receiver's look at an
  // idle queue, docs/queue-protocol.md).
  store(h.*list.count, count - 1);
  store(h.*list.head, next_index);
  if (next == nullptr) {
    store(h.*list.tail, kNoBlock);
  } else {
    store(next->prev, kNoBlock);
  }
  store(head->owner_thread, thread_id);
  *out = head;
  return TakeResult::kTaken;
}

std::uint32_t QueueRegion::blocks_needed(std::uint32_t length) const {
  const std::uint32_t p = geometry_.payload_size;
  if (p == 0) return 1;
  const std::uint32_t n = length / p + (length % p != 0 ? 1 : 0);
  return n == 0 ? 1 : n;
}

RepairReport QueueRegion::repair() {
  RepairReport report;
  QueueHeader& h = *header_;
  const std::uint32_t capacity = geometry_.capacity;
  std::vector<bool> kept(capacity, false);
  std::vector<std::int32_t> order;  // kept blocks, message list order
  order.reserve(64);

  // The geometry fields never change after creation, and ours were checked
  // when we attached [I1]: whatever is found there now is damage, and
  // append() takes its limit from the header's capacity.
  store(h.block_size, geometry_.block_size);
  store(h.payload_size, geometry_.payload_size);
  store(h.total_blocks, geometry_.total_blocks);
  store(h.capacity, geometry_.capacity);

  // Walk the message list message by message; a message counts only when
  // the cursor finds it whole [I3, I4], and the walk stops at the first
  // that is not: anything from there on is a store cut short, or damage.
  // `seen` ends a walk that comes back to a block of an earlier message.
  std::vector<std::int32_t> current;
  std::uint32_t last_sequence = 0;
  std::uint32_t last_length = 0;
  std::vector<bool> seen(capacity, false);
  std::int32_t index = load(h.message_head);
  while (index != kNoBlock) {
    current.clear();
    MessageCursor cursor(*this, index);
    bool fresh = true;
    while (cursor.next()) {
      const auto at = static_cast<std::size_t>(cursor.index());
      if (seen[at]) {
        fresh = false;
        break;
      }
      seen[at] = true;
      current.push_back(cursor.index());
    }
    if (!fresh || !cursor.whole()) break;
    for (std::int32_t i : current) {
      kept[static_cast<std::size_t>(i)] = true;
      order.push_back(i);
    }
    ++report.messages_kept;
    last_sequence = cursor.sequence();
    last_length = cursor.length();
    current.clear();
    index = load(cursor.block()->next);
  }
  report.blocks_freed_from_messages =
      static_cast<std::uint32_t>(current.size());

  // Relink the kept blocks as the message list. The receiver may be copying
  // the head message meanwhile, without the mutex: for lists that were whole
  // these stores write the values the links already held.
  std::int32_t prev = kNoBlock;
  const std::size_t kept_count = order.size();
  for (std::size_t k = 0; k < kept_count; ++k) {
    QueueBlock* b = block(order[k]);
    store(b->prev, prev);
    store(b->next, k + 1 < kept_count ? order[k + 1] : kNoBlock);
    prev = order[k];
  }
  store(h.message_head, order.empty() ? kNoBlock : order.front());
  store(h.message_tail, order.empty() ? kNoBlock : order.back());
  store(h.message_block_count, static_cast<std::uint32_t>(order.size()));

  // Every other block goes back to the free list, in index order.
  prev = kNoBlock;
  std::uint32_t free_count = 0;
  std::int32_t first_free = kNoBlock;
  for (std::uint32_t u = 0; u < capacity; ++u) {
    if (kept[u]) continue;
    const auto i = static_cast<std::int32_t>(u);
    QueueBlock* b = block(i);
    b->index = i;
    b->length_word = 0;
    b->prev = prev;
    b->next = kNoBlock;
    if (prev == kNoBlock) {
      first_free = i;
    } else {
      block(prev)->next = i;
    }
    prev = i;
    ++free_count;
  }
  store(h.free_head, first_free);
  store(h.free_tail, prev);
  store(h.free_count, free_count);

  // A store is committed by the write of its last length word; the send
  // then advances next_sequence before the other counters. If the writer
  // died in between, finish its bookkeeping.
  if (report.messages_kept > 0 && last_sequence == h.next_sequence) {
    h.next_sequence = last_sequence + 1;
    h.messages_sent = h.messages_sent + 1;
    if (last_length > h.longest_message) h.longest_message = last_length;
    report.completed_store = true;
  }
  return report;
}

// ---------------------------------------------------------------------------
// MessageCursor

bool MessageCursor::stop(ChainFault fault) {
  if (fault_ == ChainFault::kNone) fault_ = fault;
  done_ = true;
  return false;
}

bool MessageCursor::next() {
  if (done_) return false;
  std::int32_t index = first_;
  if (block_ != nullptr) {
    if ((word_ & kContinuationBit) == 0) {
      ended_ = true;
      done_ = true;
      return false;
    }
    index = load(block_->next);
    // A message on the list is always complete [I3]: one that claims to go
    // on into nothing is damaged.
    if (index == kNoBlock) return stop(ChainFault::kPastTheTail);
  }
  index_ = index;
  // No message has more blocks than the region: a longer chain cycles.
  if (blocks_ >= region_.geometry().capacity) {
    block_ = nullptr;
    return stop(ChainFault::kTooLong);
  }
  QueueBlock* b = region_.block(index);
  block_ = b;
  if (b == nullptr) return stop(ChainFault::kOutOfRange);
  if (load(b->index) != index) {
    block_ = nullptr;
    return stop(ChainFault::kOtherIndex);
  }
  ++blocks_;
  word_ = load(b->length_word);
  const std::uint32_t n = word_ & kLengthMask;
  const std::uint32_t sequence = load(b->sequence);
  block_fault_ = ChainFault::kNone;
  bytes_ = 0;
  if (n == 0 || n > region_.geometry().payload_size) {
    block_fault_ = ChainFault::kBadLength;
  } else {
    bytes_ = n;
    length_ += n;
  }
  if (blocks_ == 1) {
    sequence_ = sequence;
  } else if (sequence != sequence_ && block_fault_ == ChainFault::kNone) {
    block_fault_ = ChainFault::kOtherSequence;
  }
  if (block_fault_ != ChainFault::kNone) {
    if (mode_ == Mode::kStrict) return stop(block_fault_);
    if (fault_ == ChainFault::kNone) fault_ = block_fault_;
  }
  return true;
}

bool MessageCursor::walk_to_end() {
  while (next()) {
  }
  return whole();
}
