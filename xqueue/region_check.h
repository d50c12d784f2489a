// region_check.h: a look at a queue region that changes nothing: its
// geometry, counts, both block lists and the pending messages, and whether
// the region keeps its invariants (queue_region.h, [I1] to [I4]).
//
// check_region() reads the region as input [I6]: every index is range-
// checked, every walk ends within capacity steps, and whatever the bytes say
// it neither crashes nor loops. It takes no lock. On a region that other
// processes are changing it sees a mixture of moments; a caller that wants
// one moment checks a copy (xqueue-inspect copies the region and looks again
// when a copy shows damage, see queue_report_main.cpp).
//
// The messages are walked with MessageCursor (queue_region.h), the walk the
// receiver sizes and copies with, in its lenient mode: every fault is
// named, and a message the check finds faulty is one that receive and the
// size query refuse with 3 and the repair drops (docs/queue-protocol.md,
// "Damage").
//
// Blocks on neither list are counted apart (`unlisted`): a store fills its
// blocks off both lists and a release empties them off both lists, so a few
// such blocks are normal while a queue is busy; a writer that died inside a
// store leaves its blocks there until the next holder of the write mutex
// repairs the lists. sound() ignores them, whole() does not.
//
// Threads: plain functions of their arguments; any thread may call them.
// The result owns its texts.

#ifndef QVX_XQUEUE_REGION_CHECK_H_
#define QVX_XQUEUE_REGION_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xqueue/queue_region.h"

// One message of the message list, as found.
struct PendingMessage {
  std::int32_t first_block = kNoBlock;
  std::uint32_t blocks = 0;
  std::uint32_t length = 0;    // payload bytes, summed over its blocks
  std::uint32_t sequence = 0;  // of its first block
  std::uint32_t sender = 0;    // owner thread of its first block
};

struct RegionCheck {
  // The header's fields as they were read.
  QueueHeader header{};
  // The geometry the lists were walked with: the caller's, or the header's
  // when it passes [I1] and fits the bytes given.
  QueueGeometry geometry;
  bool geometry_valid = false;

  std::uint32_t free_blocks = 0;     // blocks reached along the free list
  std::uint32_t message_blocks = 0;  // blocks reached along the message list
  std::uint32_t unlisted = 0;        // blocks on neither list
  std::vector<PendingMessage> messages;

  // Each broken invariant, in words ("free list: block 7 reached twice").
  std::vector<std::string> problems;

  bool sound() const { return problems.empty(); }
  // Sound and every block on exactly one list [I2].
  bool whole() const { return sound() && unlisted == 0; }
};

// Checks the region at `region`, of which `bytes` may be read, with the
// geometry in its own header. A header that breaks [I1] or describes more
// than `bytes` is one problem, and nothing else is walked.
RegionCheck check_region(const void* region, std::size_t bytes);

// Checks it with a geometry the caller trusts (an endpoint's own, checked
// when it attached); `region` must hold geometry.region_bytes() bytes. A
// header whose geometry fields differ from it is a problem, and the lists
// are walked with the caller's.
RegionCheck check_region(const void* region, const QueueGeometry& geometry);

#endif  // QVX_XQUEUE_REGION_CHECK_H_
