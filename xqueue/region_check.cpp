// region_check.cpp: the read-only walk of a queue region: geometry, the free
// list, the message list with its messages, and the blocks on neither.

#include "xqueue/region_check.h"

#include <cinttypes>
#include <cstdio>

namespace {

// A damaged region can break one rule at every block; the first few say
// what happened, the rest are counted.
constexpr std::size_t kMaxProblems = 32;

// Checks a queue region without changing it and collects what it finds in a RegionCheck.
// check_region first copies the header word by word, settles which geometry to use, and then has a
// Walker follow the free list and the message list. The Walker marks in one table which list each
// data block was found on, which is how cycles, blocks on both lists and blocks on neither come to
// light. The walks must therefore come before the unlisted blocks are counted, and the note on
// left-out problems comes last.
enum class Place : std::uint8_t { kNone, kFree, kMessage };

// Borrows the region and the result and owns neither, so both must outlive it. The geometry must
// already fit the region, because block addresses are computed from it without a further look at
// the region's size.
class Walker {
 public:
  Walker(const void* region, const QueueGeometry& geometry, RegionCheck* out)
      : base_(static_cast<const unsigned char*>(region)),
        geometry_(geometry),
        out_(*out),
        place_(geometry.capacity, Place::kNone) {
    // The messages are walked with the cursor that the receiver sizes and
    // copies with, so that the check and the receiver agree on every chain.
    // The cursor only reads.
    view_.bind(const_cast<void*>(region), geometry);
  }

  void walk_free_list();
  void walk_message_list();
  void count_unlisted();
  // Adds the count of the problems left out, if any.
  void finish();

 private:
  const QueueBlock* block(std::int32_t index) const {
    // The sign is tested first: cast to unsigned, a negative index would turn into a large number,
    // and the test would then rest on the capacity being small enough.
    if (index < 0 || static_cast<std::uint32_t>(index) >= geometry_.capacity) {
      return nullptr;
    }
    // The + 1 steps over the slot of the header: with 128-byte blocks, block 0 is at byte 128 and
    // block 63 at 8192. The index is widened before the multiplication so that the offset is
    // computed in size_t.
    return reinterpret_cast<const QueueBlock*>(
        base_ + (static_cast<std::size_t>(index) + 1) * geometry_.block_size);
  }

  // The parameters turn each value into 64 bits, so formats must use PRId64 or PRIx64 even for
  // 32-bit words. Arguments a format does not use are ignored.
  void problem(const char* format, std::int64_t a = 0, std::int64_t b = 0,
               std::int64_t c = 0);

  // Follows one list from its head: every index in range, every block
  // reached once, carrying its own index, linked back to the one before.
  // `visit` checks what the list asks of each block. Returns the index of
  // the last block reached and whether the walk ended at a -1.
  template <class Visit>
  bool walk(std::int32_t head, Place place,
            std::uint32_t* reached, std::int32_t* last, Visit visit);

  // Takes the block at `index`, reached after `prev`, into `place`: false,
  // with the problem named, when it is on a list already (a cycle, or both
  // lists). Notes a wrong back link.
  bool enter(std::int32_t index, std::int32_t prev, Place place);

