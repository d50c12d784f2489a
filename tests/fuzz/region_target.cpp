// region_target.cpp: the region fuzz target (fuzz_targets.h): a region image
// from the input, the receive path, sends, the list operations and the
// repair on it, and the repair's promise checked afterwards.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_targets.h"
#include "xqueue/region_check.h"
#include "xqueue/xqueue.h"
#include "xqueue/xqueue_test_helper.h"

namespace {

constexpr std::size_t kBlockFieldBytes = 24;

// An endpoint whose region the target lays out and drives.
class FuzzQueue : public XQueue {
 public:
  QueueRegion& region() { return XQueueTestHelper::region(*this); }
};

[[noreturn]] void broken(const char* what, const RegionCheck* check = nullptr) {
  std::fprintf(stderr, "region target: %s\n", what);
  if (check != nullptr) {
    for (const std::string& p : check->problems) {
      std::fprintf(stderr, "  %s\n", p.c_str());
    }
    std::fprintf(stderr, "  %u free, %u queued, %u on neither list\n",
                 check->free_blocks, check->message_blocks, check->unlisted);
  }
  std::fflush(stderr);
  std::abort();
}

// One served queue per geometry, made on first use and kept: making the
// kernel objects for every input would cost more than the rest.
FuzzQueue& queue_for(std::uint32_t capacity, std::uint32_t block_size) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>,
                  std::unique_ptr<FuzzQueue>>
      queues;
  auto& slot = queues[{capacity, block_size}];
  if (!slot) {
    slot = std::make_unique<FuzzQueue>();
    const std::string name =
        "fuzz region " + std::to_string(platform::current_process_id()) + " " +
        std::to_string(capacity) + "x" + std::to_string(block_size);
    if (slot->create(name.c_str(), capacity, block_size) != XQueueResult::Ok) {
      broken("cannot create the queue");
    }
  }
  return *slot;
}

QueueGeometry geometry_of(const XQueue& q) {
  return QueueGeometry{q.block_size(), q.payload_size(), q.capacity(),
                       q.total_blocks()};
}

// Lays the input's header and block fields over a fresh region.
void lay_out(FuzzQueue& q, const std::uint8_t* data, std::size_t size) {
  QueueRegion& region = q.region();
  std::memset(region.header(), 0,
              static_cast<std::size_t>(geometry_of(q).region_bytes()));
  region.initialise(platform::current_thread_id());
  region.header()->server_count = 1;
  std::size_t at = kRegionControlBytes;
  auto take = [&](void* out, std::size_t bytes) {
    if (at >= size) return;
    const std::size_t n = bytes < size - at ? bytes : size - at;
    std::memcpy(out, data + at, n);
    at += bytes;
  };
  take(region.header(), sizeof(QueueHeader));
  for (std::uint32_t i = 0; i < q.capacity() && at < size; ++i) {
    take(region.block(static_cast<std::int32_t>(i)), kBlockFieldBytes);
  }
}

bool is_one_of(XQueueResult r, std::initializer_list<XQueueResult> allowed) {
  for (XQueueResult a : allowed) {
    if (r == a) return true;
  }
  return false;
}

// The damage results of docs/queue-protocol.md: a receive or a send on any
// region gives one of these and nothing else.
void run_operation(FuzzQueue& q, std::uint8_t op, std::vector<unsigned char>& big) {
  const std::uint32_t arg = op / 8u;
  const std::uint32_t whole = q.capacity() * q.payload_size();
  std::uint32_t length = 0;
  std::uint32_t sequence = 0;
  std::uint32_t thread = 0;
  XQueueResult r = XQueueResult::Ok;
  switch (op % 8) {
    case 0: {
      // The size query walks with the cursor: an answer of Ok is a message
      // the strict walk finds whole, of the length it sums.
      MessageCursor walk(q.region(), load(q.header()->message_head));
      const bool walked_whole = walk.walk_to_end();
      r = q.receive(nullptr, &length, &sequence, &thread, 0);
      if (r == XQueueResult::Ok && (!walked_whole || length != walk.length())) {
        broken("the size query answered Ok for a chain the walk refuses");
      }
      break;
    }
    case 1:
      length = 1 + arg * 61;
      r = q.receive(big.data(), &length, &sequence, &thread, 0);
      break;
    case 2:
      length = static_cast<std::uint32_t>(big.size());
      r = q.receive(big.data(), &length, &sequence, nullptr, 0);
      break;
    case 3:
      // Timeout 0: a send that would wait for blocks fails at once.
      r = q.send(big.data(), 1 + (arg * 211) % whole, 0);
      if (!is_one_of(r, {XQueueResult::Ok, XQueueResult::ObjectError,
                         XQueueResult::NoFreeBlock, XQueueResult::WaitFailed,
                         XQueueResult::NoServer})) {
        broken("a send gave a result outside its table");
      }
      return;
    default: {
      // The list operations, with the write mutex held as they require.
      if (q.lock(0) != XQueueResult::Ok) broken("the write mutex is held");
      QueueRegion& region = q.region();
      QueueBlock* b = nullptr;
      QueueBlock* c = nullptr;
      switch (op % 8) {
        case 4:
          if (region.take_head(kFreeList, 1, &b) == TakeResult::kTaken) {
            region.append(kMessageList, b);
          }
          break;
        case 5:
          if (region.take_head(kMessageList, 1, &b) == TakeResult::kTaken) {
            store(b->length_word, 0u);
            region.append(kFreeList, b);
          }
          break;
        case 6:
          if (region.take_head(kFreeList, 1, &b) == TakeResult::kTaken &&
              region.take_head(kFreeList, 1, &c) == TakeResult::kTaken) {
            store(b->next, load(c->index));
            store(b->length_word, 5u | kContinuationBit);
            store(c->length_word, 1u + arg);
            region.append_chain(kMessageList, b, c, 2);
          }
          break;
        default: {
          // The walk behind sizing, copying and checking, both modes, on
          // whatever the head says: it must end, and agree with itself.
          const std::int32_t head = load(region.header()->message_head);
          MessageCursor strict(region, head);
          MessageCursor lenient(region, head, MessageCursor::Mode::kLenient);
          if (strict.walk_to_end() != lenient.walk_to_end() ||
              strict.fault() != lenient.fault()) {
            broken("the strict and the lenient walk disagree on a chain");
          }
          break;
        }
      }
      q.unlock();
      return;
    }
  }
  if (!is_one_of(r, {XQueueResult::Ok, XQueueResult::Empty,
                     XQueueResult::ObjectError, XQueueResult::BufferTooSmall,
                     XQueueResult::WaitFailed})) {
    broken("a receive gave a result outside its table");
  }
  if (r == XQueueResult::Ok && length > whole) {
    broken("a receive delivered more than the region holds");
  }
}

}  // namespace

