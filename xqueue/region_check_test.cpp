// Tests of the read-only region check: what it reports of sound regions,
// of stores under way, and of every kind of broken invariant.

#include "xqueue/region_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The tests lay out a region in a local buffer, queue messages in it with the region's own list
// operations, overwrite header or block fields by hand and look for the matching text in the
// result; the last test passes a bare buffer instead. CheckedRegion owns the bytes and hands out
// its header and blocks for writing, and check() reads the same bytes back through check_region().
// No mutex and no second process takes part, so the region stands still during a check. The
// expected block numbers rest on a fresh free list giving out blocks 0, 1, 2 and so on, and on
// messages being stored before the damage is done.
constexpr std::uint32_t kCapacity = 64;

// A region in local memory, laid out as create() lays it out, with two
// messages queued the way a store queues them.
class CheckedRegion {
 public:
  // Blocks of 128 bytes with 104 for payload leave 24 for the block header. The total is one more
  // than the capacity, as create() counts it.
  CheckedRegion()
      : geometry_{128, 104, kCapacity, kCapacity + 1},
        memory_(static_cast<std::size_t>(geometry_.region_bytes())) {
    // The binding comes first because initialise() writes through it. The buffer must not be
    // resized afterwards, since the region would go on using the old address.
    region_.bind(memory_.data(), geometry_);
    region_.initialise(77);
  }

  QueueRegion& region() { return region_; }
  QueueHeader& header() { return *region_.header(); }
  // The index must lie in 0 to 63: the region gives null for one out of range, and the cases below
  // write through the result unchecked.
  QueueBlock* block(std::int32_t i) { return region_.block(i); }
  const QueueGeometry& geometry() const { return geometry_; }
  RegionCheck check() const {
    // This overload takes the geometry from the header itself, so a case that damages a geometry
    // field is judged by the damaged value.
    return check_region(memory_.data(), memory_.size());
  }

  // Takes the blocks of a message of `length` bytes off the free list and
  // fills them; links them into the message list unless `linked` is false
  // (a store cut short).
  void store(std::uint32_t length, std::uint32_t sequence, bool linked = true) {
    QueueBlock* first = nullptr;
    QueueBlock* last = nullptr;
    std::uint32_t blocks = 0;
    for (std::uint32_t left = length; left > 0;) {
      QueueBlock* b = nullptr;
      // The owner is 900 plus the sequence, so that a test can tell the sender from the sequence:
      // message 1 comes from 901. A failed ASSERT leaves only this function, and the calling test
      // goes on.
      ASSERT_EQ(region_.take_head(kFreeList, 900 + sequence, &b),
                TakeResult::kTaken);
      const std::uint32_t n = std::min(left, geometry_.payload_size);
      left -= n;
      b->sequence = sequence;
      // The bit marks a block that another one follows. A message of 300 bytes becomes 104 and 104
      // with the bit, then 92 without it.
      b->length_word = left > 0 ? n | kContinuationBit : n;
      b->prev = last == nullptr ? kNoBlock : last->index;
      b->next = kNoBlock;
      if (last != nullptr) last->next = b->index;
      if (first == nullptr) first = b;
      last = b;
      ++blocks;
    }
    // The length must be above 0, or the loop has taken no block and both ends of the chain are
    // still null.
    if (linked) region_.append_chain(kMessageList, first, last, blocks);
  }

 private:
  // Declared before the buffer because members are initialised in this order and the buffer's size
  // is computed from the geometry.
  QueueGeometry geometry_;
  std::vector<unsigned char> memory_;
  QueueRegion region_;
};

// A substring is enough, since one damaged field may break several invariants and the order of the
// texts does not matter here.
bool mentions(const RegionCheck& check, const std::string& words) {
  return std::any_of(check.problems.begin(), check.problems.end(),
                     [&](const std::string& p) {
                       return p.find(words) != std::string::npos;
                     });
}

std::string all_problems(const RegionCheck& check) {
  std::string text;
  for (const std::string& p : check.problems) text += p + "; ";
  return text;
}

TEST(RegionCheck, FreshRegionIsWhole) {
  CheckedRegion r;
  const RegionCheck c = r.check();
  EXPECT_TRUE(c.whole()) << all_problems(c);
  EXPECT_EQ(c.free_blocks, kCapacity);
  EXPECT_EQ(c.message_blocks, 0u);
  EXPECT_TRUE(c.messages.empty());
}

