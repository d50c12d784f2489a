// Tests of the region layout and the list operations on a region in local
// memory, and of the repair of lists left behind by a dead writer.

#include "xqueue/queue_region.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds a queue region in ordinary heap memory and runs the list operations, the message cursor,
// the repair and the geometry test against it. The fixture binds a QueueRegion to its own buffer,
// and the tests reach it through * and ->, or through header() when they want to set or read a
// header word directly. Damage is made by writing into the header or a block and then calling the
// operation under test. The tests then compare its result with the state left behind, often by
// walking both lists and counting that no block was lost. Each test makes its own regions, so no
// damage carries over.
class Region {
 public:
  // The payload is the block size less the block header: 128 - 24 = 104 bytes. One block more than
  // the capacity is laid out, because the region's first block-sized slot holds the queue header.
  explicit Region(std::uint32_t capacity = 64, std::uint32_t block_size = 128)
      : geometry_{block_size, block_size - kBlockHeaderBytes, capacity,
                  capacity + 1},
        memory_(static_cast<std::size_t>(geometry_.region_bytes() / 8 + 1)) {
    // The region must be bound to its memory and geometry before it is initialised. The 77 is the
    // creator thread that FreshRegion reads back.
    region_.bind(memory_.data(), geometry_);
    region_.initialise(77);
  }
  QueueRegion& operator*() { return region_; }
  QueueRegion* operator->() { return &region_; }
  QueueHeader& header() { return *region_.header(); }

  // Moves `length` bytes' worth of blocks onto the message list as one
  // message, as a store does, and returns the blocks used.
  std::vector<QueueBlock*> put_message(std::uint32_t length,
                                       std::uint32_t sequence) {
    // A length of 0 skips the loop and stores nothing, although blocks_needed(0) is 1. The
    // header's next_sequence and messages_sent are not advanced here, so a test that wants a
    // finished store must set them itself.
    std::vector<QueueBlock*> blocks;
    std::uint32_t left = length;
    while (left > 0) {
      QueueBlock* b = nullptr;
      // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and so cannot be
      // used in a function that returns one.
      EXPECT_EQ(region_.take_head(kFreeList, 5, &b), TakeResult::kTaken);
      region_.append(kMessageList, b);
      const std::uint32_t n = std::min(left, geometry_.payload_size);
      left -= n;
      b->sequence = sequence;
      // The continuation bit marks each block but the last. With 250 bytes the words are 104 with
      // the bit, 104 with the bit, then 42 without it.
      b->length_word = left > 0 ? n | kContinuationBit : n;
      blocks.push_back(b);
    }
    return blocks;
  }

  // Walks a list and checks it is whole: linked both ways, counted.
  std::vector<std::int32_t> walk(const BlockList& list) {
    std::vector<std::int32_t> indices;
    std::int32_t prev = kNoBlock;
    // A BlockList names its head, tail and count as pointers to header members, so the same walk
    // serves the free list and the message list.
    std::int32_t index = header().*list.head;
    // The size limit ends the walk on a cycle. It lets through one block more than the capacity,
    // so a cyclic list yields 65 indices in a 64-block region and cannot pass for a full one.
    while (index != kNoBlock && indices.size() <= geometry_.capacity) {
      QueueBlock* b = region_.block(index);
      EXPECT_NE(b, nullptr);
      if (b == nullptr) break;
      EXPECT_EQ(b->index, index);
      EXPECT_EQ(b->prev, prev);
      indices.push_back(index);
      prev = index;
      index = b->next;
    }
    // On an empty list prev is still kNoBlock, so the tail must be -1 as well.
    EXPECT_EQ(header().*list.tail, prev);
    EXPECT_EQ(header().*list.count, indices.size());
    return indices;
  }

 private:
  // Must stay declared before memory_: members are initialised in declaration order, and the size
  // of memory_ is computed from the geometry.
  QueueGeometry geometry_;
  // Words of 64 bits give the region 8-byte alignment. The division by 8 rounds down and the extra
  // word makes up for it.
  std::vector<std::uint64_t> memory_;
  QueueRegion region_;
};