int fuzz_region(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t capacity = 64 + data[0] % 64u;
  const std::uint32_t block_size = 128u << (data[1] % 2u);
  FuzzQueue& q = queue_for(capacity, block_size);
  const QueueGeometry geometry = geometry_of(q);
  const std::uint32_t whole = capacity * q.payload_size();
  std::vector<unsigned char> big(whole + 8);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<unsigned char>(i * 13 + 1);
  }

  lay_out(q, data, size);
  for (std::size_t i = 2; i < kRegionControlBytes && i < size; ++i) {
    run_operation(q, data[i], big);
  }
  // The check reads anything without harm; its verdict is not the point.
  (void)check_region(q.header(), geometry);

  // A party handed the write mutex abandoned repairs before anyone else
  // looks. Afterwards every block is on exactly one list, with the counts
  // right [I2], and the message list holds whole messages only [I3, I4].
  if (q.lock(0) != XQueueResult::Ok) broken("the write mutex is held");
  q.region().repair();
  q.unlock();
  RegionCheck check = check_region(q.header(), geometry);
  if (!check.whole()) broken("the repair left the region unsound", &check);

  // Every kept message is delivered whole, oldest first.
  const std::size_t kept = check.messages.size();
  for (std::size_t m = 0; m < kept; ++m) {
    std::uint32_t length = static_cast<std::uint32_t>(big.size());
    std::uint32_t sequence = 0;
    const XQueueResult r = q.receive(big.data(), &length, &sequence, nullptr, 0);
    if (r != XQueueResult::Ok) broken("a message kept by the repair was refused");
    if (length != check.messages[m].length ||
        sequence != check.messages[m].sequence) {
      broken("a message kept by the repair came out changed");
    }
  }
  check = check_region(q.header(), geometry);
  if (!check.whole() || check.free_blocks != capacity) {
    broken("the drained queue is not whole", &check);
  }

  // All blocks free and linked: a message of the whole capacity fits.
  if (load(q.header()->server_count) == 0) return 0;
  for (std::size_t i = 0; i < whole; ++i) {
    big[i] = static_cast<unsigned char>(i * 7 + 3);
  }
  if (q.send(big.data(), whole, 0) != XQueueResult::Ok) {
    broken("the whole-capacity message was refused");
  }
  std::vector<unsigned char> back(whole + 8);
  std::uint32_t length = static_cast<std::uint32_t>(back.size());
  std::uint32_t sequence = 0;
  if (q.receive(back.data(), &length, &sequence, nullptr, 0) != XQueueResult::Ok ||
      length != whole || std::memcmp(back.data(), big.data(), whole) != 0) {
    broken("the whole-capacity message did not come back whole");
  }
  return 0;
}

std::vector<std::uint8_t> region_input(const void* region,
                                       const std::uint8_t (&ops)[16]) {
  const auto* h = static_cast<const QueueHeader*>(region);
  const std::uint32_t capacity = h->capacity;
  std::vector<std::uint8_t> input;
  input.push_back(static_cast<std::uint8_t>(capacity - 64));
  input.push_back(h->block_size == 256 ? 1 : 0);
  input.insert(input.end(), ops, ops + 16);
  const auto* bytes = static_cast<const std::uint8_t*>(region);
  input.insert(input.end(), bytes, bytes + sizeof(QueueHeader));
  for (std::uint32_t i = 0; i < capacity; ++i) {
    const std::uint8_t* b = bytes + (std::size_t{i} + 1) * h->block_size;
    input.insert(input.end(), b, b + kBlockFieldBytes);
  }
  return input;
}