TEST(RegionCheck, PendingMessagesAreListed) {
  CheckedRegion r;
  r.store(300, 1);  // three blocks
  r.store(104, 2);  // exactly one
  const RegionCheck c = r.check();
  ASSERT_TRUE(c.whole()) << all_problems(c);
  EXPECT_EQ(c.free_blocks, kCapacity - 4);
  EXPECT_EQ(c.message_blocks, 4u);
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].length, 300u);
  EXPECT_EQ(c.messages[0].blocks, 3u);
  EXPECT_EQ(c.messages[0].sequence, 1u);
  EXPECT_EQ(c.messages[0].sender, 901u);
  EXPECT_EQ(c.messages[0].first_block, 0);
  EXPECT_EQ(c.messages[1].length, 104u);
  EXPECT_EQ(c.messages[1].blocks, 1u);
  // The first message took blocks 0 to 2, so the second begins at 3.
  EXPECT_EQ(c.messages[1].first_block, 3);
}

TEST(RegionCheck, StoreUnderWayIsSoundButNotWhole) {
  CheckedRegion r;
  r.store(300, 1);
  // The 250 bytes take three blocks (104, 104 and 42) off the free list, and without the link they
  // are on neither list.
  r.store(250, 2, false);
  const RegionCheck c = r.check();
  EXPECT_TRUE(c.sound()) << all_problems(c);
  EXPECT_FALSE(c.whole());
  EXPECT_EQ(c.unlisted, 3u);
  EXPECT_EQ(c.messages.size(), 1u);
}

TEST(RegionCheck, EveryBrokenInvariantIsNamed) {
  struct Case {
    const char* what;
    // A plain function pointer: the lambdas in the table must capture nothing, or they would not
    // convert to it.
    void (*damage)(CheckedRegion&);
    const char* expected;
  };
  // Before the damage, message 1 lies in blocks 0 to 2, message 2 in block 3, and the free list
  // runs from 4 to 63. That is where the numbers come from: 60 free blocks against a count of 59
  // or 61, and 4 message blocks against 3 or 5. A change to the stores in the loop below changes
  // the expected texts too.
  const Case cases[] = {
      {"free count one short",
       [](CheckedRegion& r) { r.header().free_count -= 1; },
       "free list: count 59, 60 blocks reached"},
      // Above the list: a writer would count on blocks that are not there.
      {"free count one over",
       [](CheckedRegion& r) { r.header().free_count += 1; },
       "free list: count 61, 60 blocks reached"},
      {"free count at the capacity, four blocks queued",
       [](CheckedRegion& r) { r.header().free_count = kCapacity; },
       "free list: count 64, 60 blocks reached"},
      {"free tail not the last block",
       [](CheckedRegion& r) { r.header().free_tail = 10; },
       "free list: tail is 10"},
      {"free list cycle",
       [](CheckedRegion& r) { r.block(20)->next = 12; },
       "free list: block 12 reached twice"},
      {"free block with a length word",
       [](CheckedRegion& r) { r.block(30)->length_word = 5; },
       "free list: block 30 has length word"},
      {"free next equal to the capacity",
       [](CheckedRegion& r) { r.block(40)->next = kCapacity; },
       "free list: index 64 out of range after block 40"},
      {"free head equal to the capacity",
       [](CheckedRegion& r) { r.header().free_head = kCapacity; },
       "free list: index 64 out of range"},
      {"negative free head",
       [](CheckedRegion& r) { r.header().free_head = -7; },
       "free list: index -7 out of range"},
      {"free block carrying another index",
       [](CheckedRegion& r) { r.block(8)->index = 9; },
       "free list: block 8 carries index 9"},
      {"free block linked back wrongly",
       [](CheckedRegion& r) { r.block(9)->prev = 3; },
       "free list: block 9 links back to 3, not 8"},
      {"a block on both lists",
       [](CheckedRegion& r) { r.block(63)->next = 1; },
       "block 1 is on both lists"},
      {"message list cycle",
       [](CheckedRegion& r) {
         // Block 2 ends message 1. With the bit set the message goes on through its next link,
         // which then leads back to its own first block.
         r.block(2)->length_word |= kContinuationBit;
         r.block(2)->next = 0;
       },
       "message list: block 0 reached twice"},
      {"message head equal to the capacity",
       [](CheckedRegion& r) { r.header().message_head = kCapacity; },
       "message list: index 64 out of range"},
      {"message that goes on past the tail",
       [](CheckedRegion& r) { r.block(3)->length_word |= kContinuationBit; },
       "goes on past the tail"},
      {"message block with no bytes",
       [](CheckedRegion& r) { r.block(1)->length_word = kContinuationBit; },
       "message list: block 1 holds 0 bytes"},
      {"message block longer than its payload",
       [](CheckedRegion& r) { r.block(3)->length_word = 105; },
       "message list: block 3 holds 105 bytes"},
      {"another sequence inside a message",
       [](CheckedRegion& r) { r.block(2)->sequence = 7; },
       "block 2 carries sequence 7 inside message 1"},
      {"message count one short",
       [](CheckedRegion& r) { r.header().message_block_count -= 1; },
       "message list: count 3, 4 blocks reached"},
      {"message count one too many",
       [](CheckedRegion& r) { r.header().message_block_count += 1; },
       "message list: count 5, 4 blocks reached"},
      {"message tail not the last block",
       [](CheckedRegion& r) { r.header().message_tail = 0; },
       "message list: tail is 0, the list ends at 3"},
      {"capacity in the header changed",
       [](CheckedRegion& r) { r.header().capacity = 63; },
       "geometry:"},
      {"payload size in the header changed",
       [](CheckedRegion& r) { r.header().payload_size = 128; },
       "geometry:"},
  };
  for (const Case& c : cases) {
    // A new region for each case keeps the damage of one from showing up in the next.
    CheckedRegion r;
    r.store(300, 1);
    r.store(104, 2);
    // The damage comes after the stores, whose list operations need sound lists to work on.
    c.damage(r);
    const RegionCheck check = r.check();
    EXPECT_FALSE(check.sound()) << c.what << ": the check found the region sound";
    EXPECT_TRUE(mentions(check, c.expected))
        << c.what << ": " << all_problems(check);
  }
}