  const unsigned char* base_;
  QueueGeometry geometry_;
  QueueRegion view_;
  // The caller's result, written as the walk goes. Its header must be filled before a walk starts,
  // since heads, tails and counts are read from it.
  RegionCheck& out_;
  // One entry for each data block, indexed by block index. It is shared by both walks, so a block
  // seen on the free list is still known when the message list reaches it.
  std::vector<Place> place_;
  std::size_t problems_left_out_ = 0;
};

void Walker::problem(const char* format, std::int64_t a, std::int64_t b,
                     std::int64_t c) {
  // Entries already in the list count towards the limit, including a geometry problem noted before
  // the walk.
  if (out_.problems.size() >= kMaxProblems) {
    ++problems_left_out_;
    return;
  }
  char text[160];
  // Longer texts are cut to fit the buffer, never written past it.
  std::snprintf(text, sizeof text, format, a, b, c);
  out_.problems.emplace_back(text);
}

template <class Visit>
bool Walker::walk(std::int32_t head, Place place,
                  std::uint32_t* reached, std::int32_t* last, Visit visit) {
  // The head has no block before it, so its back link is expected to be -1.
  std::int32_t prev = kNoBlock;
  std::int32_t index = head;
  *reached = 0;
  while (index != kNoBlock) {
    const QueueBlock* b = block(index);
    if (b == nullptr) {
      problem(place == Place::kFree
                  ? "free list: index %" PRId64 " out of range after block %" PRId64
                  : "message list: index %" PRId64 " out of range after block %" PRId64,
              index, prev);
      *last = prev;
      return false;
    }
    // Read once, so that the value compared is also the value reported.
    const std::int32_t own = load(b->index);
    if (own != index) {
      problem(place == Place::kFree
                  ? "free list: block %" PRId64 " carries index %" PRId64
                  : "message list: block %" PRId64 " carries index %" PRId64,
              index, own);
      *last = prev;
      return false;
    }
    // Entering comes before counting and visiting, so a block reached a second time is neither
    // counted nor checked again. It also bounds the loop: each pass marks a new block, so there
    // are at most as many as the capacity.
    if (!enter(index, prev, place)) {
      *last = prev;
      return false;
    }
    ++*reached;
    visit(index, *b);
    prev = index;
    index = load(b->next);
  }
  *last = prev;
  return true;
}

void Walker::walk_free_list() {
  const QueueHeader& h = out_.header;
  std::int32_t last = kNoBlock;
  const bool ended = walk(h.free_head, Place::kFree, &out_.free_blocks,
                         &last, [this](std::int32_t index, const QueueBlock& b) {
                           const std::uint32_t word = load(b.length_word);
                           if (word != 0) {
                             problem("free list: block %" PRId64
                                     " has length word %#" PRIx64 " [I3]",
                                     index, word);
                           }
                         });
  // The tail is compared only after a walk that reached -1; after a broken one the last block is
  // unknown. For an empty list last is still -1, and the tail must be too.
  if (ended && h.free_tail != last) {
    problem("free list: tail is %" PRId64 ", the list ends at %" PRId64,
            h.free_tail, last);
  }
  // Compared even after a broken walk, so one bad link can show up here as a second problem.
  if (h.free_count != out_.free_blocks) {
    problem("free list: count %" PRId64 ", %" PRId64 " blocks reached",
            h.free_count, out_.free_blocks);
  }
}

// The index must be in range already: it is used on the table and on block() without a test. Both
// callers have stepped to the block before they ask.
bool Walker::enter(std::int32_t index, std::int32_t prev, Place place) {
  const auto at = static_cast<std::size_t>(index);
  if (place_[at] == place) {
    problem(place == Place::kFree
                ? "free list: block %" PRId64 " reached twice (a cycle)"
                : "message list: block %" PRId64 " reached twice (a cycle)",
            index);
    return false;
  }
  if (place_[at] != Place::kNone) {
    problem("block %" PRId64 " is on both lists", index);
    return false;
  }
  const std::int32_t back = load(block(index)->prev);
  // A wrong back link is noted but does not stop the walk, since the way forward does not depend
  // on it.
  if (back != prev) {
    problem(place == Place::kFree
                ? "free list: block %" PRId64 " links back to %" PRId64 ", not %" PRId64
                : "message list: block %" PRId64 " links back to %" PRId64 ", not %" PRId64,
            index, back, prev);
  }
  place_[at] = place;
  return true;
}

// Message by message, each walked by a lenient MessageCursor: every fault
// it meets is named, and a message it does not find whole is what the
// receiver refuses with 3.
void Walker::walk_message_list() {
  const QueueHeader& h = out_.header;
  // Kept across messages, because back links run through the whole list: the first block of the
  // second message links back to the last block of the first.
  std::int32_t prev = kNoBlock;
  bool ended = false;  // the walk reached a -1 where the list should end
  std::int32_t first = h.message_head;
  if (first == kNoBlock) ended = true;
  while (first != kNoBlock) {
    // The start is not tested here. If it is 64 in a 64-block region, the first next() fails and
    // the case for a missing block below reports it.
    MessageCursor cursor(view_, first, MessageCursor::Mode::kLenient);
    PendingMessage current;
    current.first_block = first;
    bool entered = true;
    while (cursor.next()) {
      const std::int32_t index = cursor.index();
      // Stops at the first block seen before, whether it belongs to this message, an earlier one
      // or the free list. The cursor knows just its own message and would not notice the last two.
      if (!enter(index, prev, Place::kMessage)) {
        entered = false;
        break;
      }
      ++out_.message_blocks;
      prev = index;
      const QueueBlock& b = *cursor.block();
      // The first block speaks for the message: its sequence is the one the later blocks are
      // compared with, and its owner is shown as the sender.
      if (cursor.blocks() == 1) {
        current.sequence = cursor.sequence();
        current.sender = load(b.owner_thread);
      }
      // These faults lie in the block's own words, so the lenient cursor walks on and several
      // blocks of one message can each be reported.
      switch (cursor.block_fault()) {
        case ChainFault::kBadLength:
          problem("message list: block %" PRId64 " holds %" PRId64 " bytes [I4]",
                  index, cursor.length_word() & kLengthMask);
          break;
        case ChainFault::kOtherSequence:
          problem("message list: block %" PRId64 " carries sequence %" PRId64
                  " inside message %" PRId64 " [I4]",
                  index, load(b.sequence), cursor.sequence());
          break;
        default:
          break;
      }
    }
    // The problem was named by enter(). The message is left out, and ended stays false, so the
    // tail is not compared.
    if (!entered) break;
    current.blocks = cursor.blocks();
    current.length = cursor.length();
    // No block means that the last step was refused; index() then gives the index that was
    // refused, not the last one reached.
    if (cursor.block() == nullptr) {
      // The walk could not step to cursor.index().
      if (cursor.fault() == ChainFault::kOtherIndex) {
        // This fault implies an index in range, so there is a block whose own index can be read.
        problem("message list: block %" PRId64 " carries index %" PRId64,
                cursor.index(), load(block(cursor.index())->index));
      } else if (cursor.fault() == ChainFault::kOutOfRange) {
        problem("message list: index %" PRId64 " out of range after block %" PRId64,
                cursor.index(), prev);
      } else {
        problem("message list: the message of sequence %" PRId64
                " runs past %" PRId64 " blocks",
                current.sequence, geometry_.capacity);
      }
      break;
    }
    if (cursor.fault() == ChainFault::kPastTheTail) {
      problem("message list: the message of sequence %" PRId64
              " goes on past the tail [I3]",
              current.sequence);
      // The list did end at a -1, although inside a message, so the tail can still be compared.
      // The unfinished message is not listed as pending.
      ended = true;
      break;
    }
    // A message with a bad length or a foreign sequence is listed too, as its blocks could be
    // followed to the end. The list of pending messages alone does not say that they are whole.
    out_.messages.push_back(current);
    // The last block's next starts the following message, or is -1 at the end of the list.
    first = load(cursor.block()->next);
    if (first == kNoBlock) ended = true;
  }
  if (ended && h.message_tail != prev) {
    problem("message list: tail is %" PRId64 ", the list ends at %" PRId64,
            h.message_tail, prev);
  }
  if (h.message_block_count != out_.message_blocks) {
    problem("message list: count %" PRId64 ", %" PRId64 " blocks reached",
            h.message_block_count, out_.message_blocks);
  }
}

// Counts what neither walk marked. After a walk that broke off, the blocks behind the break are
// included, so the number can be far larger than what a cut store leaves. It adds no problem of
// its own.
void Walker::count_unlisted() {
  std::uint32_t unlisted = 0;
  for (Place p : place_) {
    if (p == Place::kNone) ++unlisted;
  }
  out_.unlisted = unlisted;
}

void Walker::finish() {
  if (problems_left_out_ > 0) {
    // Pushed directly, since problem() would refuse it at the limit; the list can so reach 33
    // entries.
    out_.problems.push_back("... and " + std::to_string(problems_left_out_) +
                            " more problems");
  }
}

// Each word is loaded once, and the checks and texts use this copy, so they agree with one another
// even if the region changes meanwhile. A field added to the header must be copied here too.
void read_header(const void* region, QueueHeader* out) {
  const auto& h = *static_cast<const QueueHeader*>(region);
  out->block_size = load(h.block_size);
  out->payload_size = load(h.payload_size);
  out->total_blocks = load(h.total_blocks);
  out->capacity = load(h.capacity);
  out->free_count = load(h.free_count);
  out->message_block_count = load(h.message_block_count);
  out->client_count = load(h.client_count);
  out->server_count = load(h.server_count);
  out->creator_thread = load(h.creator_thread);
  out->reserved = load(h.reserved);
  out->messages_sent = load(h.messages_sent);
  out->messages_read = load(h.messages_read);
  out->longest_message = load(h.longest_message);
  out->next_sequence = load(h.next_sequence);
  out->free_head = load(h.free_head);
  out->free_tail = load(h.free_tail);
  out->message_head = load(h.message_head);
  out->message_tail = load(h.message_tail);
}

void walk_lists(const void* region, RegionCheck* out) {
  Walker walker(region, out->geometry, out);
  walker.walk_free_list();
  walker.walk_message_list();
  walker.count_unlisted();
  walker.finish();
}

}  // namespace