TEST(QueueRegionLayout, FreshRegion) {
  Region r;
  QueueHeader& h = r.header();
  EXPECT_EQ(h.block_size, 128u);
  EXPECT_EQ(h.payload_size, 104u);
  // The 64 data blocks plus the slot of the header.
  EXPECT_EQ(h.total_blocks, 65u);
  EXPECT_EQ(h.capacity, 64u);
  EXPECT_EQ(h.free_head, 0);
  EXPECT_EQ(h.free_tail, 63);
  EXPECT_EQ(h.free_count, 64u);
  EXPECT_EQ(h.message_head, kNoBlock);
  EXPECT_EQ(h.message_tail, kNoBlock);
  EXPECT_EQ(h.next_sequence, 1u);
  EXPECT_EQ(h.creator_thread, 77u);
  EXPECT_EQ(r.walk(kFreeList).size(), 64u);
  // Bytes past the 72 of the header are zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
  // The header has the whole first 128-byte slot to itself; data block 0 begins at byte 128.
  for (std::size_t i = sizeof(QueueHeader); i < 128; ++i) EXPECT_EQ(bytes[i], 0);
}

TEST(QueueRegionLists, AppendToAFullListChangesNothing) {
  Region r;
  QueueBlock* b = nullptr;
  ASSERT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kTaken);
  // Pretend the message list is full.
  r.header().message_block_count = 64;
  const QueueBlock before = *b;
  // The result is true even though the block was not linked in. False is kept for a damaged tail,
  // as AppendChecksTheTail shows, so a caller cannot learn from the result that the block was
  // dropped.
  EXPECT_TRUE(r->append(kMessageList, b));
  EXPECT_EQ(r.header().message_head, kNoBlock);
  EXPECT_EQ(r.header().message_block_count, 64u);
  EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0);
}

TEST(QueueRegionLists, TakeHeadRefusesABlockWithAnotherIndex) {
  Region r;
  // Block 0 is the free head, and its own index word now disagrees with the place it was reached
  // through. The refusal must come before anything is unlinked, so head and count stay as they
  // were.
  r->block(0)->index = 9;
  QueueBlock* b = nullptr;
  EXPECT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kDamaged);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(r.header().free_head, 0);
  EXPECT_EQ(r.header().free_count, 64u);
}

// Index 63 is the last block of a 64-block region, 64 the first index past
// it: every check must take the one and refuse the other.
TEST(QueueRegionLists, BlockIndexBounds) {
  Region r;
  const std::pair<std::int32_t, bool> cases[] = {
      {0, true},      {62, true},   {63, true},       {64, false},
      {65, false},    {-1, false},  {-2, false},      {INT32_MAX, false},
      {INT32_MIN, false},
  };
  for (auto [index, valid] : cases) {
    QueueBlock* b = r->block(index);
    EXPECT_EQ(b != nullptr, valid) << index;
    if (b != nullptr) {
      EXPECT_EQ(b->index, index);
    }
  }
}

TEST(QueueRegionLists, TakeHeadRefusesIndicesOutsideTheRegion) {
  // The value -1 is left out on purpose: as a head it means an empty list, not damage.
  const std::int32_t bad_heads[] = {64, 65, 1000000, -7, INT32_MIN};
  for (std::int32_t head : bad_heads) {
    Region r;
    r.header().free_head = head;
    QueueBlock* b = nullptr;
    EXPECT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kDamaged) << head;
    EXPECT_EQ(r.header().free_count, 64u) << head;
  }
  // Taking the head also rewrites the back link of the block after it, so a next that names no
  // block must be refused before the head moves. That is why free_head is still 0 afterwards.
  const std::int32_t bad_nexts[] = {64, 5000};
  for (std::int32_t next : bad_nexts) {
    Region r;
    r->block(0)->next = next;
    QueueBlock* b = nullptr;
    EXPECT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kDamaged) << next;
    EXPECT_EQ(r.header().free_head, 0) << next;
  }
}

TEST(QueueRegionLists, TakeHeadAcceptsTheLastBlock) {
  Region r;
  r.header().free_head = 63;  // with next -1: the list ends there
  QueueBlock* b = nullptr;
  ASSERT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kTaken);
  EXPECT_EQ(b, r->block(63));
  EXPECT_EQ(r.header().free_head, kNoBlock);

  Region s;
  // Skips blocks 1 to 62, so that the last block becomes the new head. Its back link, 62 in a
  // fresh list, must be reset to -1.
  s->block(0)->next = 63;
  ASSERT_EQ(s->take_head(kFreeList, 1, &b), TakeResult::kTaken);
  EXPECT_EQ(s.header().free_head, 63);
  EXPECT_EQ(s->block(63)->prev, kNoBlock);
}