TEST(RegionCheck, CallersGeometryStandsAgainstTheHeader) {
  CheckedRegion r;
  r.store(300, 1);
  // A capacity far beyond the buffer: a walk that believed the header would accept indexes outside
  // the memory.
  r.header().capacity = 1000000;
  // The header lies at the start of the region, so its address serves as the region's. The
  // geometry passed is the fixture's own copy, which the damaged header does not touch.
  const RegionCheck c = check_region(r.region().header(), r.geometry());
  EXPECT_TRUE(mentions(c, "geometry: the header says")) << all_problems(c);
  // The lists are still walked, with the caller's geometry.
  EXPECT_EQ(c.free_blocks, kCapacity - 3);
  EXPECT_EQ(c.messages.size(), 1u);
}

TEST(RegionCheck, DamageEverywhereIsCountedNotListed) {
  CheckedRegion r;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kCapacity); ++i) {
    // All 64 blocks are free, and a free block must have length word 0, so there are 64 faults to
    // report.
    r.block(i)->length_word = 1;
  }
  const RegionCheck c = r.check();
  ASSERT_FALSE(c.sound());
  // Fewer texts than faults: the list has to be cut short, with a text about "more problems"
  // standing for the rest, so that a badly damaged region cannot flood a report.
  EXPECT_LE(c.problems.size(), 33u);
  EXPECT_TRUE(mentions(c, "more problems")) << all_problems(c);
}

TEST(RegionCheck, TooFewBytesForTheHeader) {
  // The header has more than ten 32-bit fields, so 40 bytes cannot hold it and no geometry can be
  // read.
  std::vector<unsigned char> bytes(40, 0);
  const RegionCheck c = check_region(bytes.data(), bytes.size());
  EXPECT_FALSE(c.sound());
  EXPECT_FALSE(c.geometry_valid);
  // With no bytes to read, the size has to be judged before the pointer is followed; null must end
  // as a reported problem, not a crash.
  const RegionCheck none = check_region(nullptr, 0);
  EXPECT_FALSE(none.sound());
}

}  // namespace
