// xqueue_test_helper.h: the one way into an XQueue's private state, for the
// tests (and the fuzz targets and benchmarks that act as a test would).
// Nothing else includes it.
//
// XQueue names this class its friend. Each function reaches one private
// part of `queue`, for a test that drives a step of a send on its own,
// damages the region behind the endpoint's back, or makes the endpoint
// behave as one of a peer that does not know an optional kernel object.
// The same threads rules as XQueue's hold: the queue is used by one thread
// at a time.

#ifndef QVX_XQUEUE_XQUEUE_TEST_HELPER_H_
#define QVX_XQUEUE_XQUEUE_TEST_HELPER_H_

#include <cstdint>

#include "xqueue/queue_region.h"
#include "xqueue/xqueue.h"

class XQueueTestHelper {
 public:
  XQueueTestHelper() = delete;

  // The endpoint's view on the region, with its local geometry.
  static QueueRegion& region(XQueue& queue) { return queue.region_; }
  // The store of a send on its own, as send makes it under the write
  // mutex (the caller holds the mutex, or nobody else uses the queue).
  static XQueueResult store_message(XQueue& queue, const void* data, std::uint32_t length) {
    return queue.store_message(data, length);
  }
  // Acts as an endpoint of a peer that does not know the free-blocks event.
  static void forget_free_blocks_event(XQueue& queue) { queue.free_blocks_.reset(); }
  // A server endpoint made to behave as one of a peer that does not know
  // the server-life mutex: gives it back and closes its handle.
  static void forget_server_life(XQueue& queue) { queue.forget_server_life(); }
  // Puts the next scheduled probe of the server-life mutex off for good, so
  // that a test sees what the probes of a wait for blocks find alone.
  static void postpone_scheduled_probe(XQueue& queue) { queue.next_life_probe_ms_ = UINT64_MAX; }
};

#endif  // QVX_XQUEUE_XQUEUE_TEST_HELPER_H_