TEST(QueueRegionLists, AppendChecksTheTail) {
  struct Case {
    std::int32_t tail;
    bool accepted;
  };
  // The tail is judged by its range. Block 63 is really on the free list here, yet as a tail it is
  // accepted and its next is linked to the new block.
  const Case cases[] = {{63, true}, {64, false}, {65, false}, {-2, false}};
  for (const Case& c : cases) {
    // A chain of one block, first and last the same, must behave just as a single append does.
    for (bool chain : {false, true}) {
      Region r;
      r.put_message(10, 1);  // block 0 on the message list
      QueueBlock* b = nullptr;
      ASSERT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kTaken);
      r.header().message_tail = c.tail;
      const bool appended = chain ? r->append_chain(kMessageList, b, b, 1)
                                  : r->append(kMessageList, b);
      EXPECT_EQ(appended, c.accepted) << c.tail << (chain ? " chain" : "");
      if (!c.accepted) {
        // Nothing changed.
        EXPECT_EQ(r.header().message_block_count, 1u) << c.tail;
        EXPECT_EQ(r.header().message_tail, c.tail) << c.tail;
      } else {
        EXPECT_EQ(r.header().message_tail, b->index) << c.tail;
        EXPECT_EQ(r->block(63)->next, b->index) << c.tail;
      }
    }
  }
}

// A chain that a store could not place goes back to the free list's tail
// block by block, each block with length word 0 [I3], and a link out of
// range ends the walk there.
TEST(QueueRegionLists, GiveBackReturnsAChainClean) {
  struct Case {
    const char* what;
    std::uint32_t broken_after;  // the link after this many blocks is bad; 0: none
    std::uint32_t given_back;
  };
  // The four blocks taken are 0 to 3. In the second case the link of block 1 is broken, so blocks
  // 0 and 1 come back, while 2 and 3 end on neither list.
  const Case cases[] = {{"a whole chain", 0, 4}, {"a chain broken after two blocks", 2, 2}};
  for (const Case& c : cases) {
    Region r;
    std::vector<QueueBlock*> chain;
    for (int i = 0; i < 4; ++i) {
      QueueBlock* b = nullptr;
      ASSERT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kTaken);
      // Words as a half-made store would leave them, so that a give_back which forgot to clear
      // them would be seen.
      b->length_word = 104 | kContinuationBit;
      b->sequence = 3;
      if (!chain.empty()) chain.back()->next = b->index;
      chain.push_back(b);
    }
    chain.back()->length_word = 50;
    if (c.broken_after != 0) chain[c.broken_after - 1]->next = 64;
    r->give_back(chain.front(), chain.back(), 4);
    const std::vector<std::int32_t> free = r.walk(kFreeList);
    // The 60 blocks never taken stay in front and the returned ones follow in chain order from
    // position 60: 64 in all for the whole chain, 62 for the broken one.
    ASSERT_EQ(free.size(), 60u + c.given_back) << c.what;
    for (std::uint32_t k = 0; k < c.given_back; ++k) {
      EXPECT_EQ(free[60 + k], chain[k]->index) << c.what;
      EXPECT_EQ(chain[k]->length_word, 0u)
          << c.what << ": block " << chain[k]->index << " came back with its length word";
    }
  }
}

TEST(QueueRegionLists, TakingTheOnlyBlockEmptiesTheList) {
  Region r;
  QueueBlock* b = nullptr;
  ASSERT_EQ(r->take_head(kFreeList, 42, &b), TakeResult::kTaken);
  // The second argument of take_head is the calling thread, written into the block as its owner.
  EXPECT_EQ(b->owner_thread, 42u);
  EXPECT_TRUE(r->append(kMessageList, b));
  QueueBlock* again = nullptr;
  // Head and tail name the same block here, so taking it must clear both. If the tail kept the old
  // index, the next append would link to a block that is no longer on the list.
  ASSERT_EQ(r->take_head(kMessageList, 43, &again), TakeResult::kTaken);
  EXPECT_EQ(again, b);
  EXPECT_EQ(r.header().message_head, kNoBlock);
  EXPECT_EQ(r.header().message_tail, kNoBlock);
  EXPECT_EQ(r.header().message_block_count, 0u);
  EXPECT_EQ(r->take_head(kMessageList, 43, &again), TakeResult::kEmpty);
}

TEST(QueueRegionLists, BlocksNeeded) {
  Region r;
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {104, 1}, {105, 2}, {1992, 20}, {8000, 77}};
  for (auto [length, blocks] : cases) {
    EXPECT_EQ(r->blocks_needed(length), blocks) << length;
  }
}