// Takes the geometry from the header itself. `bytes` is the size of the mapping that the geometry
// is held against; the memory at `region` must hold at least the region that a valid header
// describes.
RegionCheck check_region(const void* region, std::size_t bytes) {
  RegionCheck out;
  if (region == nullptr || bytes < sizeof(QueueHeader)) {
    out.problems.emplace_back("the region is smaller than its header");
    return out;
  }
  read_header(region, &out.header);
  out.geometry = QueueGeometry{out.header.block_size, out.header.payload_size,
                               out.header.capacity, out.header.total_blocks};
  out.geometry_valid = out.geometry.is_valid_for(bytes);
  // Without a valid geometry no block can be located, so the lists are not walked. The header copy
  // is already filled and can still be shown.
  if (!out.geometry_valid) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "geometry: block size %u, payload %u, capacity %u, total "
                  "%u breaks [I1] or passes the %zu bytes mapped",
                  out.header.block_size, out.header.payload_size,
                  out.header.capacity, out.header.total_blocks, bytes);
    out.problems.emplace_back(text);
    return out;
  }
  walk_lists(region, &out);
  return out;
}

// For a caller that knows the geometry. It is taken as valid without a test, so the caller must
// make sure that the region spans it.
RegionCheck check_region(const void* region, const QueueGeometry& geometry) {
  RegionCheck out;
  out.geometry = geometry;
  out.geometry_valid = true;
  read_header(region, &out.header);
  const QueueHeader& h = out.header;
  // A header that disagrees is reported, but the lists are still walked with the caller's
  // geometry, so damage in these four words does not hide the state of the blocks.
  if (h.block_size != geometry.block_size ||
      h.payload_size != geometry.payload_size ||
      h.capacity != geometry.capacity ||
      h.total_blocks != geometry.total_blocks) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "geometry: the header says block size %u, payload %u, "
                  "capacity %u, total %u",
                  h.block_size, h.payload_size, h.capacity, h.total_blocks);
    out.problems.emplace_back(text);
  }
  walk_lists(region, &out);
  return out;
}