TEST(MessageCursor, WalksOneMessageToItsLastBlock) {
  Region r;
  // 250 bytes take blocks 0, 1 and 2, and the message after it takes block 3.
  const auto first = r.put_message(250, 1);
  r.put_message(30, 2);
  // The cursor starts in front of the first block; the first next() steps onto it.
  MessageCursor cursor(*r, first[0]->index);
  std::vector<std::int32_t> reached;
  while (cursor.next()) reached.push_back(cursor.index());
  EXPECT_EQ(reached, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_TRUE(cursor.whole());
  EXPECT_EQ(cursor.fault(), ChainFault::kNone);
  EXPECT_EQ(cursor.length(), 250u);
  EXPECT_EQ(cursor.blocks(), 3u);
  EXPECT_EQ(cursor.sequence(), 1u);
  EXPECT_EQ(cursor.block(), first[2]);  // the last block, for a release
  EXPECT_FALSE(cursor.next());          // and it stays ended
  // The second message, on its own.
  MessageCursor second(*r, first[2]->next);
  EXPECT_TRUE(second.walk_to_end());
  EXPECT_EQ(second.length(), 30u);
}

// Every way a chain can be damaged, each with its fault by name: the one
// verdict that the size query, the copy, the repair and the region check
// share (xqueue_test.cpp checks that they do).
TEST(MessageCursor, NamesTheFaultOfEveryDamagedChain) {
  struct Case {
    const char* what;
    void (*damage)(Region&, const std::vector<QueueBlock*>&);
    ChainFault fault;
    std::uint32_t blocks_stepped;  // next() true this often, in strict mode
  };
  const Case cases[] = {
      {"length over payload",
       [](Region&, const std::vector<QueueBlock*>& b) {
         // The continuation bit is kept so that the lenient walk can still go on to the third
         // block, which is checked further down.
         b[1]->length_word = 5000 | kContinuationBit;
       },
       ChainFault::kBadLength, 1},
      {"a block of no bytes",
       [](Region&, const std::vector<QueueBlock*>& b) {
         // Zero bytes is a fault here because the message goes on.
         b[1]->length_word = kContinuationBit;
       },
       ChainFault::kBadLength, 1},
      {"another sequence inside the message",
       [](Region&, const std::vector<QueueBlock*>& b) { b[2]->sequence = 9; },
       ChainFault::kOtherSequence, 2},
      {"next out of range",
       [](Region&, const std::vector<QueueBlock*>& b) { b[0]->next = 99999; },
       ChainFault::kOutOfRange, 1},
      {"next at the capacity",
       [](Region&, const std::vector<QueueBlock*>& b) { b[0]->next = 64; },
       ChainFault::kOutOfRange, 1},
      {"index mismatch",
       [](Region&, const std::vector<QueueBlock*>& b) { b[2]->index = 0; },
       ChainFault::kOtherIndex, 2},
      {"the last block goes on into nothing",
       [](Region&, const std::vector<QueueBlock*>& b) {
         // Block 2 ends the list, so its next is -1 while its length word promises another block.
         b[2]->length_word |= kContinuationBit;
       },
       ChainFault::kPastTheTail, 3},
      {"cycle",
       [](Region&, const std::vector<QueueBlock*>& b) {
         b[2]->length_word |= kContinuationBit;
         // The three blocks now form a ring with good lengths and one sequence, so no single block
         // shows a fault. The walk is stopped by its length: after 64 steps, the capacity, there
         // can be no further block.
         b[2]->next = b[0]->index;
       },
       ChainFault::kTooLong, 64},
  };
  for (const Case& c : cases) {
    Region r;
    // 300 bytes make three blocks of 104, 104 and 92 bytes, so b[0] to b[2] exist in each case.
    const auto blocks = r.put_message(300, 1);
    c.damage(r, blocks);
    MessageCursor cursor(*r, blocks[0]->index);
    std::uint32_t stepped = 0;
    while (cursor.next()) ++stepped;
    EXPECT_FALSE(cursor.whole()) << c.what;
    EXPECT_EQ(cursor.fault(), c.fault) << c.what;
    EXPECT_EQ(stepped, c.blocks_stepped) << c.what;
    // Lenient: the same verdict, and a fault in a block's own words does
    // not end the walk.
    MessageCursor lenient(*r, blocks[0]->index, MessageCursor::Mode::kLenient);
    std::uint32_t lenient_stepped = 0;
    while (lenient.next()) ++lenient_stepped;
    EXPECT_FALSE(lenient.whole()) << c.what;
    EXPECT_EQ(lenient.fault(), c.fault) << c.what;
    // Only these two faults lie in a block's own words and leave its next usable, so the lenient
    // walk reaches the three blocks; the others break the way forward.
    if (c.fault == ChainFault::kBadLength || c.fault == ChainFault::kOtherSequence) {
      EXPECT_EQ(lenient_stepped, 3u) << c.what;
    }
  }
  // A head of -1 or past the region is no message.
  Region r;
  MessageCursor none(*r, kNoBlock);
  EXPECT_FALSE(none.next());
  EXPECT_EQ(none.fault(), ChainFault::kOutOfRange);
}

// A message of the whole capacity is the longest chain there is, and whole.
TEST(MessageCursor, AcceptsAMessageOfTheWholeCapacity) {
  Region r;
  // 6656 bytes fill the 64 blocks exactly. Together with the cycle case this fixes the limit: 64
  // steps are allowed, a step after them is not.
  const auto blocks = r.put_message(64 * 104, 1);
  MessageCursor cursor(*r, blocks[0]->index);
  EXPECT_TRUE(cursor.walk_to_end());
  EXPECT_EQ(cursor.blocks(), 64u);
  EXPECT_EQ(cursor.length(), 64u * 104u);
}

TEST(QueueRegionRepair, WholeListsAreLeftAsTheyAre) {
  Region r;
  r.put_message(250, 1);
  r.put_message(10, 2);
  // The fixture does not advance the counter. Left at 1, it would make the stored messages look
  // like stores that were cut before their counters were written.
  r.header().next_sequence = 3;
  const RepairReport report = r->repair();
  EXPECT_EQ(report.messages_kept, 2u);
  EXPECT_EQ(report.blocks_freed_from_messages, 0u);
  EXPECT_FALSE(report.completed_store);
  EXPECT_EQ(r.walk(kMessageList).size(), 4u);
  EXPECT_EQ(r.walk(kFreeList).size(), 60u);
}

// States a writer can leave behind when it dies at each point of a store.
TEST(QueueRegionRepair, PartialStoresGoBackToTheFreeList) {
  struct Case {
    const char* what;
    void (*cut)(Region&);
    std::uint32_t messages_kept;
    bool completed_store;
  };
  const Case cases[] = {
      {"block taken off the free list, not yet appended",
       [](Region& r) {
         QueueBlock* b = nullptr;
         // The block is now on neither list, and only a sweep over the blocks can find it again.
         r->take_head(kFreeList, 1, &b);
       },
       1, false},
      {"block appended, nothing written",
       [](Region& r) {
         QueueBlock* b = nullptr;
         r->take_head(kFreeList, 1, &b);
         r->append(kMessageList, b);
       },
       1, false},
      {"first blocks written, last not",
       [](Region& r) {
         auto blocks = r.put_message(300, 2);
         // The first two blocks promise a third, which holds no bytes. The message is not whole,
         // and its three blocks must go back together.
         blocks.back()->length_word = 0;
       },
       1, false},
      {"append cut between the old tail's next and the tail",
       [](Region& r) {
         QueueBlock* b = nullptr;
         r->take_head(kFreeList, 1, &b);
         // The old tail already points at the new block, while the header's tail and count do not
         // know it yet. The repair must cut this link again.
         r->block(r.header().message_tail)->next = b->index;
       },
       1, false},
      {"stored wholly, counters not advanced",
       [](Region& r) { r.put_message(300, 2); }, 2, true},
  };
  for (const Case& c : cases) {
    Region r;
    // One message of two blocks, with its counters advanced, stands before each cut. It must
    // survive, which is why no case keeps fewer than one message.
    r.put_message(150, 1);
    r.header().next_sequence = 2;
    r.header().messages_sent = 1;
    c.cut(r);
    const RepairReport report = r->repair();
    EXPECT_EQ(report.messages_kept, c.messages_kept) << c.what;
    EXPECT_EQ(report.completed_store, c.completed_store) << c.what;
    const auto kept = r.walk(kMessageList);
    const auto free = r.walk(kFreeList);
    EXPECT_EQ(kept.size() + free.size(), 64u) << c.what;  // no block leaked
    // Blocks from a cut store may still hold their length words; a free block must have 0 there.
    for (std::int32_t i : free) {
      EXPECT_EQ(r->block(i)->length_word, 0u) << c.what;
    }
    EXPECT_EQ(r.header().next_sequence, c.completed_store ? 3u : 2u) << c.what;
    EXPECT_EQ(r.header().messages_sent, c.completed_store ? 2u : 1u) << c.what;
  }
}

// A repair meets damaged indices too: it keeps nothing it cannot reach
// through valid blocks and still accounts for every block.
TEST(QueueRegionRepair, IndicesOutsideTheRegionAreNotFollowed) {
  struct Case {
    const char* what;
    void (*damage)(Region&, const std::vector<QueueBlock*>&);
    std::uint32_t messages_kept;
  };
  const Case cases[] = {
      {"message head at the capacity",
       [](Region& r, const std::vector<QueueBlock*>&) {
         r.header().message_head = 64;
       },
       0},
      {"message head far out",
       [](Region& r, const std::vector<QueueBlock*>&) {
         r.header().message_head = 1 << 30;
       },
       0},
      {"next at the capacity inside the second message",
       [](Region&, const std::vector<QueueBlock*>& second) {
         // The second message breaks after its first block and is dropped, while the first message
         // before it is kept.
         second[0]->next = 64;
       },
       1},
      {"next at the capacity after the last message",
       [](Region&, const std::vector<QueueBlock*>& second) {
         // The bad link comes after the last block of a whole message, so nothing of that message
         // depends on it and both are kept.
         second[1]->next = 64;
       },
       2},
      {"free head and tail at the capacity",
       [](Region& r, const std::vector<QueueBlock*>&) {
         r.header().free_head = 64;
         r.header().free_tail = 64;
       },
       2},
  };
  for (const Case& c : cases) {
    Region r;
    r.put_message(150, 1);
    // 200 bytes take two blocks, so second[1] is the last block of the message list.
    const auto second = r.put_message(200, 2);
    r.header().next_sequence = 3;
    c.damage(r, second);
    const RepairReport report = r->repair();
    EXPECT_EQ(report.messages_kept, c.messages_kept) << c.what;
    const auto kept = r.walk(kMessageList);
    const auto free = r.walk(kFreeList);
    // Blocks cut off by a bad index cannot be reached through either list, yet they must turn up
    // on the free list again.
    EXPECT_EQ(kept.size() + free.size(), 64u) << c.what;
  }
}

TEST(QueueRegionRepair, DamagedGeometryFieldsAreWrittenAgain) {
  Region r;
  r.put_message(150, 1);
  // The region was bound with its own copy of the geometry, and the repair must work from that
  // copy. With these header words it could not even find the blocks.
  r.header().block_size = 4096;
  r.header().payload_size = 0;
  r.header().total_blocks = 7;
  r.header().capacity = 0;  // append() would drop every block from now on
  r->repair();
  EXPECT_EQ(r.header().block_size, 128u);
  EXPECT_EQ(r.header().payload_size, 104u);
  EXPECT_EQ(r.header().total_blocks, 65u);
  EXPECT_EQ(r.header().capacity, 64u);
  QueueBlock* b = nullptr;
  ASSERT_EQ(r->take_head(kFreeList, 1, &b), TakeResult::kTaken);
  // Puts the block back through append(), which compares with the capacity. Were that still 0, the
  // block would be dropped and 61 would be left instead of the 62 beside the message's two.
  r->append(kFreeList, b);
  EXPECT_EQ(r.walk(kFreeList).size(), 62u);
}

TEST(QueueRegionGeometry, Validity) {
  struct Case {
    QueueGeometry geometry;
    std::size_t mapped;
    bool valid;
  };
  // The rows with 1 << 20 bytes have ample room, so the mapping is not what refuses them. In the
  // 100-byte row the payload is right, 100 - 24 = 76, which leaves the multiple of 128 as the
  // broken rule. In the last row 4096 * 1048577 is 4096 bytes more than 4 GiB.
  const Case cases[] = {
      {{128, 104, 64, 65}, 65 * 128, true},
      {{128, 104, 64, 65}, 65 * 128 - 1, false},  // larger than the mapping
      {{100, 76, 64, 65}, 1 << 20, false},        // not a multiple of 128
      {{0, 0, 64, 65}, 1 << 20, false},
      {{128, 100, 64, 65}, 1 << 20, false},       // payload mismatch
      {{128, 104, 63, 64}, 1 << 20, false},       // capacity too small
      {{128, 104, 64, 64}, 1 << 20, false},       // total_blocks mismatch
      {{4096, 4072, 1048576, 1048577}, SIZE_MAX, false},  // over 4 GiB
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.geometry.is_valid_for(c.mapped), c.valid)
        << c.geometry.block_size << " " << c.geometry.capacity;
  }
}

}  // namespace
